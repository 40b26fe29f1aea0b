// Choosing what the scope feed draws each frame.
#include "scope/tick_scope.h"

#include <algorithm>

namespace virel {

void tickScope(ScopeFeed& feed, Graph& graph, const ParamState (*grid)[kSlotsPerChain], const ModBus& bus, double dt,
               uint64_t nowNs) {
    int chain = -1, slot = -1;
    // Chains are scanned in order; the first Scope or Shake slot wins, and the outer condition
    // stops the scan once one is found.
    for (int c = 0; c < kChainCount && chain < 0; ++c)
        for (int s = 0; s < kSlotsPerChain; ++s) {
            const EffectId e = graph.chain[c].slot[s].effect;
            if (e == EffectId::Scope || e == EffectId::Shake) {
                chain = c;
                slot = s;
                break;
            }
        }
    if (chain < 0) {
        graph.scope = nullptr;
        return;
    }
    const ParamState& p = grid[chain][slot];
    // Shake always scrolls; the stored window w is an exponent, giving 1 << clamp(w, 0, 4) = 1, 2,
    // 4, 8 or 16, so shake's w = 1 means 2.
    bool scroll = true;
    int w = 1;
    if (graph.chain[chain].slot[slot].effect == EffectId::Scope) {
        scroll = p.scope.uMode != 0;
        w = p.scope.uWindow;
        feed.setFallRate(8);
    } else {
        feed.setFallRate(2 + 18 * static_cast<double>(p.shake.uSpeed));
    }
    int channel = chain < kChannels ? graph.follow[chain].audio : -1;
    // A followed channel with no sample falls back to the lowest channel that has one, or 0 if
    // none does.
    if (channel < 0 || channel >= ScopeFeed::kChannels || !feed.hasSample(channel)) {
        int lowest = -1;
        for (int c = 0; c < ScopeFeed::kChannels && lowest < 0; ++c)
            if (feed.hasSample(c)) lowest = c;
        if (lowest >= 0) channel = lowest;
        if (channel < 0) channel = 0;
    }
    feed.tick(bus, channel, 1 << std::clamp(w, 0, 4), dt, nowNs, scroll);
    graph.scope = &feed.block();
}

}  // namespace virel
