// The colour and geometry kernels against a CPU reference of the same arithmetic, on tiny
// pictures drawn on the software rasteriser. The reference samples like the GPU does (linear,
// clamp-to-edge, texel centres at (i + 0.5) / size) so geometry kernels compare away from
// texel centres too; RGBA8 results may differ by 2/255, RGBA16F ones by half-float rounding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "params/uniforms.h"
#include "support/gpu_fixture.h"

namespace virel {
namespace {

using test::PassOutput;
using test::Picture;
using RGBA = std::array<float, 4>;
using Vec2 = std::array<float, 2>;

// Used by mirrorRef to size each kaleidoscope wedge as 2 * kPi / segments.
constexpr float kPi = 3.14159265358979f;

// High contrast between neighbours: for kernels that sample at texel centres.
Picture varied(TexFormat f = TexFormat::RGBA8) {
    return Picture::fill(8, 6, f, [](int x, int y) {
        return RGBA{((x * 53 + y * 97) % 256) / 255.0f, ((x * 29 + y * 151 + 80) % 256) / 255.0f,
                    ((x * 191 + y * 13 + 40) % 256) / 255.0f, (255 - (x + y) * 10) / 255.0f};
    });
}

// Smooth ramps: for kernels that sample between texels, where the rasteriser's fixed-point
// filter weights would otherwise dominate the comparison.
Picture smooth(int w = 8, int h = 6) {
    // u runs from 0 at x = 0 to 1 at x = w - 1, and v likewise over the rows. Blue is their
    // average and alpha falls from 1 to 0.7 across the width.
    return Picture::fill(w, h, TexFormat::RGBA8, [w, h](int x, int y) {
        const float u = static_cast<float>(x) / static_cast<float>(w - 1);
        const float v = static_cast<float>(y) / static_cast<float>(h - 1);
        return RGBA{u, v, 0.5f * (u + v), 1.0f - 0.3f * u};
    });
}

// Clamps to the 0..1 range that an RGBA8 target can store.
float clamp01(float v) { return std::min(std::max(v, 0.0f), 1.0f); }
// Uses floor, so negative inputs wrap upwards: fractf(-0.25) is 0.75.
float fractf(float v) { return v - std::floor(v); }
// Like GLSL mod, the result takes the sign of y: modf2(-0.2, 2) is 1.8, not -0.2.
float modf2(float x, float y) { return x - y * std::floor(x / y); }
float mixf(float a, float b, float t) { return a * (1 - t) + b * t; }
// Rec. 709 luma weights; threshold, gradient and colour saturation all compare against this value.
float luma(const RGBA& c) { return c[0] * 0.2126f + c[1] * 0.7152f + c[2] * 0.0722f; }
float radiansf(float d) { return d * 0.01745329251f; }

// Linear filtering with clamp-to-edge, as the shared sampler does.
RGBA sample(const Picture& p, float u, float v) {
    // Subtracting 0.5 puts texel centres on whole numbers. On an 8-wide picture, u 0.5 gives x
    // 3.5, which mixes texels 3 and 4 equally. u 0 gives -0.5, and both taps clamp to texel 0,
    // which is the edge colour.
    const float x = u * static_cast<float>(p.width) - 0.5f;
    const float y = v * static_cast<float>(p.height) - 0.5f;
    const float x0 = std::floor(x), y0 = std::floor(y);
    const float fx = x - x0, fy = y - y0;
    auto texel = [&](int xi, int yi) {
        xi = std::clamp(xi, 0, p.width - 1);
        yi = std::clamp(yi, 0, p.height - 1);
        return p.px(xi, yi);
    };
    const int xi = static_cast<int>(x0), yi = static_cast<int>(y0);
    const RGBA a = texel(xi, yi), b = texel(xi + 1, yi), c = texel(xi, yi + 1), d = texel(xi + 1, yi + 1);
    RGBA out;
    for (size_t i = 0; i < 4; ++i) out[i] = mixf(mixf(a[i], b[i], fx), mixf(c[i], d[i], fx), fy);
    return out;
}

// The uv of an output pixel's centre: pixel 0 of 16 sits at 0.03125, not 0.
Vec2 uvOf(const PassOutput& o, int x, int y) {
    return {(static_cast<float>(x) + 0.5f) / static_cast<float>(o.width),
            (static_cast<float>(y) + 0.5f) / static_cast<float>(o.height)};
}

// Compares every pixel with ref(u, v, x, y). tolerance is in 1/255 steps for RGBA8 targets and
// relative for RGBA16F.
void expectMatches(const PassOutput& o, const std::function<RGBA(Vec2, int, int)>& ref, int tolerance = 2,
                   const std::string& what = "") {
    // Each channel is compared separately. RGBA16F allows 0.003 times the larger of 1 and |want|,
    // so a wanted 2.0 may be off by 0.006. Only the first eight mismatches are reported, to keep
    // failing runs readable.
    ASSERT_TRUE(o.ok) << what << ": " << o.error;
    int reported = 0;
    for (int y = 0; y < o.height; ++y) {
        for (int x = 0; x < o.width; ++x) {
            const RGBA want = ref(uvOf(o, x, y), x, y);
            const RGBA got = o.px(x, y);
            for (size_t i = 0; i < 4; ++i) {
                bool ok;
                if (o.format == TexFormat::RGBA16F) {
                    ok = std::fabs(got[i] - want[i]) <= 0.003f * std::max(1.0f, std::fabs(want[i]));
                } else {
                    // RGBA8 targets are judged on their stored bytes, not on floats. A wanted 0.5
                    // becomes lround(127.5) = 128, and any byte from 126 to 130 passes at
                    // tolerance 2.
                    const int g = o.rgba8[(static_cast<size_t>(y) * static_cast<size_t>(o.width) +
                                           static_cast<size_t>(x)) * 4 + i];
                    const int w = static_cast<int>(std::lround(clamp01(want[i]) * 255.0f));
                    ok = std::abs(g - w) <= tolerance;
                }
                if (!ok && reported++ < 8) {
                    ADD_FAILURE() << what << " pixel (" << x << ", " << y << ") channel " << i << ": got " << got[i]
                                  << ", want " << want[i];
                }
            }
        }
    }
}

// RGBA8 output must equal the input bytes exactly. RGBA16F output is held to a blit of the same
// upload instead, for the reason given below.
void expectIdentical(const PassOutput& o, const Picture& in, const std::string& what = "") {
    ASSERT_TRUE(o.ok) << what << ": " << o.error;
    if (in.format == TexFormat::RGBA16F) {
        // The upload already rounded the floats to half (the driver may truncate); a plain copy
        // of the same upload is the exact expectation.
        test::PassSetup s;
        s.pipeline = test::sharedGpu()->blitPipeline();
        s.input0 = &in;
        s.outputFormat = TexFormat::RGBA16F;
        const PassOutput copy = test::runPass(s);
        ASSERT_TRUE(copy.ok) << copy.error;
        EXPECT_EQ(o.rgbaF, copy.rgbaF) << what;
    } else {
        EXPECT_EQ(o.rgba8, in.bytes) << what;
    }
}

// ---- ingest ----

TEST(IngestKernel, FitsThePictureWithOpaqueBars) {
    // Each case sets the fraction of the target the picture fills along x and y. The reference
    // maps a target uv back into the picture and paints black outside 0..1.
    struct Case {
        const char* what;
        int outW, outH;
        float fitX, fitY;
    };
    // 4:3 into 16:9 fills 0.75 of the width: bars of 1/8 of the target on each side.
    const Case cases[] = {{"fill", 8, 6, 1, 1}, {"4:3 into 16:9", 16, 9, 0.75f, 1}, {"letterbox", 8, 8, 1, 0.5f}};
    Gpu* gpu = test::sharedGpu();
    ASSERT_NE(gpu, nullptr);
    // No black texel, so only the bars read as black; alpha 0.5 must come out as 1.
    const Picture in = Picture::fill(4, 3, TexFormat::RGBA8, [](int x, int y) {
        return RGBA{0.2f + 0.2f * static_cast<float>(x), 0.3f + 0.3f * static_cast<float>(y), 0.5f, 0.5f};
    });
    for (const Case& c : cases) {
        IngestParams params;
        params.fit = {c.fitX, c.fitY, 0, 0};
        test::PassSetup s;
        s.pipeline = gpu->ingestPipeline();
        s.input0 = &in;
        s.uniforms = &params;
        s.uniformBytes = sizeof params;
        s.outputWidth = c.outW;
        s.outputHeight = c.outH;
        const PassOutput o = test::runPass(s);
        expectMatches(o, [&](Vec2 uv, int, int) {
            // Inverts the fit around the centre. With fitX 0.75 on 16 pixels, pixel 1's centre at
            // 0.09375 maps to u -0.375 and becomes bar. Pixel 2 at 0.15625 maps to 0.0417 and is
            // picture.
            const float u = (uv[0] - 0.5f) / c.fitX + 0.5f, v = (uv[1] - 0.5f) / c.fitY + 0.5f;
            if (u < 0 || u > 1 || v < 0 || v > 1) return RGBA{0, 0, 0, 1};
            RGBA r = sample(in, u, v);
            r[3] = 1;  // alpha is always 1 after ingest
            return r;
        }, 2, c.what);
    }
    // The bars themselves, counted in whole pixels.
    IngestParams params;
    params.fit = {0.75f, 1, 0, 0};
    test::PassSetup s;
    s.pipeline = gpu->ingestPipeline();
    s.input0 = &in;
    s.uniforms = &params;
    s.uniformBytes = sizeof params;
    s.outputWidth = 16;
    s.outputHeight = 9;
    const PassOutput o = test::runPass(s);
    ASSERT_TRUE(o.ok);
    for (int y = 0; y < 9; ++y) {
        for (int x = 0; x < 16; ++x) {
            const RGBA p = o.px(x, y);
            // From the same fit, u < 0 holds where x + 0.5 < 2, so columns 0 and 1 are bar.
            // Columns 14 and 15 mirror them on the right.
            const bool bar = x < 2 || x >= 14;
            EXPECT_EQ(bar, p[0] == 0 && p[1] == 0 && p[2] == 0) << x << "," << y;
            // Both the bars and the picture must have alpha exactly 1, although every input texel
            // has alpha 0.5.
            EXPECT_EQ(p[3], 1.0f);
        }
    }
}

// ---- colour ----

RGBA colourRef(const Colour& k, RGBA s) {
    // Grades each channel in order: brightness, contrast about 0.5, lift, a sign-keeping gamma
    // power, then gain. If hue is non-zero, it rotates the colour about the grey axis, then mixes
    // every channel from luma by saturation. Alpha passes through unchanged.
    float c[3] = {s[0], s[1], s[2]};
    const float lift[3] = {k.uLift.x, k.uLift.y, k.uLift.z};
    const float gamma[3] = {k.uGamma.x, k.uGamma.y, k.uGamma.z};
    const float gain[3] = {k.uGain.x, k.uGain.y, k.uGain.z};
    for (int i = 0; i < 3; ++i) {
        c[i] *= k.uBrightness;
        c[i] = (c[i] - 0.5f) * k.uContrast + 0.5f;
        c[i] += lift[i];
        const float sign = c[i] > 0 ? 1.0f : (c[i] < 0 ? -1.0f : 0.0f);
        // The power applies to |c| and the sign is put back, so with gamma 2 a lifted -0.2 becomes
        // -0.04. A gamma of 0 or below is raised to 0.0001.
        c[i] = sign * std::pow(std::fabs(c[i]), std::max(gamma[i], 0.0001f));
        c[i] *= gain[i];
    }
    if (k.uHue != 0) {
        const float th = radiansf(k.uHue), sn = std::sin(th), co = std::cos(th), o = 1 - co;
        const float kk = 1.0f / 3.0f, q = 0.57735f;
        const float r = c[0], g = c[1], b = c[2];
        // Each row of this matrix sums to co + o = 1, so greys stay grey and only saturated
        // colours turn. q is close to 1/sqrt(3).
        c[0] = (co + o * kk) * r + (o * kk + q * sn) * g + (o * kk - q * sn) * b;
        c[1] = (o * kk - q * sn) * r + (co + o * kk) * g + (o * kk + q * sn) * b;
        c[2] = (o * kk + q * sn) * r + (o * kk - q * sn) * g + (co + o * kk) * b;
    }
    const float l = luma({c[0], c[1], c[2], 0});
    for (float& v : c) v = mixf(l, v, k.uSaturation);
    return {c[0], c[1], c[2], s[3]};
}

// With every field at its default, the colour kernel must reproduce the input exactly in both
// formats.
TEST(ColourKernel, DefaultsCopyExactly) {
    for (TexFormat f : {TexFormat::RGBA8, TexFormat::RGBA16F}) {
        const Picture in = varied(f);
        expectIdentical(test::runEffect(EffectId::Colour, in, Colour{}, f), in, texFormatName(f));
    }
}

TEST(ColourKernel, MatchesReference) {
    struct Case {
        const char* what;
        Colour k;
        TexFormat out;
    };
    // Builds a Colour from the seven parameters in the order of the kernel's own arithmetic. Each
    // of lift, gamma and gain is a float4 whose first three lanes drive red, green and blue.
    auto make = [](float b, float c, float s, float h, float4 lift, float4 gamma, float4 gain) {
        Colour k;
        k.uBrightness = b;
        k.uContrast = c;
        k.uSaturation = s;
        k.uHue = h;
        k.uLift = lift;
        k.uGamma = gamma;
        k.uGain = gain;
        return k;
    };
    // RGBA8 cases are clamped on store. The two RGBA16F cases let negative and over-range results
    // be compared as computed.
    const Case cases[] = {
        {"grade", make(1.3f, 0.8f, 1.2f, 0, {0.05f, -0.02f, 0, 0}, {0.8f, 1.2f, 1, 1}, {1, 0.9f, 1.1f, 1}), TexFormat::RGBA8},
        {"hue 90", make(1, 1, 0.5f, 90, {}, {1, 1, 1, 1}, {1, 1, 1, 1}), TexFormat::RGBA8},
        {"hue -200", make(0.9f, 1.1f, 1, -200, {}, {1, 1, 1, 1}, {1, 1, 1, 1}), TexFormat::RGBA8},
        {"grey", make(1, 1, 0, 0, {}, {1, 1, 1, 1}, {1, 1, 1, 1}), TexFormat::RGBA8},
        {"gamma 0 floors at 0.0001", make(1, 1, 1, 0, {}, {0, -1, 0.5f, 1}, {1, 1, 1, 1}), TexFormat::RGBA8},
        // Negative values after lift keep their sign through gamma; RGBA16F keeps them.
        {"negative lift", make(1, 1, 1, 0, {-0.6f, -0.6f, -0.6f, 0}, {2, 2, 2, 1}, {1, 1, 1, 1}), TexFormat::RGBA16F},
        {"over range", make(2.5f, 1.5f, 1.4f, 30, {0.1f, 0, 0, 0}, {1, 1, 1, 1}, {1, 2, 1, 1}), TexFormat::RGBA16F},
    };
    for (const Case& c : cases) {
        const Picture in = varied(c.out);
        const PassOutput o = test::runEffect(EffectId::Colour, in, c.k, c.out);
        expectMatches(o, [&](Vec2, int x, int y) { return colourRef(c.k, in.px(x, y)); }, 2, c.what);
    }
    // The negative case really produced negative values (not clamped to 0).
    Colour k = cases[5].k;
    const PassOutput o = test::runEffect(EffectId::Colour, varied(TexFormat::RGBA16F), k, TexFormat::RGBA16F);
    ASSERT_TRUE(o.ok);
    // If the kernel clamped negatives to 0, the minimum would be 0 and this would fail.
    EXPECT_LT(*std::min_element(o.rgbaF.begin(), o.rgbaF.end()), -0.05f);
}

// ---- transform ----

Vec2 inverseTransform(Vec2 uv, Vec2 anchor, float rot, float zoom, Vec2 offset, float aspect) {
    // Maps an output uv back to the source: subtract the anchor, undo the rotation, divide by zoom
    // (floored at 0.0001), add the anchor back, and subtract the offset. With scale 0.5 and anchor
    // 0.5, uv 0.25 maps to 0, so the whole picture shrinks into the middle half.
    float px = uv[0] - anchor[0], py = uv[1] - anchor[1];
    if (rot != 0) {
        // Stretches x by the aspect before rotating and shrinks it afterwards, so a turn stays
        // circular on a non-square target.
        px *= aspect;
        const float a = radiansf(-rot), c = std::cos(a), s = std::sin(a);
        const float nx = c * px + s * py, ny = -s * px + c * py;
        px = nx / aspect;
        py = ny;
    }
    const float z = std::max(zoom, 0.0001f);
    return {px / z + anchor[0] - offset[0], py / z + anchor[1] - offset[1]};
}

// Handles the bound mode. Mode 1 clamps, mode 2 reports false outside 0..1 (which the caller draws
// as transparent black), and mode 3 repeats mirrored. Mode 0 and any unknown mode wrap with fract.
bool applyBounds(Vec2& uv, int mode) {
    if (mode == 1) {
        uv = {clamp01(uv[0]), clamp01(uv[1])};
        return true;
    }
    if (mode == 2) return uv[0] >= 0 && uv[0] <= 1 && uv[1] >= 0 && uv[1] <= 1;
    if (mode == 3) {
        // A triangle wave of period 2: 0.25 becomes 0.75 and 1.25 becomes 0.25. Inside 0..1 this
        // is 1 - v, so an unmoved picture comes out turned half a turn.
        for (float& v : uv) v = std::fabs(fractf(v * 0.5f) * 2 - 1);
        return true;
    }
    for (float& v : uv) v = fractf(v);
    return true;
}

Transform transformOf(float scale, float rotate, Vec2 offset, Vec2 anchor, float aspect, int bound) {
    Transform t;
    t.uScale = scale;
    t.uRotate = rotate;
    t.uOffsetX = offset[0];
    t.uOffsetY = offset[1];
    t.uAnchorX = anchor[0];
    t.uAnchorY = anchor[1];
    t.uAspect = aspect;
    t.uBoundMode = bound;
    return t;
}

// Scale 1, no turn and no offset leave every pixel-centre uv inside 0..1, where wrapping changes
// nothing, so the output must match the input exactly.
TEST(TransformKernel, IdentityCopiesExactly) {
    const Picture in = varied();
    expectIdentical(test::runEffect(EffectId::Transform, in, transformOf(1, 0, {0, 0}, {0.5f, 0.5f}, 16.0f / 9, 0)), in);
}

TEST(TransformKernel, MatchesReference) {
    struct Case {
        const char* what;
        Transform t;
    };
    const Case cases[] = {
        {"clear, half size", transformOf(0.5f, 0, {0, 0}, {0.5f, 0.5f}, 16.0f / 9, 2)},
        {"wrap, moved", transformOf(1, 0, {0.25f, -0.5f}, {0.5f, 0.5f}, 16.0f / 9, 0)},
        {"clamp, turned and enlarged", transformOf(1.5f, 30, {0.1f, -0.05f}, {0.4f, 0.6f}, 8.0f / 6, 1)},
        {"mirror, shrunk", transformOf(0.6f, -45, {0, 0}, {0.5f, 0.5f}, 8.0f / 6, 3)},
        {"unknown bound wraps", transformOf(0.7f, 0, {0.1f, 0}, {0.5f, 0.5f}, 1, 9)},
        {"zoom 0 floors", transformOf(0, 0, {0, 0}, {0.5f, 0.5f}, 1, 1)},
    };
    // The smooth ramps are used because scaled and turned lookups land between texels, where the
    // rasteriser's filter weights differ slightly from the reference.
    const Picture in = smooth();
    for (const Case& c : cases) {
        const PassOutput o = test::runEffect(EffectId::Transform, in, c.t);
        expectMatches(o, [&](Vec2 uv, int, int) {
            Vec2 p = inverseTransform(uv, {c.t.uAnchorX, c.t.uAnchorY}, c.t.uRotate, c.t.uScale,
                                      {c.t.uOffsetX, c.t.uOffsetY}, c.t.uAspect);
            // Clear mode's outside is transparent black (alpha 0), not the opaque black of
            // ingest's bars.
            if (!applyBounds(p, c.t.uBoundMode)) return RGBA{0, 0, 0, 0};
            return sample(in, p[0], p[1]);
        }, 2, c.what);
    }
}

TEST(TransformKernel, BoundsShapeThePicture) {
    const Picture in = varied();
    // Clear at half size: the picture fills the middle half each way, transparent black around.
    const PassOutput clear = test::runEffect(EffectId::Transform, in, transformOf(0.5f, 0, {0, 0}, {0.5f, 0.5f}, 1, 2));
    ASSERT_TRUE(clear.ok);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 8; ++x) {
            // Half size on 8x6 keeps uv 0.25..0.75, which is columns 2 to 5. Rows 1 and 4 have
            // centres at exactly 0.25 and 0.75 and are skipped, because the edge falls through
            // them. That leaves rows 2 and 3 inside.
            const bool inside = x >= 2 && x < 6 && y >= 1.5 && y < 4.5;
            if (y == 1 || y == 4) continue;  // rows cut by the edge of the middle half
            EXPECT_EQ(clear.px(x, y)[3] > 0, inside) << x << "," << y;
        }
    // Mirror at the defaults: the picture turned half a turn, texel for texel.
    const PassOutput turned = test::runEffect(EffectId::Transform, in, transformOf(1, 0, {0, 0}, {0.5f, 0.5f}, 1, 3));
    ASSERT_TRUE(turned.ok);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 8; ++x)
            for (size_t i = 0; i < 4; ++i)
                EXPECT_NEAR(turned.px(x, y)[i], in.px(7 - x, 5 - y)[i], 1.5f / 255) << x << "," << y;
}

