// Red and blue sampled on either side of green: along one direction (Linear 0) or away from
// the centre (Radial 1).
layout(std140) uniform Params {
    float uAmount;
    float uAngle;
    float uAspect;
    int uMode;
};

void rgbshift_frag() {
    vec2 dir;
    if (uMode == 1) {
        vec2 d = vUV - 0.5;
        d.x *= uAspect;
        dir = 2.0 * d;
    } else {
        float a = radians(uAngle);
        dir = vec2(cos(a), sin(a));
    }
    vec2 off = dir * uAmount;
    off.x /= uAspect;
    vec4 centre = texture(uSrc, vUV);
    fragColor = vec4(texture(uSrc, vUV + off).r, centre.g, texture(uSrc, vUV - off).b, centre.a);
}
