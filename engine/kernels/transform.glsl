// Scale, rotate and move the picture about an anchor; the bound mode decides what shows
// outside it.
//
// virel-variants: 4
// VIREL_VARIANT 1 to 4 fix the bound mode to Wrap, Clamp, Clear and Mirror (variant - 1), picked
// by the pass's mode, so a GPU that runs untaken branches pays for one bound only.
#if VIREL_VARIANT == 0
#define TRANSFORM_BOUND uBoundMode
#else
#define TRANSFORM_BOUND (VIREL_VARIANT - 1)
#endif
layout(std140) uniform Params {
    float uScale;
    float uRotate;
    float uOffsetX;
    float uOffsetY;
    float uAnchorX;
    float uAnchorY;
    float uAspect;
    int uBoundMode;
};

void transform_frag() {
    vec2 uv = virelInverseTransform(vUV, vec2(uAnchorX, uAnchorY), uRotate, uScale,
                                    vec2(uOffsetX, uOffsetY), uAspect);
    if (applyBounds(uv, TRANSFORM_BOUND)) {
        fragColor = texture(uSrc, uv);
    } else {
        fragColor = vec4(0.0);
    }
}