// ---- mirror ----

Mirror mirrorOf(Vec2 centre, float angle, float segments, float aspect, int mode) {
    Mirror m;
    m.uCentreX = centre[0];
    m.uCentreY = centre[1];
    m.uAngle = angle;
    m.uSegments = segments;
    m.uAspect = aspect;
    m.uMode = mode;
    return m;
}

// Modes 0, 1 and 2 fold x, y or both about the centre so one side is shown twice. Mode 3 is a
// kaleidoscope: it folds the polar angle into one wedge, puts the angle offset back, and repeats
// mirrored into 0..1. Other modes leave uv unchanged.
Vec2 mirrorRef(const Mirror& m, Vec2 uv) {
    const Vec2 centre = {m.uCentreX, m.uCentreY};
    if (m.uMode == 3) {
        // Distances are measured in aspect-corrected units, so wedges stay even on wide targets.
        // Segments below 1 count as 1, which makes a single full-circle wedge.
        float dx = (uv[0] - centre[0]) * m.uAspect, dy = uv[1] - centre[1];
        const float r = std::sqrt(dx * dx + dy * dy);
        const float wedge = 2 * kPi / std::max(m.uSegments, 1.0f);
        float th = std::atan2(dy, dx) - radiansf(m.uAngle);
        th = modf2(th, wedge);
        // With 6 segments the wedge is 60 degrees: a point at 50 degrees stays 50 after mod, then
        // folds to |50 - 30| = 20.
        th = std::fabs(th - wedge / 2);
        th += radiansf(m.uAngle);
        Vec2 p = {std::cos(th) * r / m.uAspect + centre[0], std::sin(th) * r + centre[1]};
        for (float& v : p) v = std::fabs(fractf(v * 0.5f) * 2 - 1);
        return p;
    }
    // Keeps the left side on both halves: with centre 0.5, x 0.8 reads from 0.2.
    if (m.uMode == 0 || m.uMode == 2) uv[0] = centre[0] - std::fabs(uv[0] - centre[0]);
    if (m.uMode == 1 || m.uMode == 2) uv[1] = centre[1] - std::fabs(uv[1] - centre[1]);
    return uv;
}

