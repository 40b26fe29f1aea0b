#pragma once
// One GPU for a whole test binary, and a helper that runs one pass on small pictures.
//
//   #include "support/gpu_fixture.h"
//   using namespace virel;
//   test::Picture in = test::Picture::rgba8(8, 6, bytes);        // rows top first
//   Colour params;                                                // engine/params/uniforms.h
//   test::PassOutput out = test::runEffect(EffectId::Colour, in, params);
//   ASSERT_TRUE(out.ok) << out.error;
//   out.rgba8 / out.rgbaF / out.px(x, y)                          // read back, rows top first
//
// Link virel_test_gpu_support and give the test LABELS gpu. The Gpu is created on first use
// (EGL surfaceless; Mesa's llvmpipe here) with the pipelines of engine/kernels built once, and
// destroyed after the last test. Each pipeline's first draw costs ~150 ms on llvmpipe, so keep
// pictures tiny and group cases in tables. Test thread only. virel_test() hands every test the
// sanitizer suppressions of tests/sanitizers/ (llvmpipe's own synchronisation is invisible to
// ThreadSanitizer).
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "rack/frame.h"
#include "rack/graph.h"

namespace virel::test {

// The kernel folder the shared Gpu builds from: engine/kernels of the checkout, or the folder
// named by VIREL_TEST_KERNEL_DIR (to try a modified copy without touching the checkout).
std::string kernelDir();

// The shared Gpu with built pipelines, or nullptr with the reason in *error.
Gpu* sharedGpu(std::string* error = nullptr);

// A small picture, rows top first. RGBA8 pictures keep 4 bytes a pixel; RGBA16F pictures
// keep 4 floats a pixel; R8 pictures keep 1 byte a pixel in `bytes`.
struct Picture {
    int width = 0;
    int height = 0;
    TexFormat format = TexFormat::RGBA8;
    std::vector<uint8_t> bytes;  // RGBA8, R8
    std::vector<float> floats;   // RGBA16F

    static Picture rgba8(int width, int height, std::vector<uint8_t> bytes);
    static Picture rgbaF(int width, int height, std::vector<float> floats);
    static Picture r8(int width, int height, std::vector<uint8_t> bytes);
    // Every pixel from f(x, y) -> RGBA in 0..1, stored in the given format.
    template <class F>
    static Picture fill(int width, int height, TexFormat format, F f);
    // The pixel at (x, y) as floats (RGBA8 and R8 divided by 255).
    std::array<float, 4> px(int x, int y) const;
};

struct PassOutput {
    bool ok = false;
    std::string error;
    int width = 0;
    int height = 0;
    TexFormat format = TexFormat::RGBA8;
    std::vector<uint8_t> rgba8;  // the target read back as RGBA8
    std::vector<float> rgbaF;    // the target read back as floats (exact for RGBA16F)
    std::vector<float> secondF;  // the second target as floats, when the pass had one
    std::array<float, 4> px(int x, int y) const;
};

struct PassSetup {
    PipelineId pipeline = 0;
    const Picture* input0 = nullptr;
    const Picture* input1 = nullptr;
    const void* uniforms = nullptr;
    size_t uniformBytes = 0;
    TexFormat outputFormat = TexFormat::RGBA8;
    int outputWidth = 0;  // 0: input0's size
    int outputHeight = 0;
    bool secondOutput = false;  // a second target (output location 1) of the same size
    TexFormat secondFormat = TexFormat::RGBA8;
};

// Uploads the inputs, draws the pass into a target (cleared to opaque black first) and reads
// it back. Textures are reused between calls of the same size and format.
PassOutput runPass(const PassSetup& setup);

// One effect or stage pass with the pipeline the engine would choose for it (the blit
// pipeline when the effect or stage has none); the uniform struct is sent whole.
template <class U>
PassOutput runEffect(EffectId effect, const Picture& in, const U& uniforms, TexFormat out = TexFormat::RGBA8,
                     const Picture* in2 = nullptr, int outWidth = 0, int outHeight = 0);
template <class U>
PassOutput runStage(int stage, const Picture& a, const Picture* b, const U& uniforms,
                    TexFormat out = TexFormat::RGBA8);

// ---- inline parts ----

template <class F>
Picture Picture::fill(int width, int height, TexFormat format, F f) {
    Picture p;
    p.width = width;
    p.height = height;
    p.format = format;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::array<float, 4> c = f(x, y);
            if (format == TexFormat::RGBA16F) {
                p.floats.insert(p.floats.end(), c.begin(), c.end());
            } else {
                const int channels = format == TexFormat::R8 ? 1 : 4;
                for (int i = 0; i < channels; ++i) {
                    float v = c[static_cast<size_t>(i)] < 0 ? 0 : (c[static_cast<size_t>(i)] > 1 ? 1 : c[static_cast<size_t>(i)]);
                    p.bytes.push_back(static_cast<uint8_t>(v * 255.0f + 0.5f));
                }
            }
        }
    }
    return p;
}

PipelineId effectPipelineFor(EffectId effect, TexFormat out);
PipelineId stagePipelineFor(int stage, TexFormat out);

template <class U>
PassOutput runEffect(EffectId effect, const Picture& in, const U& uniforms, TexFormat out, const Picture* in2,
                     int outWidth, int outHeight) {
    PassSetup s;
    s.pipeline = effectPipelineFor(effect, out);
    s.input0 = &in;
    s.input1 = in2;
    s.uniforms = &uniforms;
    s.uniformBytes = sizeof(U);
    s.outputFormat = out;
    s.outputWidth = outWidth;
    s.outputHeight = outHeight;
    return runPass(s);
}

template <class U>
PassOutput runStage(int stage, const Picture& a, const Picture* b, const U& uniforms, TexFormat out) {
    PassSetup s;
    s.pipeline = stagePipelineFor(stage, out);
    s.input0 = &a;
    s.input1 = b;
    s.uniforms = &uniforms;
    s.uniformBytes = sizeof(U);
    s.outputFormat = out;
    return runPass(s);
}

}  // namespace virel::test
