#pragma once
// CPU versions of the temporal, scope and text kernels, written from the same formulas in the
// same float arithmetic, so the GPU results can be compared pixel by pixel. Pictures are float
// RGBA with row 0 at the top; sampling is bilinear with clamp-to-edge, like the shared sampler.
#include <cstdint>
#include <vector>

#include "params/uniforms.h"

namespace virel::ref {

struct V2 {
    float x = 0, y = 0;
};
struct V3 {
    float x = 0, y = 0, z = 0;
};
struct V4 {
    float x = 0, y = 0, z = 0, w = 0;
    V3 rgb() const { return {x, y, z}; }
};

struct Image {
    int width = 0;
    int height = 0;
    std::vector<float> rgba;  // 4 floats a pixel

    static Image fromRGBA8(int w, int h, const std::vector<uint8_t>& bytes);
    // Grey coverage in r (as an R8 texture samples), g = b = 0, a = 1.
    static Image fromR8(int w, int h, const std::vector<uint8_t>& bytes);
    V4 texel(int x, int y) const;  // clamped to the edge
    V4 sample(V2 uv) const;        // bilinear, clamp-to-edge
    void set(int x, int y, V4 v);
};

Image feedback(const Image& src, const Image& hist, const Feedback& u);
Image echo(const Image& src, const Image& hist, const Echo& u);
Image displace(const Image& src, const Displace& u);
Image shake(const Image& src, const Shake& u);
Image scope(const Image& src, const Image& hist, const Scope& u);
Image text(const Image& src, const Image& atlas, const Text& u);

}  // namespace virel::ref
