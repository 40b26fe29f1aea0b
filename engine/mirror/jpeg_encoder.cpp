/*
 * Compresses RGBX frames to JPEG through TurboJPEG, creating the compressor on first use and
 * reusing one output buffer that only ever grows.
 */
#include "mirror/jpeg_encoder.h"

#include <turbojpeg.h>

namespace virel {

JpegEncoder::~JpegEncoder() {
    if (buffer_) tjFree(buffer_);
    if (handle_) tjDestroy(static_cast<tjhandle>(handle_));
}

bool JpegEncoder::encode(const uint8_t* pixels, int width, int height, int stride, const uint8_t** jpeg,
                         size_t* size) {
    // Each row must hold at least width * 4 bytes.
    if (!pixels || width < 1 || height < 1 || stride < width * 4 || !jpeg || !size) return false;
    if (!handle_) handle_ = tjInitCompress();
    if (!handle_) return false;
    const unsigned long bound = tjBufSize(width, height, TJSAMP_420);
    // tjBufSize reports an error as (unsigned long)-1.
    if (bound == static_cast<unsigned long>(-1)) return false;
    // Smaller pictures reuse the current buffer. If allocation fails, the old buffer is already
    // freed and capacity_ drops to 0, so the next call tries again.
    if (bound > capacity_) {
        if (buffer_) tjFree(buffer_);
        buffer_ = tjAlloc(static_cast<int>(bound));
        capacity_ = buffer_ ? bound : 0;
        if (!buffer_) return false;
    }
    unsigned char* out = buffer_;
    unsigned long outSize = capacity_;
    // NOREALLOC: the codec writes into our buffer, sized by its own worst-case bound.
    const int rc = tjCompress2(static_cast<tjhandle>(handle_), pixels, width, stride, height, TJPF_RGBX, &out,
                               &outSize, TJSAMP_420, kQuality, TJFLAG_NOREALLOC);
    // On failure, *jpeg and *size are left as they were.
    if (rc != 0) return false;
    *jpeg = out;
    *size = outSize;
    return true;
}

}  // namespace virel
