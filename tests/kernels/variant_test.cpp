// The specialised kernel builds the frame picks by pass (echo by pass code and tone, feedback
// without tone, the scope without audio, displace by field type) compute exactly what the ordinary build computes for the
// cases they are picked for.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "params/param_state.h"
#include "params/uniforms.h"
#include "rack/exact_copy.h"
#include "support/gpu_fixture.h"

namespace {

using namespace virel;
using namespace virel::test;

// Red follows sin of x and green cos of y, both within 0 to 1. Blue is (x * 7 + y * 3) % 11 / 10,
// stepping in tenths from 0 to 1. At (0, 0) with phase 0 the pixel is (0.5, 1, 0, 1).
Picture pattern(int w, int h, float phase) {
    return Picture::fill(w, h, TexFormat::RGBA8, [phase](int x, int y) {
        return std::array<float, 4>{0.5f + 0.5f * std::sin(x * 0.9f + phase), 0.5f + 0.5f * std::cos(y * 1.3f + phase),
                                    (x * 7 + y * 3) % 11 / 10.0f, 1.0f};
    });
}

// Runs one setup through the effect's ordinary RGBA8 pipeline and again through the given variant,
// and requires identical bytes. A variant id of 0 means the effect does not declare it. The ASSERT
// then returns from this helper only, so the calling test goes on to its next case.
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
    // Only the pipeline changes between the two runs; the inputs and uniform bytes stay the same.
    s.pipeline = special;
    const PassOutput specialised = runPass(s);
    ASSERT_TRUE(ordinary.ok && specialised.ok) << what;
    EXPECT_EQ(ordinary.rgba8, specialised.rgba8) << what;
}

