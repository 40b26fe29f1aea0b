#pragma once
// FeedImage and the feed's JPEG decoder: TurboJPEG into pooled RGBA8 buffers.
//
// Threads: one decoder per feed, called only on that feed's decode thread. The pictures it
// returns are shared: the frame thread may hold one (and upload from it) while the decoder
// fills the next buffer or rebuilds its pool for a new size.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace virel {

// One decoded picture's memory: width * height RGBA8 pixels, rows top to bottom, no padding.
struct FeedPixels {
    std::unique_ptr<uint8_t[]> bytes;
    int width = 0;
    int height = 0;
};

struct FeedImage {
    std::shared_ptr<const FeedPixels> pixels;  // returns to its pool when the last holder lets go
    int32_t width = 0;
    int32_t height = 0;
    uint32_t tag = 0;
    double barStamp = 0;
    uint64_t receivedNs = 0;
};

// Buffers of one size, recycled. A buffer out on loan when the pool is rebuilt for another
// size stays valid for its holder and is freed, not recycled, when they let go.
class FeedPixelPool {
public:
    // A buffer of the pool's size; a new one when none is free.
    std::shared_ptr<FeedPixels> take(int width, int height);
    size_t idle() const;

private:
    struct Shelf {
        std::mutex mutex;
        // ---- guarded by mutex
        int width = 0, height = 0;
        std::vector<std::unique_ptr<FeedPixels>> free;
    };
    // Shared with the deleters of lent buffers, which may run on the frame thread after the
    // pool (or the feed) is gone.
    std::shared_ptr<Shelf> shelf_ = std::make_shared<Shelf>();
};

// Size limits checked against the JPEG's own header before anything is allocated.
struct FeedDecodeLimits {
    int maxSide = 8192;                     // also capped at the GPU's texture limit by the owner
    int64_t maxPixels = 4096LL * 4096LL;
};

class FeedJpegDecoder {
public:
    explicit FeedJpegDecoder(FeedDecodeLimits limits = {});
    ~FeedJpegDecoder();
    FeedJpegDecoder(const FeedJpegDecoder&) = delete;
    FeedJpegDecoder& operator=(const FeedJpegDecoder&) = delete;

    // Decodes one JPEG into a pooled buffer: out's pixels, width and height on success. A
    // picture over the limits, a decoder warning (a truncated or corrupt stream) or a
    // progressive JPEG with too many scans fails with a message and leaves out untouched.
    bool decode(const uint8_t* bytes, size_t length, FeedImage& out, std::string& error);

    const FeedPixelPool& pool() const { return pool_; }

private:
    FeedDecodeLimits limits_;
    void* handle_ = nullptr;  // TurboJPEG decompressor
    FeedPixelPool pool_;
};

}  // namespace virel
