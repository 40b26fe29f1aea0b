#pragma once
// Small JPEGs made on the spot for the feed tests and benchmarks.
#include <turbojpeg.h>

#include <cstdint>
#include <string>
#include <vector>

namespace virel::test {

// A width x height JPEG of a diagonal gradient (red across, green down), quality 90, 4:4:4.
inline std::string makeJpeg(int width, int height, int flags = 0) {
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
            p[0] = static_cast<uint8_t>(x * 255 / (width > 1 ? width - 1 : 1));
            p[1] = static_cast<uint8_t>(y * 255 / (height > 1 ? height - 1 : 1));
            p[2] = 128;
        }
    tjhandle h = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    std::string jpeg;
    if (tjCompress2(h, rgb.data(), width, width * 3, height, TJPF_RGB, &out, &size, TJSAMP_444, 90, flags) == 0)
        jpeg.assign(reinterpret_cast<const char*>(out), size);
    tjFree(out);
    tjDestroy(h);
    return jpeg;
}

// The same JPEG with its frame header claiming another size (the data stays small).
inline std::string declareSize(std::string jpeg, int width, int height) {
    for (size_t i = 2; i + 9 < jpeg.size();) {
        const auto m = static_cast<uint8_t>(jpeg[i + 1]);
        const size_t len = (static_cast<uint8_t>(jpeg[i + 2]) << 8) | static_cast<uint8_t>(jpeg[i + 3]);
        if (m == 0xC0 || m == 0xC1 || m == 0xC2) {
            jpeg[i + 5] = static_cast<char>(height >> 8);
            jpeg[i + 6] = static_cast<char>(height & 0xFF);
            jpeg[i + 7] = static_cast<char>(width >> 8);
            jpeg[i + 8] = static_cast<char>(width & 0xFF);
            break;
        }
        i += 2 + len;
    }
    return jpeg;
}

// A 24-byte feed header in front of a payload.
inline std::string feedFrame(const std::string& payload, int stream = 0, int width = 16, int height = 16,
                             int version = 1, int format = 1, const char* magic = "ONKV", uint32_t tag = 7,
                             double barStamp = 2.5) {
    std::string f(magic, 4);
    auto u16 = [&f](int v) {
        f.push_back(static_cast<char>(v & 0xFF));
        f.push_back(static_cast<char>((v >> 8) & 0xFF));
    };
    u16(version);
    u16(width);
    u16(height);
    f.push_back(static_cast<char>(format));
    f.push_back(static_cast<char>(stream));
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>((tag >> (8 * i)) & 0xFF));
    uint64_t bits;
    static_assert(sizeof bits == sizeof barStamp);
    __builtin_memcpy(&bits, &barStamp, sizeof bits);
    for (int i = 0; i < 8; ++i) f.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
    return f + payload;
}

}  // namespace virel::test
