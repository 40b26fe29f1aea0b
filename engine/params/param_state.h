#pragma once
// ParamState: the uniform blocks of one rack slot, every effect's block side by side so that a
// slot keeps all its effects' settings while its effect changes.
#include <string_view>

#include "params/registry.h"
#include "params/uniforms.h"

namespace virel {

struct ParamBinding {
    const char* key;
    uint16_t offset;  // byte offset of the field inside its effect's uniform block
    bool isInt;
};

// The binding list of one effect: every registry row of that effect.
struct EffectBindings {
    const char* effect;
    const ParamBinding* bindings;
    int count;
};

class ParamState {
public:
    ParamState();
    ParamState(const ParamState& other);
    ParamState& operator=(const ParamState& other);

    // Clamps v with the key's registry row and stores it; false for an unknown key.
    bool set(std::string_view key, double v);
    // The uniform block of the effect whose binding list holds this binding; null if none.
    void* baseFor(const ParamBinding* binding);
    const void* baseFor(const ParamBinding* binding) const;
    // First binding with this key over the 13 lists; null if none.
    static const ParamBinding* findBinding(std::string_view key);
    // Reads the field a binding names as f64; false when the binding is unknown.
    bool get(std::string_view key, double& out) const;

    // By registry row instead of key, for per-frame paths that must not compare strings.
    // readRow: false when the row has no binding. writeRow stores v unclamped: rounded half
    // away from zero (saturating) into an integer field, as is into a float field; false when
    // the row has no binding.
    bool readRow(int row, double& out) const;
    bool writeRow(int row, double v);

    // Block order: colour, feedback, transform, rgbshift,
    // mirror, threshold, text, scope, shake, displace, gradient, lut, echo.
    Colour colour;
    Feedback feedback;
    Transform transform;
    RGBShift rgbshift;
    Mirror mirror;
    Threshold threshold;
    Text text;
    Scope scope;
    Shake shake;
    Displace displace;
    Gradient gradient;
    Lut lut;
    Echo echo;

    struct Entry {
        const char* effect;
        const ParamBinding* bindings;
        int count;
        void* block;
    };
    // colour, feedback, transform, rgbshift, mirror, threshold, displace, text, scope, shake,
    // gradient, lut, echo. Points into this object, so copies rebuild it.
    Entry table[13];

private:
    void buildTable();
};

// Where a registry row lives inside a ParamState: its table entry (-1 when no effect binds the
// row, or the row is out of range), byte offset and kind. Built once; any thread.
struct RowBinding {
    int entry = -1;
    uint16_t offset = 0;
    bool isInt = false;
};
const RowBinding& rowBinding(int row);

// The 13 binding lists in the order of ParamState's table.
extern const EffectBindings kEffectBindings[13];

// Sets the aspect field of the feedback, transform, rgbshift, mirror, threshold, text,
// displace and echo blocks.
void setAspect(ParamState& state, float aspect);

// The base value of a parameter at a rack address: the bus's base-value callback.
double modBaseFromSlotGrid(int chain, int slot, const ParamInfo& info, const ParamState (*grid)[8]);

}  // namespace virel