TEST(KernelVariants, EchoByPassCode) {
    const Picture in = pattern(12, 8, 0.0f), hist = pattern(12, 8, 1.7f);
    Echo e;
    // Negative feedback, rotation, offset, hue shift and desaturation are all set, so the
    // specialised builds are checked with those paths active.
    e.uFeedback = -0.6f;
    e.uRotate = 9.0f;
    e.uZoom = 1.2f;
    e.uOffsetX = 0.05f;
    e.uHueShift = 30.0f;
    e.uDesaturate = 0.2f;
    e.uAspect = 1.5f;
    // Variant 1 covers codes 0, 1, 8 and 9, the write and output passes with and without history.
    // Variant 2 covers the cross-write, combine and after-combine codes, 28 included. Variant 3 is
    // checked only at tone 0, and blend += 3 visits blends 0 and 3.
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

// The fused echo build writes the output pass's picture to its first target and the write
// pass's to its second, each exactly as the separate passes do, in either history format.
TEST(KernelVariants, EchoWriteAndOutputInOneDraw) {
    Gpu* gpu = sharedGpu();
    ASSERT_NE(gpu, nullptr);
    const Picture in = pattern(12, 8, 0.5f), hist = pattern(12, 8, 2.4f);
    Echo e;
    e.uFeedback = -0.7f;
    e.uSend = 0.8f;
    e.uLevel = 0.9f;
    e.uRotate = 7.0f;
    e.uZoom = 1.15f;
    e.uOffsetY = -0.04f;
    e.uHueShift = -25.0f;
    e.uDesaturate = 0.3f;
    e.uAspect = 1.5f;
    // Variant 6 only ever sees the plain case: no rotation, Wrap or an unnamed bound, Mix or an
    // unnamed blend, no hue shift or desaturation.
    Echo plain = e;
    plain.uRotate = 0.0f;
    plain.uHueShift = 0.0f;
    plain.uDesaturate = 0.0f;
    // Each build fixes a variant and the tone, bound and blend it is checked with. Variant 6 runs
    // both with bound and blend 0 and with the unnamed bound 9 and blend 7.
    struct Build {
        int variant;
        float tone;
        int bound, blend;
    } builds[] = {{5, 0.0f, 0, 5}, {4, 0.5f, 2, 3}, {4, -0.4f, 3, 0}, {6, 0.0f, 0, 0}, {6, 0.0f, 9, 7}};
    // The write target is checked in both history formats; the output target is always RGBA8.
    for (TexFormat history : {TexFormat::RGBA16F, TexFormat::RGBA8}) {
        for (const Build& build : builds) {
            for (int freeze = 0; freeze < 2; ++freeze) {
                for (int code : {0, 8}) {
                    const std::string what = "variant " + std::to_string(build.variant) + " tone " +
                                             std::to_string(build.tone) + " freeze " + std::to_string(freeze) +
                                             " code " + std::to_string(code) + " " + texFormatName(history);
                    if (build.variant == 6) e = plain;
                    e.uTone = build.tone;
                    e.uBoundMode = build.bound;
                    e.uBlend = build.blend;
                    e.uFreeze = freeze;
                    // Freeze and ping-pong switch together and the feedback sign flips with them.
                    // Each build is thus checked frozen with positive feedback and live with
                    // negative.
                    e.uPingPong = freeze;
                    e.uFeedback = freeze ? 0.6f : -0.7f;
                    PassSetup s;
                    s.input0 = &in;
                    s.input1 = &hist;
                    s.uniforms = &e;
                    s.uniformBytes = sizeof e;
                    s.pipeline = gpu->effectPipeline(EffectId::Echo, TexFormat::RGBA8);
                    // s.uniforms points at e, so setting uPass between runs changes what each
                    // runPass reads. code | 1 is the output pass, code alone is the write pass,
                    // and the fused draw gets the output code.
                    e.uPass = code | 1;
                    const PassOutput output = runPass(s);
                    e.uPass = code;
                    // The write pass renders in the history format. Its rgbaF result is compared
                    // with the fused draw's secondF.
                    s.outputFormat = history;
                    const PassOutput write = runPass(s);
                    e.uPass = code | 1;
                    s.outputFormat = TexFormat::RGBA8;
                    // The fused draw writes RGBA8 to its first target and the history format to
                    // its second, the same formats as the two separate runs.
                    s.secondOutput = true;
                    s.secondFormat = history;
                    s.pipeline = gpu->effectVariantPipeline(EffectId::Echo, build.variant);
                    ASSERT_NE(s.pipeline, 0u);
                    const PassOutput fused = runPass(s);
                    ASSERT_TRUE(output.ok && write.ok && fused.ok) << what << fused.error;
                    EXPECT_EQ(fused.rgba8, output.rgba8) << what;
                    EXPECT_EQ(fused.secondF, write.rgbaF) << what;
                }
            }
        }
    }
}

TEST(KernelVariants, FeedbackWithoutTone) {
    const Picture in = pattern(12, 8, 0.3f), hist = pattern(12, 8, 2.1f);
    Feedback f;
    // uTone is never set here, and bound and blend step together from 0 to 3.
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

// Over the zoom range the parameter allows (0.25 to 1.75).
TEST(KernelVariants, FeedbackInThePlainCase) {
    const Picture in = pattern(24, 16, 0.8f), hist = pattern(24, 16, 1.3f);
    // Besides ordinary values, the cases include bound -1 and 4, blend -2 and 6, offsets of plus
    // or minus 1, amount -0.999 and 0, and decay up to 1. Variant 2 must agree with the ordinary
    // build at and beyond the limits.
    struct Case {
        float amount, zoom, offsetX, offsetY, decay;
        int bound, blend;
    } cases[] = {{0.7f, 1.0f, 0.0f, 0.0f, 0.0f, 0, 0},      {-0.8f, 1.3f, 0.1f, -0.2f, 0.05f, 0, 0},
                 {0.95f, 0.6f, -0.3f, 0.4f, 0.2f, 4, 6},    {0.5f, 0.25f, 1.0f, -1.0f, 0.0f, -1, -2},
                 {-0.999f, 1.75f, -1.0f, 1.0f, 0.99f, 0, 0}, {0.0f, 1.0f, 0.5f, 0.5f, 1.0f, 0, 0}};
    for (const Case& c : cases) {
        Feedback f;
        f.uAmount = c.amount;
        f.uZoom = c.zoom;
        f.uOffsetX = c.offsetX;
        f.uOffsetY = c.offsetY;
        f.uAnchorX = 0.4f;
        f.uAnchorY = 0.55f;
        f.uDecay = c.decay;
        f.uAspect = 1.5f;
        f.uBoundMode = c.bound;
        f.uBlend = c.blend;
        expectSame(EffectId::Feedback, 2, f, in, hist, "feedback amount " + std::to_string(c.amount));
    }
}

TEST(KernelVariants, ScopeWithoutAudio) {
    const Picture in = pattern(12, 8, 0.9f), hist = pattern(12, 8, 0.2f);
    Scope s;
    // uActive 0 is the case variant 1 is picked for. Scatter and disperse are still set, so the
    // builds must agree even when those values are nonzero.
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
            // The variant id is the field type plus one, so types 0 to 3 check variants 1 to 4 at
            // two times. The helper always binds a second picture.
            expectSame(EffectId::Displace, type + 1, d, in, none, "displace type " + std::to_string(type));
        }
    }
}

