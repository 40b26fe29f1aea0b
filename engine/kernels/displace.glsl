// Displace: moves the picture along a noise field that drifts with time (uTime in seconds from
// the frame counter), with an optional split of red and blue along the offset.

#ifdef VIREL_FRAGMENT

layout(std140) uniform Params {
    float uAmount;
    float uScale;
    float uSpeed;
    float uChroma;
    float uAspect;
    float uTime;
    int uType;  // 0 value, 1 simplex, 2 curl, 3 blocks
};

// Two pseudo-random values in 0..1 per lattice point, with no trigonometry so that it is stable
// across GPUs.
vec2 displaceHash(vec2 p) {
    vec3 q = fract(vec3(p.x, p.y, p.x) * vec3(0.1031, 0.1030, 0.0973));
    q += dot(q, q.yzx + 33.33);
    return fract(vec2(q.x + q.y, q.x + q.z) * vec2(q.z, q.y));
}

vec2 displaceValue(vec2 p) {
    vec2 i = floor(p);
    vec2 f = fract(p);
    vec2 u = f * f * (3.0 - 2.0 * f);
    vec2 a = displaceHash(i);
    vec2 b = displaceHash(i + vec2(1.0, 0.0));
    vec2 c = displaceHash(i + vec2(0.0, 1.0));
    vec2 d = displaceHash(i + vec2(1.0, 1.0));
    return 2.0 * mix(mix(a, b, u.x), mix(c, d, u.x), u.y) - 1.0;
}

float displaceSimplex(vec2 v) {
    vec2 i = floor(v + dot(v, vec2(0.36602542)));
    vec2 x0 = v - i + dot(i, vec2(0.21132487));
    vec2 i1 = x0.x > x0.y ? vec2(1.0, 0.0) : vec2(0.0, 1.0);
    vec2 x1 = x0 + 0.21132487 - i1;
    vec2 x2 = x0 - 0.57735026;
    vec2 h0 = 2.0 * displaceHash(i) - 1.0;
    vec2 h1 = 2.0 * displaceHash(i + i1) - 1.0;
    vec2 h2 = 2.0 * displaceHash(i + 1.0) - 1.0;
    vec3 m = max(0.5 - vec3(dot(x0, x0), dot(x1, x1), dot(x2, x2)), 0.0);
    m = m * m;
    m = m * m;
    return 70.0 * dot(m, vec3(dot(h0, x0), dot(h1, x1), dot(h2, x2)));
}

// virel-variants: 4
// VIREL_VARIANT 1 to 4 hold only the field of type 0 to 3 (value, simplex, curl, blocks); the
// frame picks the one of the slot's type, so a GPU that runs untaken branches computes one field.
vec2 displaceField(vec2 p, float t) {
#if VIREL_VARIANT == 0 || VIREL_VARIANT == 1
    if (uType == 0 || VIREL_VARIANT == 1) return displaceValue(p + vec2(t, 0.7 * t));
#endif
#if VIREL_VARIANT == 0 || VIREL_VARIANT == 2
    if (uType == 1 || VIREL_VARIANT == 2) return vec2(displaceSimplex(p + vec2(t, 0.0)), displaceSimplex(p + vec2(17.3, -t)));
#endif
#if VIREL_VARIANT == 0 || VIREL_VARIANT == 3
    if (uType == 2 || VIREL_VARIANT == 3) {
        vec2 q = p + vec2(0.5 * t, 0.3 * t);
        float n1 = displaceSimplex(q + vec2(0.0, 0.01));
        float n2 = displaceSimplex(q - vec2(0.0, 0.01));
        float n3 = displaceSimplex(q + vec2(0.01, 0.0));
        float n4 = displaceSimplex(q - vec2(0.01, 0.0));
        return clamp(vec2(n1 - n2, n4 - n3) / 0.02 * 0.35, -1.0, 1.0);
    }
#endif
    // Blocks jump once per unit of t and hold in between.
    return 2.0 * displaceHash(floor(p) + vec2(7.0, 13.0) * floor(t)) - 1.0;
}

void displace_frag() {
    if (uAmount == 0.0) {
        fragColor = texture(uSrc, vUV);
        return;
    }
    vec2 p = vec2(vUV.x * uAspect, vUV.y) * max(uScale, 0.0001);
    vec2 d = displaceField(p, uTime * uSpeed) * uAmount;
    d.x /= uAspect;
    vec4 g = texture(uSrc, vUV + d);
    fragColor = vec4(texture(uSrc, vUV + d * (1.0 + uChroma)).r, g.g,
                     texture(uSrc, vUV + d * (1.0 - uChroma)).b, g.a);
}

#endif