TEST(MirrorKernel, MatchesReference) {
    struct Case {
        const char* what;
        Mirror m;
        bool smoothPicture;
    };
    const Case cases[] = {
        {"horizontal", mirrorOf({0.5f, 0.5f}, 45, 6, 1, 0), false},
        {"vertical off centre", mirrorOf({0.5f, 0.375f}, 0, 6, 1, 1), true},
        {"quad", mirrorOf({0.3f, 0.7f}, 0, 6, 1, 2), true},
        {"kaleido 2", mirrorOf({0.5f, 0.5f}, 0, 2, 1, 3), true},
        {"kaleido 6 turned", mirrorOf({0.5f, 0.5f}, 30, 6, 8.0f / 6, 3), true},
        {"kaleido 0 segments", mirrorOf({0.4f, 0.6f}, -20, 0, 16.0f / 9, 3), true},
    };
    for (const Case& c : cases) {
        // Only the horizontal fold samples at texel centres, so it can use the high-contrast
        // picture; the others sample between texels.
        const Picture in = c.smoothPicture ? smooth() : varied();
        const PassOutput o = test::runEffect(EffectId::Mirror, in, c.m);
        expectMatches(o, [&](Vec2 uv, int, int) {
            const Vec2 p = mirrorRef(c.m, uv);
            return sample(in, p[0], p[1]);
        }, 2, c.what);
    }
}

