// Matrix rows: names, destinations, routes, shaping and the envelope.
#include "modulation/mod_cell.h"

#include <cmath>

#include "params/registry.h"

namespace virel {

namespace {
// Indexed by the ModMode values, so the order of these names must match the enum; the curve table
// below is likewise indexed by ModCurve.
const char* const kModeNames[kModModes] = {"add", "mul", "replace", "sampleHold", "set"};
const char* const kCurveNames[kModCurves] = {"lin", "exp", "steps", "inv"};
}  // namespace

// The parameter is unsigned, so any value at or past the table size falls on the "?" branch.
const char* modModeName(unsigned mode) { return mode < kModModes ? kModeNames[mode] : "?"; }
const char* modCurveName(unsigned curve) { return curve < kModCurves ? kCurveNames[curve] : "?"; }

// Exact, case-sensitive match; the not-found result is one past the last valid index, never a
// valid mode.
int modModeByName(std::string_view name) {
    for (int i = 0; i < kModModes; ++i)
        if (name == kModeNames[i]) return i;
    return kModModes;
}

int modCurveByName(std::string_view name) {
    for (int i = 0; i < kModCurves; ++i)
        if (name == kCurveNames[i]) return i;
    return kModCurves;
}

// Chain 0..2 and slot 0..7 pass; for example, a modulatable parameter at chain 1, slot 3 packs as
// param | 1 << 16 | 3 << 24.
uint32_t modDest(std::string_view key, int chain, int slot) {
    if (chain < 0 || chain > 2 || slot < 0 || slot > 7) return kNoModDest;
    const int param = paramIndex(key);
    if (param < 0 || !VIREL_PARAMS[param].modulatable()) return kNoModDest;
    return packModDest(param, chain, slot);
}

// Which fields pick the route depends on mode and source: sample-and-hold compares lane, trigger
// and band; Onka compares the key; envelope compares trigger and band; other rows compare only the
// lane. Depth, curve and timings are not compared, so re-sending a cell with a new depth matches
// its old row.
bool sameModRoute(const ModCell& a, const ModCell& b) {
    if (a.dest != b.dest || a.mode != b.mode || a.source != b.source) return false;
    if (a.mode == kModSampleHold) return a.lane == b.lane && a.trigger == b.trigger && a.band == b.band;
    if (a.source == kModSourceOnka) return a.onkaKey == b.onkaKey;
    if (a.source == kModSourceEnvelope) return a.trigger == b.trigger && a.band == b.band;
    return a.lane == b.lane;
}

float modShape(float raw, uint8_t curve, uint8_t steps) {
    float x = std::isnan(raw) ? 0.0f : raw < 0 ? 0.0f : raw > 1 ? 1.0f : raw;
    switch (curve) {
    case kModCurveExp:
        return x * x;
    case kModCurveInv:
        return 1.0f - x;
    case kModCurveSteps: {
        // Example: steps 4 and x 0.6 give floor(2.4) = 2, so 2/3; x 1.0 gives floor 4, clamped to
        // 3, so 1.0.
        const int n = steps < 2 ? 2 : steps;
        float level = std::floor(x * static_cast<float>(n));
        if (level > static_cast<float>(n - 1)) level = static_cast<float>(n - 1);
        return level / static_cast<float>(n - 1);
    }
    default:
        return x;
    }
}

// Linear rise from 0 to peak, flat hold, then a linear fall to 0. With peak 1, attack 0.01, hold
// 0, decay 0.12 and e 0.07, the level is 1 - 0.06/0.12 = 0.5. A stage of length 0 is never entered
// for e >= 0, so it is never divided by.
float envelopeLevel(float peak, float e, float attack, float hold, float decay) {
    if (e < attack) return peak * e / attack;
    if (e < attack + hold) return peak;
    if (e < attack + hold + decay) return peak * (1.0f - (e - attack - hold) / decay);
    return 0.0f;
}

// Unpacks the same layout that packModDest builds in set.
ParamSnapshot::Entry ParamSnapshot::entry(int i) const {
    const uint32_t a = addr_[i].load(std::memory_order_relaxed);
    return Entry{static_cast<uint16_t>(a & 0xFFFF), static_cast<uint8_t>((a >> 16) & 0xFF),
                 static_cast<uint8_t>(a >> 24), value_[i].load(std::memory_order_relaxed)};
}

void ParamSnapshot::set(int i, const Entry& e) {
    addr_[i].store(packModDest(e.param, e.chain, e.slot), std::memory_order_relaxed);
    value_[i].store(e.value, std::memory_order_relaxed);
}

}  // namespace virel
