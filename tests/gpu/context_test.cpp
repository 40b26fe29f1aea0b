// Adopting a context that someone else made current (the windowed run's), without the shared
// fixture: the first case needs a thread on which no context was ever current.
#include <gtest/gtest.h>

#include "gpu/gpu.h"
#include "params/uniforms.h"

namespace virel {
namespace {

TEST(GpuContext, AdoptingWithoutACurrentContextFails) {
    std::string error;
    EXPECT_EQ(Gpu::createOnCurrentContext(error), nullptr);
    EXPECT_EQ(error, "no current OpenGL context");
}

TEST(GpuContext, AdoptedContextOutlivesTheGpuOnIt) {
    std::string error;
    std::unique_ptr<Gpu> owner = Gpu::createSurfaceless(error);
    ASSERT_NE(owner, nullptr) << error;
    EXPECT_FALSE(owner->name().empty());

    auto drawWhite = [](Gpu& g) {
        const uint32_t src = g.textures().make(2, 2, TexFormat::RGBA8);
        const uint32_t dst = g.textures().make(2, 2, TexFormat::RGBA8);
        std::vector<uint8_t> white(16, 255);
        if (!g.textures().upload(src, white.data(), white.size())) return false;
        FullscreenPass p;
        p.pipeline = g.blitPipeline();
        p.target = dst;
        p.input0 = src;
        std::vector<uint8_t> out;
        return g.draw(p) && g.textures().readRGBA8(dst, out) && out == white;
    };
    {
        std::unique_ptr<Gpu> adopted = Gpu::createOnCurrentContext(error);
        ASSERT_NE(adopted, nullptr) << error;
        EXPECT_EQ(adopted->name(), owner->name());
        ASSERT_TRUE(adopted->buildPipelines(VIREL_SOURCE_DIR "/engine/kernels", error)) << error;
        EXPECT_TRUE(drawWhite(*adopted));
    }
    // The adopted Gpu released its own objects only; the context it ran on still works.
    ASSERT_TRUE(owner->buildPipelines(VIREL_SOURCE_DIR "/engine/kernels", error)) << error;
    EXPECT_TRUE(drawWhite(*owner));
}

}  // namespace
}  // namespace virel
