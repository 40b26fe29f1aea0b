#pragma once
// Per-frame decisions the planner reads: whether each feedback loop advances this frame
// (Graph::lapHold) and which echo history entries are written and read (Graph::echoState).
// Both run on the frame thread inside the modulation tick, before Graph::render.
#include <cstdint>

#include "params/param_state.h"
#include "rack/graph.h"

namespace virel {

// `live` is the live ParamState grid (3 chains x 8 slots); `chains` how many chains to step
// (the engine passes 3; values outside 0..3 are clamped).
class FeedbackStepper {
public:
    FeedbackStepper();

    // barPosition: whole bars counted plus the bar phase. A feedback slot with a lap of L bars
    // (L >= 1/64) advances when the bar position crosses a multiple of L and holds in between.
    void tick(Graph& graph, const ParamState (*live)[kSlotsPerChain], int chains, double barPosition);

    static constexpr int64_t kNoStep = -2147483647;

private:
    int64_t lastStep_[kChainCount][kSlotsPerChain];
};

class EchoStepper {
public:
    EchoStepper();

    // nowSeconds: host clock; bpm: the modulation clock's tempo (2 s a bar when bpm <= 1).
    void tick(Graph& graph, const ParamState (*live)[kSlotsPerChain], int chains, double nowSeconds, double bpm);

    static constexpr int kEntries = 32;

private:
    struct SlotState {
        bool live = true;
        uint64_t parity = 0;
        int32_t write = -1;
        double stamps[kEntries];
    };
    static void reset(SlotState& st);

    SlotState state_[kChainCount][kSlotsPerChain];
};

}  // namespace virel
