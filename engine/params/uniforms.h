#pragma once
// The uniform block of every effect kernel, laid out byte for byte as the GLSL std140 blocks in
// engine/kernels read them: 4-byte scalars, and float4/int4 fields and arrays only at offsets
// that are multiples of 16. The vector types are plain arrays (alignment 4) so that sizeof()
// is the number of bytes a pass sends, not a size rounded up to 16.
#include <cstddef>
#include <cstdint>

namespace virel {

struct float4 {
    float x = 0, y = 0, z = 0, w = 0;
};
struct int4 {
    int32_t x = 0, y = 0, z = 0, w = 0;
};
static_assert(sizeof(float4) == 16 && alignof(float4) == 4);
static_assert(sizeof(int4) == 16 && alignof(int4) == 4);

struct Colour {
    float uBrightness = 1, uContrast = 1, uSaturation = 1, uHue = 0;
    float4 uLift{0, 0, 0, 0};
    float4 uGamma{1, 1, 1, 1};
    float4 uGain{1, 1, 1, 1};
};

struct Feedback {
    float uAmount = 0, uRotate = 0, uZoom = 1, uOffsetX = 0, uOffsetY = 0;
    float uAnchorX = 0.5f, uAnchorY = 0.5f, uHueShift = 0, uDesaturate = 0, uDecay = 0;
    float uAspect = 16.0f / 9.0f;
    int32_t uBoundMode = 0;
    float uLap = 0;
    int32_t uBlend = 0;
    float uTone = 0;
};

struct Transform {
    float uScale = 1, uRotate = 0, uOffsetX = 0, uOffsetY = 0, uAnchorX = 0.5f, uAnchorY = 0.5f;
    float uAspect = 16.0f / 9.0f;
    int32_t uBoundMode = 0;
};

struct Mirror {
    float uCentreX = 0.5f, uCentreY = 0.5f, uAngle = 0, uSegments = 6;
    float uAspect = 16.0f / 9.0f;
    int32_t uMode = 3;
};

struct RGBShift {
    float uAmount = 0.006f, uAngle = 0;
    float uAspect = 16.0f / 9.0f;
    int32_t uMode = 1;
};

struct Threshold {
    float uLevels = 5, uBias = 0.5f, uSoftness = 0.04f;
    float uColourAR = 0, uColourAG = 0, uColourAB = 0;
    float uColourBR = 1, uColourBG = 1, uColourBB = 1;
    float uAspect = 16.0f / 9.0f;
    int32_t uMode = 1;
};

struct Text {
    int4 uCells[8];  // 32 cells: glyph in bits 0..7, font in bits 8 and up, -1 empty
    float uOpacity = 0, uSize = 0.12f, uY = 0.5f, uSeed = 0, uInvert = 0.7f, uFontChaos = 0;
    float uAspect = 16.0f / 9.0f;
    int32_t uCount = 0;
    int32_t uFont = 0;
};

struct Displace {
    float uAmount = 0, uScale = 6, uSpeed = 0.4f, uChroma = 0;
    float uAspect = 16.0f / 9.0f;
    float uTime = 0;
    int32_t uType = 2;
};

struct Lut {
    float uAmount = 1;
    float uTableSize = 0;
};

struct Scope {
    float4 uWave[128];  // 512 waveform values, four to an element
    float4 uGrain[96];  // 3 rows of 128 values
    float4 uGrainAge{1, 1, 1, 1};
    float4 uSpectrum[16];  // 64 band levels
    float uSweep = 1, uBurst = 0, uTime = 0;
    float uMix = 1, uGlitch = 0.2f, uCrush = 0, uFold = 0, uSplit = 0.15f, uThickness = 1.6f;
    float uDecay = 0.75f, uTear = 0.2f, uDrift = 0, uHue = 140, uSaturation = 0.6f, uWarp = 0;
    float uReveal = 0, uScatter = 0, uDisperse = 0, uTrace = 1;
    int32_t uActive = 0;
    int32_t uWindow = 2;
    int32_t uMode = 1;
};

struct Shake {
    float4 uWave[128];
    float4 uSpectrum[16];
    float uTime = 0;
    float uMix = 1, uShiftX = 0.3f, uShiftY = 0.3f, uFocusX = 0.5f, uFocusY = 0.5f, uBend = 0.2f;
    float uStep = 0, uSpeed = 0.7f;
    int32_t uActive = 0;
    int32_t uMode = 1;
};

struct Gradient {
    float uAmount = 1, uShift = 0, uMid = 0.5f;
    float uColourAR = 0.05f, uColourAG = 0.03f, uColourAB = 0.22f;
    float uColourBR = 0.85f, uColourBG = 0.25f, uColourBB = 0.45f;
    float uColourCR = 1, uColourCG = 0.92f, uColourCB = 0.62f;
};

struct Echo {
    float uFeedback = 0, uSend = 1, uLevel = 1, uRotate = 0, uZoom = 1, uOffsetX = 0, uOffsetY = 0;
    float uAnchorX = 0.5f, uAnchorY = 0.5f, uHueShift = 0, uDesaturate = 0, uTone = 0;
    float uAspect = 16.0f / 9.0f;
    float uTime = 0;
    int32_t uBoundMode = 0, uBlend = 0, uPingPong = 0, uFreeze = 0;
    int32_t uPass = 0;  // echo pass code, written per pass by drawPass
};

// Blocks that are not effect parameters but travel with stage passes.
struct IngestParams {
    float4 fit;  // xy used
};

struct Xfade {
    float uMix = 0.5f, uCurve = 1;
    int32_t uBlend = 0;
    float uLevelA = 1, uLevelB = 1;
    float pad[3] = {0, 0, 0};
};

static_assert(sizeof(Feedback) == 60);
static_assert(sizeof(Colour) == 64);
static_assert(sizeof(Transform) == 32);
static_assert(sizeof(Mirror) == 24);
static_assert(sizeof(RGBShift) == 16);
static_assert(sizeof(Threshold) == 44);
static_assert(sizeof(Text) == 164);
static_assert(sizeof(Displace) == 28);
static_assert(sizeof(Lut) == 8);
static_assert(sizeof(Scope) == 3944);
static_assert(sizeof(Shake) == 2348);
static_assert(sizeof(Gradient) == 48);
static_assert(sizeof(Echo) == 76);
static_assert(sizeof(IngestParams) == 16);
static_assert(sizeof(Xfade) == 32);

// std140 places every vec4 member at a multiple of 16.
static_assert(offsetof(Colour, uLift) == 16 && offsetof(Colour, uGamma) == 32 && offsetof(Colour, uGain) == 48);
static_assert(offsetof(Text, uOpacity) == 128);
static_assert(offsetof(Scope, uGrain) == 2048 && offsetof(Scope, uGrainAge) == 3584 &&
              offsetof(Scope, uSpectrum) == 3600 && offsetof(Scope, uSweep) == 3856);
static_assert(offsetof(Shake, uSpectrum) == 2048 && offsetof(Shake, uTime) == 2304);
static_assert(offsetof(Echo, uPass) == 72);

}  // namespace virel
