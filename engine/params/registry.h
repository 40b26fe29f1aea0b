#pragma once
// The parameter registry: every effect parameter the engine knows, one row each, addressed by
// dotted key ("colour.hue"). Constant; safe to read from any thread.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace virel {

enum ParamFlag : uint32_t {
    kParamStepped = 1u << 0,
    kParamPeriodic = 1u << 1,
    kParamModulatable = 1u << 10,
};

enum ParamCurve : uint8_t {
    kCurveLin = 0,
    kCurveExp = 1,
    kCurveSkew = 2,
    kCurveBiSkew = 3,
    kCurveExpDown = 4,
    kCurveBiExpDown = 5,
};

struct ParamInfo {
    uint32_t flags;
    const char* module;  // effect name
    const char* name;    // display label
    double min;
    double max;
    double def;
    uint8_t curve;
    double shape;
    double centre;
    const char* key;
    const char* const* labels;  // null when the parameter is not enumerated
    int labelCount;
    const char* unit;  // "" when there is none

    bool stepped() const { return (flags & kParamStepped) != 0; }
    bool periodic() const { return (flags & kParamPeriodic) != 0; }
    bool modulatable() const { return (flags & kParamModulatable) != 0; }
};

constexpr int kParamCount = 121;
extern const ParamInfo VIREL_PARAMS[kParamCount];

// Exact, case-sensitive lookup in table order; null / -1 when the key is unknown.
const ParamInfo* findParam(std::string_view key);
int paramIndex(std::string_view key);

// "lin", "exp", "skew", "biSkew", "expDown", "biExpDown"; "?" above 5.
const char* curveName(unsigned curve);

// NaN → default, outside the range → the nearer end, stepped rows → floor(v + 0.5).
double clampParam(const ParamInfo& info, double v);

// The control position 0..1 of a value, and the value at a control position.
double valueToNorm(const ParamInfo& info, double value);
double normToValue(const ParamInfo& info, double t);

// Formats a value for display; returns what snprintf returns.
int value_to_text(const ParamInfo& info, double value, char* buffer, size_t size);

}  // namespace virel
