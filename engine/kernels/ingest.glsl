// A channel's picture into its ingest target: fit.xy is the picture's size as a fraction of the
// target (from the fit mode); outside it the bars are opaque black, and alpha is always 1.
layout(std140) uniform Params {
    vec4 fit;
};

void ingest_frag() {
    vec2 uv = (vUV - 0.5) / fit.xy + 0.5;
    if (any(lessThan(uv, vec2(0.0))) || any(greaterThan(uv, vec2(1.0)))) {
        fragColor = vec4(0.0, 0.0, 0.0, 1.0);
        return;
    }
    fragColor = vec4(texture(uSrc, uv).rgb, 1.0);
}
