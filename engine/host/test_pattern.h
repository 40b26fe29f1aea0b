#pragma once
// The built-in test pattern a channel shows until it has a source of its own.
#include <cstdint>

namespace virel {

struct Rgb8 {
    uint8_t r, g, b;
};

extern const Rgb8 kTestBars[7];

// Writes width x height RGBA8 pixels, row 0 first; does nothing when pixels is null or either
// side is below 4. flip mirrors the picture top to bottom.
void testPatternPixels(uint8_t* pixels, int width, int height, bool flip);

}  // namespace virel
