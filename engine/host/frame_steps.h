#pragma once
// The per-frame steps shared by the headless run and the windowed frame loop. Frame thread only.
#include <string>

#include "host/renderer.h"
#include "rack/pass.h"
#include "sources/fit_mode.h"

namespace virel {

// The engine's draw callback for Graph::render (user = the Renderer): encodes one pass with
// the live uniforms of its rack address.
void drawPass(const Pass& pass, void* renderer);

// The graph's channel-output hook (user = the Renderer), also called by the frame loop with
// channel -1 for the final output: offers the frame to that channel's mirror stream.
void channelOutCaptured(int channel, Frame frame, void* renderer);

// Brings each channel's newest picture into its ingest target: the active source's (the clip
// source when none is active), redrawn only when a new picture arrived, the source changed or
// its size, aspect or fit did. A channel whose source has no picture keeps its chain input.
void ingestSources(Renderer& r, double nowSeconds);

// Makes the sources posted by other threads active. Returns a bit per channel that switched.
unsigned switchSources(Renderer& r);

// Before the frame's commit: the clip sources hand back the pictures they lent this frame
// once the GPU has finished with them.
void sourcesFrameCommitted(Renderer& r, CommandBuffer* commands);

// Draws one source picture through the ingest kernel into channel c's ingest target and makes
// that target the chain's input. False when the source or the target does not resolve.
bool ingestPicture(Renderer& r, int channel, uint32_t sourceHandle, double displayAspect, FitMode fit);

// The frame's modulation: runs the bus, rebuilds the live grid as the base grid with the
// modulated values written over it, and steps the feedback and echo loops on the bus's clock.
// nowNs is the host monotonic time of the frame.
void tickModulation(Renderer& r, uint64_t nowNs);

// Encodes, draws and commits one frame: ingest, LUTs, modulation, the rack. Returns the output
// frame (already released to the pool; valid until the next frame is planned).
Frame renderFrame(Renderer& r, double nowSeconds);

// Writes a texture as a binary PPM. False without a texture or when the file cannot be written.
bool dumpFrame(Renderer& r, uint32_t handle, const std::string& path);

}  // namespace virel
