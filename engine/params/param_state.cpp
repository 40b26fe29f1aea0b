// ParamState: clamped writes of registry values into the per-effect uniform blocks.
#include "params/param_state.h"

#include <cmath>
#include <cstddef>
#include <cstring>

namespace virel {

namespace {

// Colour binding list. Each entry pairs a registry key with the byte offset of its field inside
// the Colour block. The lift, gamma and gain entries add the float4 member's offset to the
// component's offset, so each writes one 4-byte lane. Every colour field is a float.
const ParamBinding kColourBindings[] = {
    {"colour.brightness", offsetof(Colour, uBrightness), false},
    {"colour.contrast", offsetof(Colour, uContrast), false},
    {"colour.saturation", offsetof(Colour, uSaturation), false},
    {"colour.hue", offsetof(Colour, uHue), false},
    {"colour.liftR", offsetof(Colour, uLift) + offsetof(float4, x), false},
    {"colour.liftG", offsetof(Colour, uLift) + offsetof(float4, y), false},
    {"colour.liftB", offsetof(Colour, uLift) + offsetof(float4, z), false},
    {"colour.gammaR", offsetof(Colour, uGamma) + offsetof(float4, x), false},
    {"colour.gammaG", offsetof(Colour, uGamma) + offsetof(float4, y), false},
    {"colour.gammaB", offsetof(Colour, uGamma) + offsetof(float4, z), false},
    {"colour.gainR", offsetof(Colour, uGain) + offsetof(float4, x), false},
    {"colour.gainG", offsetof(Colour, uGain) + offsetof(float4, y), false},
    {"colour.gainB", offsetof(Colour, uGain) + offsetof(float4, z), false},
};
// Feedback bindings. Entries marked true (boundMode, blend) are stored as int32 after rounding;
// every other field is a float.
const ParamBinding kFeedbackBindings[] = {
    {"feedback.amount", offsetof(Feedback, uAmount), false},
    {"feedback.rotate", offsetof(Feedback, uRotate), false},
    {"feedback.zoom", offsetof(Feedback, uZoom), false},
    {"feedback.offsetX", offsetof(Feedback, uOffsetX), false},
    {"feedback.offsetY", offsetof(Feedback, uOffsetY), false},
    {"feedback.anchorX", offsetof(Feedback, uAnchorX), false},
    {"feedback.anchorY", offsetof(Feedback, uAnchorY), false},
    {"feedback.boundMode", offsetof(Feedback, uBoundMode), true},
    {"feedback.hueShift", offsetof(Feedback, uHueShift), false},
    {"feedback.desaturate", offsetof(Feedback, uDesaturate), false},
    {"feedback.decay", offsetof(Feedback, uDecay), false},
    {"feedback.lap", offsetof(Feedback, uLap), false},
    {"feedback.blend", offsetof(Feedback, uBlend), true},
    {"feedback.tone", offsetof(Feedback, uTone), false},
};
// Transform bindings; only boundMode is an integer field.
const ParamBinding kTransformBindings[] = {
    {"transform.scale", offsetof(Transform, uScale), false},
    {"transform.rotate", offsetof(Transform, uRotate), false},
    {"transform.offsetX", offsetof(Transform, uOffsetX), false},
    {"transform.offsetY", offsetof(Transform, uOffsetY), false},
    {"transform.anchorX", offsetof(Transform, uAnchorX), false},
    {"transform.anchorY", offsetof(Transform, uAnchorY), false},
    {"transform.boundMode", offsetof(Transform, uBoundMode), true},
};
// RGBShift bindings; mode is the integer field.
const ParamBinding kRGBShiftBindings[] = {
    {"rgbshift.amount", offsetof(RGBShift, uAmount), false},
    {"rgbshift.angle", offsetof(RGBShift, uAngle), false},
    {"rgbshift.mode", offsetof(RGBShift, uMode), true},
};
// Mirror bindings. Segments is stored as a float here, while mode is an integer.
const ParamBinding kMirrorBindings[] = {
    {"mirror.centreX", offsetof(Mirror, uCentreX), false},
    {"mirror.centreY", offsetof(Mirror, uCentreY), false},
    {"mirror.angle", offsetof(Mirror, uAngle), false},
    {"mirror.segments", offsetof(Mirror, uSegments), false},
    {"mirror.mode", offsetof(Mirror, uMode), true},
};
// Threshold bindings: six colour channels and three shaping values as floats, plus an integer
// mode.
const ParamBinding kThresholdBindings[] = {
    {"threshold.levels", offsetof(Threshold, uLevels), false},
    {"threshold.bias", offsetof(Threshold, uBias), false},
    {"threshold.softness", offsetof(Threshold, uSoftness), false},
    {"threshold.colourAR", offsetof(Threshold, uColourAR), false},
    {"threshold.colourAG", offsetof(Threshold, uColourAG), false},
    {"threshold.colourAB", offsetof(Threshold, uColourAB), false},
    {"threshold.colourBR", offsetof(Threshold, uColourBR), false},
    {"threshold.colourBG", offsetof(Threshold, uColourBG), false},
    {"threshold.colourBB", offsetof(Threshold, uColourBB), false},
    {"threshold.mode", offsetof(Threshold, uMode), true},
};
// Displace bindings; type is the integer field.
const ParamBinding kDisplaceBindings[] = {
    {"displace.amount", offsetof(Displace, uAmount), false},
    {"displace.scale", offsetof(Displace, uScale), false},
    {"displace.speed", offsetof(Displace, uSpeed), false},
    {"displace.chroma", offsetof(Displace, uChroma), false},
    {"displace.type", offsetof(Displace, uType), true},
};
// Text bindings. The font field is an integer, but seed and invert are floats.
const ParamBinding kTextBindings[] = {
    {"text.opacity", offsetof(Text, uOpacity), false},
    {"text.size", offsetof(Text, uSize), false},
    {"text.y", offsetof(Text, uY), false},
    {"text.seed", offsetof(Text, uSeed), false},
    {"text.invert", offsetof(Text, uInvert), false},
    {"text.fontChaos", offsetof(Text, uFontChaos), false},
    {"text.font", offsetof(Text, uFont), true},
};
// Scope bindings. The window and mode fields are integers. The scope fields the constructor sets
// directly have no key here.
const ParamBinding kScopeBindings[] = {
    {"scope.mix", offsetof(Scope, uMix), false},
    {"scope.glitch", offsetof(Scope, uGlitch), false},
    {"scope.crush", offsetof(Scope, uCrush), false},
    {"scope.fold", offsetof(Scope, uFold), false},
    {"scope.split", offsetof(Scope, uSplit), false},
    {"scope.thickness", offsetof(Scope, uThickness), false},
    {"scope.decay", offsetof(Scope, uDecay), false},
    {"scope.tear", offsetof(Scope, uTear), false},
    {"scope.drift", offsetof(Scope, uDrift), false},
    {"scope.hue", offsetof(Scope, uHue), false},
    {"scope.saturation", offsetof(Scope, uSaturation), false},
    {"scope.window", offsetof(Scope, uWindow), true},
    {"scope.warp", offsetof(Scope, uWarp), false},
    {"scope.reveal", offsetof(Scope, uReveal), false},
    {"scope.mode", offsetof(Scope, uMode), true},
    {"scope.scatter", offsetof(Scope, uScatter), false},
    {"scope.disperse", offsetof(Scope, uDisperse), false},
    {"scope.trace", offsetof(Scope, uTrace), false},
};
// Shake bindings; mode is the integer field.
const ParamBinding kShakeBindings[] = {
    {"shake.mix", offsetof(Shake, uMix), false},
    {"shake.shiftX", offsetof(Shake, uShiftX), false},
    {"shake.shiftY", offsetof(Shake, uShiftY), false},
    {"shake.focusX", offsetof(Shake, uFocusX), false},
    {"shake.focusY", offsetof(Shake, uFocusY), false},
    {"shake.bend", offsetof(Shake, uBend), false},
    {"shake.step", offsetof(Shake, uStep), false},
    {"shake.speed", offsetof(Shake, uSpeed), false},
    {"shake.mode", offsetof(Shake, uMode), true},
};
// Gradient bindings, all floats: two shaping values plus three RGB colours.
const ParamBinding kGradientBindings[] = {
    {"gradient.amount", offsetof(Gradient, uAmount), false},
    {"gradient.shift", offsetof(Gradient, uShift), false},
    {"gradient.mid", offsetof(Gradient, uMid), false},
    {"gradient.colourAR", offsetof(Gradient, uColourAR), false},
    {"gradient.colourAG", offsetof(Gradient, uColourAG), false},
    {"gradient.colourAB", offsetof(Gradient, uColourAB), false},
    {"gradient.colourBR", offsetof(Gradient, uColourBR), false},
    {"gradient.colourBG", offsetof(Gradient, uColourBG), false},
    {"gradient.colourBB", offsetof(Gradient, uColourBB), false},
    {"gradient.colourCR", offsetof(Gradient, uColourCR), false},
    {"gradient.colourCG", offsetof(Gradient, uColourCG), false},
    {"gradient.colourCB", offsetof(Gradient, uColourCB), false},
};
// Lut binding list with a single float entry.
const ParamBinding kLutBindings[] = {
    {"lut.amount", offsetof(Lut, uAmount), false},
};
// Echo bindings. The boundMode, blend, pingPong and freeze fields are integers; the rest are
// floats.
const ParamBinding kEchoBindings[] = {
    {"echo.feedback", offsetof(Echo, uFeedback), false},
    {"echo.send", offsetof(Echo, uSend), false},
    {"echo.level", offsetof(Echo, uLevel), false},
    {"echo.rotate", offsetof(Echo, uRotate), false},
    {"echo.zoom", offsetof(Echo, uZoom), false},
    {"echo.offsetX", offsetof(Echo, uOffsetX), false},
    {"echo.offsetY", offsetof(Echo, uOffsetY), false},
    {"echo.anchorX", offsetof(Echo, uAnchorX), false},
    {"echo.anchorY", offsetof(Echo, uAnchorY), false},
    {"echo.hueShift", offsetof(Echo, uHueShift), false},
    {"echo.desaturate", offsetof(Echo, uDesaturate), false},
    {"echo.tone", offsetof(Echo, uTone), false},
    {"echo.time", offsetof(Echo, uTime), false},
    {"echo.boundMode", offsetof(Echo, uBoundMode), true},
    {"echo.blend", offsetof(Echo, uBlend), true},
    {"echo.pingPong", offsetof(Echo, uPingPong), true},
    {"echo.freeze", offsetof(Echo, uFreeze), true},
};

// Gives the element count of a binding array as the int that EffectBindings::count expects, so a
// list's count always follows its length.
template <size_t N>
constexpr int countOf(const ParamBinding (&)[N]) {
    return static_cast<int>(N);
}

}  // namespace

// The position in this array is the effect index used everywhere else. buildTable pairs index i
// with the block at blocks[i], and RowBinding::entry stores this index. Reordering it without
// matching buildTable would write fields into the wrong block.
const EffectBindings kEffectBindings[13] = {
    {"colour", kColourBindings, countOf(kColourBindings)},
    {"feedback", kFeedbackBindings, countOf(kFeedbackBindings)},
    {"transform", kTransformBindings, countOf(kTransformBindings)},
    {"rgbshift", kRGBShiftBindings, countOf(kRGBShiftBindings)},
    {"mirror", kMirrorBindings, countOf(kMirrorBindings)},
    {"threshold", kThresholdBindings, countOf(kThresholdBindings)},
    {"displace", kDisplaceBindings, countOf(kDisplaceBindings)},
    {"text", kTextBindings, countOf(kTextBindings)},
    {"scope", kScopeBindings, countOf(kScopeBindings)},
    {"shake", kShakeBindings, countOf(kShakeBindings)},
    {"gradient", kGradientBindings, countOf(kGradientBindings)},
    {"lut", kLutBindings, countOf(kLutBindings)},
    {"echo", kEchoBindings, countOf(kEchoBindings)},
};

// buildTable must run before set, because set finds its block through table. Every registry row
// then gets its default, clamped through set. A row whose key no list binds makes set return
// false, and that return is ignored.
ParamState::ParamState() {
    buildTable();
    for (const ParamInfo& info : VIREL_PARAMS) set(info.key, info.def);
    // Gives eight blocks a 16:9 aspect until a real aspect is set.
    setAspect(*this, 16.0f / 9.0f);
    // These scope fields have no binding, so the registry defaults above never reach them.
    scope.uGrainAge = float4{1, 1, 1, 1};
    scope.uSweep = 1;
}

// Copies each block by value but not table. Copying table would leave its block pointers aimed at
// other's blocks.
ParamState::ParamState(const ParamState& other)
    : colour(other.colour),
      feedback(other.feedback),
      transform(other.transform),
      rgbshift(other.rgbshift),
      mirror(other.mirror),
      threshold(other.threshold),
      text(other.text),
      scope(other.scope),
      shake(other.shake),
      displace(other.displace),
      gradient(other.gradient),
      lut(other.lut),
      echo(other.echo) {
    // Points the entries at this object's own blocks.
    buildTable();
}

// Copies only the block values. Table already points at this object's blocks and stays valid.
ParamState& ParamState::operator=(const ParamState& other) {
    if (this == &other) return *this;
    colour = other.colour;
    feedback = other.feedback;
    transform = other.transform;
    rgbshift = other.rgbshift;
    mirror = other.mirror;
    threshold = other.threshold;
    text = other.text;
    scope = other.scope;
    shake = other.shake;
    displace = other.displace;
    gradient = other.gradient;
    lut = other.lut;
    echo = other.echo;
    return *this;  // table keeps pointing at this object's own blocks
}

// The blocks array lists displace before text, unlike the member declaration order, so it matches
// kEffectBindings index for index.
void ParamState::buildTable() {
    void* blocks[13] = {&colour, &feedback, &transform, &rgbshift, &mirror, &threshold, &displace,
                        &text,   &scope,    &shake,     &gradient, &lut,    &echo};
    // Each entry shares the static binding array pointer. baseFor relies on this when it compares
    // pointer ranges.
    for (int i = 0; i < 13; ++i)
        table[i] = Entry{kEffectBindings[i].effect, kEffectBindings[i].bindings, kEffectBindings[i].count, blocks[i]};
}

// A linear string compare over all 13 lists, returning the first match. It is static because it
// returns pointers into the shared static lists, so no instance is needed.
const ParamBinding* ParamState::findBinding(std::string_view key) {
    for (const EffectBindings& list : kEffectBindings) {
        for (int i = 0; i < list.count; ++i) {
            if (key == list.bindings[i].key) return &list.bindings[i];
        }
    }
    return nullptr;
}

// Reuses the const lookup. Casting the constness away is sound only because this object itself is
// non-const.
void* ParamState::baseFor(const ParamBinding* binding) {
    return const_cast<void*>(static_cast<const ParamState*>(this)->baseFor(binding));
}

// Finds the owning block by pointer range, not by key. The binding must point into one of the
// kEffectBindings arrays; a copy of a ParamBinding stored elsewhere yields null. A null binding
// from a failed findBinding also lands here and returns null.
const void* ParamState::baseFor(const ParamBinding* binding) const {
    if (!binding) return nullptr;
    for (const Entry& e : table) {
        if (binding >= e.bindings && binding < e.bindings + e.count) return e.block;
    }
    return nullptr;
}

// Both the registry row, which gives the clamp range, and a binding must exist. A registry key
// with no binding returns false and writes nothing.
bool ParamState::set(std::string_view key, double v) {
    const ParamInfo* info = findParam(key);
    if (!info) return false;
    const ParamBinding* binding = findBinding(key);
    if (!binding) return false;
    void* block = baseFor(binding);
    if (!block) return false;
    // Clamps with the registry row's range before converting the value to the field's type.
    const double value = clampParam(*info, v);
    char* field = static_cast<char*>(block) + binding->offset;
    if (binding->isInt) {
        // Rounds half away from zero: 2.5 becomes 3.0 and truncates to 3, while -2.5 becomes -3.0
        // and truncates to -3.
        const double rounded = value >= 0 ? value + 0.5 : value - 0.5;
        const int32_t i = static_cast<int32_t>(std::trunc(rounded));
        // The value is written through memcpy at the raw byte offset, so no typed pointer into the
        // block is formed.
        std::memcpy(field, &i, sizeof i);
    } else {
        const float f = static_cast<float>(value);
        std::memcpy(field, &f, sizeof f);
    }
    return true;
}

namespace {
// Reads a field as int32 or float by the binding's kind; both widen to double exactly.
double readField(const char* field, bool isInt) {
    if (isInt) {
        int32_t i;
        std::memcpy(&i, field, sizeof i);
        return i;
    }
    float f;
    std::memcpy(&f, field, sizeof f);
    return f;
}
}  // namespace

// Unlike set, get never consults the registry, so any bound key is readable. An unknown key gives
// a null binding, and baseFor turns that into null before binding is dereferenced.
bool ParamState::get(std::string_view key, double& out) const {
    const ParamBinding* binding = findBinding(key);
    const void* block = baseFor(binding);
    if (!block) return false;
    out = readField(static_cast<const char*>(block) + binding->offset, binding->isInt);
    return true;
}

// The row table is built on first use inside a static initializer, which C++ runs once even under
// concurrent callers. Afterwards every lookup is an array index with no string compares.
const RowBinding& rowBinding(int row) {
    static const auto table = [] {
        // The array is wrapped in a struct so the lambda can return it by value.
        struct Table {
            RowBinding rows[kParamCount];
        } t;
        for (int r = 0; r < kParamCount; ++r) {
            const ParamBinding* b = ParamState::findBinding(VIREL_PARAMS[r].key);
            // Rows that no list binds keep the default RowBinding, whose entry is -1.
            if (!b) continue;
            for (int e = 0; e < 13; ++e) {
                const EffectBindings& list = kEffectBindings[e];
                if (b >= list.bindings && b < list.bindings + list.count) {
                    // e is the kEffectBindings index, which is also the index into
                    // ParamState::table.
                    t.rows[r] = RowBinding{e, b->offset, b->isInt};
                    break;
                }
            }
        }
        return t;
    }();
    // Any row outside 0..kParamCount-1 maps to this default entry, so callers only need to test
    // entry < 0.
    static const RowBinding none;
    return row >= 0 && row < kParamCount ? table.rows[row] : none;
}

bool ParamState::readRow(int row, double& out) const {
    const RowBinding& b = rowBinding(row);
    if (b.entry < 0) return false;
    // Uses this object's own table, so the same RowBinding reads any ParamState.
    out = readField(static_cast<const char*>(table[b.entry].block) + b.offset, b.isInt);
    return true;
}

// Skips both the registry and its clamp range; only the int32 conversion is guarded.
bool ParamState::writeRow(int row, double v) {
    const RowBinding& b = rowBinding(row);
    if (b.entry < 0) return false;
    char* field = static_cast<char*>(table[b.entry].block) + b.offset;
    if (b.isInt) {
        // NaN becomes 0. Otherwise the value rounds half away from zero: -0.4 becomes -0.9 and
        // truncates to 0, while 7.5 becomes 8.
        double r = std::isnan(v) ? 0.0 : std::trunc(v >= 0 ? v + 0.5 : v - 0.5);
        // Saturates before the cast, so 3e9 stores 2147483647 instead of overflowing the
        // conversion.
        r = r < -2147483648.0 ? -2147483648.0 : (r > 2147483647.0 ? 2147483647.0 : r);
        const int32_t i = static_cast<int32_t>(r);
        std::memcpy(field, &i, sizeof i);
    } else {
        // Float fields take the value as is, narrowed to float without any range check.
        const float f = static_cast<float>(v);
        std::memcpy(field, &f, sizeof f);
    }
    return true;
}

// The colour, scope, shake, gradient and lut blocks are not touched.
void setAspect(ParamState& state, float aspect) {
    state.feedback.uAspect = aspect;
    state.transform.uAspect = aspect;
    state.rgbshift.uAspect = aspect;
    state.mirror.uAspect = aspect;
    state.threshold.uAspect = aspect;
    state.text.uAspect = aspect;
    state.displace.uAspect = aspect;
    state.echo.uAspect = aspect;
}

// Grid is indexed [chain][slot], with 8 slots per chain.
double modBaseFromSlotGrid(int chain, int slot, const ParamInfo& info, const ParamState (*grid)[8]) {
    // Rows of the registry are found by index; a ParamInfo from elsewhere by its key.
    const int row = (&info >= VIREL_PARAMS && &info < VIREL_PARAMS + kParamCount)
                        ? static_cast<int>(&info - VIREL_PARAMS)
                        : paramIndex(info.key);
    // When no effect binds the row, which includes an out-of-range row, the registry default
    // stands in for a stored value.
    double v = 0;
    if (rowBinding(row).entry < 0) return info.def;
    // The return value of readRow is ignored because the entry was checked just above.
    grid[chain][slot].readRow(row, v);
    return v;
}

}  // namespace virel
