// Modes Threshold 0 (and any other value), Posterise 1, Halftone 2.
//
// virel-variants: 3
// VIREL_VARIANT 1 is Posterise alone, 2 Threshold alone, 3 Halftone alone: the frame picks the
// one for the pass's mode, so a GPU that runs untaken branches pays for one mode only.
layout(std140) uniform Params {
    float uLevels;
    float uBias;
    float uSoftness;
    float uColourAR;
    float uColourAG;
    float uColourAB;
    float uColourBR;
    float uColourBG;
    float uColourBB;
    float uAspect;
    int uMode;
};

// smoothstep written out: GLSL leaves the built-in undefined when edge0 >= edge1, and the
// halftone edge runs from the outside of the dot (larger distance) inwards.
float hermiteStep(float edge0, float edge1, float x) {
    float t = clamp((x - edge0) / (edge1 - edge0), 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

void threshold_frag() {
    vec4 src = texture(uSrc, vUV);
    vec3 colourA = vec3(uColourAR, uColourAG, uColourAB);
    vec3 colourB = vec3(uColourBR, uColourBG, uColourBB);
#if VIREL_VARIANT == 1
    float n = max(uLevels, 1.0);
    vec3 c = clamp(src.rgb + (uBias - 0.5), 0.0, 1.0);
    fragColor = vec4(floor(c * n + 0.5) / n, src.a);
#elif VIREL_VARIANT == 2
    float soft = max(uSoftness, 0.0001);
    float t = smoothstep(uBias - soft, uBias + soft, virelLuma(src.rgb));
    fragColor = vec4(mix(colourA, colourB, t), src.a);
#else
    // Derivatives are taken before any branch: fwidth needs every pixel of a quad to run it.
    float cells = max(uLevels, 1.0);
    vec2 g = vec2(vUV.x * cells, vUV.y * cells / uAspect);
    const float ca = 0.9659258;
    const float sa = 0.2588190;
    g = vec2(ca * g.x + sa * g.y, -sa * g.x + ca * g.y);
    vec2 f = fract(g) - 0.5;
    float dist = length(f);
    float distWidth = fwidth(dist);

#if VIREL_VARIANT == 3
    float lum = clamp(virelLuma(src.rgb) + (uBias - 0.5), 0.0, 1.0);
    float radius = sqrt(lum) * 0.5;
    float aa = max(distWidth, 0.00001) + uSoftness;
    float cov = hermiteStep(radius + aa, radius - aa, dist);
    fragColor = vec4(mix(colourA, colourB, cov), src.a);
#else
    if (uMode == 1) {
        float n = max(uLevels, 1.0);
        vec3 c = clamp(src.rgb + (uBias - 0.5), 0.0, 1.0);
        fragColor = vec4(floor(c * n + 0.5) / n, src.a);
    } else if (uMode == 2) {
        float lum = clamp(virelLuma(src.rgb) + (uBias - 0.5), 0.0, 1.0);
        float radius = sqrt(lum) * 0.5;
        float aa = max(distWidth, 0.00001) + uSoftness;
        float cov = hermiteStep(radius + aa, radius - aa, dist);
        fragColor = vec4(mix(colourA, colourB, cov), src.a);
    } else {
        float soft = max(uSoftness, 0.0001);
        float t = smoothstep(uBias - soft, uBias + soft, virelLuma(src.rgb));
        fragColor = vec4(mix(colourA, colourB, t), src.a);
    }
#endif
#endif
}
