#pragma once
// A JPEG file decoded to RGB rows (top first) for tests that check what the engine sent.
#include <turbojpeg.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace virel::test {

struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    const uint8_t* px(int x, int y) const { return &rgb[static_cast<size_t>((y * width + x) * 3)]; }
};

// Empty rgb when the file is missing or does not decode.
inline Image decodeJpegFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Image img;
    if (jpeg.empty()) return img;
    tjhandle h = tjInitDecompress();
    int sub = 0, cs = 0;
    if (tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &img.width, &img.height, &sub, &cs) == 0) {
        img.rgb.resize(static_cast<size_t>(img.width * img.height * 3));
        if (tjDecompress2(h, jpeg.data(), jpeg.size(), img.rgb.data(), img.width, 0, img.height, TJPF_RGB, 0) != 0)
            img.rgb.clear();
    }
    tjDestroy(h);
    return img;
}

}  // namespace virel::test
