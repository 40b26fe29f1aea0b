// Brightness, contrast, lift / gamma / gain, hue rotation and saturation, in that order.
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
    // Negative values after lift keep their sign through gamma.
    c = sign(c) * pow(abs(c), max(uGamma.xyz, vec3(0.0001)));
    c *= uGain.xyz;
    if (uHue != 0.0) {
        c = rotateHue(c, uHue);
    }
    c = mix(vec3(virelLuma(c)), c, uSaturation);
    fragColor = vec4(c, src.a);
}
