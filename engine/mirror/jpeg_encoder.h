#pragma once
// JpegEncoder: RGBX pixels to a baseline JPEG (quality 60, 4:2:0) in a buffer it keeps between
// frames, so steady encoding allocates nothing. One thread at a time (the mirror worker).
#include <cstddef>
#include <cstdint>

namespace virel {

class JpegEncoder {
public:
    JpegEncoder() = default;
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;
    ~JpegEncoder();

    static constexpr int kQuality = 60;

    // Encodes width x height pixels, 4 bytes each in the order R, G, B, unused, rows top first
    // and `stride` bytes apart. On success *jpeg points into the encoder's buffer (valid until
    // the next call) and *size is its length. False on bad arguments or a codec failure.
    bool encode(const uint8_t* pixels, int width, int height, int stride, const uint8_t** jpeg, size_t* size);

private:
    void* handle_ = nullptr;   // tjhandle, made on first use
    uint8_t* buffer_ = nullptr;  // tjAlloc'd, grown only when a larger picture needs it
    size_t capacity_ = 0;
};

}  // namespace virel
