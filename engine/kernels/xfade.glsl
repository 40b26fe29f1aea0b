// The mixer's crossfade: texture 0 is A (the previous mixer stage), texture 1 is B. Blend
// Mix 0 fades with weights between linear and equal power; the other blends go from A through
// the blend at the middle to B.
layout(std140) uniform Params {
    float uMix;
    float uCurve;
    int uBlend;
    float uLevelA;
    float uLevelB;
};

vec3 blendWith(vec3 a, vec3 b, int mode) {
    if (mode == 1) return a + b;
    if (mode == 2) return 1.0 - (1.0 - a) * (1.0 - b);
    if (mode == 3) return a * b;
    if (mode == 4) return abs(a - b);
    if (mode == 5) return max(a, b);
    if (mode == 6) return min(a, b);
    return b;
}

void xfade_frag() {
    vec4 a = texture(uSrc, vUV);
    vec4 b = texture(uHist, vUV);
    a.rgb *= clamp(uLevelA, 0.0, 1.0);
    b.rgb *= clamp(uLevelB, 0.0, 1.0);
    float t = clamp(uMix, 0.0, 1.0);
    vec3 rgb;
    if (uBlend == 0) {
        float k = clamp(uCurve, 0.0, 1.0);
        float wA = mix(1.0 - t, sqrt(1.0 - t), k);
        float wB = mix(t, sqrt(t), k);
        rgb = a.rgb * wA + b.rgb * wB;
    } else {
        vec3 blended = clamp(blendWith(a.rgb, b.rgb, uBlend), 0.0, 1.0);
        rgb = t < 0.5 ? mix(a.rgb, blended, 2.0 * t) : mix(blended, b.rgb, 2.0 * t - 1.0);
    }
    fragColor = vec4(rgb, max(a.a, b.a));
}
