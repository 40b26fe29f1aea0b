/*
 * Lays a text out into the cells of a Text uniform block and loads a PNG font atlas into an R8
 * texture. layoutText maps each byte to a glyph index and writes it through lane, which treats a
 * flat cell index as a component of an int4. storeInto copies those packed cells into the block.
 * loadAtlas decodes the file with libpng's simplified API into a grey buffer, then makes and
 * uploads a texture in the store; each failure returns the null frame with error set.
 */
#include "gpu/atlas.h"

#include <png.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "gpu/gpu.h"

namespace virel {

namespace {

// Cell i of a block is component i mod 4 of element i / 4.
int32_t& lane(int4& v, int k) {
    // Any k above 2 lands on w; callers pass i % 4, so only 0..3 arrive.
    switch (k) {
        case 0: return v.x;
        case 1: return v.y;
        case 2: return v.z;
        default: return v.w;
    }
}

}  // namespace

int32_t TextLayout::cell(int i) const {
    int4 v = cells[i / 4];
    return lane(v, i % 4);
}

void TextLayout::storeInto(Text& block) const {
    std::memcpy(block.uCells, cells, sizeof(cells));
    block.uCount = count;
}

TextLayout layoutText(std::string_view text, int32_t font) {
    TextLayout out;
    const bool fontOk = font >= 0 && font < kAtlasFonts;
    const size_t n = text.size() < size_t(kTextCells) ? text.size() : size_t(kTextCells);
    for (size_t i = 0; i < n; ++i) {
        const int code = static_cast<unsigned char>(text[i]);
        // Example: font 2 and 'A' (65) give 2 << 8 | 33 = 545; a tab, a byte of 127 and up, or
        // font 8 give -1.
        const int32_t value = (fontOk && code >= 32 && code <= 126) ? (font << 8) | (code - 32) : -1;
        lane(out.cells[i / 4], int(i % 4)) = value;
    }
    out.count = static_cast<int32_t>(n);
    return out;
}

namespace {

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

// png_image_free is safe on an image that never opened or has already been finished.
struct PngImage {
    png_image image;
    PngImage() {
        std::memset(&image, 0, sizeof(image));
        image.version = PNG_IMAGE_VERSION;
    }
    ~PngImage() { png_image_free(&image); }
    PngImage(const PngImage&) = delete;
    PngImage& operator=(const PngImage&) = delete;
};

}  // namespace

Frame loadAtlas(TextureStore& store, const std::string& path, std::string& error) {
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        error = "cannot open " + path;
        return {};
    }
    PngImage png;
    if (!png_image_begin_read_from_stdio(&png.image, file.get())) {
        error = "cannot decode " + path;
        return {};
    }
    const int width = static_cast<int>(png.image.width);
    const int height = static_cast<int>(png.image.height);
    // Set after begin_read, so finish_read converts whatever the file holds to one grey byte a
    // pixel.
    png.image.format = PNG_FORMAT_GRAY;

    // Zeroed, because libpng composites any alpha directly onto what the buffer holds: coverage
    // drawn as white ink over transparency becomes white on black.
    std::vector<uint8_t> grey;
    try {
        // Sizes are multiplied as size_t so a large width times height cannot overflow int.
        grey.assign(size_t(png.image.width) * size_t(png.image.height), 0);
    } catch (const std::bad_alloc&) {
        error = "cannot make a grey context";
        return {};
    } catch (const std::length_error&) {
        error = "cannot make a grey context";
        return {};
    }
    // The row stride equals the width because each grey pixel is one byte.
    if (!png_image_finish_read(&png.image, nullptr, grey.data(), static_cast<png_int_32>(width), nullptr)) {
        error = "cannot decode " + path;
        return {};
    }

    const uint32_t handle = store.make(width, height, TexFormat::R8);
    // upload needs exactly width x height bytes for R8, which grey holds.
    if (handle == 0 || !store.upload(handle, grey.data(), grey.size())) {
        error = "cannot allocate the atlas texture";
        return {};
    }
    return Frame{handle, TexFormat::R8, width, height};
}

}  // namespace virel
