/*
 * Keeps one surfaceless Gpu, its start-up error and a texture cache in a function-local static.
 * The first sharedGpu call creates them, and a gtest global environment tears them down after the
 * last test. runPass draws one fullscreen pass. It takes textures from the cache, uploads the
 * pictures, clears the targets to opaque black, draws, then reads the results into a PassOutput.
 * Each failure returns ok false with a message in error, and the pipeline helpers return 0 when
 * there is no Gpu.
 */
#include "support/gpu_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <tuple>

namespace virel::test {

namespace {

// tried makes creation a one-time attempt: after a failure, later calls get nullptr and the stored
// error without another try.
struct Shared {
    std::unique_ptr<Gpu> gpu;
    std::string error;
    bool tried = false;
    // (width, height, format, role) -> handle, so repeated passes do not grow the store.
    std::map<std::tuple<int, int, int, int>, uint32_t> textures;
};

Shared& shared() {
    static Shared s;
    return s;
}

// Destroys the Gpu after the last test, while main() still runs and the driver is intact.
class GpuEnvironment : public ::testing::Environment {
public:
    // The cached handles name textures of this Gpu, so the map is emptied with it; since tried
    // stays true, a later sharedGpu call returns nullptr rather than rebuilding.
    void TearDown() override {
        shared().textures.clear();
        shared().gpu.reset();
    }
};

// Registering during static initialisation lets gtest call TearDown once after every test of the
// binary has run.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new GpuEnvironment);

// role keeps the textures of one pass apart: an 8x6 RGBA8 input (role 0) and an 8x6 RGBA8 target
// (role 2) get different handles. A failed make returns 0 and is not cached, so the next call
// tries again.
uint32_t textureFor(Gpu& gpu, int width, int height, TexFormat format, int role) {
    auto key = std::make_tuple(width, height, static_cast<int>(format), role);
    auto& map = shared().textures;
    auto it = map.find(key);
    if (it != map.end()) return it->second;
    const uint32_t h = gpu.textures().make(width, height, format);
    if (h) map.emplace(key, h);
    return h;
}

// RGBA16F pictures go up as floats, RGBA8 and R8 as bytes; both pass the element count of the
// picture's vector.
bool uploadPicture(Gpu& gpu, uint32_t handle, const Picture& p) {
    if (p.format == TexFormat::RGBA16F) return gpu.textures().uploadFloats(handle, p.floats.data(), p.floats.size());
    return gpu.textures().upload(handle, p.bytes.data(), p.bytes.size());
}

}  // namespace

// An unset or empty variable falls back to the checkout's kernels.
std::string kernelDir() {
    const char* dir = std::getenv("VIREL_TEST_KERNEL_DIR");
    return dir && *dir ? dir : VIREL_SOURCE_DIR "/engine/kernels";
}

Gpu* sharedGpu(std::string* error) {
    Shared& s = shared();
    if (!s.tried) {
        s.tried = true;
        std::string why;
        s.gpu = Gpu::createSurfaceless(why);
        if (!s.gpu) {
            s.error = "no GPU device: " + why;
        } else if (!s.gpu->buildPipelines(kernelDir(), why)) {
            s.error = why;
            s.gpu.reset();
        }
    }
    if (error) *error = s.error;
    return s.gpu.get();
}

Picture Picture::rgba8(int width, int height, std::vector<uint8_t> bytes) {
    return Picture{width, height, TexFormat::RGBA8, std::move(bytes), {}};
}

Picture Picture::rgbaF(int width, int height, std::vector<float> floats) {
    return Picture{width, height, TexFormat::RGBA16F, {}, std::move(floats)};
}

Picture Picture::r8(int width, int height, std::vector<uint8_t> bytes) {
    return Picture{width, height, TexFormat::R8, std::move(bytes), {}};
}

std::array<float, 4> Picture::px(int x, int y) const {
    // i is the pixel's index in row order: at x=2, y=1 on width 8, i=10, so an RGBA16F or RGBA8
    // pixel starts at element 40 and an R8 pixel is byte 10, returned in red with alpha 1.
    const size_t i = static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x);
    if (format == TexFormat::RGBA16F) return {floats[i * 4], floats[i * 4 + 1], floats[i * 4 + 2], floats[i * 4 + 3]};
    if (format == TexFormat::R8) return {bytes[i] / 255.0f, 0.0f, 0.0f, 1.0f};
    return {bytes[i * 4] / 255.0f, bytes[i * 4 + 1] / 255.0f, bytes[i * 4 + 2] / 255.0f, bytes[i * 4 + 3] / 255.0f};
}

