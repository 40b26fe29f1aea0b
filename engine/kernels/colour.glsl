// Brightness, contrast, lift / gamma / gain, hue rotation and saturation, in that order.
//
// virel-variants: 1
// VIREL_VARIANT 1 is the build for gamma 1 in every channel and no hue rotation (the defaults),
// which leave the picture as it is at those steps; the frame picks it for such passes.
layout(std140) uniform Params {
    float uBrightness;
    float uContrast;
    float uSaturation;
    float uHue;
    vec4 uLift;
    vec4 uGamma;
    vec4 uGain;
};

void colour_frag() {
    vec4 src = texture(uSrc, vUV);
    vec3 c = src.rgb;
    c *= uBrightness;
    c = (c - 0.5) * uContrast + 0.5;
    c += uLift.xyz;
    // Negative values after lift keep their sign through gamma. pow() is approximate on some
    // GPUs, so gamma 1 (the default) leaves a channel exactly as it is.
#if VIREL_VARIANT != 1
    vec3 gamma = max(uGamma.xyz, vec3(0.0001));
    vec3 curved = sign(c) * pow(abs(c), gamma);
    c = vec3(gamma.r == 1.0 ? c.r : curved.r, gamma.g == 1.0 ? c.g : curved.g, gamma.b == 1.0 ? c.b : curved.b);
#endif
    c *= uGain.xyz;
#if VIREL_VARIANT != 1
    if (uHue != 0.0) {
        c = rotateHue(c, uHue);
    }
#endif
    // mix() written out: saturation 1 (the default) then adds exactly zero grey, where some
    // GPUs' a + (b - a) * t form would round.
    c = vec3(virelLuma(c)) * (1.0 - uSaturation) + c * uSaturation;
    fragColor = vec4(c, src.a);
}
