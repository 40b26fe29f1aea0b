#pragma once
// The scene and chain preset stores of a windowed run: created on the preset folder, bound to
// the rack, handed to the protocol, and their recalls applied at the start of each frame.
#include <functional>
#include <memory>
#include <string>

#include "presets/preset_store.h"

namespace virel {

struct ProtocolCtx;
struct Renderer;

class PresetWiring {
public:
    // Creates the folder when missing and prints the "  presets: " line.
    PresetWiring(const std::string& dir, Renderer& renderer);

    // Gives the stores what recall and capture reach; the engine's other subsystems add to it
    // before the first frame.
    PresetEngine& engine() { return engine_; }
    void bind(ProtocolCtx& ctx);

    // Start-up recall of --preset: every part of the mask on. Prints its failure.
    void recallAtStart(const std::string& id);

    // Frame thread, at the start of a frame: chain recalls first, then the scene recall, with
    // their report lines and, when a client is connected, their broadcasts.
    void applyPending(const ProtocolCtx& ctx, const std::function<bool()>& clientConnected);

    PresetStore& presets() { return presets_; }
    ChainStore& chains() { return chains_; }

private:
    PresetEngine engine_;
    PresetStore presets_;
    ChainStore chains_;
};

}  // namespace virel
