// Feedback: the slot's previous output (texture 1), moved, toned and coloured, blended into the
// incoming picture. Compiled after common.glsl, which supplies vUV, fragColor, uSrc, uHist and
// the shared helpers.
//
// virel-variants: 2
// VIREL_VARIANT 1 leaves out the tone filter: the frame uses it while uTone is 0, so a GPU that
// runs untaken branches does not fetch four neighbours it will not use. VIREL_VARIANT 2 is also
// the plain case of common.glsl (no rotation, Wrap, Mix, no hue shift or desaturation).

#ifdef VIREL_FRAGMENT

layout(std140) uniform Params {
    float uAmount;
    float uRotate;
    float uZoom;
    float uOffsetX;
    float uOffsetY;
    float uAnchorX;
    float uAnchorY;
    float uHueShift;
    float uDesaturate;
    float uDecay;
    float uAspect;
    int uBoundMode;
    float uLap;  // read by the planner (lap hold), not here
    int uBlend;
    float uTone;
};

void feedback_frag() {
#if VIREL_VARIANT == 2
    vec2 histUV = fract(virelShiftZoom(vUV, vec2(uAnchorX, uAnchorY), uZoom, vec2(uOffsetX, uOffsetY)));
    vec3 hist = texture(uHist, histUV).rgb;
    if (uAmount < 0.0) hist = max(1.0 - hist, 0.0);
    hist *= 1.0 - uDecay;
    vec4 inc = texture(uSrc, vUV);
    fragColor = vec4(mix(inc.rgb, hist, abs(uAmount)), inc.a);
#else
    vec2 histUV = virelInverseTransform(vUV, vec2(uAnchorX, uAnchorY), uRotate, uZoom,
                                        vec2(uOffsetX, uOffsetY), uAspect);
    vec3 hist = vec3(0.0);
    if (applyBounds(histUV, uBoundMode)) {
        hist = texture(uHist, histUV).rgb;
#if VIREL_VARIANT != 1
        if (uTone != 0.0) {
            vec2 px = 1.0 / vec2(textureSize(uHist, 0));
            vec3 n0 = texture(uHist, histUV + vec2(px.x, 0.0)).rgb;
            vec3 n1 = texture(uHist, histUV - vec2(px.x, 0.0)).rgb;
            vec3 n2 = texture(uHist, histUV + vec2(0.0, px.y)).rgb;
            vec3 n3 = texture(uHist, histUV - vec2(0.0, px.y)).rgb;
            vec3 avg = (n0 + n1 + n2 + n3) * 0.25;
            if (uTone > 0.0) {
                // Sharpening never leaves the range of the five samples, so it cannot ring.
                vec3 lo = min(min(min(hist, n0), min(n1, n2)), n3);
                vec3 hi = max(max(max(hist, n0), max(n1, n2)), n3);
                hist = clamp(hist + (hist - avg) * 2.0 * uTone, lo, hi);
            } else {
                hist = mix(hist, avg, -uTone);
            }
        }
#endif
        if (uAmount < 0.0) hist = max(1.0 - hist, 0.0);
        hist *= 1.0 - uDecay;
        if (uHueShift != 0.0) hist = rotateHue(hist, uHueShift);
        if (uDesaturate > 0.0) hist = mix(hist, vec3(virelLuma(hist)), uDesaturate);
    }
    vec4 inc = texture(uSrc, vUV);
    fragColor = vec4(virelMeet(inc.rgb, hist, abs(uAmount), uBlend), inc.a);
#endif
}

#endif
