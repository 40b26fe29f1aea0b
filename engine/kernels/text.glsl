// Text: up to 32 cells of glyphs from the font atlas (texture 1: 8 fonts x 95 glyphs in a grid
// of 32 x 24 cells, coverage in red) set in a horizontal band centred at height uY.

#ifdef VIREL_FRAGMENT

layout(std140) uniform Params {
    ivec4 uCells[8];  // cell i = uCells[i / 4][i % 4]: glyph in bits 0..7, font above, -1 empty
    float uOpacity;
    float uSize;
    float uY;
    float uSeed;
    float uInvert;
    float uFontChaos;
    float uAspect;
    int uCount;
    int uFont;  // the user's font; the cells already carry it
};

// Per-cell dice, re-rolled by uSeed; salt picks an independent throw.
float textDice(float cell, float salt) {
    return fract(sin(12.9898 * cell + 78.233 * salt + 43758.546875 * uSeed) * 43758.546875);
}

void text_frag() {
    vec4 src = texture(uSrc, vUV);
    if (uOpacity <= 0.0 || uCount <= 0) {
        fragColor = src;
        return;
    }
    float cellH = max(uSize, 0.0001);
    float cellW = cellH / uAspect;
    float bandW = cellW * float(uCount);
    vec2 p = vUV - vec2(0.5, uY);
    p.x += bandW / 2.0;
    if (p.x < 0.0 || p.x > bandW || abs(p.y) > cellH / 2.0) {
        fragColor = src;
        return;
    }
    // The block holds 32 cells; a larger count must not index past them.
    int i = clamp(int(floor(p.x / cellW)), 0, min(uCount, 32) - 1);
    int code = uCells[i >> 2][i & 3];
    if (code < 0) {
        fragColor = src;
        return;
    }
    float fi = float(i);
    int glyph = code & 255;
    int font = code >> 8;
    if (textDice(fi, 3.0) < uFontChaos) font = int(textDice(fi, 7.0) * 8.0);
    font = clamp(font, 0, 7);

    int index = font * 95 + glyph;
    vec2 cell = vec2(float(index % 32), float(index / 32));
    vec2 local = vec2(p.x / cellW - fi, p.y / cellH + 0.5);
    float cov = texture(uHist, (cell + local) / vec2(32.0, 24.0)).r;

    bool inverted = textDice(fi, 11.0) < uInvert;
    vec3 white = vec3(1.0);
    vec3 ink = inverted ? src.rgb : white;
    vec3 block = inverted ? white : src.rgb;
    vec3 c = mix(block, ink, cov);
    fragColor = vec4(mix(src.rgb, c, uOpacity), src.a);
}

#endif
