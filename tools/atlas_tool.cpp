// Draws the text effect's font atlas, engine/atlas/atlas.png: 8 fonts x 95 glyphs (ASCII 32..126)
// in a grid of 32 columns x 24 rows of equal cells, cell index = font x 95 + glyph, filled row by
// row from the top left; 8-bit grey, glyph coverage as the grey value (white = ink).
//
// Build and run (needs libfreetype-dev, libpng-dev and the font packages listed in
// engine/atlas/FONTS.md; the CMake build makes the same binary as virel-atlas-tool when FreeType
// is installed):
//   g++ -O2 -std=c++20 tools/atlas_tool.cpp $(pkg-config --cflags --libs freetype2 libpng) -o /tmp/atlas_tool
//   /tmp/atlas_tool engine/atlas/atlas.png [cellWidth cellHeight]
// Cells default to 32 x 48 pixels, giving a 1024 x 1152 image. The output is deterministic for
// the same FreeType and font files.
#include <ft2build.h>
#include FT_FREETYPE_H
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kFonts = 8;
constexpr int kGlyphs = 95;
constexpr int kColumns = 32;
constexpr int kRows = 24;
constexpr int kPad = 1;          // empty pixels kept round every glyph so linear sampling never
                                 // pulls ink from the neighbouring cell
constexpr int kProbePx = 200;    // size at which the glyph extents of a face are measured

struct FontChoice {
    const char* label;  // the text.font label of this index
    const char* path;   // file installed by the Debian package the README names
};

const FontChoice kFontChoices[kFonts] = {
    {"Blackout", "/usr/share/fonts/opentype/league-spartan/LeagueSpartan-Black.otf"},
    {"Grotesque", "/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf"},
    {"Mono", "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"},
    {"Slab", "/usr/share/fonts/opentype/roboto/slab/RobotoSlab-Bold.otf"},
    {"Engraved", "/usr/share/fonts/truetype/rampart/RampartOne-Regular.ttf"},
    {"Didone", "/usr/share/fonts/opentype/didot/GFSDidot.otf"},
    {"Scrawl", "/usr/share/fonts/opentype/kaushanscript/KaushanScript-Regular.otf"},
    {"Bookish", "/usr/share/fonts/opentype/urw-base35/URWBookman-Light.otf"},
};

struct Extents {
    int top = 0;     // highest ink row above the baseline
    int bottom = 0;  // lowest ink row (negative below the baseline)
    int width = 0;   // widest ink
};

bool measure(FT_Face face, Extents& out) {
    bool any = false;
    for (int g = 0; g < kGlyphs; ++g) {
        if (FT_Load_Char(face, FT_ULong(32 + g), FT_LOAD_RENDER)) continue;
        const FT_Bitmap& bm = face->glyph->bitmap;
        if (bm.rows == 0 || bm.width == 0) continue;
        const int top = face->glyph->bitmap_top;
        const int bottom = top - int(bm.rows);
        if (!any) {
            out = {top, bottom, int(bm.width)};
            any = true;
        } else {
            out.top = std::max(out.top, top);
            out.bottom = std::min(out.bottom, bottom);
            out.width = std::max(out.width, int(bm.width));
        }
    }
    return any;
}

