#pragma once
// Running one of the effect kernels on the shared test GPU and comparing it with its CPU version.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

#include "kernels/cpu_reference.h"
#include "support/gpu_fixture.h"

namespace virel::test {

// A smooth picture with every channel different, so a wrong coordinate or channel shows.
inline Picture pattern(int w, int h, int seed) {
    return Picture::fill(w, h, TexFormat::RGBA8, [&](int x, int y) {
        const float fx = (x + 0.5f) / w, fy = (y + 0.5f) / h;
        return std::array<float, 4>{0.1f + 0.8f * fx, 0.15f + 0.7f * fy,
                                    0.5f + 0.4f * std::sin(1.7f * x + 2.3f * y + float(seed)),
                                    0.6f + 0.05f * float((x + y + seed) % 5)};
    });
}

inline Picture flat(int w, int h, float r, float g, float b, float a = 1.0f) {
    return Picture::fill(w, h, TexFormat::RGBA8, [&](int, int) { return std::array<float, 4>{r, g, b, a}; });
}

inline ref::Image image(const Picture& p) {
    return p.format == TexFormat::R8 ? ref::Image::fromR8(p.width, p.height, p.bytes)
                                     : ref::Image::fromRGBA8(p.width, p.height, p.bytes);
}

inline void setLane(float4& v, int k, float value) {
    (k == 0 ? v.x : k == 1 ? v.y : k == 2 ? v.z : v.w) = value;
}

// Audio for the shake and scope blocks: one and a half sine periods, a spectrum rising to the
// top bands scaled by `loud`.
template <class Block>
void fillAudio(Block& u, float loud) {
    for (int i = 0; i < 512; ++i) {
        setLane(u.uWave[i / 4], i % 4, 0.8f * std::sin(float(i) * 3.0f * 3.14159265f / 512.0f));
    }
    for (int i = 0; i < 64; ++i) {
        setLane(u.uSpectrum[i / 4], i % 4, loud * (0.2f + 0.8f * float(i) / 63.0f));
    }
}

// Runs the effect's own pipeline (never the copy fallback, which would pass a copy test).
template <class U>
PassOutput runKernel(EffectId effect, const Picture& in, const U& u, const Picture* in2 = nullptr,
                     TexFormat out = TexFormat::RGBA8) {
    std::string why;
    Gpu* gpu = sharedGpu(&why);
    if (!gpu) {
        PassOutput none;
        none.error = why;
        return none;
    }
    if (gpu->effectPipeline(effect, out) == 0) {
        PassOutput none;
        none.error = "the effect has no pipeline";
        return none;
    }
    return runEffect(effect, in, u, out, in2);
}

// Every channel of every pixel within tol of the reference (clamped to 0..1 for RGBA8 targets).
inline ::testing::AssertionResult matches(const PassOutput& got, const ref::Image& want, float tol) {
    if (!got.ok) return ::testing::AssertionFailure() << "pass failed: " << got.error;
    std::ostringstream bad;
    int count = 0;
    for (int y = 0; y < want.height; ++y) {
        for (int x = 0; x < want.width; ++x) {
            const std::array<float, 4> g = got.px(x, y);
            for (int c = 0; c < 4; ++c) {
                float w = want.rgba[(size_t(y) * want.width + x) * 4 + c];
                if (got.format == TexFormat::RGBA8) w = std::fmin(std::fmax(w, 0.0f), 1.0f);
                if (std::fabs(g[c] - w) > tol && ++count <= 4)
                    bad << " (" << x << "," << y << ")[" << c << "] gpu " << g[c] << " cpu " << w << ";";
            }
        }
    }
    if (count == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << count << " channels differ:" << bad.str();
}

inline ::testing::AssertionResult sameBytes(const PassOutput& got, const Picture& want) {
    if (!got.ok) return ::testing::AssertionFailure() << "pass failed: " << got.error;
    if (got.rgba8 == want.bytes) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "output is not a bit-exact copy";
}

}  // namespace virel::test