TEST(MirrorKernel, HorizontalReflectsTheLeftHalf) {
    const Picture in = varied();
    const PassOutput o = test::runEffect(EffectId::Mirror, in, mirrorOf({0.5f, 0.5f}, 0, 6, 1, 0));
    ASSERT_TRUE(o.ok);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 8; ++x) {
            // At centre 0.5 on 8 columns, pixel 5's centre at 0.6875 folds to 0.3125, which is
            // texel 2, the same as 7 - 5.
            const int from = x < 4 ? x : 7 - x;
            for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(o.px(x, y)[i], in.px(from, y)[i], 1.5f / 255);
        }
}

// ---- rgbshift ----

TEST(RGBShiftKernel, MatchesReference) {
    struct Case {
        const char* what;
        RGBShift k;
        bool smoothPicture;
    };
    // Builds an RGBShift from amount, angle in degrees, aspect and mode.
    auto make = [](float amount, float angle, float aspect, int mode) {
        RGBShift k;
        k.uAmount = amount;
        k.uAngle = angle;
        k.uAspect = aspect;
        k.uMode = mode;
        return k;
    };
    // On an 8x6 picture, amount 0.125 at angle 0 is exactly one texel across, and 1/6 at 90
    // degrees is one texel down. These land on texel centres, so they can use the high-contrast
    // picture.
    const Case cases[] = {
        {"linear, one texel right", make(0.125f, 0, 1, 0), false},
        {"linear, one texel down", make(1.0f / 6, 90, 1, 0), false},
        {"linear, diagonal", make(0.05f, 30, 8.0f / 6, 0), true},
        {"radial", make(0.05f, 0, 8.0f / 6, 1), true},
        {"unknown mode is linear", make(0.125f, 180, 1, 5), false},
    };
    for (const Case& c : cases) {
        const Picture in = c.smoothPicture ? smooth() : varied();
        const PassOutput o = test::runEffect(EffectId::RGBShift, in, c.k);
        expectMatches(o, [&](Vec2 uv, int, int) {
            float dx, dy;
            if (c.k.uMode == 1) {
                // Radial mode pushes away from the centre. At the edges the unscaled direction is
                // 2 in y, and 2 times the aspect in x before the division below.
                dx = 2 * (uv[0] - 0.5f) * c.k.uAspect;
                dy = 2 * (uv[1] - 0.5f);
            } else {
                dx = std::cos(radiansf(c.k.uAngle));
                dy = std::sin(radiansf(c.k.uAngle));
            }
            // Dividing x by the aspect makes a given amount cover the same distance on screen
            // along either axis. Red is read ahead of the pixel and blue behind it; green and
            // alpha stay put.
            const float ox = dx * c.k.uAmount / c.k.uAspect, oy = dy * c.k.uAmount;
            const RGBA mid = sample(in, uv[0], uv[1]);
            return RGBA{sample(in, uv[0] + ox, uv[1] + oy)[0], mid[1], sample(in, uv[0] - ox, uv[1] - oy)[2], mid[3]};
        }, 2, c.what);
    }
}

