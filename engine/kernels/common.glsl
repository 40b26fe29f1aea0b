// Placed in front of every kernel source, after "#version" and the VIREL_VERTEX or
// VIREL_FRAGMENT define. Texture unit 0 is the pass input; unit 1 is the second input whatever
// a kernel calls it (history, atlas, LUT strip).
#ifdef VIREL_VERTEX
out vec2 vUV;
#endif
#ifdef VIREL_FRAGMENT
in vec2 vUV;
layout(location = 0) out vec4 fragColor;
uniform sampler2D uSrc;
uniform sampler2D uHist;
#endif

// Rec. 709 luma weights.
float virelLuma(vec3 c) {
    return dot(c, vec3(0.2126, 0.7152, 0.0722));
}

// Maps an output position to the position it shows: positive rotateDeg turns the picture
// counter-clockwise in uv terms, zoom above 1 enlarges. Rotation happens in aspect-corrected
// space so a turned picture keeps its proportions.
vec2 virelInverseTransform(vec2 uv, vec2 anchor, float rotateDeg, float zoom, vec2 offset, float aspect) {
    vec2 p = uv - anchor;
    if (rotateDeg != 0.0) {
        p.x *= aspect;
        float a = radians(-rotateDeg);
        float c = cos(a);
        float s = sin(a);
        p = vec2(c * p.x + s * p.y, -s * p.x + c * p.y);
        p.x /= aspect;
    }
    p /= max(zoom, 0.0001);
    return p + anchor - offset;
}

// The bound modes Wrap 0, Clamp 1, Clear 2, Mirror 3 (anything else wraps). False means the
// caller outputs transparent black. Mirror maps u in 0..1 to 1 - u, so it also turns an
// unmoved picture half a turn.
bool applyBounds(inout vec2 uv, int mode) {
    if (mode == 1) {
        uv = clamp(uv, 0.0, 1.0);
        return true;
    }
    if (mode == 2) {
        return all(greaterThanEqual(uv, vec2(0.0))) && all(lessThanEqual(uv, vec2(1.0)));
    }
    if (mode == 3) {
        uv = abs(fract(uv * 0.5) * 2.0 - 1.0);
        return true;
    }
    uv = fract(uv);
    return true;
}

// The plain case of the history kernels (feedback, echo), which their "plain" variants are built
// for: no rotation, Wrap bounds (any mode but 1..3), Mix blend (any blend but 1..5), no hue shift
// and no desaturation. Each helper does exactly the ordinary path's arithmetic for that case.
vec2 virelShiftZoom(vec2 uv, vec2 anchor, float zoom, vec2 offset) {
    vec2 p = uv - anchor;
    p /= max(zoom, 0.0001);
    return p + anchor - offset;
}

// Rotation about the grey axis by deg degrees.
vec3 rotateHue(vec3 c, float deg) {
    float th = radians(deg);
    float s = sin(th);
    float co = cos(th);
    float o = 1.0 - co;
    const float k = 1.0 / 3.0;
    const float q = 0.57735;
    return vec3((co + o * k) * c.r + (o * k + q * s) * c.g + (o * k - q * s) * c.b,
                (o * k - q * s) * c.r + (co + o * k) * c.g + (o * k + q * s) * c.b,
                (o * k + q * s) * c.r + (o * k - q * s) * c.g + (co + o * k) * c.b);
}

// How a history picture (feedback's previous output, an echo repeat) meets the incoming one,
// by the "Blend" labels Mix, Lighten, Screen, Key, Darken, Difference; a weighs the history.
vec3 virelMeet(vec3 inc, vec3 hist, float a, int blend) {
    vec3 h = hist * a;
    if (blend == 1) return max(inc, h);
    if (blend == 2) return 1.0 - (1.0 - inc) * (1.0 - clamp(h, 0.0, 1.0));
    if (blend == 3) return mix(h, inc, smoothstep(0.12, 0.35, virelLuma(inc)));  // dark parts let the history through
    if (blend == 4) return min(inc, mix(vec3(1.0), hist, a));
    if (blend == 5) return abs(inc - h);
    return mix(inc, hist, a);
}
