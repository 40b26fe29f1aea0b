// Modes Horizontal 0, Vertical 1, Quad 2, Kaleido 3. uAngle only turns the kaleidoscope.
//
// virel-variants: 2
// VIREL_VARIANT 1 is Kaleido alone, 2 the straight mirrors alone (every mode but 3), picked by
// the pass's mode so a GPU that runs untaken branches skips the angular arithmetic or the axes.
layout(std140) uniform Params {
    float uCentreX;
    float uCentreY;
    float uAngle;
    float uSegments;
    float uAspect;
    int uMode;
};

const float kMirrorPi = 3.14159265358979;

void mirror_frag() {
    vec2 centre = vec2(uCentreX, uCentreY);
    vec2 uv = vUV;
#if VIREL_VARIANT == 1
    if (true) {
#elif VIREL_VARIANT == 2
    if (false) {
#else
    if (uMode == 3) {
#endif
        vec2 d = uv - centre;
        d.x *= uAspect;
        float r = length(d);
        float wedge = 2.0 * kMirrorPi / max(uSegments, 1.0);
        float th = atan(d.y, d.x) - radians(uAngle);
        th = mod(th, wedge);
        th = abs(th - wedge * 0.5);
        th += radians(uAngle);
        vec2 p = vec2(cos(th), sin(th)) * r;
        p.x /= uAspect;
        uv = p + centre;
        uv = abs(fract(uv * 0.5) * 2.0 - 1.0);
    } else {
        // The side below the centre coordinate is reflected onto the other side.
        if (uMode == 0 || uMode == 2) {
            uv.x = centre.x - abs(uv.x - centre.x);
        }
        if (uMode == 1 || uMode == 2) {
            uv.y = centre.y - abs(uv.y - centre.y);
        }
    }
    fragColor = texture(uSrc, uv);
}
