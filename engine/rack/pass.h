#pragma once
// Pass: one draw the planner hands to the draw callback. It carries everything the backend
// needs besides the rack itself: the kernel (effect or stage), the rack address whose live
// parameters fill the uniform block, the textures, the frame number and the echo pass code.
#include <cstdint>

#include "rack/frame.h"
#include "rack/graph.h"

namespace virel {

constexpr uint8_t kPassEffect = 0;
constexpr uint8_t kPassStage = 1;

// Stage numbers: 0..2 are the mixer's stages (2 is the crossfade kernel), 3 and 4 follow the
// master chain. Stages without a kernel of their own copy their first input.
constexpr uint8_t kStageCrossfade = 2;
constexpr uint8_t kStageOutput = 3;
constexpr uint8_t kStageFinal = 4;

// Echo pass codes: bits 0..2 the pass number, bit 3 "no history entry to read", bit 4 (only
// with bit 3, on the combine pass) "no history at all".
constexpr uint32_t kEchoWrite = 0;
constexpr uint32_t kEchoOutput = 1;
constexpr uint32_t kEchoWriteA = 2;
constexpr uint32_t kEchoWriteB = 3;
constexpr uint32_t kEchoCombine = 4;
constexpr uint32_t kEchoOutputCombined = 5;
constexpr uint32_t kEchoNoHistory = 8;
constexpr uint32_t kEchoNoSource = 16;

// History keys of a slot: k = 0, 1 for feedback, scope and live echo (history format);
// k = 2..33 (set A) and 34..65 (set B) for an echo delay line (RGBA8).
constexpr uint32_t historyKey(int chain, int slot, int k) {
    return (static_cast<uint32_t>(chain) << 16) | (static_cast<uint32_t>(slot) << 8) | static_cast<uint32_t>(k);
}
constexpr int kEchoDelayEntries = 32;
constexpr int kEchoSetA = 2;   // first key index of set A
constexpr int kEchoSetB = 34;  // first key index of set B

struct Pass {
    uint8_t kind = kPassEffect;
    EffectId effect = EffectId::Off;  // Off in stage passes
    uint8_t stage = kStageCrossfade;  // not used by effect passes
    int32_t chain = -1;               // -1 in stage passes
    int32_t slot = -1;
    Frame input;   // texture 0
    Frame input2;  // texture 1, or the null frame
    Frame output;  // render target; a null output draws nothing
    uint64_t frame = 0;     // Graph::frameCount when the frame was planned
    uint32_t echoPass = 0;  // echo pass code; 0 outside echo passes
    // A planned pass that would copy its input unchanged: nothing is drawn and output is the
    // input, which the plan hands on. It still counts as one of the frame's passes.
    bool elided = false;
};

// Stages without a kernel of their own copy their first input.
constexpr bool stageHasKernel(uint8_t stage) { return stage == kStageCrossfade; }

}  // namespace virel
