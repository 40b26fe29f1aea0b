#pragma once
// The frame loop's side of the LUT library: what each slot asked for, what it has loaded, and
// the texture store handle it reuses for every table it ever holds.
#include <cstdint>
#include <string>

#include "gpu/gpu.h"
#include "rack/graph.h"

namespace virel {

struct Renderer;

// frame thread only
struct LutSlots {
    // Copied from the LUT name table with the rest of the rack at frame start (syncRack), so a
    // command that changes two names (a slot move) is seen whole.
    std::string requested[kChainCount][kSlotsPerChain];
    std::string synced[kChainCount][kSlotsPerChain];   // the name last synchronised
    uint32_t handle[kChainCount][kSlotsPerChain] = {};  // texture store handle; 0 = none yet
    // Makes a slot's texture; a seam so tests can see what a refused texture does.
    GpuTexture (*createTexture)(int width, int height, TexFormat format) = GpuTexture::create;
};

// Once per frame, after ingest and before the modulation tick: every slot whose requested name
// differs from the one last synchronised gets that table (or none) as its LUT frame and size.
// A slot whose name did not change costs one string comparison. Failures print one "  lut:"
// line per name change and leave the slot without a table.
void syncLuts(Renderer& r);

}  // namespace virel
