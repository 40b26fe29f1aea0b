#pragma once
// One row of the modulation matrix, its per-frame state, and the snapshot of modulated values
// a frame publishes.
#include <atomic>
#include <cstdint>
#include <string_view>

namespace virel {

constexpr int kModRows = 256;
constexpr uint32_t kNoModDest = 0x0000FFFF;

enum ModSource : uint8_t { kModSourceLane = 0, kModSourceEnvelope = 1, kModSourceOnka = 2 };
enum ModMode : uint8_t { kModAdd = 0, kModMul = 1, kModReplace = 2, kModSampleHold = 3, kModSet = 4 };
enum ModCurve : uint8_t { kModCurveLin = 0, kModCurveExp = 1, kModCurveSteps = 2, kModCurveInv = 3 };
constexpr int kModModes = 5;
constexpr int kModCurves = 4;

// "add", "mul", "replace", "sampleHold", "set" / "lin", "exp", "steps", "inv"; "?" outside.
const char* modModeName(unsigned mode);
const char* modCurveName(unsigned curve);
// Index, or kModModes / kModCurves when the name is not in the table.
int modModeByName(std::string_view name);
int modCurveByName(std::string_view name);

// Destination address: param index in bits 0-15 (0xFFFF = none), chain in 16-23, slot in 24-31.
// kNoModDest when the chain or slot is out of range or the key is not a modulatable parameter.
uint32_t modDest(std::string_view key, int chain, int slot);
inline uint32_t packModDest(int param, int chain, int slot) {
    return (static_cast<uint32_t>(param) & 0xFFFFu) | (static_cast<uint32_t>(chain) & 0xFFu) << 16 |
           (static_cast<uint32_t>(slot) & 0xFFu) << 24;
}
inline int modDestParam(uint32_t dest) { return static_cast<int>(dest & 0xFFFFu); }
inline int modDestChain(uint32_t dest) { return static_cast<int>((dest >> 16) & 0xFFu); }
inline int modDestSlot(uint32_t dest) { return static_cast<int>((dest >> 24) & 0xFFu); }

struct ModCell {
    bool enabled = false;
    uint8_t source = kModSourceLane;
    uint8_t lane = 0;
    uint8_t trigger = 0;
    int8_t band = 0;  // -1 accepts any band
    uint16_t onkaKey = 0xFFFF;
    bool whileEngaged = true;
    uint32_t dest = kNoModDest;
    float depth = 0;
    uint8_t curve = kModCurveLin;
    uint8_t steps = 4;
    uint8_t mode = kModAdd;
    float attackMs = 0;
    float holdMs = 0;
    float decayMs = 120;
    float riseMs = 20;
    float fallMs = 20;

    // The param field read as a signed 16-bit number is not negative.
    bool occupied() const { return static_cast<int16_t>(dest & 0xFFFFu) >= 0; }
};

// Same route: the row a re-sent cell updates in place (equal destination, mode and source, and
// the fields that pick the source signal).
bool sameModRoute(const ModCell& a, const ModCell& b);

// Frame thread only; zeroed when its row is cleared or gets a different route.
struct ModCellState {
    float envPeak = 0;
    float envElapsed = 0;  // seconds since the envelope's (virtual) start
    bool envActive = false;
    float value = 0;  // smoothed output, 0..1
    float held = 0;   // sampleHold: held or tracked raw value
    bool holding = false;
};

// Shaping of a raw source value: clamp to [0, 1] (NaN gives 0), then the curve.
float modShape(float raw, uint8_t curve, uint8_t steps);
// Envelope level with peak, elapsed seconds and the stage lengths in seconds.
float envelopeLevel(float peak, float elapsed, float attack, float hold, float decay);

// The modulated values of one frame. Written by the frame thread into the unpublished half of
// the bus's double buffer; fields are relaxed atomics so a reader slower than a frame sees a
// mix of entries (which it filters by index and finiteness), never a data race.
struct ParamSnapshot {
    struct Entry {
        uint16_t param;
        uint8_t chain;
        uint8_t slot;
        float value;  // in the parameter's own units
    };

    std::atomic<uint64_t> frame{0};
    std::atomic<int32_t> count{0};

    Entry entry(int i) const;
    void set(int i, const Entry& e);

private:
    std::atomic<uint32_t> addr_[kModRows] = {};   // param | chain << 16 | slot << 24
    std::atomic<float> value_[kModRows] = {};
};

}  // namespace virel
