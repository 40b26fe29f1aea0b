// Echo: a live feedback loop or a delay line of earlier pictures, drawn in one to four passes a
// frame. uPass is the planner's pass code: bits 0..2 the pass, bit 3 (8) "no history entry to
// read", bit 4 (16) "no source entry either" (combine pass only).
//
// virel-variants: 6
// VIREL_VARIANT 1 holds only the live and simple delay passes (0 and 1), 2 only the cross-mode
// passes (2 to 5), 3 the passes of 1 without the tone filter (uTone 0); 0, the ordinary build,
// holds all of them. The frame picks the variant by pass code and tone, so a GPU that runs
// untaken branches pays only for the part it uses. Variants 4 (with tone) and 5 (without) draw
// passes 0 and 1 together, as both read the same repeat: the output pass's picture to output 0
// and the write pass's to output 1, with uPass the output pass's code. Variant 6 is variant 5 in
// the plain case of common.glsl (no rotation, Wrap, Mix, no hue shift or desaturation).

#ifdef VIREL_FRAGMENT

#if VIREL_VARIANT >= 4
layout(location = 1) out vec4 fragWrite;
#endif

layout(std140) uniform Params {
    float uFeedback;
    float uSend;
    float uLevel;
    float uRotate;
    float uZoom;
    float uOffsetX;
    float uOffsetY;
    float uAnchorX;
    float uAnchorY;
    float uHueShift;
    float uDesaturate;
    float uTone;
    float uAspect;
    float uTime;  // echo time in bars, read by the planner, not here
    int uBoundMode;
    int uBlend;
    int uPingPong;
    int uFreeze;
    int uPass;
};

// One repeat read from a history picture: bounded, toned, inverted and coloured.
vec3 echoRepeatAt(sampler2D tex, vec2 uv) {
    if (!applyBounds(uv, uBoundMode)) return vec3(0.0);
    vec3 e = texture(tex, uv).rgb;
#if VIREL_VARIANT != 3 && VIREL_VARIANT != 5
    vec2 px = 1.0 / vec2(textureSize(tex, 0));
    if (uTone > 0.0) {
        vec2 d = 1.5 * px;
        vec3 n0 = texture(tex, uv + vec2(d.x, 0.0)).rgb;
        vec3 n1 = texture(tex, uv - vec2(d.x, 0.0)).rgb;
        vec3 n2 = texture(tex, uv + vec2(0.0, d.y)).rgb;
        vec3 n3 = texture(tex, uv - vec2(0.0, d.y)).rgb;
        vec3 avg = (n0 + n1 + n2 + n3) * 0.25;
        vec3 lo = min(min(min(e, n0), min(n1, n2)), n3);
        vec3 hi = max(max(max(e, n0), max(n1, n2)), n3);
        e = clamp(e + (e - avg) * 3.0 * uTone, lo, hi);
    } else if (uTone < 0.0) {
        vec2 d = 2.0 * px;
        vec3 sum = e;
        sum += texture(tex, uv + vec2(d.x, 0.0)).rgb;
        sum += texture(tex, uv - vec2(d.x, 0.0)).rgb;
        sum += texture(tex, uv + vec2(0.0, d.y)).rgb;
        sum += texture(tex, uv - vec2(0.0, d.y)).rgb;
        sum += texture(tex, uv + d).rgb;
        sum += texture(tex, uv - d).rgb;
        sum += texture(tex, uv + vec2(d.x, -d.y)).rgb;
        sum += texture(tex, uv + vec2(-d.x, d.y)).rgb;
        float soft = -uTone;
        // Softened repeats also darken a little, so a long soft tail fades instead of smearing.
        e = mix(e, sum / 9.0, soft) * (1.0 - 0.25 * soft);
    }
#endif
    if (uFeedback < 0.0) e = max(1.0 - e, 0.0);
    if (uHueShift != 0.0) e = rotateHue(e, uHueShift);
    if (uDesaturate > 0.0) e = mix(e, vec3(virelLuma(e)), uDesaturate);
    return e;
}

// The forward counterpart of virelInverseTransform: where a source position lands.
vec2 echoForward(vec2 q, vec2 anchor, float rotateDeg, float zoom, vec2 offset, float aspect) {
    vec2 p = (q - anchor + offset) * zoom;
    if (rotateDeg != 0.0) {
        p.x *= aspect;
        float a = radians(rotateDeg);
        float c = cos(a);
        float s = sin(a);
        p = vec2(c * p.x + s * p.y, -s * p.x + c * p.y);
        p.x /= aspect;
    }
    return p + anchor;
}