std::array<float, 4> PassOutput::px(int x, int y) const {
    const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4;
    return {rgbaF[i], rgbaF[i + 1], rgbaF[i + 2], rgbaF[i + 3]};
}

PipelineId effectPipelineFor(EffectId effect, TexFormat out) {
    Gpu* gpu = sharedGpu();
    return gpu ? gpu->effectPassPipeline(effect, out) : 0;
}

PipelineId stagePipelineFor(int stage, TexFormat out) {
    Gpu* gpu = sharedGpu();
    return gpu ? gpu->stagePassPipeline(stage, out) : 0;
}

PassOutput runPass(const PassSetup& setup) {
    PassOutput out;
    Gpu* gpu = sharedGpu(&out.error);
    if (!gpu) return out;
    if (!setup.input0) {
        out.error = "no input picture";
        return out;
    }
    // A zero output width or height takes input0's.
    out.width = setup.outputWidth ? setup.outputWidth : setup.input0->width;
    out.height = setup.outputHeight ? setup.outputHeight : setup.input0->height;
    out.format = setup.outputFormat;

    const uint32_t in0 = textureFor(*gpu, setup.input0->width, setup.input0->height, setup.input0->format, 0);
    uint32_t in1 = 0;
    if (setup.input1) in1 = textureFor(*gpu, setup.input1->width, setup.input1->height, setup.input1->format, 1);
    const uint32_t target = textureFor(*gpu, out.width, out.height, out.format, 2);
    if (!in0 || !target || (setup.input1 && !in1)) {
        out.error = "texture creation failed";
        return out;
    }
    if (!uploadPicture(*gpu, in0, *setup.input0) || (setup.input1 && !uploadPicture(*gpu, in1, *setup.input1))) {
        out.error = "upload failed (picture size does not match its pixels)";
        return out;
    }
    // A stale target would hide a pass that drew nothing.
    std::vector<float> black(static_cast<size_t>(out.width) * static_cast<size_t>(out.height) * 4, 0.0f);
    // Alpha sits at every fourth float from index 3, making each pixel (0,0,0,1); the same buffer
    // also clears the second target, which has the same size.
    for (size_t i = 3; i < black.size(); i += 4) black[i] = 1.0f;
    gpu->textures().uploadFloats(target, black.data(), black.size());
    uint32_t second = 0;
    if (setup.secondOutput) {
        second = textureFor(*gpu, out.width, out.height, setup.secondFormat, 3);
        if (!second) {
            out.error = "texture creation failed";
            return out;
        }
        gpu->textures().uploadFloats(second, black.data(), black.size());
    }

    FullscreenPass pass;
    pass.pipeline = setup.pipeline;
    pass.target = target;
    pass.target2 = second;
    pass.input0 = in0;
    pass.input1 = in1;
    pass.uniforms = setup.uniforms;
    pass.uniformBytes = setup.uniformBytes;
    if (!gpu->draw(pass)) {
        out.error = "draw failed";
        return out;
    }
    // The target is read twice, as bytes and as floats; the second target is read only when the
    // pass made one.
    if (!gpu->textures().readRGBA8(target, out.rgba8) || !gpu->textures().readFloats(target, out.rgbaF) ||
        (second && !gpu->textures().readFloats(second, out.secondF))) {
        out.error = "read-back failed";
        return out;
    }
    out.ok = true;
    return out;
}

}  // namespace virel::test
