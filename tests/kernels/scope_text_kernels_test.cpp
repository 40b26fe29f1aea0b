// Scope and text on the GPU against their CPU versions.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>

#include "kernels/kernel_check.h"

namespace virel::test {
namespace {

constexpr float kTol = 3.0f / 255.0f;

TEST(ScopeKernel, InactiveShowsInputAndDecayedTrails) {
    // Flat pictures: history 0.6, input 0.4, mix 0.5 (back 0.5), decay 0.75:
    // trails = (0.6 - 0.4 x 0.5) x 0.75 = 0.3, plus input x back = 0.2.
    const Picture in = flat(8, 6, 0.4f, 0.4f, 0.4f), hist = flat(8, 6, 0.6f, 0.6f, 0.6f);
    Scope u;
    fillAudio(u, 1);
    u.uMix = 0.5f;
    u.uDecay = 0.75f;
    u.uActive = 0;
    const PassOutput out = runKernel(EffectId::Scope, in, u, &hist);
    ASSERT_TRUE(out.ok) << out.error;
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(out.px(3, 2)[c], 0.5f, kTol);
    EXPECT_EQ(out.px(3, 2)[3], 1.0f);

    const Picture pin = pattern(16, 10, 1), phist = pattern(16, 10, 3);
    u.uDrift = 2;
    u.uGrainAge.w = 0.05f;
    EXPECT_TRUE(matches(runKernel(EffectId::Scope, pin, u, &phist), ref::scope(image(pin), image(phist), u), kTol));
}

TEST(ScopeKernel, ActiveTraceMatchesReference) {
    const Picture in = pattern(32, 24, 2), hist = pattern(32, 24, 5);
    struct Case {
        const char* name;
        float warp, fold, crush, reveal, disperse, sweep, thickness;
    } cases[] = {
        {"plain trace", 0, 0, 0, 0, 0, 1, 1.6f},
        {"warped, folded, crushed", 0.6f, 0.4f, 0.3f, 0, 0, 0.6f, 2.5f},
        {"revealed and dispersed", 0.2f, 0, 0, 0.5f, 0.8f, 1, 1.6f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scope u;
        fillAudio(u, 0.7f);
        u.uGrainAge = {0.2f, 0.6f, 0.9f, 0.0f};
        u.uTime = 0.37f;
        u.uMix = 0.7f;
        u.uGlitch = 0;  // the glitch rows come from a sin-based hash, too sensitive to compare
        u.uTear = 0.5f;
        u.uSplit = 0.4f;
        u.uHue = 200;
        u.uSaturation = 0.8f;
        u.uScatter = 0;
        u.uWarp = c.warp;
        u.uFold = c.fold;
        u.uCrush = c.crush;
        u.uReveal = c.reveal;
        u.uDisperse = c.disperse;
        u.uSweep = c.sweep;
        u.uThickness = c.thickness;
        u.uTrace = 0.9f;
        u.uActive = 1;
        const ref::Image want = ref::scope(image(in), image(hist), u);
        const PassOutput out = runKernel(EffectId::Scope, in, u, &hist, TexFormat::RGBA16F);
        EXPECT_TRUE(matches(out, want, 0.02f));
        // The trace is drawn: somewhere it is brighter than input and trails could make it.
        float brightest = 0;
        for (float v : out.rgbaF) brightest = std::fmax(brightest, v);
        EXPECT_GT(brightest, 1.2f);
    }
}

// A synthetic atlas with 8 x 8 pixel cells: 'A' (glyph 33) of fonts 0 and 7 fully inked, 'B'
// (glyph 34) of font 0 half inked, everything else empty.
Picture syntheticAtlas() {
    constexpr int kCell = 8;
    std::vector<uint8_t> bytes(32 * kCell * 24 * kCell, 0);
    auto inkCell = [&](int index, uint8_t value) {
        const int cx = (index % 32) * kCell, cy = (index / 32) * kCell;
        for (int y = 0; y < kCell; ++y)
            for (int x = 0; x < kCell; ++x) bytes[size_t(cy + y) * 32 * kCell + cx + x] = value;
    };
    inkCell(0 * 95 + 33, 255);
    inkCell(7 * 95 + 33, 255);
    inkCell(0 * 95 + 34, 128);
    return Picture::r8(32 * kCell, 24 * kCell, bytes);
}

// Four cells across the whole width of a 32 x 16 target (size 0.5, aspect 2): 'A', 'B', empty,
// and 'A' with font 9, which the kernel clamps to font 7.
Text fourCells(float opacity, float invert) {
    Text u;
    u.uCells[0] = {33, 34, -1, (9 << 8) | 33};
    u.uOpacity = opacity;
    u.uSize = 0.5f;
    u.uY = 0.5f;
    u.uInvert = invert;
    u.uFontChaos = 0;
    u.uAspect = 2;
    u.uCount = 4;
    return u;
}

TEST(TextKernel, OpacityAndInvert) {
    const Picture in = pattern(32, 16, 4), atlas = syntheticAtlas();
    const float white[3] = {1, 1, 1};
    struct Case {
        const char* name;
        float opacity, invert;
        float cellA;  // weight of white at the centre of cell 0 (full ink); the rest is the picture
    } cases[] = {
        {"ink is white", 1, 0, 1},
        {"inverted: the glyph shows the picture inside a white block", 1, 1, 0},
        {"half opacity", 0.5f, 0, 0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Text u = fourCells(c.opacity, c.invert);
        const PassOutput out = runKernel(EffectId::Text, in, u, &atlas);
        EXPECT_TRUE(matches(out, ref::text(image(in), image(atlas), u), kTol));
        ASSERT_TRUE(out.ok);
        for (int cell : {0, 3}) {
            const auto got = out.px(cell * 8 + 4, 8);
            const auto src = in.px(cell * 8 + 4, 8);
            for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(got[ch], src[ch] + (white[ch] - src[ch]) * c.cellA, kTol);
        }
        // The empty cell (-1) and the rows outside the band show the picture.
        for (auto [x, y] : {std::pair{2 * 8 + 4, 8}, std::pair{5, 1}})
            for (int ch = 0; ch < 4; ++ch)
                EXPECT_EQ(out.rgba8[size_t(y * 32 + x) * 4 + ch], in.bytes[size_t(y * 32 + x) * 4 + ch]);
    }
    EXPECT_TRUE(sameBytes(runKernel(EffectId::Text, in, fourCells(0, 0), &atlas), in)) << "opacity 0";
}

}  // namespace
}  // namespace virel::test