// ---- threshold ----

Threshold thresholdOf(int mode, float levels, float bias, float softness, RGBA a, RGBA b, float aspect = 1) {
    Threshold k;
    k.uMode = mode;
    k.uLevels = levels;
    k.uBias = bias;
    k.uSoftness = softness;
    k.uColourAR = a[0];
    k.uColourAG = a[1];
    k.uColourAB = a[2];
    k.uColourBR = b[0];
    k.uColourBG = b[1];
    k.uColourBB = b[2];
    k.uAspect = aspect;
    return k;
}

// A smoothstep. Edges given high-to-low make it fall instead of rise, which the halftone coverage
// relies on. Callers floor softness and width so the edges never coincide.
float hermite(float e0, float e1, float x) {
    const float t = clamp01((x - e0) / (e1 - e0));
    return t * t * (3 - 2 * t);
}

TEST(ThresholdKernel, PosteriseRoundsToLevels) {
    // Two levels, bias 0.5: 0.24 falls to 0, 0.26 rises to 0.5.
    const Picture in = Picture::rgbaF(2, 1, {0.24f, 0.26f, 0.74f, 1, 0.26f, 0.24f, 1.5f, 0.5f});
    const PassOutput o = test::runEffect(EffectId::Threshold, in, thresholdOf(1, 2, 0.5f, 0, {}, {}), TexFormat::RGBA16F);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.rgbaF, (std::vector<float>{0, 0.5f, 0.5f, 1, 0.5f, 0, 1, 0.5f}));
}

TEST(ThresholdKernel, MatchesReference) {
    struct Case {
        const char* what;
        Threshold k;
    };
    // Alpha is 0 in both colours because the threshold mix takes alpha from the source pixel, not
    // from the colours.
    const RGBA red = {0.9f, 0.1f, 0.2f, 0}, blue = {0.1f, 0.3f, 0.8f, 0};
    const Case cases[] = {
        {"posterise 4, bias 0.6", thresholdOf(1, 4, 0.6f, 0.04f, red, blue)},
        {"posterise 0 levels is 1", thresholdOf(1, 0, 0.5f, 0.04f, red, blue)},
        {"threshold", thresholdOf(0, 5, 0.4f, 0.1f, red, blue)},
        {"threshold, softness floored", thresholdOf(0, 5, 0.5f, 0, {}, {1, 1, 1, 0})},
        {"unknown mode thresholds", thresholdOf(7, 5, 0.55f, 0.2f, blue, red)},
    };
    const Picture in = varied();
    for (const Case& c : cases) {
        const PassOutput o = test::runEffect(EffectId::Threshold, in, c.k);
        const RGBA a = {c.k.uColourAR, c.k.uColourAG, c.k.uColourAB, 0};
        const RGBA b = {c.k.uColourBR, c.k.uColourBG, c.k.uColourBB, 0};
        expectMatches(o, [&](Vec2, int x, int y) {
            const RGBA s = in.px(x, y);
            if (c.k.uMode == 1) {
                // Levels are floored at 1, so 0 levels round each channel to 0 or 1. Bias moves
                // values by bias - 0.5 before the clamp, so bias 0.6 adds 0.1.
                const float n = std::max(c.k.uLevels, 1.0f);
                RGBA r = s;
                for (size_t i = 0; i < 3; ++i) r[i] = std::floor(clamp01(s[i] + (c.k.uBias - 0.5f)) * n + 0.5f) / n;
                return r;
            }
            // Threshold mode, used for 0 and any unknown mode, eases luma across bias ± softness
            // from colour A to colour B. Softness 0 is floored to 0.0001, which leaves an almost
            // hard step.
            const float soft = std::max(c.k.uSoftness, 0.0001f);
            const float t = hermite(c.k.uBias - soft, c.k.uBias + soft, luma(s));
            return RGBA{mixf(a[0], b[0], t), mixf(a[1], b[1], t), mixf(a[2], b[2], t), s[3]};
        }, 2, c.what);
    }
}

