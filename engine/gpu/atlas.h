#pragma once
// The text effect's CPU side: laying a text out into the cells of its uniform block, and loading
// the font atlas (8 fonts x 95 glyphs of printable ASCII in a grid of 32 x 24 equal cells,
// cell index = font x 95 + glyph, grey coverage with white = ink) into an R8 texture.
#include <cstdint>
#include <string>
#include <string_view>

#include "params/uniforms.h"
#include "rack/frame.h"

namespace virel {

class TextureStore;

constexpr int kAtlasFonts = 8;
constexpr int kAtlasGlyphs = 95;  // character codes 32..126
constexpr int kAtlasColumns = 32;
constexpr int kAtlasRows = 24;
constexpr int kTextCells = 32;

// The cells and count of a Text block. A cell is font << 8 | (code - 32), or -1 for a byte
// outside 32..126 or a font outside 0..7 (the kernel shows the picture there); cells past the
// count are 0.
struct TextLayout {
    int4 cells[kTextCells / 4];
    int32_t count = 0;

    int32_t cell(int i) const;
    // Copies the cells and count into a Text block, leaving its other fields alone.
    void storeInto(Text& block) const;
};

// Lays out the first 32 bytes of `text`, one cell per byte (a UTF-8 character of several bytes
// takes several empty cells). An empty text gives count 0.
TextLayout layoutText(std::string_view text, int32_t font);

// Reads the PNG at `path`, converts it to 8-bit grey (colour weighted to luminance, alpha
// composited onto black) and stores it as a new R8 texture in `store`. Returns its frame
// {handle, R8, width, height}, or the null frame with `error` set to one of "cannot open <path>",
// "cannot decode <path>", "cannot make a grey context", "cannot allocate the atlas texture".
// Frame thread only (it uploads through the store).
Frame loadAtlas(TextureStore& store, const std::string& path, std::string& error);

}  // namespace virel
