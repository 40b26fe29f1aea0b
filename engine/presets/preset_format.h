#pragma once
// Scene preset files: the in-memory Preset, the exact text presetToJson writes, the tolerant
// reader with its messages, and the pieces chain presets and the control protocol share (the
// matrix-cell object, the number format, the durable file write and the bounded file read).
//
// Everything here is pure text work with no engine state: safe on any thread, never called on
// the frame thread for file I/O.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/file_io.h"
#include "midi/midi_binding.h"
#include "sources/source.h"

namespace virel {

class JsonObject;

constexpr int kPresetFormat = 1;
// Far above a maximal scene preset (24 assignments, 2,904 parameters, 256 cells, 64 bindings is
// well under 1 MB): a larger file is refused before it is read.
constexpr size_t kPresetMaxBytes = 8u << 20;

struct PresetAssignment {
    int32_t channel = 0;
    int32_t slot = 0;
    std::string effect = "off";
    bool bypassed = false;
    std::string lut;
};

struct PresetParam {
    std::string key;
    int32_t channel = 0;
    int32_t slot = 0;
    double value = 0;
};

struct PresetFollow {
    int32_t audio = -1;
    bool level = false;
    double amount = 1;
    bool position = true;
    bool clips = true;
};

struct PresetSource {
    bool present = false;
    std::string action;  // "feed" or "camera" for a live source; empty for a clip
    std::string kind;
    std::string path;    // relative to the media root
    std::string fit = "fit";
    bool loop = true;
    bool playing = false;
    double rate = 1;
    LiveRequest live;
    std::string error;   // a problem met while reading a live entry, reported at recall
};

// A matrix cell (or a chain route) as text, before its names are resolved against the bus.
struct PresetCell {
    int32_t index = -1;
    bool enabled = true;
    std::string key;
    int32_t channel = -1;
    int32_t slot = -1;
    double depth = 0;
    std::string mode = "add";
    std::string curve = "lin";
    int32_t steps = 4;
    double riseMs = 20;
    double fallMs = 20;
    bool isEnvelope = false;
    bool isSampleHold = false;
    std::string onka;
    bool whileEngaged = true;
    std::string lane = "level";
    std::string trigger = "onset";
    int32_t band = 0;
    double attackMs = 0;
    double holdMs = 0;
    double decayMs = 120;
};

struct Preset {
    int32_t format = kPresetFormat;
    std::string name;
    std::vector<PresetAssignment> assignments;
    bool chainEnabled[3] = {true, true, true};
    std::vector<PresetParam> params;
    double crossfade = 0.5;
    double curve = 1;
    double levelA = 1;
    double levelB = 1;
    PresetFollow follow[2];
    bool hasFollow = false;
    double lfo0Hz = 0.5;
    double lfo1Hz = 0.125;
    double lfo0Beats = 0;
    double lfo1Beats = 0;
    std::string randomEvery = "frame";
    bool hasGenerators = false;
    std::string blend = "mix";
    PresetSource sources[2];
    std::vector<PresetCell> matrix;
    bool hasMidi = false;
    std::vector<std::pair<int32_t, MidiBinding>> midi;
};

// An array as the files lay it out: "[]", or one element a line indented by four spaces and a
// closing "  ]".
std::string presetArrayText(const std::vector<std::string>& elements);

// Shortest text that reads back to the same single-precision value; null when not finite.
std::string presetNumber(double x);

bool presetFromJson(const std::string& text, Preset& preset, std::string& error);
std::string presetToJson(const Preset& preset);

// matrixForm: "at":{"channel","slot"}; route form (chain presets): "slot" only.
bool presetCellRead(const JsonObject& object, PresetCell& cell, bool matrixForm, std::string& error);
std::string presetCellJson(const PresetCell& cell, bool matrixForm);

// The durable replace of base/file_io.h, under the name the preset code knows it by.
inline bool presetWriteFileAtomically(const std::string& path, const std::string& text, std::string& error) {
    return writeFileAtomically(path, text, error);
}

}  // namespace virel
