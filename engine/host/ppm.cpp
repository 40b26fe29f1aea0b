/*
 * Writes an RGBA buffer as a binary PPM, one RGB row at a time.
 */
#include "host/ppm.h"

#include <cstdio>
#include <memory>
#include <vector>

namespace virel {

bool writePpm(const uint8_t* rgba, int width, int height, const std::string& path) {
    if (!rgba || width <= 0 || height <= 0) return false;
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
    if (!f) return false;
    bool ok = std::fprintf(f.get(), "P6\n%lu %lu\n255\n", static_cast<unsigned long>(width),
                           static_cast<unsigned long>(height)) > 0;
    // One row buffer: a width of 2 reads 8 source bytes per row and writes 6, dropping alpha.
    std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
    for (int y = 0; y < height && ok; ++y) {
        const uint8_t* src = rgba + static_cast<size_t>(y) * width * 4;
        for (int x = 0; x < width; ++x) {
            row[x * 3 + 0] = src[x * 4 + 0];
            row[x * 3 + 1] = src[x * 4 + 1];
            row[x * 3 + 2] = src[x * 4 + 2];
        }
        ok = std::fwrite(row.data(), 1, row.size(), f.get()) == row.size();
    }
    // Closed by hand so fclose's result counts, since buffered data may only fail to reach the
    // disk here.
    return std::fclose(f.release()) == 0 && ok;
}

}  // namespace virel
