// Maps luma onto three colours: A dark, B middle, C light. Amount 0 is an exact copy.
layout(std140) uniform Params {
    float uAmount;
    float uShift;
    float uMid;
    float uColourAR;
    float uColourAG;
    float uColourAB;
    float uColourBR;
    float uColourBG;
    float uColourBB;
    float uColourCR;
    float uColourCG;
    float uColourCB;
};

void gradient_frag() {
    vec4 src = texture(uSrc, vUV);
    if (uAmount == 0.0) {
        fragColor = src;
        return;
    }
    vec3 colourA = vec3(uColourAR, uColourAG, uColourAB);
    vec3 colourB = vec3(uColourBR, uColourBG, uColourBB);
    vec3 colourC = vec3(uColourCR, uColourCG, uColourCB);
    float t = virelLuma(src.rgb) + uShift;
    // A triangle wave, so shifted values fold back into 0..1.
    t = 1.0 - abs(1.0 - mod(t, 2.0));
    float m = clamp(uMid, 0.01, 0.99);
    vec3 mapped = t < m ? mix(colourA, colourB, t / m) : mix(colourB, colourC, (t - m) / (1.0 - m));
    fragColor = vec4(mix(src.rgb, mapped, uAmount), src.a);
}
