#pragma once
// Which effect passes write their input unchanged at their current settings, so the planner can
// hand the input on instead of drawing a copy.
#include <cstdint>

#include "params/param_state.h"
#include "rack/graph.h"

namespace virel {

// What besides the slot's live block decides whether an effect draws anything.
struct CopyInputs {
    bool atlas = false;   // the font atlas is loaded
    int32_t lutSize = 0;  // the slot's LUT table size; below 2 = no table
    bool audio = false;   // the scope feed has audio for shake this frame
};

// True when the effect at these settings writes every pixel of its input back bit for bit: the
// kernel takes its early return, or its arithmetic reduces to reading the pixel itself. Effects
// that keep history (feedback, scope, echo) never qualify: their passes must run so the history
// advances. A value that is not a number never qualifies, as the kernels would draw with it.
bool effectIsExactCopy(EffectId effect, const ParamState& live, const CopyInputs& in);

}  // namespace virel
