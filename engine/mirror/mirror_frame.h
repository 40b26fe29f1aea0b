#pragma once
// The pieces of a mirror stream that need no GPU: the binary header, the size and rate rules
// and the pacing of captures.
#include <cstddef>
#include <cstdint>

namespace virel {

constexpr size_t kMirrorHeaderBytes = 16;
constexpr int kMirrorMinWidth = 160;
constexpr int kMirrorMaxWidth = 960;
constexpr double kMirrorMinFps = 1.0;
constexpr double kMirrorMaxFps = 30.0;

// Writes the 16 header bytes ("VRLM", version 2, width, height, format 1 = JPEG, stream,
// sequence), little-endian, at out.
void writeMirrorHeader(uint8_t* out, int width, int height, int stream, uint32_t sequence);

// 160 and below give 160, above 960 gives 960, then rounded down to even.
int clampMirrorWidth(int width);
// Clamped to [1, 30]; NaN keeps `previous`.
double clampMirrorFps(double fps, double previous);
// round(width / aspect), aspect = sourceWidth / sourceHeight when both are above 0 and 16/9
// otherwise; below 3 gives 2; rounded down to even.
int mirrorHeight(int width, int sourceWidth, int sourceHeight);

// When the next capture of a stream is due. Frame times in seconds; 0 = capture at once.
class MirrorPacer {
public:
    // Within 4 ms of the due time counts as due, so a 60 Hz frame that lands a hair early is
    // not pushed a whole frame later.
    bool due(double now) const { return nextDue_ == 0 || now >= nextDue_ - 0.004; }
    // A capture was taken at `now`: keeps a steady cadence without drift, but after a stall of
    // more than one interval restarts from now instead of catching up in a burst.
    void taken(double now, double fps);
    // No viewers: the first frame after someone starts watching is captured at once.
    void reset() { nextDue_ = 0; }
    double nextDue() const { return nextDue_; }

private:
    double nextDue_ = 0;
};

}  // namespace virel
