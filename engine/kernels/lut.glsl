// A 3D LUT of size n stored as a 2D strip in texture 1: n slices of n x n side by side, blue
// choosing the slice. The linear sampler interpolates red and green inside a slice; blue is
// interpolated between two slices here.
layout(std140) uniform Params {
    float uAmount;
    float uTableSize;
};

void lut_frag() {
    vec4 src = texture(uSrc, vUV);
    if (uAmount == 0.0 || uTableSize < 2.0) {
        fragColor = src;
        return;
    }
    float n = uTableSize;
    vec3 c = clamp(src.rgb, 0.0, 1.0) * (n - 1.0);
    float b0 = floor(c.b);
    float b1 = min(b0 + 1.0, n - 1.0);
    float f = c.b - b0;
    float v = (c.g + 0.5) / n;
    vec3 lo = texture(uHist, vec2((b0 * n + c.r + 0.5) / (n * n), v)).rgb;
    vec3 hi = texture(uHist, vec2((b1 * n + c.r + 0.5) / (n * n), v)).rgb;
    vec3 graded = mix(lo, hi, f);
    fragColor = vec4(mix(src.rgb, graded, uAmount), src.a);
}
