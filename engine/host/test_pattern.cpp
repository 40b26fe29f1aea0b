/*
 * Fills an RGBA8 buffer with a still test picture: a one-pixel checkered border, a centred orange
 * disc edged by a white ring, colour bars over the lowest rows of the logical picture with a grey
 * ramp just above them, and a dark background elsewhere. Each pixel takes the first of these tests
 * it passes, in that order, and alpha is always 255.
 */
#include "host/test_pattern.h"

#include <algorithm>
#include <cmath>

namespace virel {

const Rgb8 kTestBars[7] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                           {255, 0, 255},   {255, 0, 0},   {0, 0, 255}};

void testPatternPixels(uint8_t* pixels, int W, int H, bool flip) {
    if (!pixels || W < 4 || H < 4) return;
    const double minSide = std::min(W, H);
    // The ring is 1.2% of the shorter side, so 1920x1080 gives lround(12.96) = 13 pixels; any
    // value under 2 becomes 1.
    int ring = static_cast<int>(std::lround(minSide * 0.012));
    if (ring < 2) ring = 1;
    const double R = minSide * 0.28;
    const double cx = W / 2.0, cy = H / 2.0;
    for (int i = 0; i < H; ++i) {
        const int l = flip ? H - 1 - i : i;
        const double v = (l + 0.5) / H;
        uint8_t* row = pixels + static_cast<size_t>(i) * W * 4;
        for (int x = 0; x < W; ++x) {
            uint8_t r, g, b;
            const double dx = x + 0.5 - cx, dy = i + 0.5 - cy;
            const double d = std::sqrt(dx * dx + dy * dy);
            if (x == 0 || x == W - 1 || l == 0 || l == H - 1) {
                r = g = b = ((l + x) % 2 == 0) ? 255 : 0;
            } else if (d <= R) {
                if (R - d < ring) {
                    r = g = b = 255;
                } else {
                    r = 255, g = 128, b = 0;
                }
            } else if (v >= 0.62) {
                // Seven equal bars across the width: x = 1919 of 1920 gives 6, and the min keeps
                // the index in range.
                const int bar = std::min(6, static_cast<int>((x + 0.5) / W * 7));
                r = kTestBars[bar].r, g = kTestBars[bar].g, b = kTestBars[bar].b;
            } else if (v >= 0.5) {
                r = g = b = static_cast<uint8_t>(std::lround((x + 0.5) / W * 255));
            } else {
                r = 12, g = 12, b = 20;
            }
            uint8_t* p = row + x * 4;
            p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
        }
    }
}

}  // namespace virel
