// Shake: tears and bends the picture by the instrument's audio. drawPass copies the waveform
// (512 values) and spectrum (64 bands) into the block, four values to a vec4, and sets uActive
// only when that audio is there.

#ifdef VIREL_FRAGMENT

layout(std140) uniform Params {
    vec4 uWave[128];
    vec4 uSpectrum[16];
    float uTime;
    float uMix;
    float uShiftX;
    float uShiftY;
    float uFocusX;
    float uFocusY;
    float uBend;
    float uStep;
    float uSpeed;  // read by the scope feed, not here
    int uActive;
    int uMode;  // 0 rows, 1 tones, 2 hues
};

float shakeSpectrumAt(int i) { return uSpectrum[i >> 2][i & 3]; }
float shakeWaveAt(int i) { return uWave[i >> 2][i & 3]; }

float shakeLevel(float x) {
    float f = clamp(x, 0.0, 1.0) * 63.0;
    int i = int(floor(f));
    int k = min(i + 1, 63);
    return mix(shakeSpectrumAt(i), shakeSpectrumAt(k), f - float(i));
}

float shakeWave(float x) {
    float f = clamp(x, 0.0, 1.0) * 511.0;
    int i = int(floor(f));
    int k = min(i + 1, 511);
    return mix(shakeWaveAt(i), shakeWaveAt(k), f - float(i));
}

// Pulls v towards n steps as uStep rises.
float shakeQuantise(float v, float n) {
    return mix(v, floor(v * n + 0.5) / n, clamp(uStep, 0.0, 1.0));
}

float shakeHash(float a, float b) { return fract(sin(127.1 * a + 311.7 * b) * 43758.546875); }

float shakeHue(vec3 c) {
    float mx = max(max(c.r, c.g), c.b);
    float mn = min(min(c.r, c.g), c.b);
    float d = mx - mn;
    if (d < 0.0001) return 0.0;
    float h;
    if (c.r == mx) h = mod((c.g - c.b) / d, 6.0);
    else if (c.g == mx) h = (c.b - c.r) / d + 2.0;
    else h = (c.r - c.g) / d + 4.0;
    return h / 6.0;
}

void shake_frag() {
    vec4 src = texture(uSrc, vUV);
    if (uActive == 0 || uMix <= 0.0) {
        fragColor = src;
        return;
    }
    float p;
    if (uMode == 1) p = virelLuma(src.rgb);
    else if (uMode == 2) p = shakeHue(src.rgb);
    else p = vUV.y;

    float width = mix(1.0, 0.04, clamp(uFocusY, 0.0, 1.0));
    float band = clamp(uFocusX + (p - 0.5) * width, 0.0, 1.0);
    float lo = clamp(uFocusX - width / 2.0, 0.0, 1.0) * 63.0;
    float hi = clamp(uFocusX + width / 2.0, 0.0, 1.0) * 63.0;
    int first = int(floor(lo));
    int last = int(ceil(hi));
    float peak = 0.0;
    bool found = false;
    for (int i = first; i <= last && i < 64; ++i) {
        float v = shakeSpectrumAt(i);
        peak = found ? max(peak, v) : v;
        found = true;
    }
    // The floor keeps quiet audio from being normalised up to a full shake.
    float e = shakeQuantise(clamp(shakeLevel(band) / max(peak, 0.35), 0.0, 1.0), 4.0);

    vec2 s = vUV;
    s.y += shakeQuantise(shakeWave(vUV.x), 3.0) * e * uBend * 0.25;
    float strip = floor(vUV.y * mix(24.0, 180.0, e));
    s.x += (shakeHash(strip, floor(uTime * 30.0)) - 0.5) * e * uShiftX * 0.45;
    float d = e * uShiftY * 0.1;
    vec3 moved = vec3(texture(uSrc, s + vec2(0.0, d)).r, texture(uSrc, s).g,
                      texture(uSrc, s - vec2(0.0, d)).b);
    fragColor = vec4(mix(src.rgb, moved, clamp(uMix, 0.0, 1.0)), src.a);
}

#endif
