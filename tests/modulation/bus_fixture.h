#pragma once
// A bus stepped on a fake clock, with helpers to build cells and read the published values.
#include <cstdint>
#include <optional>
#include <string_view>

#include "modulation/mod_bus.h"
#include "params/registry.h"

namespace virel::test {

// Base value handed to the fold: the double the context points at.
inline double fixedBase(int, int, const ParamInfo&, const void* ctx) { return *static_cast<const double*>(ctx); }

struct BusRig {
    ModBus bus;
    uint64_t nowNs = 1'000'000'000ull;
    std::optional<double> base;  // absent: parameter defaults

    const ParamSnapshot& frame(double dt = 1.0 / 60.0) {
        nowNs += static_cast<uint64_t>(dt * 1e9);
        return base ? bus.beginFrame(dt, nowNs, fixedBase, &*base) : bus.beginFrame(dt, nowNs, nullptr, nullptr);
    }

    // An enabled lane cell with no smoothing.
    static ModCell laneCell(std::string_view key, int lane, uint8_t mode, float depth, int chain = 0, int slot = 0) {
        ModCell c;
        c.enabled = true;
        c.source = kModSourceLane;
        c.lane = static_cast<uint8_t>(lane);
        c.dest = modDest(key, chain, slot);
        c.mode = mode;
        c.depth = depth;
        c.riseMs = 0;
        c.fallMs = 0;
        return c;
    }

    static ModCell envelopeCell(std::string_view key, uint8_t trigger, float attackMs, float holdMs, float decayMs) {
        ModCell c;
        c.enabled = true;
        c.source = kModSourceEnvelope;
        c.trigger = trigger;
        c.dest = modDest(key, 0, 0);
        c.depth = 1;
        c.attackMs = attackMs;
        c.holdMs = holdMs;
        c.decayMs = decayMs;
        c.riseMs = 0;
        c.fallMs = 0;
        return c;
    }

    void fire(uint8_t kind, float strength = 1, uint8_t band = 0, uint64_t timeNs = 0) {
        bus.pushTrigger(Trigger{kind, band, strength, timeNs});
    }

    // The published value of one destination, NaN when it is not in the snapshot.
    static float valueOf(const ParamSnapshot& s, std::string_view key, int chain = 0, int slot = 0) {
        const int param = paramIndex(key);
        for (int i = 0; i < s.count.load(); ++i) {
            const ParamSnapshot::Entry e = s.entry(i);
            if (e.param == param && e.chain == chain && e.slot == slot) return e.value;
        }
        return __builtin_nanf("");
    }
};

}  // namespace virel::test
