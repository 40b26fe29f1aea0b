// Feedback, echo, displace and shake on the GPU against their CPU versions.
#include <gtest/gtest.h>

#include <cmath>

#include "kernels/kernel_check.h"

namespace virel::test {
namespace {

constexpr float kTol = 3.0f / 255.0f;  // RGBA8 output plus 8-bit filtering of the inputs
constexpr int kW = 12;
constexpr int kH = 8;

struct FeedbackCase {
    const char* name;
    Feedback u;
};

// Each case is drawn on the GPU and compared with ref::feedback within kTol. Fields a case does
// not name keep the value its designated initializer leaves them.
TEST(FeedbackKernel, MatchesReference) {
    // The pattern arguments differ, so the incoming and history pictures differ. A kernel that
    // dropped either one could not match the reference.
    const Picture in = pattern(kW, kH, 1), hist = pattern(kW, kH, 4);
    const FeedbackCase cases[] = {
        {"amount 0", {.uAmount = 0, .uRotate = 10, .uZoom = 1.3f}},
        {"mix, rotated and zoomed, wrap", {.uAmount = 0.6f, .uRotate = 7, .uZoom = 1.2f, .uOffsetX = 0.05f}},
        {"negative amount", {.uAmount = -0.5f, .uRotate = 3}},
        {"clamp bound", {.uAmount = 0.7f, .uZoom = 0.6f, .uOffsetX = 0.2f, .uBoundMode = 1}},
        {"clear bound", {.uAmount = 0.7f, .uZoom = 0.5f, .uBoundMode = 2}},
        {"mirror bound", {.uAmount = 0.8f, .uBoundMode = 3}},
        {"sharpen", {.uAmount = 0.7f, .uTone = 0.8f}},
        {"soften", {.uAmount = 0.7f, .uTone = -0.6f}},
        {"lighten, coloured", {.uAmount = 0.9f, .uHueShift = 40, .uDesaturate = 0.3f, .uDecay = 0.2f, .uBlend = 1}},
        {"screen", {.uAmount = 0.9f, .uDecay = 0.1f, .uBlend = 2}},
        {"key", {.uAmount = 0.9f, .uBlend = 3}},
        {"darken", {.uAmount = 0.6f, .uBlend = 4}},
        {"difference", {.uAmount = 0.8f, .uBlend = 5}},
    };
    for (const FeedbackCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The history is bound as the kernel's second input, and the reference gets the same two
        // pictures through image().
        const PassOutput out = runKernel(EffectId::Feedback, in, c.u, &hist);
        EXPECT_TRUE(matches(out, ref::feedback(image(in), image(hist), c.u), kTol));
    }
    // Tolerance is not enough here. With amount 0 the output must equal the input byte for byte,
    // even though cases[0] also rotates by 10 and zooms by 1.3.
    EXPECT_TRUE(sameBytes(runKernel(EffectId::Feedback, in, cases[0].u, &hist), in)) << "amount 0 copies the input";
}

// Hand-worked values on flat pictures: incoming 0.5 grey, history (0.2, 0.4, 0.8).
TEST(FeedbackKernel, FlatValues) {
    const Picture in = flat(4, 4, 0.5f, 0.5f, 0.5f), hist = flat(4, 4, 0.2f, 0.4f, 0.8f);
    // Red at amount 0.5 is 0.5 x 0.5 + 0.5 x 0.2 = 0.35. The negative case mixes the inverted
    // history (0.8, 0.6, 0.2) instead, giving 0.65. Decay 0.5 halves the history to (0.1, 0.2,
    // 0.4), and its difference from 0.5 gives (0.4, 0.3, 0.1).
    struct Case {
        const char* name;
        Feedback u;
        float r, g, b;
    } cases[] = {
        {"mix half", {.uAmount = 0.5f}, 0.35f, 0.45f, 0.65f},
        {"negative amount blends the inverted history", {.uAmount = -0.5f}, 0.65f, 0.55f, 0.35f},
        {"decayed difference", {.uAmount = 1, .uDecay = 0.5f, .uBlend = 5}, 0.4f, 0.3f, 0.1f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PassOutput out = runKernel(EffectId::Feedback, in, c.u, &hist);
        ASSERT_TRUE(out.ok) << out.error;
        // Every pixel is expected to hold the same colour, so one interior pixel is read.
        const auto p = out.px(1, 2);
        EXPECT_NEAR(p[0], c.r, kTol);
        EXPECT_NEAR(p[1], c.g, kTol);
        EXPECT_NEAR(p[2], c.b, kTol);
    }
}

struct EchoCase {
    const char* name;
    Echo u;
};

// Going by the case names, the low part of uPass picks the pass: 0 write, 1 output, 2 and 3 cross
// writes A and B, 4 combine, 5 output after combine. OR-ing in 8 marks no history, and 16 together
// with 8 marks nothing.
TEST(EchoKernel, EveryPassCodeMatchesReference) {
    const Picture in = pattern(kW, kH, 2), hist = pattern(kW, kH, 6);
    const EchoCase cases[] = {
        {"write", {.uFeedback = 0.7f, .uSend = 0.8f, .uRotate = 5, .uZoom = 1.1f, .uPass = 0}},
        {"write frozen", {.uFeedback = 0.7f, .uRotate = 5, .uFreeze = 1, .uPass = 0}},
        {"write frozen, no history", {.uFeedback = 0.7f, .uFreeze = 1, .uPass = 0 | 8}},
        {"write ping-pong, sharpened, inverted",
         {.uFeedback = -0.6f, .uZoom = 1.2f, .uAnchorX = 0.4f, .uTone = 0.5f, .uPingPong = 1, .uPass = 0}},
        {"write, no history", {.uFeedback = 0.7f, .uSend = 0.9f, .uPass = 0 | 8}},
        {"output, softened screen",
         {.uFeedback = 0.6f, .uLevel = 0.8f, .uOffsetX = 0.1f, .uTone = -0.5f, .uBlend = 2, .uPass = 1}},
        {"output, coloured, clear bound",
         {.uFeedback = 0.8f, .uZoom = 0.5f, .uHueShift = 60, .uDesaturate = 0.4f, .uBoundMode = 2, .uPass = 1}},
        {"output, no history", {.uFeedback = 0.8f, .uBlend = 1, .uPass = 1 | 8}},
        {"cross write A", {.uFeedback = 0.6f, .uSend = 0.9f, .uRotate = 8, .uZoom = 1.2f, .uOffsetX = 0.03f, .uPass = 2}},
        {"cross write A frozen", {.uFeedback = 0.6f, .uRotate = 8, .uZoom = 1.2f, .uFreeze = 1, .uPass = 2}},
        {"cross write A, mirror bound", {.uFeedback = 0.6f, .uZoom = 0.7f, .uBoundMode = 3, .uPass = 2 | 8}},
        {"cross write B", {.uFeedback = 0.6f, .uRotate = -6, .uZoom = 0.9f, .uOffsetY = 0.04f, .uPass = 3}},
        {"cross write B, no history", {.uFeedback = 0.6f, .uPass = 3 | 8}},
        {"combine", {.uFeedback = 0.5f, .uRotate = 4, .uZoom = 1.1f, .uPass = 4}},
        {"combine, no history", {.uFeedback = 0.5f, .uRotate = 4, .uPass = 4 | 8}},
        {"combine, nothing", {.uFeedback = 0.5f, .uPass = 4 | 8 | 16}},
        {"output after combine", {.uFeedback = 0.5f, .uLevel = 0.9f, .uBlend = 3, .uPass = 5}},
        {"output after combine, no history", {.uFeedback = 0.5f, .uBlend = 4, .uPass = 5 | 8}},
    };
    for (const EchoCase& c : cases) {
        SCOPED_TRACE(c.name);
        const PassOutput out = runKernel(EffectId::Echo, in, c.u, &hist);
        EXPECT_TRUE(matches(out, ref::echo(image(in), image(hist), c.u), kTol));
    }
}

TEST(EchoKernel, FreezeAndMissingHistory) {
    const Picture in = pattern(kW, kH, 3), hist = pattern(kW, kH, 7);
    // A frozen write pass copies the history unchanged (alpha from the input).
    Echo frozen{.uFeedback = 0.4f, .uSend = 1, .uRotate = 20, .uFreeze = 1, .uPass = 0};
    const PassOutput held = runKernel(EffectId::Echo, in, frozen, &hist);
    ASSERT_TRUE(held.ok) << held.error;
    // Channels 0 to 2 must match the history exactly, so rotate 20 and send 1 must change nothing.
    // Alpha is skipped because it comes from the input.
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            for (int c = 0; c < 3; ++c) EXPECT_EQ(held.rgba8[(y * kW + x) * 4 + c], hist.bytes[(y * kW + x) * 4 + c]);

    // Without any history the combine pass is black and opaque.
    const PassOutput none = runKernel(EffectId::Echo, in, Echo{.uFeedback = 0.9f, .uPass = 28}, &hist);
    ASSERT_TRUE(none.ok) << none.error;
    // 28 is 4 | 8 | 16. OR-ing the three colour bytes gives zero only when all three are zero.
    for (int i = 0; i < kW * kH; ++i) {
        EXPECT_EQ(none.rgba8[i * 4 + 0] | none.rgba8[i * 4 + 1] | none.rgba8[i * 4 + 2], 0);
        EXPECT_EQ(none.rgba8[i * 4 + 3], 255);
    }

    // With no history entry, a lighten output pass shows the input alone.
    const PassOutput first = runKernel(EffectId::Echo, in, Echo{.uFeedback = 0.9f, .uBlend = 1, .uPass = 1 | 8}, &hist);
    // Bytes are compared rather than values within tolerance. When 8 marks the history missing,
    // the lighten blend must leave the input untouched.
    EXPECT_TRUE(sameBytes(first, in));
}

TEST(DisplaceKernel, MatchesReferenceForEveryField) {
    const Picture in = pattern(kW, kH, 5);
    for (int type = 0; type <= 3; ++type) {
        SCOPED_TRACE(type);
        // Scale 3.1 keeps block edges off pixel centres, where rounding could pick either block.
        const Displace u{.uAmount = 0.06f, .uScale = 3.1f, .uSpeed = 0.5f, .uChroma = 0.5f, .uTime = 1.3f, .uType = type};
        EXPECT_TRUE(matches(runKernel(EffectId::Displace, in, u), ref::displace(image(in), u), kTol));
    }
}

TEST(DisplaceKernel, AmountZeroCopiesAndBlocksHoldBetweenSteps) {
    const Picture in = pattern(kW, kH, 5);
    // Amount 0 must copy exactly even with chroma 0.8, a nonzero time and field type 3 set.
    Displace still{.uAmount = 0, .uScale = 3, .uSpeed = 1, .uChroma = 0.8f, .uTime = 2.5f, .uType = 3};
    EXPECT_TRUE(sameBytes(runKernel(EffectId::Displace, in, still), in));

    // The three runs differ only in time, so any difference in output comes from the step index.
    Displace blocks{.uAmount = 0.2f, .uScale = 4, .uSpeed = 1, .uTime = 2.1f, .uType = 3};
    const PassOutput a = runKernel(EffectId::Displace, in, blocks);
    blocks.uTime = 2.9f;  // floor(t x speed) still 2
    const PassOutput b = runKernel(EffectId::Displace, in, blocks);
    blocks.uTime = 3.05f;  // the next step
    const PassOutput c = runKernel(EffectId::Displace, in, blocks);
    ASSERT_TRUE(a.ok && b.ok && c.ok);
    // Equal bytes at 2.1 and 2.9 show the blocks hold within a step, and the change at 3.05 shows
    // they move at the next one.
    EXPECT_EQ(a.rgba8, b.rgba8);
    EXPECT_NE(a.rgba8, c.rgba8);
    // Without this check, a and b could match only because both copied the input.
    EXPECT_NE(a.rgba8, in.bytes);
}

TEST(ShakeKernel, MatchesReference) {
    const Picture in = pattern(kW, kH, 8);
    // mode picks rows, tones or hues, going by the case names. loud is handed to fillAudio, and
    // step and focus are copied into the uniforms.
    struct Case {
        const char* name;
        int mode;
        float loud, step, focusX, focusY;
    } cases[] = {
        {"rows", 0, 1.0f, 0, 0.5f, 0.5f},
        {"tones, narrow focus", 1, 1.0f, 0, 0.7f, 0.9f},
        {"hues, stepped", 2, 1.0f, 0.6f, 0.3f, 0.2f},
        {"quiet audio is held under the 0.35 peak floor", 0, 0.1f, 0, 0.5f, 0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Shake u;
        fillAudio(u, c.loud);
        // Mix, vertical shift and bend are the same in every case, so cases differ only in mode,
        // audio level, step and focus.
        u.uMix = 0.9f;
        u.uShiftX = 0;  // the strip hash is sin-based, too sensitive to compare across sin implementations
        u.uShiftY = 0.8f;
        u.uBend = 0.9f;
        u.uFocusX = c.focusX;
        u.uFocusY = c.focusY;
        u.uStep = c.step;
        u.uActive = 1;
        u.uMode = c.mode;
        EXPECT_TRUE(matches(runKernel(EffectId::Shake, in, u), ref::shake(image(in), u), kTol));
    }
}

TEST(ShakeKernel, CopiesWithoutAudioOrMix) {
    const Picture in = pattern(kW, kH, 9);
    Shake u;
    // Loud audio, full mix and a horizontal shift are all set. Each check therefore shows that one
    // switch alone, uActive 0 or uMix 0, turns the effect into an exact copy.
    fillAudio(u, 1);
    u.uMix = 1;
    u.uShiftX = 1;
    u.uActive = 0;
    EXPECT_TRUE(sameBytes(runKernel(EffectId::Shake, in, u), in)) << "no instrument audio";
    u.uActive = 1;
    u.uMix = 0;
    EXPECT_TRUE(sameBytes(runKernel(EffectId::Shake, in, u), in)) << "mix 0";
}

}  // namespace
}  // namespace virel::test
