// Scale, rotate and move the picture about an anchor; the bound mode decides what shows
// outside it.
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
    if (applyBounds(uv, uBoundMode)) {
        fragColor = texture(uSrc, uv);
    } else {
        fragColor = vec4(0.0);
    }
}