// The halftone's edge width comes from screen-space derivatives, which the GPU may take per
// 2x2 quad or per pixel. Coverage only moves towards 0.5 as the edge widens, so each pixel must
// lie between the coverage with no derivative and with the largest one its neighbours allow.
TEST(ThresholdKernel, HalftoneDotsWithDerivativeEdges) {
    const RGBA a = {0, 0, 0, 0}, b = {1, 0.8f, 0.2f, 0};
    struct Case {
        const char* what;
        Threshold k;
    };
    const Case cases[] = {
        {"3 cells", thresholdOf(2, 3, 0.5f, 0.02f, a, b, 16.0f / 12)},
        {"6 cells, biased, no softness", thresholdOf(2, 6, 0.7f, 0.0f, a, b, 1)},
    };
    constexpr int W = 16, H = 12;
    // A diagonal grey ramp from luma 0 at (0, 0) to (15 + 11) / 26 = 1 at the far corner, with
    // dots that grow across the picture.
    const Picture in = Picture::fill(W, H, TexFormat::RGBA8, [](int x, int y) {
        const float l = static_cast<float>(x + y) / 26.0f;
        return RGBA{l, l, l, 1};
    });
    for (const Case& c : cases) {
        const PassOutput o = test::runEffect(EffectId::Threshold, in, c.k);
        ASSERT_TRUE(o.ok) << o.error;
        // Distance from a pixel's centre to the nearest dot centre, in cell units. The grid has
        // uLevels cells across (at least 1), its y is squeezed by the aspect, and it is turned by
        // the fixed pair ca, sa.
        auto dist = [&](int x, int y) {
            const float u = (static_cast<float>(x) + 0.5f) / W, v = (static_cast<float>(y) + 0.5f) / H;
            const float cells = std::max(c.k.uLevels, 1.0f);
            const float gx = u * cells, gy = v * cells / c.k.uAspect;
            const float ca = 0.9659258f, sa = 0.2588190f;
            const float rx = ca * gx + sa * gy, ry = -sa * gx + ca * gy;
            const float fx = fractf(rx) - 0.5f, fy = fractf(ry) - 0.5f;
            return std::sqrt(fx * fx + fy * fy);
        };
        int antialiased = 0;
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) {
                // The largest change in distance to any of the up to eight neighbours inside the
                // picture stands in for the biggest screen-space derivative the GPU could measure
                // at this pixel.
                float widest = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx)
                        if ((dx || dy) && x + dx >= 0 && x + dx < W && y + dy >= 0 && y + dy < H)
                            widest = std::max(widest, std::fabs(dist(x + dx, y + dy) - dist(x, y)));
                const float lum = clamp01(luma(in.px(x, y)) + (c.k.uBias - 0.5f));
                // Dot area follows brightness: luma 1 gives radius 0.5, which reaches the cell
                // edge, and luma 0.25 gives 0.25.
                const float radius = std::sqrt(lum) * 0.5f;
                auto coverage = [&](float fw) {
                    // The edge width is the derivative width, floored at 0.00001, plus softness.
                    // The falling smoothstep gives 1 inside the dot and 0 outside.
                    const float aa = std::max(fw, 0.00001f) + c.k.uSoftness;
                    return hermite(radius + aa, radius - aa, dist(x, y));
                };
                // 2 * widest bounds the derivative sum the GPU could see across x and y. Since
                // coverage only moves towards 0.5 as the edge widens, the real output must lie
                // between c0 and c1.
                const float c0 = coverage(0), c1 = coverage(2 * widest);
                const float got = o.px(x, y)[0];  // colour A red is 0 and B red is 1: red is the coverage
                EXPECT_GE(got, std::min(c0, c1) - 2.0f / 255) << c.what << " (" << x << ", " << y << ")";
                EXPECT_LE(got, std::max(c0, c1) + 2.0f / 255) << c.what << " (" << x << ", " << y << ")";
                // Colour B has green 0.8 and colour A has 0, so green must be 0.8 times the
                // coverage read from red.
                EXPECT_NEAR(o.px(x, y)[1], 0.8f * got, 2.0f / 255);
                // Counts partly covered pixels; there must be some even in the softness-0 case.
                if (got > 0.02f && got < 0.98f) ++antialiased;
            }
        }
        // Without the derivative term, softness 0 would leave hard 0 / 1 edges.
        EXPECT_GT(antialiased, 0) << c.what;
    }
}

// ---- gradient ----

Gradient gradientOf(float amount, float shift, float mid) {
    // Sets amount, shift and mid on top of a default Gradient; the three colours keep their
    // default values.
    Gradient g;
    g.uAmount = amount;
    g.uShift = shift;
    g.uMid = mid;
    return g;
}

TEST(GradientKernel, AmountZeroCopiesExactly) {
    // Even values the mapping would change (outside 0..1) come through untouched.
    const Picture in = Picture::rgbaF(2, 2, {1.75f, -0.5f, 0.3f, 1, 0, 0, 0, 0.25f, 0.5f, 0.5f, 0.5f, 1, 3, 2, 1, 1});
    expectIdentical(test::runEffect(EffectId::Gradient, in, gradientOf(0, 0.3f, 0.2f), TexFormat::RGBA16F), in);
    const Picture in8 = varied();
    expectIdentical(test::runEffect(EffectId::Gradient, in8, gradientOf(0, 0.3f, 0.2f)), in8);
}

