/*
 * Uploads a decoded feed picture into one texture handle kept for the view's life, swapping the
 * texture behind that handle when the picture size changes.
 */
#include "host/feed_view.h"

#include "gpu/gpu.h"

namespace virel {

bool FeedView::show(const FeedImage& image) {
    const FeedPixels* px = image.pixels.get();
    if (!px || px->width != image.width || px->height != image.height || image.width <= 0 || image.height <= 0)
        return false;
    // A failed create or replace returns before width_ and height_ change, so the old texture and
    // size are kept.
    if (handle_ == 0 || image.width != width_ || image.height != height_) {
        GpuTexture t = GpuTexture::create(image.width, image.height, TexFormat::RGBA8);
        if (!t.valid()) return false;
        if (handle_ == 0) {
            handle_ = store_.adopt(std::move(t));
            if (handle_ == 0) return false;
        } else if (!store_.replace(handle_, std::move(t))) {
            return false;
        }
        width_ = image.width;
        height_ = image.height;
    }
    return store_.upload(handle_, px->bytes.get(), static_cast<size_t>(image.width) * image.height * 4);
}

}  // namespace virel