// Every setting the planner treats as an exact copy makes the effect's own kernel write its
// input back bit for bit, alpha included; the neighbouring settings that draw do change it.
TEST(ExactCopies, TheKernelsReturnTheirInputWhereThePlannerSkipsThem) {
    Gpu* gpu = sharedGpu();
    ASSERT_NE(gpu, nullptr);
    Picture in = pattern(12, 8, 0.6f);
    // A step of 8 bytes sets the alpha of every other pixel. A copy that forced or shared alpha
    // between neighbours would then fail the byte comparison.
    for (size_t i = 3; i < in.bytes.size(); i += 8) in.bytes[i] = 77;  // alpha is copied too
    // A flat white atlas: full coverage wherever a glyph is read.
    const Picture atlas = Picture::fill(64, 48, TexFormat::R8, [](int, int) { return std::array<float, 4>{1, 1, 1, 1}; });
    const Picture lutStrip = pattern(16, 4, 2.0f);

    // set edits a default ParamState. inputs tells effectIsExactCopy what the planner sees, read
    // below as whether an atlas exists and the lut table size. copy is the answer both the planner
    // and the kernel must give.
    struct Case {
        const char* name;
        EffectId effect;
        void (*set)(ParamState&);
        CopyInputs inputs;
        bool copy;
    };
    // A text state that draws: full opacity, four cells and no inversion. It is reused at the end
    // without an atlas.
    auto words = [](ParamState& p) {
        p.text.uOpacity = 1.0f;
        p.text.uSize = 0.9f;
        p.text.uCount = 4;
        p.text.uInvert = 0.0f;
        p.text.uAspect = 1.5f;
        p.text.uCells[0] = int4{33, 34, 35, 36};
    };
    const Case cases[] = {
        {"text at opacity 0", EffectId::Text, [](ParamState& p) { p.text.uCount = 4; }, {true, 0, false}, true},
        {"text without cells", EffectId::Text, [](ParamState& p) { p.text.uOpacity = 1.0f; }, {true, 0, false}, true},
        {"text drawn", EffectId::Text, words, {true, 0, false}, false},
        {"displace at 0", EffectId::Displace, [](ParamState& p) { p.displace.uTime = 3.0f; }, {}, true},
        {"displace drawn", EffectId::Displace, [](ParamState& p) { p.displace.uAmount = 0.2f; }, {}, false},
        {"lut without table", EffectId::Lut, [](ParamState&) {}, {false, 0, false}, true},
        {"lut at 0", EffectId::Lut, [](ParamState& p) { p.lut.uAmount = 0.0f; }, {false, 4, false}, true},
        {"lut drawn", EffectId::Lut, [](ParamState&) {}, {false, 4, false}, false},
        {"shake without audio", EffectId::Shake, [](ParamState&) {}, {false, 0, false}, true},
        {"gradient at 0", EffectId::Gradient, [](ParamState& p) { p.gradient.uAmount = 0.0f; }, {}, true},
        {"gradient drawn", EffectId::Gradient, [](ParamState&) {}, {}, false},
        {"rgbshift radial at 0", EffectId::RGBShift, [](ParamState& p) { p.rgbshift.uAmount = 0.0f; }, {}, true},
        {"rgbshift linear at -0", EffectId::RGBShift,
         [](ParamState& p) {
             p.rgbshift.uAmount = -0.0f;
             p.rgbshift.uMode = 0;
             p.rgbshift.uAngle = 37.0f;
         },
         {},
         true},
        {"rgbshift drawn", EffectId::RGBShift, [](ParamState&) {}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh ParamState with aspect 1.5, so no case's settings carry
        // into the next.
        auto p = std::make_unique<ParamState>();
        setAspect(*p, 1.5f);
        c.set(*p);
        // The planner's verdict comes first. The kernel run must then agree with it, copying
        // exactly when it says copy and changing the bytes otherwise.
        EXPECT_EQ(effectIsExactCopy(c.effect, *p, c.inputs), c.copy);
        PassSetup s;
        s.pipeline = gpu->effectPipeline(c.effect, TexFormat::RGBA8);
        s.input0 = &in;
        // A local copy of the lut uniforms carries the case's table size, which is 0 in the case
        // without a table, so p itself is left unchanged.
        Lut lut = p->lut;
        lut.uTableSize = static_cast<float>(c.inputs.lutSize);
        switch (c.effect) {
        case EffectId::Text:
            s.input1 = c.inputs.atlas ? &atlas : nullptr;
            s.uniforms = &p->text;
            s.uniformBytes = sizeof p->text;
            break;
        case EffectId::Displace:
            s.uniforms = &p->displace;
            s.uniformBytes = sizeof p->displace;
            break;
        case EffectId::Lut:
            s.input1 = &lutStrip;
            s.uniforms = &lut;
            s.uniformBytes = sizeof lut;
            break;
        case EffectId::Shake:
            s.uniforms = &p->shake;  // uActive 0: no audio
            s.uniformBytes = sizeof p->shake;
            break;
        case EffectId::Gradient:
            s.uniforms = &p->gradient;
            s.uniformBytes = sizeof p->gradient;
            break;
        default:
            s.uniforms = &p->rgbshift;
            s.uniformBytes = sizeof p->rgbshift;
            break;
        }
        const PassOutput out = runPass(s);
        ASSERT_TRUE(out.ok) << out.error;
        if (c.copy) EXPECT_EQ(out.rgba8, in.bytes);
        else EXPECT_NE(out.rgba8, in.bytes);
    }
    // Without an atlas text draws nothing whatever its settings (the engine does not run the
    // kernel then); values the kernels would draw with are never taken for copies.
    auto p = std::make_unique<ParamState>();
    words(*p);
    // The drawable words state counts as a copy once inputs say no atlas exists.
    EXPECT_TRUE(effectIsExactCopy(EffectId::Text, *p, {false, 0, false}));
    p->rgbshift.uAmount = 0.0f;
    // Amount 0 was a copy above with aspect 1.5; with aspect 0 it is not.
    p->rgbshift.uAspect = 0.0f;
    EXPECT_FALSE(effectIsExactCopy(EffectId::RGBShift, *p, {}));
    // A NaN opacity with three cells is not reported as a copy, unlike opacity 0 in the first
    // case.
    p->text.uOpacity = std::nanf("");
    p->text.uCount = 3;
    EXPECT_FALSE(effectIsExactCopy(EffectId::Text, *p, {true, 0, false}));
    EXPECT_FALSE(effectIsExactCopy(EffectId::Feedback, *p, {}));
}

// The stages without a kernel draw a copy the planner may skip: exact for a picture of the
// target's own format and size.
TEST(ExactCopies, TheCopyPassIsExactForItsOwnFormat) {
    Gpu* gpu = sharedGpu();
    ASSERT_NE(gpu, nullptr);
    Picture in = pattern(12, 8, 1.1f);
    // Alpha 3 on every other pixel must come through the blit unchanged.
    for (size_t i = 3; i < in.bytes.size(); i += 8) in.bytes[i] = 3;
    PassSetup s;
    s.pipeline = gpu->blitPipeline();
    s.input0 = &in;
    const PassOutput out = runPass(s);
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.rgba8, in.bytes);
}

