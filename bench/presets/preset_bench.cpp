// Scene presets at their largest: reading and writing the file beside the transport's own JSON
// parse of the same text, recall on the frame thread beside a plain copy of the grids and the
// matrix, and the state snapshot with a thousand presets in the folder beside an empty folder.
// Medians over many runs, each pair measured side by side in one run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "midi/midi_bindings.h"
#include "modulation/mod_bus.h"
#include "net/json.h"
#include "params/registry.h"
#include "presets/preset_store.h"
#include "protocol/encode.h"

using namespace virel;
using Clock = std::chrono::steady_clock;

namespace {

// Every timed lambda writes its result here, so the compiler must keep the work that produced it.
volatile size_t gSink;

// Times each call on the steady clock in microseconds, sorts, and returns the element at size/2:
// with 200 runs that is index 100, the upper of the two middle values.
template <typename Fn>
double medianUs(int runs, Fn&& fn) {
    std::vector<double> us;
    us.reserve(static_cast<size_t>(runs));
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        fn();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    return us[us.size() / 2];
}

// The PresetEngine is given pointers to the sibling members in the constructor, so it is valid
// only while this Engine lives.
struct Engine {
    std::mutex rackMutex;
    Graph graph;
    LutNames luts;
    ParamState grid[kChainCount][kSlotsPerChain];
    // The engine holds bus.get(), so the ModBus keeps one address for the Engine's lifetime.
    std::unique_ptr<ModBus> bus = std::make_unique<ModBus>();
    MidiBindings bindings;
    PresetEngine engine;
    Engine() {
        graph.lutNames = &luts;
        engine.rackMutex = &rackMutex;
        engine.graph = &graph;
        // The two-dimensional grid decays to a pointer to its first row of kSlotsPerChain states.
        engine.paramGrid = grid;
        engine.bus = bus.get();
        engine.bindings = &bindings;
    }
};

// 24 assignments, every parameter of every slot, 256 cells and 64 bindings.
Preset maximalPreset() {
    Engine e;
    // Capturing from a fresh engine fills the preset's other fields as a capture would; the
    // captured params are then cleared and rebuilt over every chain, slot and parameter.
    Preset p = presetCapture("Maximal", e.engine);
    p.params.clear();
    for (int c = 0; c < kChainCount; ++c)
        for (int s = 0; s < kSlotsPerChain; ++s)
            for (const ParamInfo& info : VIREL_PARAMS) p.params.push_back({info.key, c, s, (info.min + info.max) / 3});
    const char* lanes[] = {"level", "bass", "lfo0", "random"};
    // One cell per row. For i = 10: channel 1, slot 3, lane "lfo0", and an envelope with trigger
    // "beat", since 10 % 5 is 0.
    for (int i = 0; i < kModRows; ++i) {
        PresetCell cell;
        cell.index = i;
        cell.key = "colour.hue";
        cell.channel = i % 3;
        cell.slot = (i / 3) % 8;
        cell.depth = 0.25;
        cell.lane = lanes[i % 4];
        if (i % 5 == 0) {
            cell.isEnvelope = true;
            cell.trigger = "beat";
        }
        p.matrix.push_back(cell);
    }
    p.hasMidi = true;
    // Bindings are numbered 0 to 63. The channel and slot cycle with i % 3 and i % 8.
    for (int i = 0; i < 64; ++i) {
        MidiBinding b;
        b.key = "colour.hue";
        b.number = i;
        b.channel = i % 3;
        b.slot = i % 8;
        p.midi.emplace_back(i, b);
    }
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    // With no argument each measurement takes 200 runs.
    const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
    const Preset maximal = maximalPreset();
    // Serialised once, so read and transport parse both measure exactly the same text.
    const std::string text = presetToJson(maximal);
    std::printf("maximal scene preset: %zu bytes, %zu params, %zu cells, %zu bindings\n", text.size(),
                maximal.params.size(), maximal.matrix.size(), maximal.midi.size());

    // The transport's own JSON parse of the text is the floor that read and write are divided by.
    const double parse = medianUs(runs, [&] {
        JsonObject o;
        o.parse(text.data(), text.size());
        gSink = o.members().size();
    });
    const double read = medianUs(runs, [&] {
        Preset p;
        std::string error;
        presetFromJson(text, p, error);
        gSink = p.params.size();
    });
    const double write = medianUs(runs, [&] { gSink = presetToJson(maximal).size(); });
    std::printf("read   %8.1f us   write %8.1f us   transport parse %8.1f us   read/parse %.2f  write/parse %.2f\n", read,
                write, parse, read / parse, write / parse);

    // A second Engine, separate from the one used for the capture, so recall writes into state of
    // its own.
    Engine e;
    PresetRecallMask all;
    // Matrix and MIDI recall are switched on here. The mask's other fields keep their defaults.
    all.matrix = all.midi = true;
    const double apply = medianUs(runs, [&] { gSink = presetApply(maximal, all, e.engine).warnings.size(); });
    ParamState gridCopy[kChainCount][kSlotsPerChain];
    ModCell cells[kModRows];
    // The floor copies the whole grid by element assignment, then the bus cells into a local
    // array. Reading one cell keeps the copy.
    const double copy = medianUs(runs, [&] {
        for (int c = 0; c < kChainCount; ++c)
            for (int s = 0; s < kSlotsPerChain; ++s) gridCopy[c][s] = e.grid[c][s];
        e.bus->copyCells(cells);
        gSink = cells[3].dest;
    });
    std::printf("presetApply %8.1f us   grid and matrix copy %8.1f us   ratio %.1f\n", apply, copy, apply / copy);

    // Snapshot with an empty folder and with a thousand presets: the list is the store's cache.
    char tmpl[] = "/tmp/virel-bench-presets-XXXXXX";
    // mkdtemp replaces the X's in tmpl with a unique suffix and creates that directory.
    const std::string dir = ::mkdtemp(tmpl);
    // Both stores are constructed before the mkdir below creates their folders.
    PresetStore empty(dir + "/empty", PresetApplyWhen::nextFrame);
    PresetStore full(dir + "/full", PresetApplyWhen::nextFrame);
    std::string mk = "mkdir -p '" + dir + "/full' '" + dir + "/empty'";
    std::system(mk.c_str());
    Preset small;
    // A thousand files, each a default Preset with only the name changed.
    for (int i = 0; i < 1000; ++i) {
        small.name = "Look " + std::to_string(i);
        std::ofstream(dir + "/full/look-" + std::to_string(i) + ".json") << presetToJson(small);
    }
    ProtocolCtx ctx;
    ctx.graph = &e.graph;
    ctx.paramGrid = e.grid;
    ctx.presets = &empty;
    // The empty store's list is refreshed before its snapshots are timed, so they encode from a
    // list already in place.
    refreshPresetLists(ctx);
    // A quarter of the runs plus one: 200 gives 51, and any runs value from 0 to 3 still gives at
    // least one.
    const double snapEmpty = medianUs(runs / 4 + 1, [&] { gSink = encodeStateSnapshot(ctx).size(); });
    ctx.presets = &full;
    // Only the first listing after switching stores is timed, once and by hand. The snapshots that
    // follow use the list it leaves.
    const auto t0 = Clock::now();
    refreshPresetLists(ctx);
    const double firstListMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const double snapFull = medianUs(runs / 4 + 1, [&] { gSink = encodeStateSnapshot(ctx).size(); });
    std::printf("snapshot: empty folder %8.1f us   1000 presets %8.1f us   ratio %.2f   (first listing of the folder %.1f ms)\n",
                snapEmpty, snapFull, snapFull / snapEmpty, firstListMs);
    // Removes the temporary folder with both subfolders and the thousand files.
    std::system(("rm -rf '" + dir + "'").c_str());
    return 0;
}