void echo_frag() {
    vec4 inc = texture(uSrc, vUV);
    int pass = uPass & 7;
    bool histTap = (uPass & 8) == 0;
    bool srcTap = (uPass & 16) == 0;
    vec2 anchor = vec2(uAnchorX, uAnchorY);
    vec2 drift = vec2(uOffsetX, uOffsetY);
    float a = abs(uFeedback);
    // Freezing stops new material going in and keeps the repeats at full strength.
    float send = uFreeze == 1 ? 0.0 : uSend;
    float keep = uFreeze == 1 ? 1.0 : a;

#if VIREL_VARIANT == 6
    vec2 tapUV = virelShiftZoom(vUV, anchor, uZoom, drift);
    if (uPingPong >= 1) tapUV.x = 2.0 * uAnchorX - tapUV.x;
    vec3 echo = vec3(0.0);
    if (histTap) {
        echo = texture(uHist, fract(tapUV)).rgb;
        if (uFeedback < 0.0) echo = max(1.0 - echo, 0.0);
    }
    fragColor = vec4(mix(inc.rgb, echo, a * uLevel), inc.a);
    if (uFreeze == 1) {
        fragWrite = vec4(histTap ? texture(uHist, vUV).rgb : vec3(0.0), inc.a);
    } else {
        fragWrite = vec4(mix(inc.rgb * send, echo, keep), inc.a);
    }
    return;
#elif VIREL_VARIANT >= 4
    vec2 tapUV = virelInverseTransform(vUV, anchor, uRotate, uZoom, drift, uAspect);
    if (uPingPong >= 1) tapUV.x = 2.0 * uAnchorX - tapUV.x;
    vec3 echo = histTap ? echoRepeatAt(uHist, tapUV) : vec3(0.0);
    fragColor = vec4(virelMeet(inc.rgb, echo, a * uLevel, uBlend), inc.a);
    if (uFreeze == 1) {
        fragWrite = vec4(histTap ? texture(uHist, vUV).rgb : vec3(0.0), inc.a);
    } else {
        fragWrite = vec4(virelMeet(inc.rgb * send, echo, keep, uBlend), inc.a);
    }
    return;
#else
#if VIREL_VARIANT != 2
    if (pass <= 1) {
        if (pass == 0 && uFreeze == 1) {
            fragColor = vec4(histTap ? texture(uHist, vUV).rgb : vec3(0.0), inc.a);
            return;
        }
        vec2 tapUV = virelInverseTransform(vUV, anchor, uRotate, uZoom, drift, uAspect);
        if (uPingPong >= 1) tapUV.x = 2.0 * uAnchorX - tapUV.x;
        vec3 echo = histTap ? echoRepeatAt(uHist, tapUV) : vec3(0.0);
        if (pass == 0) {
            fragColor = vec4(virelMeet(inc.rgb * send, echo, keep, uBlend), inc.a);
        } else {
            fragColor = vec4(virelMeet(inc.rgb, echo, a * uLevel, uBlend), inc.a);
        }
        return;
    }

#endif
#if VIREL_VARIANT == 0 || VIREL_VARIANT == 2
    // Cross mode: line A holds pictures moved one way, line B the other, each fed by the other.
    float invZoom = 1.0 / max(uZoom, 0.0001);
    vec2 xInv = virelInverseTransform(vUV, anchor, uRotate, uZoom, drift, uAspect);
    vec2 yInv = virelInverseTransform(vUV, anchor, -uRotate, invZoom, -drift, uAspect);
    vec2 fromA = echoForward(xInv, anchor, -uRotate, invZoom, -drift, uAspect);
    vec2 fromB = echoForward(yInv, anchor, uRotate, uZoom, drift, uAspect);

    if (pass == 2) {
        vec2 inUV = yInv;
        vec3 inY = applyBounds(inUV, uBoundMode) ? texture(uSrc, inUV).rgb : vec3(0.0);
        vec3 echo = histTap ? echoRepeatAt(uHist, fromB) : vec3(0.0);
        fragColor = vec4(virelMeet(inY * send, echo, keep, uBlend), inc.a);
    } else if (pass == 3) {
        fragColor = vec4(histTap ? echoRepeatAt(uHist, fromA) * keep : vec3(0.0), inc.a);
    } else if (pass == 4) {
        vec3 wet = vec3(0.0);
        if (srcTap) wet += echoRepeatAt(uSrc, fromA);
        if (histTap) wet += echoRepeatAt(uHist, fromB);
        fragColor = vec4(wet, 1.0);
    } else {
        vec3 wet = histTap ? texture(uHist, vUV).rgb : vec3(0.0);
        fragColor = vec4(virelMeet(inc.rgb, wet, a * uLevel, uBlend), inc.a);
    }
#else
    fragColor = inc;  // a cross-mode pass never reaches the live variant
#endif
#endif
}

#endif