TEST(KernelVariants, ColourAtUnitGammaWithoutHue) {
    const Picture in = pattern(12, 8, 0.2f), none = pattern(12, 8, 0.0f);
    struct Case {
        float brightness, contrast, saturation, lift, gain;
    } cases[] = {{1, 1, 1, 0, 1}, {1.7f, 0.6f, 0.3f, -0.2f, 1.4f}, {0.25f, 4.0f, 2.0f, 0.25f, 0.25f}};
    for (const Case& c : cases) {
        Colour u;
        u.uBrightness = c.brightness;
        u.uContrast = c.contrast;
        u.uSaturation = c.saturation;
        // Lift moves red and green in opposite directions. Gain sets red to gain and blue to its
        // reciprocal, for example 1.4 and about 0.714.
        u.uLift = {c.lift, -c.lift, c.lift * 0.5f, 0};
        u.uGain = {c.gain, 1.0f, 1.0f / c.gain, 1};
        // Negative zero must still count as no hue for variant 1.
        u.uHue = -0.0f;
        expectSame(EffectId::Colour, 1, u, in, none, "colour brightness " + std::to_string(c.brightness));
    }
}

TEST(KernelVariants, ThresholdMirrorAndTransformByMode) {
    const Picture in = pattern(24, 16, 1.4f), none = pattern(24, 16, 0.0f);
    for (int mode = -1; mode < 4; ++mode) {
        for (float softness : {0.0f, 0.04f, 0.5f}) {
            Threshold t;
            t.uMode = mode;
            // As softness goes from 0 to 0.5, levels run from 5 to 15 and bias from 0.35 to 0.85.
            t.uLevels = 5.0f + softness * 20.0f;
            t.uBias = 0.35f + softness;
            t.uSoftness = softness;
            t.uColourAR = 0.2f;
            t.uColourBG = 0.7f;
            t.uAspect = 1.5f;
            // Mode 1 uses variant 1 and mode 2 uses variant 3. Every other mode, including -1, 0
            // and 3, uses variant 2, so out-of-range modes must also agree.
            const int variant = mode == 1 ? 1 : mode == 2 ? 3 : 2;
            expectSame(EffectId::Threshold, variant, t, in, none, "threshold mode " + std::to_string(mode));
        }
    }
    for (int mode = -1; mode < 5; ++mode) {
        for (float angle : {0.0f, 33.0f}) {
            Mirror m;
            m.uMode = mode;
            m.uCentreX = 0.4f;
            m.uCentreY = 0.6f;
            m.uAngle = angle;
            m.uSegments = 5.0f;
            m.uAspect = 1.5f;
            // Only mode 3 uses variant 1. The other modes share variant 2 and are checked at angle
            // 0 and 33.
            expectSame(EffectId::Mirror, mode == 3 ? 1 : 2, m, in, none, "mirror mode " + std::to_string(mode));
        }
    }
    // Over the scale range the parameter allows (0.1 to 10).
    for (int bound = -1; bound < 5; ++bound) {
        for (float scale : {0.1f, 0.7f, 1.0f, 10.0f}) {
            Transform x;
            x.uScale = scale;
            // Rotation is added only at scale 0.7; comparing a float with the same literal is
            // exact.
            x.uRotate = scale == 0.7f ? 25.0f : 0.0f;
            x.uOffsetX = 0.13f;
            x.uOffsetY = -0.4f;
            x.uAnchorX = 0.3f;
            x.uAspect = 1.5f;
            x.uBoundMode = bound;
            // Bounds 1 to 3 map to variants 2 to 4, while -1, 0 and 4 fall back to variant 1.
            const int variant = bound >= 1 && bound <= 3 ? bound + 1 : 1;
            expectSame(EffectId::Transform, variant, x, in, none,
                       "transform bound " + std::to_string(bound) + " scale " + std::to_string(scale));
        }
    }
}

TEST(KernelVariants, OnlyTheKernelsThatDeclareThem) {
    Gpu* gpu = sharedGpu();
    ASSERT_NE(gpu, nullptr);
    // An undeclared variant returns pipeline id 0. Echo 0 returning 0 shows variant numbers start
    // at 1, and Echo variants 1 and 2 must be distinct pipelines.
    EXPECT_EQ(gpu->effectVariantPipeline(EffectId::Colour, 2), 0u);
    EXPECT_EQ(gpu->effectVariantPipeline(EffectId::Gradient, 1), 0u);
    EXPECT_EQ(gpu->effectVariantPipeline(EffectId::Feedback, 3), 0u);
    EXPECT_EQ(gpu->effectVariantPipeline(EffectId::Echo, 7), 0u);
    EXPECT_EQ(gpu->effectVariantPipeline(EffectId::Displace, 5), 0u);
    EXPECT_EQ(gpu->effectVariantPipeline(EffectId::Echo, 0), 0u);
    EXPECT_NE(gpu->effectVariantPipeline(EffectId::Echo, 2), gpu->effectVariantPipeline(EffectId::Echo, 1));
}

}  // namespace
