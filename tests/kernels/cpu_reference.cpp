/*
 * Provides CPU counterparts of the feedback, echo, displace, shake, scope and text kernels, so
 * each GPU pass can be checked against floats computed here. Every effect goes through render,
 * which calls a per-pixel lambda at each texel centre and writes the result row by row. Pixels
 * read their inputs through Image::sample, a bilinear filter over texel, which clamps coordinates
 * to the edge. Feedback and echo share one path: inverseTransform maps an output coordinate back
 * into the history, applyBounds decides what happens off the picture, and meet blends the incoming
 * colour with that history. Echo picks its work from the bits of uPass, so one call covers one of
 * several passes.
 */
#include "kernels/cpu_reference.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace virel::ref {
namespace {

// ---- vector arithmetic in the shape the kernels use ----
V2 operator+(V2 a, V2 b) { return {a.x + b.x, a.y + b.y}; }
V2 operator-(V2 a, V2 b) { return {a.x - b.x, a.y - b.y}; }
V2 operator*(V2 a, float s) { return {a.x * s, a.y * s}; }
V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 operator*(V3 a, V3 b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }
V3 operator*(V3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
V3 splat(float s) { return {s, s, s}; }
V3 vmap(V3 a, const std::function<float(float)>& f) { return {f(a.x), f(a.y), f(a.z)}; }
V3 vmin(V3 a, V3 b) { return {std::min(a.x, b.x), std::min(a.y, b.y), std::min(a.z, b.z)}; }
V3 vmax(V3 a, V3 b) { return {std::max(a.x, b.x), std::max(a.y, b.y), std::max(a.z, b.z)}; }
V3 vclamp(V3 a, V3 lo, V3 hi) { return vmin(vmax(a, lo), hi); }
V3 vclamp(V3 a, float lo, float hi) { return vclamp(a, splat(lo), splat(hi)); }
V3 vmix(V3 a, V3 b, float t) { return a + (b - a) * t; }
float mixf(float a, float b, float t) { return a + (b - a) * t; }
float clampf(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }
// Floor-based, so negative inputs wrap upward: fractf(-0.25) = 0.75.
float fractf(float v) { return v - std::floor(v); }
// The result takes the sign of y, unlike std::fmod: modf2(-1, 6) = -1 - 6 * floor(-0.1667) = 5.
float modf2(float x, float y) { return x - y * std::floor(x / y); }
float smoothstepf(float e0, float e1, float x) {
    // The Hermite curve is flat at both ends; x halfway between e0 and e1 gives t = 0.5 and a
    // result of 0.5.
    float t = clampf((x - e0) / (e1 - e0), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}
float radiansf(float d) { return d * 0.01745329251f; }

// ---- the shared helpers of common.glsl ----
float luma(V3 c) { return c.x * 0.2126f + c.y * 0.7152f + c.z * 0.0722f; }

// Works backwards from an output coordinate to where it reads in the history. It moves to the
// anchor, rotates by the negative angle, divides by zoom (floored at 0.0001 so zero zoom stays
// finite), then restores the anchor and subtracts the offset. Example: anchor 0.5, zoom 2, no
// rotation, uv.x 0.7 gives p 0.2, then 0.1, then 0.6.
V2 inverseTransform(V2 uv, V2 anchor, float rotateDeg, float zoom, V2 offset, float aspect) {
    V2 p = uv - anchor;
    if (rotateDeg != 0.0f) {
        // x is stretched by the aspect before rotating and shrunk after, so the rotation is
        // circular on screen rather than in the unit square.
        p.x *= aspect;
        float a = radiansf(-rotateDeg), c = std::cos(a), s = std::sin(a);
        p = {c * p.x + s * p.y, -s * p.x + c * p.y};
        p.x /= aspect;
    }
    p = p * (1.0f / std::max(zoom, 0.0001f));
    return p + anchor - offset;
}

// Mode 1 clamps, mode 2 rejects (returns false and leaves uv as it was), mode 3 folds with period
// 2, and any other mode wraps. Only mode 2 can return false.
bool applyBounds(V2& uv, int mode) {
    if (mode == 1) {
        uv = {clampf(uv.x, 0, 1), clampf(uv.y, 0, 1)};
        return true;
    }
    if (mode == 2) return uv.x >= 0 && uv.x <= 1 && uv.y >= 0 && uv.y <= 1;
    if (mode == 3) {
        // Traced: 0.25 becomes |0.125 * 2 - 1| = 0.75, and 1.25 becomes |0.625 * 2 - 1| = 0.25.
        uv = {std::fabs(fractf(uv.x * 0.5f) * 2 - 1), std::fabs(fractf(uv.y * 0.5f) * 2 - 1)};
        return true;
    }
    uv = {fractf(uv.x), fractf(uv.y)};
    return true;
}

// Each row's three weights sum to cos + (1 - cos) = 1, so grey (g, g, g) comes out unchanged for
// any angle.
V3 rotateHue(V3 c, float deg) {
    float th = radiansf(deg), s = std::sin(th), co = std::cos(th), o = 1 - co, k = 1.0f / 3.0f;
    float q = 0.57735f;
    return {(co + o * k) * c.x + (o * k + q * s) * c.y + (o * k - q * s) * c.z,
            (o * k - q * s) * c.x + (co + o * k) * c.y + (o * k + q * s) * c.z,
            (o * k + q * s) * c.x + (o * k - q * s) * c.y + (co + o * k) * c.z};
}

// The history blend shared by feedback and echo.
V3 meet(V3 inc, V3 e, float a, int blend) {
    // The history is scaled by a first. Mode 1 keeps the brighter value and mode 2 screens with
    // the history clamped to 0..1. Mode 3 shows history where the incoming luma is below 0.12 and
    // the incoming colour above 0.35. Mode 4 darkens toward e (a = 0 leaves inc alone). Mode 5
    // takes the absolute difference. The default crossfades toward the unscaled e.
    V3 h = e * a;
    switch (blend) {
        case 1: return vmax(inc, h);
        case 2: return splat(1) - (splat(1) - inc) * (splat(1) - vclamp(h, 0, 1));
        case 3: return vmix(h, inc, smoothstepf(0.12f, 0.35f, luma(inc)));
        case 4: return vmin(inc, vmix(splat(1), e, a));
        case 5: return vmap(inc - h, [](float v) { return std::fabs(v); });
        default: return vmix(inc, e, a);
    }
}

template <typename F>
Image render(int w, int h, F&& pixel) {
    // The buffer is zero-filled to w*h*4 floats before any pixel is written.
    Image out{w, h, std::vector<float>(size_t(w) * h * 4)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) out.set(x, y, pixel(V2{(x + 0.5f) / w, (y + 0.5f) / h}));
    return out;
}

V2 texelSize(const Image& im) { return {1.0f / im.width, 1.0f / im.height}; }
V3 lumaMix(V3 c, float t) { return vmix(c, splat(luma(c)), t); }

// fractf keeps the result in [0, 1); the same pair always gives the same value.
float hash2(float a, float b) { return fractf(std::sin(127.1f * a + 311.7f * b) * 43758.546875f); }

// Scalars are packed four to a float4, so index i lives in element i >> 2 at component i & 3. For
// example, i = 6 reads v[1].z.
float lane(const float4* v, int i) {
    const float4& e = v[i >> 2];
    switch (i & 3) {
        case 0: return e.x;
        case 1: return e.y;
        case 2: return e.z;
        default: return e.w;
    }
}
// Same packing as the float version, for int4 arrays.
int lane(const int4* v, int i) {
    const int4& e = v[i >> 2];
    switch (i & 3) {
        case 0: return e.x;
        case 1: return e.y;
        case 2: return e.z;
        default: return e.w;
    }
}

// x is clamped to 0..1 and spread over 0..last, then the two nearest entries are mixed. With last
// 63, x = 0.5 gives f = 31.5 and mixes entries 31 and 32 equally. x = 1 uses entry 63 twice. The
// array needs last + 1 entries.
float interpolate(const float4* values, int last, float x) {
    float f = clampf(x, 0, 1) * float(last);
    int i = int(std::floor(f));
    int k = std::min(i + 1, last);
    return mixf(lane(values, i), lane(values, k), f - float(i));
}

}  // namespace

// ---- Image ----
Image Image::fromRGBA8(int w, int h, const std::vector<uint8_t>& bytes) {
    // The buffer is sized from the byte count, not from w and h, and each byte maps 0..255 to
    // 0..1.
    Image im{w, h, std::vector<float>(bytes.size())};
    for (size_t i = 0; i < bytes.size(); ++i) im.rgba[i] = bytes[i] / 255.0f;
    return im;
}

Image Image::fromR8(int w, int h, const std::vector<uint8_t>& bytes) {
    Image im{w, h, std::vector<float>(size_t(w) * h * 4)};
    // Green and blue stay at the zero fill; alpha becomes 1.
    for (size_t i = 0; i < bytes.size(); ++i) im.rgba[i * 4] = bytes[i] / 255.0f, im.rgba[i * 4 + 3] = 1;
    return im;
}

V4 Image::texel(int x, int y) const {
    // Out-of-range coordinates repeat the edge texel, which gives sample its clamp-to-edge
    // behaviour.
    x = std::clamp(x, 0, width - 1);
    y = std::clamp(y, 0, height - 1);
    const float* p = &rgba[(size_t(y) * width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

V4 Image::sample(V2 uv) const {
    // The half-texel shift makes a texel-centre uv hit one texel exactly. For width 8, uv.x =
    // 0.0625 gives fx 0 and tx 0.
    float fx = uv.x * width - 0.5f, fy = uv.y * height - 0.5f;
    int x0 = int(std::floor(fx)), y0 = int(std::floor(fy));
    float tx = fx - x0, ty = fy - y0;
    V4 a = texel(x0, y0), b = texel(x0 + 1, y0), c = texel(x0, y0 + 1), d = texel(x0 + 1, y0 + 1);
    auto lerp = [](V4 p, V4 q, float t) {
        return V4{mixf(p.x, q.x, t), mixf(p.y, q.y, t), mixf(p.z, q.z, t), mixf(p.w, q.w, t)};
    };
    return lerp(lerp(a, b, tx), lerp(c, d, tx), ty);
}

void Image::set(int x, int y, V4 v) {
    // No clamping here: x and y must already lie inside the image.
    float* p = &rgba[(size_t(y) * width + x) * 4];
    p[0] = v.x, p[1] = v.y, p[2] = v.z, p[3] = v.w;
}

// ---- feedback ----
Image feedback(const Image& src, const Image& hist, const Feedback& u) {
    return render(src.width, src.height, [&](V2 uv) {
        V2 hu = inverseTransform(uv, {u.uAnchorX, u.uAnchorY}, u.uRotate, u.uZoom, {u.uOffsetX, u.uOffsetY},
                                 u.uAspect);
        // Stays black when mode 2 rejects the coordinate, so meet blends the input with black.
        V3 h{};
        if (applyBounds(hu, u.uBoundMode)) {
            h = hist.sample(hu).rgb();
            // Positive tone sharpens against the four-neighbour average but is clamped to the five
            // samples' range, so it cannot overshoot. Negative tone blurs toward that average by
            // -uTone.
            if (u.uTone != 0) {
                V2 px = texelSize(hist);
                V3 n0 = hist.sample(hu + V2{px.x, 0}).rgb(), n1 = hist.sample(hu - V2{px.x, 0}).rgb();
                V3 n2 = hist.sample(hu + V2{0, px.y}).rgb(), n3 = hist.sample(hu - V2{0, px.y}).rgb();
                V3 avg = (n0 + n1 + n2 + n3) * 0.25f;
                if (u.uTone > 0) {
                    V3 lo = vmin(vmin(vmin(h, n0), vmin(n1, n2)), n3);
                    V3 hi = vmax(vmax(vmax(h, n0), vmax(n1, n2)), n3);
                    h = vclamp(h + (h - avg) * (2 * u.uTone), lo, hi);
                } else {
                    h = vmix(h, avg, -u.uTone);
                }
            }
            // A negative amount inverts the history; meet still gets |uAmount| as its weight.
            if (u.uAmount < 0) h = vmax(splat(1) - h, splat(0));
            h = h * (1 - u.uDecay);
            if (u.uHueShift != 0) h = rotateHue(h, u.uHueShift);
            if (u.uDesaturate > 0) h = lumaMix(h, u.uDesaturate);
        }
        V4 inc = src.sample(uv);
        V3 c = meet(inc.rgb(), h, std::fabs(u.uAmount), u.uBlend);
        // Alpha always comes from the incoming pixel, never from the history.
        return V4{c.x, c.y, c.z, inc.w};
    });
}

// ---- echo ----
namespace {

V3 repeatAt(const Image& tex, V2 uv, const Echo& u) {
    // Returns black when mode 2 rejects uv, before any tone or colour step.
    if (!applyBounds(uv, u.uBoundMode)) return {};
    V3 e = tex.sample(uv).rgb();
    V2 px = texelSize(tex);
    auto at = [&](float dx, float dy) { return tex.sample(uv + V2{dx, dy}).rgb(); };
    if (u.uTone > 0) {
        V2 d = px * 1.5f;
        V3 n0 = at(d.x, 0), n1 = at(-d.x, 0), n2 = at(0, d.y), n3 = at(0, -d.y);
        V3 avg = (n0 + n1 + n2 + n3) * 0.25f;
        V3 lo = vmin(vmin(vmin(e, n0), vmin(n1, n2)), n3);
        V3 hi = vmax(vmax(vmax(e, n0), vmax(n1, n2)), n3);
        // Sharpening reaches 1.5 texels out and is three times stronger than in feedback, again
        // clamped to the neighbourhood range.
        e = vclamp(e + (e - avg) * (3 * u.uTone), lo, hi);
    } else if (u.uTone < 0) {
        V2 d = px * 2.0f;
        V3 sum = e + at(d.x, 0) + at(-d.x, 0) + at(0, d.y) + at(0, -d.y) + at(d.x, d.y) + at(-d.x, -d.y) +
                 at(d.x, -d.y) + at(-d.x, d.y);
        float soft = -u.uTone;
        // Softening blends toward a 9-tap box 2 texels wide and also darkens. At tone -1 the
        // result is the box average times 0.75.
        e = vmix(e, sum * (1.0f / 9.0f), soft) * (1 - 0.25f * soft);
    }
    if (u.uFeedback < 0) e = vmax(splat(1) - e, splat(0));
    if (u.uHueShift != 0) e = rotateHue(e, u.uHueShift);
    if (u.uDesaturate > 0) e = lumaMix(e, u.uDesaturate);
    return e;
}

// Applies the steps of inverseTransform the other way round: offset added before the zoom
// multiply, rotation by +rotateDeg, anchor added last. The zoom is not clamped here.
V2 echoForward(V2 q, V2 anchor, float rotateDeg, float zoom, V2 offset, float aspect) {
    V2 p = (q - anchor + offset) * zoom;
    if (rotateDeg != 0) {
        p.x *= aspect;
        float a = radiansf(rotateDeg), c = std::cos(a), s = std::sin(a);
        p = {c * p.x + s * p.y, -s * p.x + c * p.y};
        p.x /= aspect;
    }
    return p + anchor;
}

}  // namespace

Image echo(const Image& src, const Image& hist, const Echo& u) {
    return render(src.width, src.height, [&](V2 uv) {
        V4 inc = src.sample(uv);
        // The low three bits pick the pass. Bit 8 set drops history taps, and bit 16 set drops
        // source taps.
        int pass = u.uPass & 7;
        bool histTap = (u.uPass & 8) == 0, srcTap = (u.uPass & 16) == 0;
        V2 anchor{u.uAnchorX, u.uAnchorY}, drift{u.uOffsetX, u.uOffsetY};
        float a = std::fabs(u.uFeedback);
        // Freezing stops new input (send 0) and holds the history at full weight (keep 1).
        float send = u.uFreeze == 1 ? 0 : u.uSend;
        float keep = u.uFreeze == 1 ? 1 : a;
        auto out = [&](V3 c, float alpha) { return V4{c.x, c.y, c.z, alpha}; };
        if (pass <= 1) {
            // Pass 0 while frozen copies the history unchanged, with no transform.
            if (pass == 0 && u.uFreeze == 1) return out(histTap ? hist.sample(uv).rgb() : V3{}, inc.w);
            V2 tap = inverseTransform(uv, anchor, u.uRotate, u.uZoom, drift, u.uAspect);
            // Ping-pong mirrors the tap about the anchor's x: anchor 0.5 and tap 0.7 give 0.3.
            if (u.uPingPong >= 1) tap.x = 2 * u.uAnchorX - tap.x;
            V3 e = histTap ? repeatAt(hist, tap, u) : V3{};
            // Pass 0 builds the new history from the input scaled by send, blended with the
            // transformed history at keep. Pass 1 mixes the echo into the visible input at a *
            // uLevel.
            if (pass == 0) return out(meet(inc.rgb() * send, e, keep, u.uBlend), inc.w);
            return out(meet(inc.rgb(), e, a * u.uLevel, u.uBlend), inc.w);
        }
        // From pass 2 on, two opposite taps are used. One uses the given rotation, zoom and drift.
        // The other uses the negated rotation, the reciprocal zoom and the negated drift.
        float invZoom = 1.0f / std::max(u.uZoom, 0.0001f);
        V2 xInv = inverseTransform(uv, anchor, u.uRotate, u.uZoom, drift, u.uAspect);
        V2 yInv = inverseTransform(uv, anchor, -u.uRotate, invZoom, drift * -1.0f, u.uAspect);
        V2 fromA = echoForward(xInv, anchor, -u.uRotate, invZoom, drift * -1.0f, u.uAspect);
        V2 fromB = echoForward(yInv, anchor, u.uRotate, u.uZoom, drift, u.uAspect);
        if (pass == 2) {
            V2 in = yInv;
            V3 inY = applyBounds(in, u.uBoundMode) ? src.sample(in).rgb() : V3{};
            V3 e = histTap ? repeatAt(hist, fromB, u) : V3{};
            return out(meet(inY * send, e, keep, u.uBlend), inc.w);
        }
        // Pass 3 outputs only the scaled history tap, or black when history taps are off.
        if (pass == 3) return out(histTap ? repeatAt(hist, fromA, u) * keep : V3{}, inc.w);
        if (pass == 4) {
            V3 wet{};
            if (srcTap) wet = wet + repeatAt(src, fromA, u);
            if (histTap) wet = wet + repeatAt(hist, fromB, u);
            // Pass 4 sums the two taps, so the result can exceed 1, and writes alpha 1.
            return out(wet, 1);
        }
        // Passes 5 to 7 mix the untransformed history at uv into the input.
        V3 wet = histTap ? hist.sample(uv).rgb() : V3{};
        return out(meet(inc.rgb(), wet, a * u.uLevel, u.uBlend), inc.w);
    });
}

// ---- displace ----
namespace {

// Both returned components lie in [0, 1) because of the final fractf.
V2 dhash(V2 p) {
    V3 q{fractf(p.x * 0.1031f), fractf(p.y * 0.1030f), fractf(p.x * 0.0973f)};
    float d = q.x * (q.y + 33.33f) + q.y * (q.z + 33.33f) + q.z * (q.x + 33.33f);
    q = q + splat(d);
    return {fractf((q.x + q.y) * q.z), fractf((q.x + q.z) * q.y)};
}

// Value noise: four corner hashes blended with smoothstep weights, then remapped from 0..1 to
// -1..1 per component.
V2 dvalue(V2 p) {
    V2 i{std::floor(p.x), std::floor(p.y)}, f = p - i;
    V2 u{f.x * f.x * (3 - 2 * f.x), f.y * f.y * (3 - 2 * f.y)};
    V2 a = dhash(i), b = dhash(i + V2{1, 0}), c = dhash(i + V2{0, 1}), d = dhash(i + V2{1, 1});
    auto mix2 = [](V2 p0, V2 p1, float t) { return V2{mixf(p0.x, p1.x, t), mixf(p0.y, p1.y, t)}; };
    V2 r = mix2(mix2(a, b, u.x), mix2(c, d, u.x), u.y);
    return {2 * r.x - 1, 2 * r.y - 1};
}

float dot2(V2 a, V2 b) { return a.x * b.x + a.y * b.y; }

float dsimplex(V2 v) {
    float s = (v.x + v.y) * 0.36602542f;
    V2 i{std::floor(v.x + s), std::floor(v.y + s)};
    float t = (i.x + i.y) * 0.21132487f;
    V2 x0 = v - i + V2{t, t};
    // The corner set depends on which triangle of the skewed cell x0 falls in.
    V2 i1 = x0.x > x0.y ? V2{1, 0} : V2{0, 1};
    V2 x1 = x0 + V2{0.21132487f, 0.21132487f} - i1;
    V2 x2 = x0 - V2{0.57735026f, 0.57735026f};
    auto grad = [](V2 h) { return V2{2 * h.x - 1, 2 * h.y - 1}; };
    V2 h0 = grad(dhash(i)), h1 = grad(dhash(i + i1)), h2 = grad(dhash(i + V2{1, 1}));
    // Each corner adds (max(0.5 - r², 0))^4 times its gradient dot offset. A corner farther than
    // sqrt(0.5) contributes nothing.
    float m0 = std::max(0.5f - dot2(x0, x0), 0.0f), m1 = std::max(0.5f - dot2(x1, x1), 0.0f),
          m2 = std::max(0.5f - dot2(x2, x2), 0.0f);
    m0 *= m0, m1 *= m1, m2 *= m2;
    m0 *= m0, m1 *= m1, m2 *= m2;
    return 70 * (m0 * dot2(h0, x0) + m1 * dot2(h1, x1) + m2 * dot2(h2, x2));
}

// Type 0 drifts value noise diagonally over time. Type 1 takes two simplex samples at offset
// positions. Type 2 differences simplex with a step of 0.01 and returns (d/dy, -d/dx),
// perpendicular to the gradient, scaled by 0.35 and clamped to ±1. Any other type gives one random
// vector per integer cell that changes only when floor(t) steps.
V2 dfield(V2 p, float t, int type) {
    if (type == 0) return dvalue(p + V2{t, 0.7f * t});
    if (type == 1) return {dsimplex(p + V2{t, 0}), dsimplex(p + V2{17.3f, -t})};
    if (type == 2) {
        V2 q = p + V2{0.5f * t, 0.3f * t};
        float n1 = dsimplex(q + V2{0, 0.01f}), n2 = dsimplex(q - V2{0, 0.01f});
        float n3 = dsimplex(q + V2{0.01f, 0}), n4 = dsimplex(q - V2{0.01f, 0});
        return {clampf((n1 - n2) / 0.02f * 0.35f, -1, 1), clampf((n4 - n3) / 0.02f * 0.35f, -1, 1)};
    }
    float ft = std::floor(t);
    V2 h = dhash(V2{std::floor(p.x) + 7 * ft, std::floor(p.y) + 13 * ft});
    return {2 * h.x - 1, 2 * h.y - 1};
}

}  // namespace

Image displace(const Image& src, const Displace& u) {
    return render(src.width, src.height, [&](V2 uv) {
        // Zero amount returns the source sample exactly, skipping the noise.
        if (u.uAmount == 0) return src.sample(uv);
        // x is multiplied by the aspect so the noise cells are square on screen. The shift is
        // divided back at 336.
        V2 p = V2{uv.x * u.uAspect, uv.y} * std::max(u.uScale, 0.0001f);
        V2 d = dfield(p, u.uTime * u.uSpeed, u.uType) * u.uAmount;
        d.x /= u.uAspect;
        V4 g = src.sample(uv + d);
        // Red and blue read at d*(1+uChroma) and d*(1-uChroma); green and alpha use d itself.
        return V4{src.sample(uv + d * (1 + u.uChroma)).x, g.y, src.sample(uv + d * (1 - u.uChroma)).z, g.w};
    });
}

// ---- shake ----
Image shake(const Image& src, const Shake& u) {
    // Snaps v to multiples of 1/n, blended in by uStep. For example, v 0.3, n 4 and step 1 give
    // floor(1.7)/4 = 0.25.
    auto quantise = [&](float v, float n) { return mixf(v, std::floor(v * n + 0.5f) / n, clampf(u.uStep, 0, 1)); };
    return render(src.width, src.height, [&](V2 uv) {
        V4 s0 = src.sample(uv);
        if (u.uActive == 0 || u.uMix <= 0) return s0;
        V3 c = s0.rgb();
        // p places the pixel in the spectrum: luma in mode 1, hue in 0..1 in mode 2 (red gives 0,
        // green 1/3), otherwise uv.y.
        float p;
        if (u.uMode == 1) {
            p = luma(c);
        } else if (u.uMode == 2) {
            float mx = std::max({c.x, c.y, c.z}), mn = std::min({c.x, c.y, c.z}), d = mx - mn;
            if (d < 0.0001f) p = 0;
            else if (c.x == mx) p = modf2((c.y - c.z) / d, 6) / 6;
            else if (c.y == mx) p = ((c.z - c.x) / d + 2) / 6;
            else p = ((c.x - c.y) / d + 4) / 6;
        } else {
            p = uv.y;
        }
        // uFocusY narrows the window from the whole spectrum (1) down to 0.04, centred on uFocusX.
        float width = mixf(1, 0.04f, clampf(u.uFocusY, 0, 1));
        float band = clampf(u.uFocusX + (p - 0.5f) * width, 0, 1);
        // Bins 0..63 covered by the window give a peak for normalising. The floor of 0.35 at 370
        // keeps quiet spectra from being boosted past 1/0.35.
        float lo = clampf(u.uFocusX - width / 2, 0, 1) * 63, hi = clampf(u.uFocusX + width / 2, 0, 1) * 63;
        float peak = 0;
        bool any = false;
        for (int i = int(std::floor(lo)); i <= int(std::ceil(hi)) && i < 64; ++i) {
            peak = any ? std::max(peak, lane(u.uSpectrum, i)) : lane(u.uSpectrum, i);
            any = true;
        }
        // The energy at this pixel's band is normalised, clamped to 0..1 and snapped toward 4
        // levels.
        float e = quantise(clampf(interpolate(u.uSpectrum, 63, band) / std::max(peak, 0.35f), 0, 1), 4);
        V2 s = uv;
        s.y += quantise(interpolate(u.uWave, 511, uv.x), 3) * e * u.uBend * 0.25f;
        // Louder energy gives more and thinner strips, from 24 up to 180 per picture height.
        float strip = std::floor(uv.y * mixf(24, 180, e));
        // Each strip gets its own random horizontal shift, drawn afresh 30 times per unit of
        // uTime.
        s.x += (hash2(strip, std::floor(u.uTime * 30)) - 0.5f) * e * u.uShiftX * 0.45f;
        float d = e * u.uShiftY * 0.1f;
        V3 moved{src.sample(s + V2{0, d}).x, src.sample(s).y, src.sample(s - V2{0, d}).z};
        V3 o = vmix(c, moved, clampf(u.uMix, 0, 1));
        return V4{o.x, o.y, o.z, s0.w};
    });
}

// ---- scope ----
Image scope(const Image& src, const Image& hist, const Scope& u) {
    const V2 res{float(src.width), float(src.height)};
    // Thickness is given relative to a 720-pixel-high picture and scaled to this one.
    const float thick = std::max(u.uThickness * res.y / 720.0f, 0.001f);
    const float back = 1 - clampf(u.uMix, 0, 1);
    auto shape = [&](float v) {
        // Folding mixes in a sine of the wave; crushing snaps it to between 48 and 3 levels as
        // uCrush rises.
        if (u.uFold > 0) v = mixf(v, std::sin(v * 3.14159265f * (1 + 3 * u.uFold)) * 0.9f, u.uFold);
        if (u.uCrush > 0) {
            float steps = mixf(48, 3, u.uCrush);
            v = std::floor(v * steps + 0.5f) / steps;
        }
        return v;
    };
    auto wave = [&](float x) { return interpolate(u.uWave, 511, x); };
    auto trace = [&](V2 q) {
        // The wave is read at three columns 1.5 pixels apart. Distance is measured to their
        // vertical span, so steep segments stay joined.
        float px = 1.5f / res.x;
        float a = 0.5f + shape(wave(q.x - px)) * 0.42f, b = 0.5f + shape(wave(q.x)) * 0.42f,
              c = 0.5f + shape(wave(q.x + px)) * 0.42f;
        float lo = std::min({a, b, c}), hi = std::max({a, b, c});
        float d = std::max(0.0f, std::max(lo - q.y, q.y - hi)) * res.y;
        // The line has a Gaussian core plus a wider exponential glow at a quarter strength.
        return std::exp(-(d * d) / (thick * thick)) + 0.25f * std::exp(-d / (6 * thick));
    };
    return render(src.width, src.height, [&](V2 uv) {
        V2 hu = uv + V2{u.uDrift * 0.003f + u.uGrainAge.w, 0};
        // Trails subtract the share of input already present in the history, floor at zero, then
        // decay.
        V3 prev = vmax(hist.sample(hu).rgb() - src.sample(hu).rgb() * back, splat(0)) * u.uDecay;
        V3 col{};
        V2 vuv = uv;
        if (u.uActive != 0) {
            float t = u.uTime, glitch = std::min(1.0f, u.uGlitch + u.uBurst);
            float split = u.uSplit * 0.012f + u.uBurst * 0.01f;
            // The number of glitch rows changes 7 times per time unit and lies between 6 and 48.
            float rows = mixf(6, 48, hash2(std::floor(7 * t), 3));
            float band = std::floor(uv.y * rows), tick = std::floor(23 * t);
            float hit = hash2(band, tick) >= 1 - 0.7f * glitch ? 1 : 0;
            V2 s = uv;
            s.x += hit * (hash2(band, tick + 1) - 0.5f) * 0.25f * glitch;
            s.x += std::sin(40 * uv.y + 30 * t) * 0.004f * u.uTear;
            float w = clampf(u.uWarp, 0, 1);
            vuv = {mixf(uv.x, s.x, w), uv.y + shape(wave(s.x)) * w * 0.25f};
            float h = fractf(u.uHue / 360);
            // A hue of 0 gives (1, 0, 0): the arguments 0, 4, 2 map to clamp(2), clamp(0),
            // clamp(0).
            V3 hue = vmap(V3{6 * h, 6 * h + 4, 6 * h + 2},
                          [](float v) { return clampf(std::fabs(modf2(v, 6) - 3) - 1, 0, 1); });
            V3 tint = vmix(splat(1), hue, clampf(u.uSaturation, 0, 1));
            tint = vmix(tint, src.sample(vuv).rgb() * 2.0f, clampf(u.uReveal, 0, 1));
            col = V3{trace(s + V2{split, 0}), trace(s), trace(s - V2{split, 0})} * tint * 1.8f;
            // Columns at or beyond uSweep are dimmed to 30%.
            if (s.x >= u.uSweep) col = col * 0.3f;
            float fresh = std::max({1 - u.uGrainAge.x, 1 - u.uGrainAge.y, 1 - u.uGrainAge.z});
            // The freshest grain channel lifts the trace by up to 1.8 times.
            col = col * (1 + 0.8f * fresh);
        }
        V2 suv = vuv;
        float dsp = 0;
        if (u.uActive != 0 && (u.uScatter > 0 || u.uDisperse > 0)) {
            float e = interpolate(u.uSpectrum, 63, uv.y);
            float strip = std::floor(uv.y * mixf(24, 180, e));
            suv.x += (hash2(strip, std::floor(30 * u.uTime)) - 0.5f) * e * clampf(u.uScatter, 0, 1) * 0.45f;
            dsp = e * clampf(u.uDisperse, 0, 1) * 0.06f;
        }
        V3 s3{src.sample(suv + V2{dsp, 0}).x, src.sample(suv).y, src.sample(suv - V2{dsp, 0}).z};
        // The trace and trails combine by maximum, then the input is added at its share; alpha is
        // forced to 1.
        V3 o = vmax(col * clampf(u.uTrace, 0, 1), prev) + s3 * back;
        return V4{o.x, o.y, o.z, 1};
    });
}

// ---- text ----
Image text(const Image& src, const Image& atlas, const Text& u) {
    return render(src.width, src.height, [&](V2 uv) {
        V4 s = src.sample(uv);
        // Zero opacity or no cells returns the source untouched.
        if (u.uOpacity <= 0 || u.uCount <= 0) return s;
        // Cells are uSize high and uSize / uAspect wide. The band is centred horizontally at 0.5
        // and vertically at uY.
        float cellH = std::max(u.uSize, 0.0001f), cellW = cellH / u.uAspect, bandW = cellW * float(u.uCount);
        V2 p = uv - V2{0.5f, u.uY};
        p.x += bandW / 2;
        if (p.x < 0 || p.x > bandW || std::fabs(p.y) > cellH / 2) return s;
        // At most 32 cells are read, whatever uCount says.
        int i = std::clamp(int(std::floor(p.x / cellW)), 0, std::min(u.uCount, 32) - 1);
        int packed = lane(u.uCells, i);
        // A negative entry marks an empty cell that shows the picture.
        if (packed < 0) return s;
        float fi = float(i);
        auto dice = [&](float salt) {
            return fractf(std::sin(12.9898f * fi + 78.233f * salt + 43758.546875f * u.uSeed) * 43758.546875f);
        };
        // The low 8 bits hold the glyph; the remaining bits hold the font.
        int glyph = packed & 255, font = packed >> 8;
        if (dice(3) < u.uFontChaos) font = int(dice(7) * 8);
        font = std::clamp(font, 0, 7);
        // The atlas has 32 columns and 24 rows, with 95 glyphs per font. Font 7, glyph 33 gives
        // index 698, which is cell (26, 21).
        int index = font * 95 + glyph;
        V2 cell{float(index % 32), float(index / 32)};
        V2 local{p.x / cellW - fi, p.y / cellH + 0.5f};
        float cov = atlas.sample(V2{(cell.x + local.x) / 32, (cell.y + local.y) / 24}).x;
        bool inverted = dice(11) < u.uInvert;
        // Inversion swaps the roles: coverage then reveals the picture inside a white block.
        V3 ink = inverted ? s.rgb() : splat(1), block = inverted ? splat(1) : s.rgb();
        V3 c = vmix(s.rgb(), vmix(block, ink, cov), u.uOpacity);
        return V4{c.x, c.y, c.z, s.w};
    });
}

}  // namespace virel::ref
