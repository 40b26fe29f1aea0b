/*
 * Builds the scene store on the preset folder and the chain store on its chains subfolder, both
 * applying recalls on the next frame. Their shared PresetEngine points at the renderer's rack, bus
 * and base grid, and queued recalls are applied and broadcast from the frame thread.
 */
#include "host/preset_wiring.h"


#include "base/log.h"
#include "host/renderer.h"
#include "protocol/context.h"
#include "protocol/encode.h"

namespace virel {

PresetWiring::PresetWiring(const std::string& dir, Renderer& r)
    : presets_(dir, PresetApplyWhen::nextFrame), chains_(dir + "/chains", PresetApplyWhen::nextFrame) {
    // Raw pointers into the renderer: it must outlive this object.
    engine_.rackMutex = &r.rackMutex;
    engine_.graph = &r.rackGraph;
    engine_.paramGrid = r.rackBase;
    engine_.bus = &r.bus;
    const bool writable = presets_.ensureDir();
    logLine(LogStream::Out, "  presets: %s%s\n", dir.c_str(), writable ? "" : "  (NOT WRITABLE — saves will fail)");
}

void PresetWiring::bind(ProtocolCtx& ctx) {
    // The engine is bound before the stores reach ctx, so a command arriving through the protocol
    // finds them already bound.
    presets_.bindEngine(engine_);
    chains_.bindEngine(engine_);
    ctx.presets = &presets_;
    ctx.chains = &chains_;
    // The first snapshot a client gets already lists the folders.
    refreshPresetLists(ctx);
}

void PresetWiring::recallAtStart(const std::string& id) {
    PresetRecallMask all;
    all.matrix = all.midi = true;
    std::string error;
    if (!presets_.load(id, all, error)) logLine(LogStream::Err, "virel: --preset %s: %s\n", id.c_str(), error.c_str());
}

void PresetWiring::applyPending(const ProtocolCtx& ctx, const std::function<bool()>& clientConnected) {
    PresetApplyReport report;
    if (chains_.applyPending(&report)) {
        for (const std::string& line : report.warnings) logLine(LogStream::Err, "virel: chain preset: %s\n", line.c_str());
        if (clientConnected && clientConnected() && ctx.broadcast) {
            std::string chain;
            {
                // The chain message is encoded under the rack lock but broadcast after releasing
                // it.
                std::lock_guard<std::mutex> lock(*ctx.rackMutex);
                chain = encodeChainMessage(ctx);
            }
            ctx.broadcast(chain);
            ctx.broadcast(lockedStateSnapshot(ctx, &report));
        }
    }
    std::string name;
    if (presets_.applyPending(&report, &name)) {
        logLine(LogStream::Out, "  preset:  \"%s\" recalled\n", name.c_str());
        for (const std::string& line : report.warnings)
            logLine(LogStream::Err, "virel: preset \"%s\": %s\n", name.c_str(), line.c_str());
        // clientConnected may be empty; it is tested before being called.
        if (clientConnected && clientConnected() && ctx.broadcast) ctx.broadcast(lockedStateSnapshot(ctx, &report));
    }
}

}  // namespace virel