TEST(GradientKernel, MatchesReference) {
    struct Case {
        const char* what;
        Gradient k;
    };
    const Case cases[] = {
        {"defaults", Gradient{}},
        {"half, shifted past 1", gradientOf(0.5f, 0.7f, 0.3f)},
        {"negative shift", gradientOf(1, -0.4f, 0.6f)},
        {"mid clamped low", gradientOf(1, 0, 0)},
        {"mid clamped high", gradientOf(0.8f, 0.1f, 1)},
        {"amount over 1", gradientOf(1.5f, 0, 0.5f)},
    };
    const Picture in = varied();
    for (const Case& c : cases) {
        const PassOutput o = test::runEffect(EffectId::Gradient, in, c.k);
        const RGBA a = {c.k.uColourAR, c.k.uColourAG, c.k.uColourAB, 0};
        const RGBA b = {c.k.uColourBR, c.k.uColourBG, c.k.uColourBB, 0};
        const RGBA cc = {c.k.uColourCR, c.k.uColourCG, c.k.uColourCB, 0};
        expectMatches(o, [&](Vec2, int x, int y) {
            const RGBA s = in.px(x, y);
            // Luma is shifted, then folded by a triangle wave of period 2 into 0..1. 0.6 + 0.7 =
            // 1.3 becomes 0.7, and 0.2 - 0.4 = -0.2 becomes mod 1.8, then 0.2.
            float t = luma(s) + c.k.uShift;
            t = 1 - std::fabs(1 - modf2(t, 2));
            // Mid is kept within 0.01..0.99 so that neither t / m nor (1 - m) below divides by
            // zero. The "clamped" cases pass 0 and 1.
            const float m = std::clamp(c.k.uMid, 0.01f, 0.99f);
            RGBA r = s;
            for (size_t i = 0; i < 3; ++i) {
                // Below mid the ramp runs from colour A to B, and above it from B to C, each
                // stretched over its own part of 0..1.
                const float mapped = t < m ? mixf(a[i], b[i], t / m) : mixf(b[i], cc[i], (t - m) / (1 - m));
                // Amount blends the original towards the mapped colour. 1.5 carries past the
                // mapped colour, and RGBA8 then clamps the result.
                r[i] = mixf(s[i], mapped, c.k.uAmount);
            }
            return r;
        }, 2, c.what);
    }
}

// ---- lut ----

// A size-n LUT unwrapped as the kernel reads it: n slices of n x n side by side, blue choosing
// the slice, each entry f(r, g, b) at the grid points i / (n - 1).
Picture lutStrip(int n, const std::function<RGBA(float, float, float)>& f) {
    // A strip n * n wide and n high: x % n is the red index, y the green index and x / n the blue
    // slice. With n 4, x 9 gives red 1/3 in slice 2, blue 2/3.
    return Picture::fill(n * n, n, TexFormat::RGBA16F, [n, &f](int x, int y) {
        const float s = static_cast<float>(n - 1);
        return f(static_cast<float>(x % n) / s, static_cast<float>(y) / s, static_cast<float>(x / n) / s);
    });
}

Lut lutOf(float amount, float size) {
    Lut k;
    k.uAmount = amount;
    k.uTableSize = size;
    return k;
}

TEST(LutKernel, NoTableOrAmountZeroCopiesExactly) {
    const Picture in = varied();
    const Picture strip = lutStrip(4, [](float r, float g, float b) { return RGBA{1 - r, 1 - g, 1 - b, 1}; });
    // Table sizes 0 and 1 count as no table, and amount 0 leaves the picture alone. All three must
    // copy the input exactly, even with an inverting table bound.
    for (const Lut& k : {lutOf(1, 0), lutOf(1, 1), lutOf(0, 4)}) {
        expectIdentical(test::runEffect(EffectId::Lut, in, k, TexFormat::RGBA8, &strip), in,
                        "size " + std::to_string(k.uTableSize) + " amount " + std::to_string(k.uAmount));
    }
}

TEST(LutKernel, IdentityTableKeepsThePicture) {
    const Picture in = smooth();
    // An identity table of 8 entries returns each pixel within 2 steps; the grid interpolation is
    // what costs the small error.
    const Picture strip = lutStrip(8, [](float r, float g, float b) { return RGBA{r, g, b, 1}; });
    const PassOutput o = test::runEffect(EffectId::Lut, in, lutOf(1, 8), TexFormat::RGBA8, &strip);
    expectMatches(o, [&](Vec2, int x, int y) { return in.px(x, y); }, 2, "identity");
}

TEST(LutKernel, MatchesReference) {
    struct Case {
        const char* what;
        int n;
        float amount;
        std::function<RGBA(float, float, float)> f;
    };
    const Case cases[] = {
        {"channel swap", 4, 1, [](float r, float g, float b) { return RGBA{b, r, g, 1}; }},
        {"curve, partly", 5, 0.6f, [](float r, float g, float b) { return RGBA{r * r, std::sqrt(g), 1 - b, 1}; }},
        {"two entries", 2, 1, [](float r, float g, float b) { return RGBA{0.2f + 0.6f * g, b, r, 1}; }},
    };
    const Picture in = varied();
    for (const Case& c : cases) {
        const Picture strip = lutStrip(c.n, c.f);
        const PassOutput o = test::runEffect(EffectId::Lut, in, lutOf(c.amount, static_cast<float>(c.n)),
                                             TexFormat::RGBA8, &strip);
        expectMatches(o, [&](Vec2, int x, int y) {
            const RGBA s = in.px(x, y);
            const float n = static_cast<float>(c.n);
            // Scales each channel to grid units. Blue picks two neighbouring slices (the upper one
            // capped at the last slice) and the fraction f between them. With n 4 and blue 0.5, cb
            // is 1.5, so slices 1 and 2 are mixed half and half.
            const float cr = clamp01(s[0]) * (n - 1), cg = clamp01(s[1]) * (n - 1), cb = clamp01(s[2]) * (n - 1);
            const float b0 = std::floor(cb), b1 = std::min(b0 + 1, n - 1), f = cb - b0;
            // The v coordinate centres on green's row; red's position within the slice is filtered
            // linearly by sample.
            const float v = (cg + 0.5f) / n;
            // With n 4, slice 1 and red 0.5 (cr 1.5), u is (4 + 1.5 + 0.5) / 16 = 0.375. That sits
            // halfway between strip texels 5 and 6, which are red entries 1 and 2 of that slice.
            const RGBA lo = sample(strip, (b0 * n + cr + 0.5f) / (n * n), v);
            const RGBA hi = sample(strip, (b1 * n + cr + 0.5f) / (n * n), v);
            RGBA r = s;
            for (size_t i = 0; i < 3; ++i) r[i] = mixf(s[i], mixf(lo[i], hi[i], f), c.amount);
            return r;
        }, 2, c.what);
    }
}

