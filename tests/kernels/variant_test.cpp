// The specialised kernel builds the frame picks by pass (echo by pass code and tone, feedback
// without tone, the scope without audio, displace by field type) compute exactly what the ordinary build computes for the
// cases they are picked for.
#include <gtest/gtest.h>

#include <cmath>

#include "params/uniforms.h"
#include "support/gpu_fixture.h"

namespace {

using namespace virel;
using namespace virel::test;

Picture pattern(int w, int h, float phase) {
    return Picture::fill(w, h, TexFormat::RGBA8, [phase](int x, int y) {
        return std::array<float, 4>{0.5f + 0.5f * std::sin(x * 0.9f + phase), 0.5f + 0.5f * std::cos(y * 1.3f + phase),
                                    (x * 7 + y * 3) % 11 / 10.0f, 1.0f};
    });
}

template <class U>
void expectSame(EffectId effect, int variant, const U& uniforms, const Picture& a, const Picture& b,
                const std::string& what) {
    Gpu* gpu = sharedGpu();
    ASSERT_NE(gpu, nullptr);
    const PipelineId special = gpu->effectVariantPipeline(effect, variant);
    ASSERT_NE(special, 0u) << what;
    PassSetup s;
    s.input0 = &a;
    s.input1 = &b;
    s.uniforms = &uniforms;
    s.uniformBytes = sizeof uniforms;
    s.pipeline = gpu->effectPipeline(effect, TexFormat::RGBA8);
    const PassOutput ordinary = runPass(s);
    s.pipeline = special;
    const PassOutput specialised = runPass(s);
    ASSERT_TRUE(ordinary.ok && specialised.ok) << what;
    EXPECT_EQ(ordinary.rgba8, specialised.rgba8) << what;
}

TEST(KernelVariants, EchoByPassCode) {
    const Picture in = pattern(12, 8, 0.0f), hist = pattern(12, 8, 1.7f);
    Echo e;
    e.uFeedback = -0.6f;
    e.uRotate = 9.0f;
    e.uZoom = 1.2f;
    e.uOffsetX = 0.05f;
    e.uHueShift = 30.0f;
    e.uDesaturate = 0.2f;
    e.uAspect = 1.5f;
    for (float tone : {0.0f, 0.6f, -0.5f}) {
        for (int blend = 0; blend < 6; blend += 3) {
            e.uTone = tone;
            e.uBlend = blend;
            for (int code : {0, 1, 8, 9}) {
                e.uPass = code;
                expectSame(EffectId::Echo, 1, e, in, hist, "echo pass " + std::to_string(code));
                if (tone == 0.0f) expectSame(EffectId::Echo, 3, e, in, hist, "echo without tone " + std::to_string(code));
            }
            for (int code : {2, 3, 4, 5, 10, 11, 28}) {
                e.uPass = code;
                expectSame(EffectId::Echo, 2, e, in, hist, "echo pass " + std::to_string(code));
            }
        }
    }
}

TEST(KernelVariants, FeedbackWithoutTone) {
    const Picture in = pattern(12, 8, 0.3f), hist = pattern(12, 8, 2.1f);
    Feedback f;
    f.uAmount = -0.8f;
    f.uRotate = 12.0f;
    f.uZoom = 1.1f;
    f.uHueShift = 20.0f;
    f.uDecay = 0.1f;
    f.uDesaturate = 0.3f;
    for (int bound = 0; bound < 4; ++bound) {
        f.uBoundMode = bound;
        f.uBlend = bound;
        expectSame(EffectId::Feedback, 1, f, in, hist, "feedback bound " + std::to_string(bound));
    }
}

TEST(KernelVariants, ScopeWithoutAudio) {
    const Picture in = pattern(12, 8, 0.9f), hist = pattern(12, 8, 0.2f);
    Scope s;
    s.uActive = 0;
    s.uMix = 0.4f;
    s.uDecay = 0.8f;
    s.uDrift = 0.5f;
    s.uScatter = 1.0f;  // only drawn with audio
    s.uDisperse = 1.0f;
    expectSame(EffectId::Scope, 1, s, in, hist, "scope without audio");
}

TEST(KernelVariants, DisplaceByType) {
    const Picture in = pattern(12, 8, 0.4f), none = pattern(12, 8, 0.0f);
    Displace d;
    d.uAmount = 0.3f;
    d.uScale = 3.1f;
    d.uSpeed = 0.7f;
    d.uChroma = 0.5f;
    d.uAspect = 1.5f;
    for (float time : {0.0f, 2.3f}) {
        d.uTime = time;
        for (int type = 0; type < 4; ++type) {
            d.uType = type;
            expectSame(EffectId::Displace, type + 1, d, in, none, "displace type " + std::to_string(type));
        }
    }
}

TEST(KernelVariants, OnlyTheKernelsThatDeclareThem) {
    Gpu* gpu = sharedGpu();
    ASSERT_NE(gpu, nullptr);
    EXPECT_EQ(gpu->effectVariantPipeline(EffectId::Colour, 1), 0u);
    EXPECT_EQ(gpu->effectVariantPipeline(EffectId::Feedback, 2), 0u);
    EXPECT_EQ(gpu->effectVariantPipeline(EffectId::Echo, 4), 0u);
    EXPECT_EQ(gpu->effectVariantPipeline(EffectId::Displace, 5), 0u);
    EXPECT_EQ(gpu->effectVariantPipeline(EffectId::Echo, 0), 0u);
    EXPECT_NE(gpu->effectVariantPipeline(EffectId::Echo, 2), gpu->effectVariantPipeline(EffectId::Echo, 1));
}

}  // namespace
