#pragma once
// Chain preset files: one chain's eight slots, their parameters and, optionally, the modulation
// routes aimed at that chain. Pure text work, like the scene format.
#include <cstdint>
#include <string>
#include <vector>

#include "presets/preset_format.h"

namespace virel {

struct ChainParam {
    std::string key;
    int32_t slot = -1;
    double value = 0;
};

struct ChainPreset {
    int32_t format = kPresetFormat;
    std::string name;
    std::string slots[8] = {"off", "off", "off", "off", "off", "off", "off", "off"};
    bool bypassed[8] = {};
    std::string luts[8];
    std::vector<ChainParam> params;
    std::vector<PresetCell> routes;  // route form: no channel, recalled onto the target chain
    bool hasRoutes = false;
};

bool chainFromJson(const std::string& text, ChainPreset& preset, std::string& error);
std::string chainToJson(const ChainPreset& preset);

}  // namespace virel
