// The rack model: names, defaults and the LUT name table.
#include "rack/graph.h"

namespace virel {

namespace {

// Indexed by the EffectId value, so the order must match the enum: effectFromName casts the
// matching index straight to EffectId, e.g. "lut" at index 9 becomes EffectId::Lut.
const char* const kEffectNames[kEffectCount] = {"off",      "feedback", "colour", "transform", "mirror",
                                                "rgbshift", "threshold", "text",  "displace",  "lut",
                                                "scope",    "shake",    "gradient", "echo"};
// Same rule as the effect table: index 4, "difference", becomes BlendMode::Difference.
const char* const kBlendNames[kBlendModeCount] = {"mix",        "add",     "screen", "multiply",
                                                  "difference", "lighten", "darken"};

}  // namespace

const char* texFormatName(TexFormat format) {
    switch (format) {
    case TexFormat::RGBA8:
        return "RGBA8";
    case TexFormat::RGBA16F:
        return "RGBA16F";
    case TexFormat::R8:
        return "R8";
    }
    // Reached only by a value cast from outside the three enumerators, such as 3.
    return "?";
}

int texFormatBytes(TexFormat format) {
    switch (format) {
    case TexFormat::RGBA8:
        return 4;
    case TexFormat::RGBA16F:
        // Four half-float channels of two bytes each.
        return 8;
    case TexFormat::R8:
        return 1;
    }
    return 0;
}

// Unsigned, so a negative int passed in converts to a large value and gets "?".
const char* effectName(unsigned id) { return id < kEffectCount ? kEffectNames[id] : "?"; }

// Linear scan over all 14 names; the first exact match wins.
bool effectFromName(const std::string& name, EffectId& out) {
    for (int i = 0; i < kEffectCount; ++i) {
        if (name == kEffectNames[i]) {
            out = static_cast<EffectId>(i);
            return true;
        }
    }
    return false;
}

const char* blendModeName(unsigned mode) { return mode < kBlendModeCount ? kBlendNames[mode] : "?"; }

bool blendModeFromName(const std::string& name, BlendMode& out) {
    for (int i = 0; i < kBlendModeCount; ++i) {
        if (name == kBlendNames[i]) {
            out = static_cast<BlendMode>(i);
            return true;
        }
    }
    return false;
}

void LutNames::set(int chain, int slot, const std::string& name) {
    // An address outside the rack returns before locking, so nothing is written.
    if (chain < 0 || chain >= kChainCount || slot < 0 || slot >= kSlotsPerChain) return;
    std::lock_guard<std::mutex> lock(mutex_);
    names_[chain][slot] = name;
}

std::string LutNames::get(int chain, int slot) const {
    if (chain < 0 || chain >= kChainCount || slot < 0 || slot >= kSlotsPerChain) return {};
    std::lock_guard<std::mutex> lock(mutex_);
    return names_[chain][slot];
}

// assign reuses each caller string's capacity instead of building new strings.
void LutNames::copyAll(std::string (&out)[kChainCount][kSlotsPerChain]) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int c = 0; c < kChainCount; ++c)
        for (int s = 0; s < kSlotsPerChain; ++s) out[c][s].assign(names_[c][s]);
}

// Follow defaults audio to 0, so channel 1 is pointed at lane 1 here.
Graph::Graph() {
    follow[0].audio = 0;
    follow[1].audio = 1;
}

}  // namespace virel
