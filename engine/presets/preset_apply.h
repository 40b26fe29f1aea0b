#pragma once
// Recall and capture of scene and chain presets: a Preset read from a file becomes the engine's
// state (never failing as a whole: every entry that cannot be applied is counted and described
// in a PresetApplyReport), and the engine's state becomes a Preset for saving.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "modulation/mod_cell.h"
#include "params/param_state.h"
#include "presets/chain_format.h"
#include "presets/preset_control.h"
#include "presets/preset_format.h"
#include "rack/graph.h"

namespace virel {

class ModBus;
class MidiBindings;
class SourceControl;

// Hooks for channels that show a live source; each may be empty.
struct PresetLiveHooks {
    std::function<bool(int channel, const LiveRequest&, std::string& error)> openFeed;
    std::function<bool(int channel, const LiveRequest&, std::string& error)> openCamera;
    std::function<SourceControl*(int channel)> keptClip;  // the clip source set aside while live
    std::function<void(int channel)> backToClip;
};

// What recall and capture reach. Any member may be absent: the steps that need it are skipped.
//
// rackMutex: the rack lock. Recall runs on the frame thread and writes the command-written
// rack (graph, paramGrid), bus rows and bindings while holding it; the source step, which may
// open files, runs without it. Capture reads under it. Null in single-threaded use.
struct PresetEngine {
    std::mutex* rackMutex = nullptr;
    Graph* graph = nullptr;
    ParamState (*paramGrid)[kSlotsPerChain] = nullptr;
    ModBus* bus = nullptr;
    std::function<SourceControl*(int channel)> source;  // the channel's current source
    // Media paths: stored relative to the media root (identify) and resolved back on recall.
    std::function<std::string(const std::string& stored)> resolveMedia;
    std::function<std::string(const std::string& path)> identifyMedia;
    MidiBindings* bindings = nullptr;
    const PresetLiveHooks* live = nullptr;
};

PresetApplyReport presetApply(const Preset& preset, const PresetRecallMask& mask, const PresetEngine& engine);
// The source step of presetApply on its own. Loading a clip opens and probes a file, so the
// stores run this step on the thread that asked for the recall, never on the frame thread.
PresetApplyReport presetApplySources(const Preset& preset, const PresetEngine& engine);
Preset presetCapture(const std::string& name, const PresetEngine& engine);

// Resolves a textual cell against the bus (interning an instrument key only when the cell is
// valid otherwise). False with a counted warning in report.
bool presetCellToModCell(const PresetCell& cell, ModBus& bus, ModCell& out, PresetApplyReport& report);
PresetCell presetCellOf(const ModBus& bus, int row, const ModCell& cell);

PresetApplyReport chainApply(const ChainPreset& preset, int chain, const PresetEngine& engine);
ChainPreset chainCapture(const std::string& name, int chain, const PresetEngine& engine);

}  // namespace virel
