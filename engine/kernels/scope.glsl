// Scope: the followed instrument's waveform as a glowing trace with glitches, over the picture
// and over its own decaying trails (texture 1 is the slot's previous output). drawPass copies
// the scope feed's wave, grain ages, spectrum, sweep and burst into the block and sets uActive
// only when that data is ready.
//
// virel-variants: 1
// VIREL_VARIANT 1 is the scope without audio (uActive 0): the input and the decayed trails only,
// which the frame uses whenever the scope feed has nothing to draw.

#ifdef VIREL_FRAGMENT

layout(std140) uniform Params {
    vec4 uWave[128];
    vec4 uGrain[96];
    vec4 uGrainAge;  // xyz: ages of the three grain rows (0 fresh .. 1 old); w: history drift
    vec4 uSpectrum[16];
    float uSweep;
    float uBurst;
    float uTime;
    float uMix;
    float uGlitch;
    float uCrush;
    float uFold;
    float uSplit;
    float uThickness;  // pixels at 720 lines
    float uDecay;
    float uTear;
    float uDrift;
    float uHue;
    float uSaturation;
    float uWarp;
    float uReveal;
    float uScatter;
    float uDisperse;
    float uTrace;
    int uActive;
    int uWindow;  // read by the scope feed, not here
    int uMode;    // read by the scope feed, not here
};

const float kScopePi = 3.14159265;

float scopeHash(float a, float b) { return fract(sin(127.1 * a + 311.7 * b) * 43758.546875); }

float scopeWave(float x) {
    float f = clamp(x, 0.0, 1.0) * 511.0;
    int i = int(floor(f));
    int k = min(i + 1, 511);
    return mix(uWave[i >> 2][i & 3], uWave[k >> 2][k & 3], f - float(i));
}

float scopeLevel(float y) {
    float f = clamp(y, 0.0, 1.0) * 63.0;
    int i = int(floor(f));
    int k = min(i + 1, 63);
    return mix(uSpectrum[i >> 2][i & 3], uSpectrum[k >> 2][k & 3], f - float(i));
}

float scopeShape(float v) {
    if (uFold > 0.0) v = mix(v, sin(v * kScopePi * (1.0 + 3.0 * uFold)) * 0.9, uFold);
    if (uCrush > 0.0) {
        float steps = mix(48.0, 3.0, uCrush);
        v = floor(v * steps + 0.5) / steps;
    }
    return v;
}

// Brightness of the trace at q: a gaussian core plus a wider glow, measured in pixels outside
// the span the curve covers around q, so steep edges stay solid.
float scopeTrace(vec2 q, vec2 res, float thick) {
    const float y0 = 0.5;
    const float amp = 0.42;
    float px = 1.5 / res.x;
    float a = y0 + scopeShape(scopeWave(q.x - px)) * amp;
    float b = y0 + scopeShape(scopeWave(q.x)) * amp;
    float c = y0 + scopeShape(scopeWave(q.x + px)) * amp;
    float lo = min(min(a, b), c);
    float hi = max(max(a, b), c);
    float d = max(0.0, max(lo - q.y, q.y - hi)) * res.y;
    return exp(-(d * d) / (thick * thick)) + 0.25 * exp(-d / (6.0 * thick));
}

void scope_frag() {
    vec2 uv = vUV;
    vec2 res = vec2(textureSize(uSrc, 0));
    float thick = max(uThickness * res.y / 720.0, 0.001);
    float back = 1.0 - clamp(uMix, 0.0, 1.0);

    // Trails: what this slot drew last time, less the picture that was under it.
    vec2 histUV = uv + vec2(uDrift * 0.003 + uGrainAge.w, 0.0);
    vec3 prev = max(texture(uHist, histUV).rgb - texture(uSrc, histUV).rgb * back, 0.0) * uDecay;

    vec3 col = vec3(0.0);
    vec2 vuv = uv;
#if VIREL_VARIANT != 1
    if (uActive != 0) {
        float t = uTime;
        float glitch = min(1.0, uGlitch + uBurst);
        float split = uSplit * 0.012 + uBurst * 0.01;
        float rows = mix(6.0, 48.0, scopeHash(floor(7.0 * t), 3.0));
        float band = floor(uv.y * rows);
        float tick = floor(23.0 * t);
        float hit = scopeHash(band, tick) >= 1.0 - 0.7 * glitch ? 1.0 : 0.0;
        vec2 s = uv;
        s.x += hit * (scopeHash(band, tick + 1.0) - 0.5) * 0.25 * glitch;
        s.x += sin(40.0 * uv.y + 30.0 * t) * 0.004 * uTear;
        float w = clamp(uWarp, 0.0, 1.0);
        vuv = vec2(mix(uv.x, s.x, w), uv.y + scopeShape(scopeWave(s.x)) * w * 0.25);

        float h = fract(uHue / 360.0);
        vec3 hue = clamp(abs(mod(6.0 * h + vec3(0.0, 4.0, 2.0), 6.0) - 3.0) - 1.0, 0.0, 1.0);
        vec3 tint = mix(vec3(1.0), hue, clamp(uSaturation, 0.0, 1.0));
        tint = mix(tint, 2.0 * texture(uSrc, vuv).rgb, clamp(uReveal, 0.0, 1.0));

        col = vec3(scopeTrace(s + vec2(split, 0.0), res, thick), scopeTrace(s, res, thick),
                   scopeTrace(s - vec2(split, 0.0), res, thick)) * tint * 1.8;
        if (s.x >= uSweep) col *= 0.3;
        float fresh = max(max(1.0 - uGrainAge.x, 1.0 - uGrainAge.y), 1.0 - uGrainAge.z);
        col *= 1.0 + 0.8 * fresh;
    }
#endif

    vec2 suv = vuv;
    float dsp = 0.0;
#if VIREL_VARIANT != 1
    if (uActive != 0 && (uScatter > 0.0 || uDisperse > 0.0)) {
        float e = scopeLevel(uv.y);
        float strip = floor(uv.y * mix(24.0, 180.0, e));
        suv.x += (scopeHash(strip, floor(30.0 * uTime)) - 0.5) * e * clamp(uScatter, 0.0, 1.0) * 0.45;
        dsp = e * clamp(uDisperse, 0.0, 1.0) * 0.06;
    }
#endif
    vec3 src = vec3(texture(uSrc, suv + vec2(dsp, 0.0)).r, texture(uSrc, suv).g,
                    texture(uSrc, suv - vec2(dsp, 0.0)).b);
    fragColor = vec4(max(col * clamp(uTrace, 0.0, 1.0), prev) + src * back, 1.0);
}

#endif
