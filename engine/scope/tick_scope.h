#pragma once
// tickScope: picks the rack slot the feed draws for (the first scope or shake slot) and the
// instrument channel it follows, runs the feed, and points the graph at the published block.
#include <cstdint>

#include "params/param_state.h"
#include "rack/graph.h"
#include "scope/scope_feed.h"

namespace virel {

class ModBus;

// grid is the effective (live) grid the kernels read this frame.
void tickScope(ScopeFeed& feed, Graph& graph, const ParamState (*grid)[kSlotsPerChain], const ModBus& bus, double dt,
               uint64_t nowNs);

}  // namespace virel