// Draws one face into its 95 cells: scaled so its tallest and deepest glyphs fit the cell
// height on one shared baseline, squeezed sideways only when its widest glyph would not fit,
// each glyph centred on its ink.
bool drawFont(FT_Library lib, const FontChoice& choice, int fontIndex, int cellW, int cellH,
              std::vector<uint8_t>& image, int imageW) {
    FT_Face face = nullptr;
    if (FT_New_Face(lib, choice.path, 0, &face)) {
        std::fprintf(stderr, "atlas_tool: cannot open font %s\n", choice.path);
        return false;
    }
    bool ok = false;
    Extents probe;
    if (!FT_Set_Pixel_Sizes(face, 0, kProbePx) && measure(face, probe)) {
        const double fitH = double(cellH - 2 * kPad) / double(probe.top - probe.bottom);
        int px = int(std::floor(kProbePx * fitH));
        Extents ext;
        // Hinting and rounding can add a pixel; step down until the extents truly fit.
        for (;; --px) {
            FT_Set_Transform(face, nullptr, nullptr);
            if (px < 4 || FT_Set_Pixel_Sizes(face, 0, FT_UInt(px)) || !measure(face, ext)) break;
            if (ext.top - ext.bottom <= cellH - 2 * kPad) break;
        }
        double squeeze = 1.0;
        if (ext.width > cellW - 2 * kPad) squeeze = double(cellW - 2 * kPad) / double(ext.width);
        FT_Matrix m{FT_Fixed(std::lround(squeeze * 65536.0)), 0, 0, 0x10000};
        FT_Set_Transform(face, &m, nullptr);
        const int baseline = kPad + ext.top;
        for (int g = 0; g < kGlyphs; ++g) {
            if (FT_Load_Char(face, FT_ULong(32 + g), FT_LOAD_RENDER | FT_LOAD_TARGET_LIGHT)) continue;
            const FT_Bitmap& bm = face->glyph->bitmap;
            const int index = fontIndex * kGlyphs + g;
            const int cellX = (index % kColumns) * cellW;
            const int cellY = (index / kColumns) * cellH;
            const int x0 = (cellW - int(bm.width)) / 2;
            const int y0 = baseline - face->glyph->bitmap_top;
            for (int y = 0; y < int(bm.rows); ++y) {
                const int cy = y0 + y;
                if (cy < kPad || cy >= cellH - kPad) continue;
                for (int x = 0; x < int(bm.width); ++x) {
                    const int cx = x0 + x;
                    if (cx < kPad || cx >= cellW - kPad) continue;
                    const uint8_t v = bm.buffer[y * bm.pitch + x];
                    uint8_t& dst = image[size_t(cellY + cy) * size_t(imageW) + size_t(cellX + cx)];
                    dst = std::max(dst, v);
                }
            }
        }
        std::printf("%-9s %3d px, squeeze %.2f  %s\n", choice.label, px, squeeze, choice.path);
        ok = true;
    } else {
        std::fprintf(stderr, "atlas_tool: cannot measure %s\n", choice.path);
    }
    FT_Done_Face(face);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: %s OUT.png [cellWidth cellHeight]\n", argv[0]);
        return 2;
    }
    int cellW = 32;
    int cellH = 48;
    if (argc == 4) {
        cellW = std::atoi(argv[2]);
        cellH = std::atoi(argv[3]);
        if (cellW < 8 || cellH < 8 || cellW > 256 || cellH > 256) {
            std::fprintf(stderr, "atlas_tool: cells must be 8..256 pixels a side\n");
            return 2;
        }
    }
    const int width = cellW * kColumns;
    const int height = cellH * kRows;
    std::vector<uint8_t> image(size_t(width) * size_t(height), 0);

    FT_Library lib = nullptr;
    if (FT_Init_FreeType(&lib)) {
        std::fprintf(stderr, "atlas_tool: cannot start FreeType\n");
        return 1;
    }
    bool ok = true;
    for (int f = 0; f < kFonts && ok; ++f) ok = drawFont(lib, kFontChoices[f], f, cellW, cellH, image, width);
    FT_Done_FreeType(lib);
    if (!ok) return 1;

    png_image png;
    std::memset(&png, 0, sizeof(png));
    png.version = PNG_IMAGE_VERSION;
    png.width = png_uint_32(width);
    png.height = png_uint_32(height);
    png.format = PNG_FORMAT_GRAY;
    if (!png_image_write_to_file(&png, argv[1], 0, image.data(), width, nullptr)) {
        std::fprintf(stderr, "atlas_tool: cannot write %s: %s\n", argv[1], png.message);
        return 1;
    }
    std::printf("%s: %d x %d, cells %d x %d\n", argv[1], width, height, cellW, cellH);
    return 0;
}
