/*
 * Holds the GPU-free arithmetic of a mirror stream: the 16-byte little-endian header, the clamps
 * on width and rate, the height derived from the source aspect, and the pacer. Only MirrorPacer
 * keeps state, the next due time.
 */
#include "mirror/mirror_frame.h"

#include <cmath>

namespace virel {

namespace {
void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
}  // namespace

void writeMirrorHeader(uint8_t* out, int width, int height, int stream, uint32_t sequence) {
    out[0] = 'V';
    out[1] = 'R';
    out[2] = 'L';
    out[3] = 'M';
    put16(out + 4, 2);
    put16(out + 6, static_cast<uint32_t>(width) & 0xFFFFu);
    put16(out + 8, static_cast<uint32_t>(height) & 0xFFFFu);
    out[10] = 1;
    out[11] = static_cast<uint8_t>(stream);
    // The 32-bit sequence is split into 16-bit halves, low at bytes 12-13 and high at 14-15, so
    // all four bytes stay little-endian.
    put16(out + 12, sequence & 0xFFFFu);
    put16(out + 14, sequence >> 16);
}

int clampMirrorWidth(int width) {
    if (width <= kMirrorMinWidth) width = kMirrorMinWidth;
    if (width > kMirrorMaxWidth) width = kMirrorMaxWidth;
    return width & ~1;
}

double clampMirrorFps(double fps, double previous) {
    if (std::isnan(fps)) return previous;
    if (fps < kMirrorMinFps) return kMirrorMinFps;
    if (fps > kMirrorMaxFps) return kMirrorMaxFps;
    return fps;
}

int mirrorHeight(int width, int sourceWidth, int sourceHeight) {
    const double aspect = sourceWidth > 0 && sourceHeight > 0
                              ? static_cast<double>(sourceWidth) / static_cast<double>(sourceHeight)
                              : 16.0 / 9.0;
    // Width is at most 960 and a source side at least 1, so the quotient fits an int.
    double h = std::round(static_cast<double>(width) / aspect);
    if (h > 1e6) h = 1e6;
    int height = static_cast<int>(h);
    // 480 wide from 1920x1080 gives 270; 160 from a 1000x1 source rounds to 0 and becomes 2; 271
    // would become 270.
    if (height < 3) return 2;
    return height & ~1;
}

void MirrorPacer::taken(double now, double fps) {
    const double interval = 1.0 / fps;
    // At 12 fps (about 0.083 s) with nextDue 1.0, a capture at 1.0 sets 1.083; one at 1.3 is past
    // that and restarts at 1.383.
    if (nextDue_ == 0 || now > nextDue_ + interval)
        nextDue_ = now + interval;
    else
        nextDue_ += interval;
}

}  // namespace virel