// ---- crossfade ----

Xfade xfadeOf(float mix, float curve, int blend, float levelA = 1, float levelB = 1) {
    // Builds an Xfade from mix position, curve, blend mode and the two input levels, which default
    // to 1.
    Xfade k;
    k.uMix = mix;
    k.uCurve = curve;
    k.uBlend = blend;
    k.uLevelA = levelA;
    k.uLevelB = levelB;
    return k;
}

// A 2x2 RGBA16F picture of a single colour, so every output pixel can be read at (0, 0).
Picture flat(float r, float g, float b, float a) {
    return Picture::fill(2, 2, TexFormat::RGBA16F, [=](int, int) { return RGBA{r, g, b, a}; });
}

TEST(XfadeKernel, MixWeightsAtTheMiddle) {
    const Picture a = flat(0.4f, 0.2f, 0, 1), b = flat(0, 0.2f, 0.6f, 0.5f);
    struct Case {
        float curve;
        float weight;
    };
    // Equal power weighs both channels by sqrt(0.5) at the middle, linear by 0.5.
    for (const Case c : {Case{1, 0.70710678f}, Case{0, 0.5f}, Case{0.5f, 0.60355339f}}) {
        // Stage index 2 is the stage with its own pipeline; device_test expects none for the other
        // indices from -1 to 5.
        const PassOutput o = test::runStage(2, a, &b, xfadeOf(0.5f, c.curve, 0), TexFormat::RGBA16F);
        ASSERT_TRUE(o.ok) << o.error;
        const RGBA p = o.px(0, 0);
        // Red is 0.4 from A and 0 from B, green 0.2 from each, and blue 0.6 from B only. Curve 0.5
        // gives the average of the two weights: (0.5 + 0.70710678) / 2 = 0.60355339.
        EXPECT_NEAR(p[0], 0.4f * c.weight, 1e-3f) << c.curve;
        EXPECT_NEAR(p[1], 0.4f * c.weight, 1e-3f) << c.curve;
        EXPECT_NEAR(p[2], 0.6f * c.weight, 1e-3f) << c.curve;
        EXPECT_EQ(p[3], 1.0f);  // the larger alpha
    }
}

TEST(XfadeKernel, MatchesReference) {
    const Picture a = varied();
    const Picture b = Picture::fill(8, 6, TexFormat::RGBA8, [](int x, int y) {
        return RGBA{((x * 71 + y * 31 + 9) % 256) / 255.0f, ((x * 17 + y * 201) % 256) / 255.0f,
                    ((x * 131 + y * 57 + 200) % 256) / 255.0f, ((x * 40 + y * 90) % 256) / 255.0f};
    });
    std::vector<Xfade> cases;
    // Blend 9 has no case of its own and falls back to B as the blend result.
    for (int blend : {0, 1, 2, 3, 4, 5, 6, 9})
        for (float t : {0.0f, 0.25f, 0.5f, 0.8f, 1.0f}) cases.push_back(xfadeOf(t, 0.6f, blend));
    cases.push_back(xfadeOf(-0.5f, 1, 0));             // mix clamps to 0
    cases.push_back(xfadeOf(1.7f, 0, 2));              // mix clamps to 1
    cases.push_back(xfadeOf(0.3f, 3, 0, 0.5f, 1.5f));  // curve and levels clamp
    cases.push_back(xfadeOf(0.6f, 0, 1, -1, 0.7f));
    for (const Xfade& k : cases) {
        const PassOutput o = test::runStage(2, a, &b, k);
        const std::string what = "blend " + std::to_string(k.uBlend) + " mix " + std::to_string(k.uMix);
        expectMatches(o, [&](Vec2, int x, int y) {
            RGBA pa = a.px(x, y), pb = b.px(x, y);
            for (size_t i = 0; i < 3; ++i) {
                // Levels scale colour only, never alpha, and are clamped first: level -1 blacks
                // out A and 1.5 acts as 1.
                pa[i] *= clamp01(k.uLevelA);
                pb[i] *= clamp01(k.uLevelB);
            }
            const float t = clamp01(k.uMix);
            RGBA r;
            // Alpha is the larger of the two, not a mix, so a half-transparent B never thins an
            // opaque A.
            r[3] = std::max(pa[3], pb[3]);
            for (size_t i = 0; i < 3; ++i) {
                const float x0 = pa[i], x1 = pb[i];
                if (k.uBlend == 0) {
                    const float c = clamp01(k.uCurve);
                    // The curve (clamped to 0..1) mixes linear and equal-power weights. At t 0.25
                    // and curve 0.6, wA = 0.4 * 0.75 + 0.6 * 0.866 ≈ 0.82.
                    const float wA = mixf(1 - t, std::sqrt(1 - t), c), wB = mixf(t, std::sqrt(t), c);
                    r[i] = x0 * wA + x1 * wB;
                    continue;
                }
                float bl;
                switch (k.uBlend) {
                case 1: bl = x0 + x1; break;
                case 2: bl = 1 - (1 - x0) * (1 - x1); break;
                case 3: bl = x0 * x1; break;
                case 4: bl = std::fabs(x0 - x1); break;
                case 5: bl = std::max(x0, x1); break;
                case 6: bl = std::min(x0, x1); break;
                default: bl = x1; break;
                }
                // The blend result is clamped: adding 0.7 and 0.6 gives 1.
                bl = clamp01(bl);
                // The first half of the mix fades A into the blend result and the second half
                // fades that into B. At t 0.5 the output is the pure blend result, and at 0.8 it
                // is 60% of the way to B.
                r[i] = t < 0.5f ? mixf(x0, bl, 2 * t) : mixf(bl, x1, 2 * t - 1);
            }
            return r;
        }, 2, what);
    }
}

}  // namespace
}  // namespace virel
