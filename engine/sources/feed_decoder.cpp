#include "sources/feed_decoder.h"

#include <turbojpeg.h>

#include <algorithm>

namespace virel {

namespace {
// Buffers kept for reuse: one being filled, one waiting in the hand-off, one on screen.
constexpr size_t kPoolKeep = 4;
}  // namespace

std::shared_ptr<FeedPixels> FeedPixelPool::take(int width, int height) {
    std::unique_ptr<FeedPixels> p;
    {
        std::lock_guard<std::mutex> lock(shelf_->mutex);
        if (shelf_->width != width || shelf_->height != height) {
            shelf_->free.clear();
            shelf_->width = width;
            shelf_->height = height;
        }
        if (!shelf_->free.empty()) {
            p = std::move(shelf_->free.back());
            shelf_->free.pop_back();
        }
    }
    if (!p) {
        p = std::make_unique<FeedPixels>();
        p->bytes = std::make_unique<uint8_t[]>(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
        p->width = width;
        p->height = height;
    }
    std::weak_ptr<Shelf> home = shelf_;
    return std::shared_ptr<FeedPixels>(p.release(), [home](FeedPixels* raw) {
        std::unique_ptr<FeedPixels> back(raw);
        if (std::shared_ptr<Shelf> s = home.lock()) {
            std::lock_guard<std::mutex> lock(s->mutex);
            if (s->width == back->width && s->height == back->height && s->free.size() < kPoolKeep)
                s->free.push_back(std::move(back));
        }
    });
}

size_t FeedPixelPool::idle() const {
    std::lock_guard<std::mutex> lock(shelf_->mutex);
    return shelf_->free.size();
}

FeedJpegDecoder::FeedJpegDecoder(FeedDecodeLimits limits) : limits_(limits), handle_(tjInitDecompress()) {}

FeedJpegDecoder::~FeedJpegDecoder() {
    if (handle_) tjDestroy(handle_);
}

bool FeedJpegDecoder::decode(const uint8_t* bytes, size_t length, FeedImage& out, std::string& error) {
    if (!handle_) {
        error = "no JPEG decompressor";
        return false;
    }
    int width = 0, height = 0, subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(handle_, bytes, static_cast<unsigned long>(length), &width, &height, &subsamp,
                            &colorspace) != 0) {
        error = tjGetErrorStr2(handle_);
        return false;
    }
    // The header alone can declare 65000 x 65000 in a few bytes: refuse before allocating.
    const int maxSide = std::min(limits_.maxSide, 8192);
    if (width < 1 || height < 1 || width > maxSide || height > maxSide ||
        static_cast<int64_t>(width) * height > limits_.maxPixels) {
        error = "JPEG of " + std::to_string(width) + "x" + std::to_string(height) + " is over the size limit";
        return false;
    }
    std::shared_ptr<FeedPixels> px = pool_.take(width, height);
    // A warning (truncated data, a corrupt segment) stops the decode: the half-filled buffer
    // would show as a torn picture. LIMITSCANS bounds the work of hostile progressive files.
    if (tjDecompress2(handle_, bytes, static_cast<unsigned long>(length), px->bytes.get(), width, width * 4, height,
                      TJPF_RGBA, TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) != 0) {
        error = tjGetErrorStr2(handle_);
        // A fresh decompressor for the next frame, so nothing of an aborted decode carries over.
        tjDestroy(handle_);
        handle_ = tjInitDecompress();
        return false;
    }
    out.pixels = std::move(px);
    out.width = width;
    out.height = height;
    return true;
}

}  // namespace virel
