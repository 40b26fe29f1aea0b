// Scene and chain preset files: whatever a file holds, the readers either refuse it with a
// message and leave the caller's preset alone, or read something that writes back to a text
// they read again to the same text (nothing drifts or breaks through a save).
#include "fuzz_targets.h"

#include <cstdlib>
#include <string>

#include "presets/chain_format.h"
#include "presets/preset_format.h"

namespace virel::fuzz {

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

void presetFile(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Preset scene;
    scene.name = "before";
    std::string error;
    if (presetFromJson(text, scene, error)) {
        const std::string written = presetToJson(scene);
        Preset again;
        require(presetFromJson(written, again, error));
        require(presetToJson(again) == written);
    } else {
        require(!error.empty() && scene.name == "before" && scene.assignments.empty());
    }
    ChainPreset chain;
    chain.name = "before";
    if (chainFromJson(text, chain, error)) {
        const std::string written = chainToJson(chain);
        ChainPreset again;
        require(chainFromJson(written, again, error));
        require(chainToJson(again) == written);
    } else {
        require(!error.empty() && chain.name == "before");
    }
}

}  // namespace virel::fuzz
