#pragma once
#include <cstdint>
#include <string>

namespace virel {

// Writes RGBA8 pixels (row 0 = top) as a binary PPM: "P6\n<w> <h>\n255\n" then RGB triples.
// False when the file cannot be opened or a write falls short (a full disk must not pass for
// a written dump).
bool writePpm(const uint8_t* rgba, int width, int height, const std::string& path);

}  // namespace virel
