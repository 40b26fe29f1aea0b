// Recall and capture of scene and chain presets against a real rack, parameter grid, bus and
// binding table, with a recording source; and the stores over a temporary folder.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "midi/midi_bindings.h"
#include "modulation/mod_bus.h"
#include "params/registry.h"
#include "presets/preset_apply.h"
#include "presets/preset_store.h"
#include "sources/source.h"

namespace virel {
namespace {

// Records what recall does to a channel's source.
class FakeSource final : public SourceControl {
public:
    // Every call is counted, failed ones included, so a test can tell whether recall skipped an
    // unchanged clip. Any path containing "broken" fails with an error that names the path it was
    // given. That is how the "clip that does not load" case and the store test end up with "cannot
    // read /media/broken.mp4".
    bool load(const std::string& p, std::string& error) override {
        ++loads;
        if (p.find("broken") != std::string::npos) {
            error = "cannot read " + p;
            return false;
        }
        // Only a successful load replaces the stored path, so after a failed load, loaded() still
        // reports the clip the source held before.
        path_ = p;
        return true;
    }
    void play() override { playing_ = true; }
    void pause() override { playing_ = false; }
    // Seeking does nothing, and position and duration read 0: the recall tests check only load,
    // the transport flags, rate and fit.
    void seek(double) override {}
    void setLoop(bool on) override { loop_ = on; }
    void setRate(float r) override { rate_ = r; }
    void setFit(FitMode m) override { fit_ = m; }
    std::string kind() const override { return "clip"; }
    std::string path() const override { return path_; }
    // loaded and ready both mean "the path is non-empty". A source therefore starts unloaded until
    // a test sets path_ or a load succeeds.
    bool loaded() const override { return !path_.empty(); }
    bool ready() const override { return loaded(); }
    bool playing() const override { return playing_; }
    bool looping() const override { return loop_; }
    float rate() const override { return rate_; }
    double position() const override { return 0; }
    double duration() const override { return 0; }
    int width() const override { return 0; }
    int height() const override { return 0; }
    double displayAspect() const override { return 0; }
    FitMode fit() const override { return fit_; }

    // The fields are public so a test can preset a source and read back what recall did, without
    // going through the interface.
    int loads = 0;
    std::string path_;
    bool playing_ = false;
    // These are the starting transport values. SourcesLoadOnlyWhatChanged asks for a different
    // value in every one of them (Fill, no loop, rate -2, playing), so each write shows up.
    bool loop_ = true;
    float rate_ = 1;
    FitMode fit_ = FitMode::Fit;
};

// One engine's worth of state for recall and capture, all of it real except the sources.
struct Engine {
    // The constructor wires PresetEngine to these members by pointer. The mutex makes Engine
    // non-copyable and non-movable, so those pointers stay valid for the Engine's whole life.
    std::mutex rackMutex;
    Graph graph;
    LutNames luts;
    // There is one ParamState per chain and slot, and the whole array is handed to the engine as
    // paramGrid.
    ParamState grid[kChainCount][kSlotsPerChain];
    std::unique_ptr<ModBus> bus = std::make_unique<ModBus>();
    MidiBindings bindings;
    // There is one source per channel, indexed directly by the channel the engine asks for, so
    // only channels 0 and 1 have sources.
    FakeSource source[2];
    PresetEngine engine;

    Engine() {
        // Pointing the graph at luts means LUT names written by recall can be read back with
        // luts.get(chain, slot).
        graph.lutNames = &luts;
        engine.rackMutex = &rackMutex;
        engine.graph = &graph;
        engine.paramGrid = grid;
        engine.bus = bus.get();
        engine.bindings = &bindings;
        // The hook captures this, which is valid only because an Engine cannot be moved.
        engine.source = [this](int c) -> SourceControl* { return &source[c]; };
        // The two hooks are inverses. "a.mp4" resolves to "/media/a.mp4". On capture, a path that
        // starts with "/media/" (rfind at position 0) loses those 7 characters; any other path is
        // kept as it is.
        engine.resolveMedia = [](const std::string& s) { return "/media/" + s; };
        engine.identifyMedia = [](const std::string& p) { return p.rfind("/media/", 0) == 0 ? p.substr(7) : p; };
    }
    // The -999 stays if get leaves v untouched, so a missing key shows up as a mismatch rather
    // than passing as 0.
    double param(int c, int s, const char* key) const {
        double v = -999;
        grid[c][s].get(key, v);
        return v;
    }
    // Copies all kModRows cells out of the bus and counts the occupied ones. This is the measure
    // every matrix assertion in these tests uses.
    int occupiedRows() const {
        ModCell cells[kModRows];
        bus->copyCells(cells);
        int n = 0;
        for (const ModCell& m : cells) n += m.occupied();
        return n;
    }
};

// Turns on matrix and midi on top of the default mask. The recall tests pass this mask when the
// modulation matrix and the MIDI bindings must be recalled along with everything else.
PresetRecallMask fullMask() {
    PresetRecallMask m;
    m.matrix = m.midi = true;
    return m;
}

// Builds a matrix cell that routes a lane to key on one chain and slot at depth 0.5. The cases
// then change one field (mode, curve, trigger, a flag, the instrument key) so that only that field
// is at fault.
PresetCell laneCell(int index, const char* key, int chain, int slot, const char* lane) {
    PresetCell c;
    c.index = index;
    c.key = key;
    c.channel = chain;
    c.slot = slot;
    c.depth = 0.5;
    c.lane = lane;
    return c;
}

// Each case builds a preset with exactly one problem. The report must then hold one warning
// containing the expected text, and exactly the listed counters. An unknown blend, random period,
// mod mode or curve warns without counting anything, so those reports are still clean.
TEST(PresetRecall, EveryProblemIsCountedWithItsWarning) {
    struct Case {
        const char* what;
        void (*build)(Preset&);
        const char* warning;
        int keys, effects, cells, sources;
    };
    const Case cases[] = {
        {"unknown effect", [](Preset& p) { p.assignments.push_back({0, 1, "sparkle", false, ""}); },
         "unknown effect \"sparkle\" — slot left as it was", 0, 1, 0, 0},
        {"param off the rack", [](Preset& p) { p.params.push_back({"colour.hue", 3, 0, 1}); },
         "\"colour.hue\" addressed off the rack — ignored", 1, 0, 0, 0},
        {"unknown param", [](Preset& p) { p.params.push_back({"colour.glow", 0, 0, 1}); },
         "this build has no parameter \"colour.glow\" — ignored", 1, 0, 0, 0},
        {"unknown blend", [](Preset& p) { p.blend = "overlay"; }, "unknown blend mode \"overlay\" — mixer left in mix", 0,
         0, 0, 0},
        {"unknown random period",
         [](Preset& p) {
             // The random period is only read when hasGenerators is set, so without the flag
             // "week" would pass silently.
             p.hasGenerators = true;
             p.randomEvery = "week";
         },
         "unknown random period \"week\" — left as it was", 0, 0, 0, 0},
        {"cell index out of range", [](Preset& p) { p.matrix.push_back(laneCell(300, "colour.hue", 0, 0, "bass")); },
         "matrix cell index 300 out of range — dropped", 0, 0, 1, 0},
        {"unknown mod mode",
         [](Preset& p) {
             // The index and the lane are valid here, so the mode alone is at fault. The cell is
             // kept with a default mode, which is why rejectedCells stays 0.
             p.matrix.push_back(laneCell(1, "colour.hue", 0, 0, "bass"));
             p.matrix.back().mode = "warp";
         },
         "unknown mod mode \"warp\" — defaulted", 0, 0, 0, 0},
        {"unknown mod curve",
         [](Preset& p) {
             p.matrix.push_back(laneCell(1, "colour.hue", 0, 0, "bass"));
             p.matrix.back().curve = "sine";
         },
         "unknown mod curve \"sine\" — defaulted", 0, 0, 0, 0},
        {"not modulatable", [](Preset& p) { p.matrix.push_back(laneCell(1, "colour.nothing", 0, 0, "bass")); },
         "\"colour.nothing\" is not a modulatable destination — cell dropped", 0, 0, 1, 0},
        {"unknown lane", [](Preset& p) { p.matrix.push_back(laneCell(1, "colour.hue", 0, 0, "treble")); },
         "unknown lane \"treble\" — cell dropped", 0, 0, 1, 0},
        {"unknown trigger",
         [](Preset& p) {
             p.matrix.push_back(laneCell(1, "colour.hue", 0, 0, "bass"));
             // isEnvelope makes the trigger part of the cell, so the unknown "clap" drops the
             // whole cell and counts it as rejected.
             p.matrix.back().isEnvelope = true;
             p.matrix.back().trigger = "clap";
         },
         "unknown trigger \"clap\" — cell dropped", 0, 0, 1, 0},
        {"bad sample and hold",
         [](Preset& p) {
             p.matrix.push_back(laneCell(1, "colour.hue", 0, 0, "bass"));
             // A sample-and-hold cell needs both a known lane and a known trigger, and the warning
             // quotes both values it was given.
             p.matrix.back().isSampleHold = true;
             p.matrix.back().trigger = "clap";
         },
         "sampleHold cell needs a known lane and trigger; got \"bass\" and \"clap\" — dropped", 0, 0, 1, 0},
        {"instrument key too long",
         [](Preset& p) {
             p.matrix.push_back(laneCell(1, "colour.hue", 0, 0, "bass"));
             // A 60-character instrument key does not fit the key table, so the cell is dropped
             // even though its lane and destination are valid.
             p.matrix.back().onka = std::string(60, 'k');
         },
         "will not fit the key table — cell dropped", 0, 0, 1, 0},
        {"binding index out of range",
         [](Preset& p) {
             // hasMidi has to be set for the bindings to be recalled at all. An index out of range
             // counts as a rejected cell, not as an unknown key.
             p.hasMidi = true;
             MidiBinding b;
             b.key = "colour.hue";
             p.midi.emplace_back(70, b);
         },
         "MIDI binding index 70 out of range — dropped", 0, 0, 1, 0},
        {"binding of an unknown key",
         [](Preset& p) {
             p.hasMidi = true;
             MidiBinding b;
             b.key = "colour.glow";
             // Index 3 is in range but the key is unknown, so this counts under unknownKeys,
             // unlike the index-70 case above.
             p.midi.emplace_back(3, b);
         },
         "this build has no parameter \"colour.glow\" — MIDI binding dropped", 1, 0, 0, 0},
        {"feed without live hooks",
         [](Preset& p) {
             // The Engine provides no live hooks, so a "feed" cannot be shown. The channel keeps
             // its source, and the case counts as one source failure.
             p.sources[0].present = true;
             p.sources[0].action = "feed";
         },
         "channel 0: this engine cannot show a feed - kept what it had", 0, 0, 0, 1},
        {"live entry with a read error",
         [](Preset& p) {
             p.sources[1].present = true;
             p.sources[1].action = "tv";
             // An error recorded when the preset was read is reported as it stands, prefixed with
             // the channel, and the action is not attempted.
             p.sources[1].error = "unknown source action \"tv\"";
         },
         "channel 1: unknown source action \"tv\" - kept what it had", 0, 0, 0, 1},
        {"clip that does not load",
         [](Preset& p) {
             p.sources[0].present = true;
             // The path goes through resolveMedia before load, so the warning names
             // "/media/broken.mp4", not the path stored in the preset.
             p.sources[0].path = "broken.mp4";
         },
         "channel 0: cannot read /media/broken.mp4", 0, 0, 0, 1},
    };
    // Each case gets a fresh Engine so that no state carries over from the case before.
    for (const Case& c : cases) {
        Engine e;
        Preset p;
        c.build(p);
        const PresetApplyReport r = presetApply(p, fullMask(), e.engine);
        ASSERT_EQ(r.warnings.size(), 1u) << c.what;
        // The expected text is matched as a fragment because some expectations, such as "will not
        // fit the key table", cover only part of the warning.
        EXPECT_NE(r.warnings[0].find(c.warning), std::string::npos) << c.what << ": " << r.warnings[0];
        EXPECT_EQ(r.unknownKeys, c.keys) << c.what;
        EXPECT_EQ(r.unknownEffects, c.effects) << c.what;
        EXPECT_EQ(r.rejectedCells, c.cells) << c.what;
        EXPECT_EQ(r.sourceFailures, c.sources) << c.what;
        // Across these cases, clean() is true exactly when all four counters are zero; warnings
        // alone do not make a report unclean.
        EXPECT_EQ(r.clean(), c.keys + c.effects + c.cells + c.sources == 0) << c.what;
    }
}

TEST(PresetRecall, WarningsStopAt64WhileCountersCount) {
    Engine e;
    Preset p;
    // 100 unknown effects spread over slots 0 to 7 of chain 0. Each one is counted, but the list
    // of warnings stops at 64 entries.
    for (int i = 0; i < 100; ++i) p.assignments.push_back({0, i % 8, "nope", false, ""});
    const PresetApplyReport r = presetApply(p, fullMask(), e.engine);
    EXPECT_EQ(r.unknownEffects, 100);
    EXPECT_EQ(r.warnings.size(), 64u);

    // Several chain recalls in one frame: the merged report keeps counting past the cap too.
    PresetApplyReport merged;
    // Merging the same report twice adds the counters (100 + 100 = 200), while the merged warnings
    // stay capped at 64.
    merged.merge(r);
    merged.merge(r);
    EXPECT_EQ(merged.unknownEffects, 200);
    EXPECT_EQ(merged.warnings.size(), 64u);
    // The report is still unclean, because cleanliness follows the counters, not the capped
    // warning list.
    EXPECT_FALSE(merged.clean());
}

TEST(PresetRecall, MaskPartsAndDefaults) {
    Engine e;
    // Sets up state that each part of the mask would overwrite: a Mirror slot, two parameters away
    // from their defaults, a render aspect, crossfade 0.9 and one matrix cell.
    e.graph.chain[1].slot[3].effect = EffectId::Mirror;
    e.grid[1][3].set("mirror.segments", 9);
    e.grid[0][0].set("colour.hue", 45);
    setAspect(e.grid[0][0], 2.5f);
    e.graph.crossfade = 0.9f;
    ModCell cell;
    cell.dest = modDest("colour.hue", 0, 0);
    cell.enabled = true;
    // storeCell returns the row it used, and on an empty bus that is row 0.
    ASSERT_EQ(e.bus->storeCell(cell), 0);

    Preset p;
    p.assignments.push_back({0, 2, "echo", true, "grade.cube"});
    p.params.push_back({"colour.saturation", 0, 0, 1.5});
    // 7 is out of range. The full recall below expects crossfade to end at 1.0.
    p.crossfade = 7;  // clamped
    // Parameters only: the rack, mixer and matrix stay.
    PresetRecallMask onlyParams{false, true, false, false, false, false};
    // Only the second mask field is set, and the assertions show it is the parameters part.
    PresetApplyReport r = presetApply(p, onlyParams, e.engine);
    EXPECT_TRUE(r.clean());
    // The rack is not recalled, so slot 2 keeps Off even though the preset assigns "echo" to it.
    EXPECT_EQ(e.graph.chain[0].slot[2].effect, EffectId::Off);
    EXPECT_FLOAT_EQ(e.graph.crossfade, 0.9f);
    EXPECT_EQ(e.occupiedRows(), 1);
    // Every parameter not in the preset is back at its default; fields that are not
    // parameters (the render aspect) are kept.
    EXPECT_EQ(e.param(0, 0, "colour.hue"), findParam("colour.hue")->def);
    EXPECT_EQ(e.param(1, 3, "mirror.segments"), findParam("mirror.segments")->def);
    EXPECT_FLOAT_EQ(static_cast<float>(e.param(0, 0, "colour.saturation")), 1.5f);
    // The aspect set with setAspect lives in the transform, not in the parameter set, and survives
    // the reset.
    EXPECT_FLOAT_EQ(e.grid[0][0].transform.uAspect, 2.5f);

    // The rest: slot with bypass and LUT, mixer clamped, and a matrix recall from a preset
    // without cells empties the matrix.
    r = presetApply(p, fullMask(), e.engine);
    EXPECT_EQ(e.graph.chain[0].slot[2].effect, EffectId::Echo);
    // The preset's true bypass is stored as 1, and its LUT name goes to the same chain and slot.
    EXPECT_EQ(e.graph.chain[0].slot[2].bypass, 1);
    EXPECT_EQ(e.luts.get(0, 2), "grade.cube");
    EXPECT_FLOAT_EQ(e.graph.crossfade, 1.0f);
    // The preset has no matrix cells, so recalling the matrix clears the one row stored above.
    EXPECT_EQ(e.occupiedRows(), 0);
}

TEST(PresetRecall, SourcesLoadOnlyWhatChanged) {
    Engine e;
    // Channel 0 already holds exactly what "a.mp4" resolves to.
    e.source[0].path_ = "/media/a.mp4";
    Preset p;
    p.sources[0].present = true;
    p.sources[0].path = "a.mp4";
    p.sources[0].fit = "fill";
    p.sources[0].loop = false;
    // A negative rate is applied as given, and the test expects -2 to be stored.
    p.sources[0].rate = -2;
    p.sources[0].playing = true;
    p.sources[1].present = true;
    p.sources[1].path = "b.mp4";
    const PresetApplyReport r = presetApply(p, fullMask(), e.engine);
    EXPECT_TRUE(r.clean());
    // The resolved path equals the current one, so load is never called, yet fit, loop, rate and
    // playing are still applied.
    EXPECT_EQ(e.source[0].loads, 0);  // the same clip is not reloaded...
    EXPECT_EQ(e.source[0].fit_, FitMode::Fill);  // ...but its transport is applied
    EXPECT_FALSE(e.source[0].loop_);
    EXPECT_FLOAT_EQ(e.source[0].rate_, -2);
    EXPECT_TRUE(e.source[0].playing_);
    // Channel 1 had no clip, so it is loaded exactly once, from the resolved path.
    EXPECT_EQ(e.source[1].loads, 1);
    EXPECT_EQ(e.source[1].path_, "/media/b.mp4");
}

TEST(PresetRecall, CaptureThenRecallRestoresTheWholeScene) {
    Engine a;
    a.graph.chain[0].slot[1].effect = EffectId::Colour;
    a.graph.chain[2].slot[7].effect = EffectId::Lut;
    a.graph.chain[2].slot[7].bypass = 1;
    a.luts.set(2, 7, "warm.cube");
    a.graph.chain[1].enabled = false;
    a.grid[0][1].set("colour.hue", 33);
    // chain 2 slot 0 holds no Mirror effect, but the loop below compares every registry key in
    // every slot. Capture must therefore keep such leftover values too.
    a.grid[2][0].set("mirror.segments", 6);  // a value kept from an effect the slot no longer holds
    a.graph.crossfade = 0.2f;
    a.graph.blend = BlendMode::Difference;
    a.graph.follow[1].audio = 4;
    a.graph.follow[1].level = true;
    const double hz = 3;
    // Sets LFO 1 to 3 Hz, which is read back on the other engine with lfoRate(1).
    a.bus->setLfo(1, &hz, nullptr);
    a.bus->setRandomEvery(2);
    ModCell lane;
    lane.dest = modDest("colour.hue", 0, 1);
    lane.enabled = true;
    lane.lane = kLaneBass;
    lane.depth = 0.25f;
    // The two cells go to rows 17 and 200, so the assertions below check that recall puts cells
    // back at their own rows rather than packing them from row 0.
    a.bus->storeCell(lane, 17);
    // The envelope cell starts as a copy of the lane cell. It then differs in destination, source,
    // trigger and decay.
    ModCell env = lane;
    env.dest = modDest("colour.saturation", 0, 1);
    env.source = kModSourceEnvelope;
    env.trigger = kTriggerBeat;
    env.decayMs = 300;
    a.bus->storeCell(env, 200);
    MidiBinding b;
    b.key = "colour.hue";
    b.number = 21;
    b.slot = 1;
    a.bindings.set(9, b);
    a.source[0].path_ = "/media/loop.mp4";
    a.source[0].playing_ = true;
    a.source[0].rate_ = 0.5f;

    // 24 assignments means one for every slot of the rack (3 chains of 8), Off slots included, so
    // recall can also clear slots.
    Preset captured = presetCapture("Scene", a.engine);
    EXPECT_EQ(captured.assignments.size(), 24u);
    Preset read;
    std::string error;
    // Going through JSON makes the round trip cover serialisation as well as capture and apply.
    ASSERT_TRUE(presetFromJson(presetToJson(captured), read, error)) << error;

    Engine b2;
    // b2 starts with an Echo where a has Off, and a hue of -90, so a recall that skipped either
    // would fail.
    b2.graph.chain[0].slot[0].effect = EffectId::Echo;  // something the scene must replace
    b2.grid[0][1].set("colour.hue", -90);
    const PresetApplyReport r = presetApply(read, fullMask(), b2.engine);
    EXPECT_TRUE(r.clean()) << (r.warnings.empty() ? "" : r.warnings[0]);

    for (int c = 0; c < kChainCount; ++c) {
        EXPECT_EQ(b2.graph.chain[c].enabled, a.graph.chain[c].enabled);
        for (int s = 0; s < kSlotsPerChain; ++s) {
            EXPECT_EQ(b2.graph.chain[c].slot[s].effect, a.graph.chain[c].slot[s].effect) << c << "," << s;
            EXPECT_EQ(b2.graph.chain[c].slot[s].bypass, a.graph.chain[c].slot[s].bypass);
            EXPECT_EQ(b2.luts.get(c, s), a.luts.get(c, s));
            // Every registry key in every slot is compared, not only the keys of the effect the
            // slot holds.
            for (const ParamInfo& info : VIREL_PARAMS)
                EXPECT_FLOAT_EQ(static_cast<float>(b2.param(c, s, info.key)), static_cast<float>(a.param(c, s, info.key)))
                    << info.key;
        }
    }
    EXPECT_FLOAT_EQ(b2.graph.crossfade, 0.2f);
    EXPECT_EQ(b2.graph.blend, BlendMode::Difference);
    EXPECT_EQ(b2.graph.follow[1].audio, 4);
    EXPECT_TRUE(b2.graph.follow[1].level);
    EXPECT_FLOAT_EQ(b2.bus->lfoRate(1), 3);
    EXPECT_EQ(b2.bus->randomEvery(), 2);
    ModCell cells[kModRows];
    b2.bus->copyCells(cells);
    // Exactly the two captured rows come back, at the same indices they had in a.
    EXPECT_EQ(b2.occupiedRows(), 2);
    EXPECT_EQ(cells[17].dest, lane.dest);
    EXPECT_EQ(cells[17].lane, kLaneBass);
    EXPECT_FLOAT_EQ(cells[17].depth, 0.25f);
    EXPECT_EQ(cells[200].source, kModSourceEnvelope);
    EXPECT_EQ(cells[200].trigger, kTriggerBeat);
    EXPECT_FLOAT_EQ(cells[200].decayMs, 300);
    const auto bound = b2.bindings.all();
    ASSERT_EQ(bound.size(), 1u);
    EXPECT_EQ(bound[0].first, 9);
    EXPECT_EQ(bound[0].second.number, 21);
    // identifyMedia stored "loop.mp4" on capture, and resolveMedia turns it back into the full
    // path on recall.
    EXPECT_EQ(b2.source[0].path_, "/media/loop.mp4");
    EXPECT_TRUE(b2.source[0].playing_);
    EXPECT_FLOAT_EQ(b2.source[0].rate_, 0.5f);
}

TEST(ChainRecall, RoutesReplaceOnlyTheirChainAndDropWhenFull) {
    Engine e;
    // 250 rows held by chain 2, then chain 1's own route that the recall replaces.
    for (int row = 0; row < 250; ++row) {
        ModCell m;
        m.enabled = true;
        m.dest = modDest("colour.hue", 2, row % 8);
        m.depth = static_cast<float>(row);
        e.bus->writeRowReset(row, m);
    }
    ModCell own;
    own.enabled = true;
    own.dest = modDest("colour.saturation", 1, 0);
    // Chain 1's own route is at row 251, so before recall rows 250 and 252 to 255 are free.
    e.bus->writeRowReset(251, own);

    ChainPreset p;
    p.hasRoutes = true;
    for (int i = 0; i < 10; ++i) {
        PresetCell route;
        route.key = "colour.hue";
        route.slot = i % 8;
        // A route names only key, slot and lane. chainApply aims it at the chain given in the
        // call.
        route.lane = "lfo0";
        p.routes.push_back(route);
    }
    // "warp" is not a known effect, which adds one unknownEffects count on top of the dropped
    // routes.
    p.slots[0] = "warp";
    const PresetApplyReport r = chainApply(p, 1, e.engine);
    // Six rows are free (250..255 once chain 1's own route has gone): four routes are dropped.
    EXPECT_EQ(r.rejectedCells, 4);
    EXPECT_EQ(r.unknownEffects, 1);
    EXPECT_EQ(e.occupiedRows(), 256);
    ModCell cells[kModRows];
    e.bus->copyCells(cells);
    // Chain 2's rows are untouched, and the stored routes fill rows 250 to 255.
    for (int row = 0; row < 250; ++row) EXPECT_EQ(modDestChain(cells[row].dest), 2);
    for (int row = 250; row < 256; ++row) EXPECT_EQ(modDestChain(cells[row].dest), 1);
    EXPECT_EQ(r.warnings.back(), "the matrix is full — a route of the look dropped");

    // Off the rack: the one warning and nothing else.
    const PresetApplyReport off = chainApply(p, 3, e.engine);
    ASSERT_EQ(off.warnings.size(), 1u);
    EXPECT_EQ(off.warnings[0], "channel 3 is off the rack");
    EXPECT_TRUE(off.clean());
}

TEST(ChainRecall, CaptureOnOneChainRecallOnAnother) {
    Engine e;
    e.graph.chain[1].slot[2].effect = EffectId::Mirror;
    e.grid[1][2].set("mirror.segments", 5);
    ModCell m;
    m.enabled = true;
    m.dest = modDest("mirror.angle", 1, 2);
    m.lane = kLaneLfo0;
    // Without a row, storeCell takes the first free row, which is row 0 on this empty bus.
    e.bus->storeCell(m);
    // Capturing chain 1 takes its slots, its parameters and the route to mirror.angle on chain 1
    // slot 2.
    const ChainPreset captured = chainCapture("look", 1, e.engine);
    ASSERT_EQ(captured.routes.size(), 1u);
    ChainPreset read;
    std::string error;
    ASSERT_TRUE(chainFromJson(chainToJson(captured), read, error)) << error;

    // Applying to chain 0 re-aims the route at chain 0 slot 2 and stores it in the next free row,
    // row 1. Chain 1's route stays where it was.
    const PresetApplyReport r = chainApply(read, 0, e.engine);
    EXPECT_TRUE(r.clean());
    EXPECT_EQ(e.graph.chain[0].slot[2].effect, EffectId::Mirror);
    EXPECT_FLOAT_EQ(static_cast<float>(e.param(0, 2, "mirror.segments")), 5);
    ModCell cells[kModRows];
    e.bus->copyCells(cells);
    EXPECT_EQ(cells[0].dest, modDest("mirror.angle", 1, 2));  // chain 1's route stays
    EXPECT_EQ(cells[1].dest, modDest("mirror.angle", 0, 2));  // and chain 0 gets its copy

    // A chain file without routes leaves the matrix alone; an empty list clears the chain's.
    read.hasRoutes = false;
    chainApply(read, 0, e.engine);
    EXPECT_EQ(e.occupiedRows(), 2);
    read.hasRoutes = true;
    read.routes.clear();
    chainApply(read, 0, e.engine);
    EXPECT_EQ(e.occupiedRows(), 1);
}

// ---- stores ----------------------------------------------------------------------------

struct TempDir {
    // mkdtemp replaces the trailing XXXXXX of the template in place and creates the folder, which
    // is why the template is a writable array. The destructor removes the folder recursively
    // through the shell.
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/virel-store-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    // Writes or truncates one file inside the folder. Subfolders are not created here, so a test
    // must make them first or rely on a save having made them.
    void write(const std::string& name, const std::string& text) const { std::ofstream(path + "/" + name) << text; }
};

TEST(PresetIds, FromNamesAndValidity) {
    const struct {
        const char* name;
        const char* id;
    } names[] = {{"My Look #2", "my-look-2"}, {"  --Hello__World--  ", "hello-world"}, {"#!?", ""}, {"ABC", "abc"}};
    // Worked through: "My Look #2" becomes "my-look-2". Letters are lower-cased, each run of other
    // characters becomes one hyphen, and leading and trailing runs are dropped. "#!?" leaves
    // nothing, so its id is empty.
    for (const auto& n : names) EXPECT_EQ(presetIdFromName(n.name), n.id) << n.name;
    // A 200-letter name gives an id that presetIdValid rejects, so length is part of validity.
    EXPECT_FALSE(presetIdValid(presetIdFromName(std::string(200, 'a'))));
    // Capitals, a leading or trailing hyphen, slashes, dots, spaces and the empty id are all
    // invalid.
    for (const char* bad : {"", "My-Look", "-a", "a-", "../x", "a/b", "a.b", "a b"}) EXPECT_FALSE(presetIdValid(bad)) << bad;
    EXPECT_TRUE(presetIdValid("a-1"));
}

TEST(PresetStoreTest, SaveLoadListDeleteAndTheirErrors) {
    TempDir dir;
    Engine e;
    PresetStore store(dir.path + "/scenes", PresetApplyWhen::nextFrame);
    std::string id, error;
    // Saving before bindEngine fails with this exact error.
    EXPECT_FALSE(store.save("x", id, error));
    EXPECT_EQ(error, "no engine bound");
    store.bindEngine(e.engine);
    // Listing a folder that does not exist gives an empty array rather than an error.
    EXPECT_EQ(store.listJson(), "[]");  // the folder does not exist yet

    // A name with nothing usable in it is refused before anything is written.
    EXPECT_FALSE(store.save("#!?", id, error));
    EXPECT_EQ(error, "\"#!?\" has no usable name in it");
    e.graph.chain[0].slot[0].effect = EffectId::Colour;
    // save returns the id derived from the name, and current() then holds the name exactly as
    // typed.
    ASSERT_TRUE(store.save("My Look #2", id, error)) << error;
    EXPECT_EQ(id, "my-look-2");
    EXPECT_EQ(store.current(), "My Look #2");
    // Files written around the store: invalid JSON, a name that is not a valid id, a non-.json
    // file and a JSON object with no name.
    dir.write("scenes/broken.json", "{not json");
    dir.write("scenes/-bad.json", "{}");
    dir.write("scenes/notes.txt", "{}");
    dir.write("scenes/unnamed.json", "{}");
    // The expected list keeps only .json files whose names are valid ids, in id order. When a file
    // has no name, or cannot be parsed, its id stands in as the name.
    EXPECT_EQ(store.listJson(),
              "[{\"id\":\"broken\",\"name\":\"broken\"},{\"id\":\"my-look-2\",\"name\":\"My Look #2\"},"
              "{\"id\":\"unnamed\",\"name\":\"unnamed\"}]");
    // A file changed behind the store's back is seen on the next listing.
    dir.write("scenes/unnamed.json", "{\"name\":\"Named now\"}");
    // The changed file's name shows up, so listing reads the files again rather than reusing an
    // earlier result.
    EXPECT_NE(store.listJson().find("\"Named now\""), std::string::npos);
    // cachedListJson matches a fresh listing once listJson has run.
    EXPECT_EQ(store.cachedListJson(), store.listJson());

    const PresetRecallMask mask;
    const struct {
        const char* id;
        const char* error;
    } loads[] = {
        {"My-Look", "\"My-Look\" is not a preset id"},
        {"../etc", "\"../etc\" is not a preset id"},
        {"gone", "no preset \"gone\""},
        {"broken", "broken: not a JSON object"},
    };
    // Invalid ids get the id error rather than "no preset", and an existing file that does not
    // parse gets its own error prefixed with the id.
    for (const auto& l : loads) {
        EXPECT_FALSE(store.load(l.id, mask, error)) << l.id;
        EXPECT_EQ(error, l.error);
    }
    // One byte over kPresetMaxBytes is enough to be refused as too large.
    dir.write("scenes/huge.json", std::string(kPresetMaxBytes + 1, ' '));
    EXPECT_FALSE(store.load("huge", mask, error));
    EXPECT_EQ(error, "huge: too large");
    // A FIFO named like a preset must not block the load, and the expected error treats it as if
    // no preset existed.
    ASSERT_EQ(::mkfifo((dir.path + "/scenes/pipe.json").c_str(), 0600), 0);
    EXPECT_FALSE(store.load("pipe", mask, error));  // returns at once
    EXPECT_EQ(error, "no preset \"pipe\"");

    // Two loads before a frame: only the later one is applied, under its file's name.
    e.graph.chain[0].slot[0].effect = EffectId::Off;
    // Under nextFrame, load only queues the preset, and the second load replaces the first one
    // while it is still pending.
    ASSERT_TRUE(store.load("unnamed", mask, error));
    ASSERT_TRUE(store.load("my-look-2", mask, error));
    EXPECT_EQ(e.graph.chain[0].slot[0].effect, EffectId::Off);  // nothing before the frame
    PresetApplyReport report;
    std::string name;
    // applyPending applies the later preset once and reports the name stored in its file. The
    // second call returns false because nothing is pending.
    ASSERT_TRUE(store.applyPending(&report, &name));
    EXPECT_EQ(name, "My Look #2");
    EXPECT_EQ(e.graph.chain[0].slot[0].effect, EffectId::Colour);
    EXPECT_FALSE(store.applyPending(&report, &name));

    // Removing a missing id fails with this exact error, and a successful removal drops the id
    // from the listing.
    EXPECT_FALSE(store.remove("nothing", error));
    EXPECT_EQ(error, "could not delete \"nothing\"");
    ASSERT_TRUE(store.remove("my-look-2", error));
    EXPECT_EQ(store.listJson().find("my-look-2"), std::string::npos);
    EXPECT_EQ(store.current(), "My Look #2");  // deleting does not change the current name
}

TEST(PresetStoreTest, SourcesAreSetByTheLoadNotByTheFrame) {
    TempDir dir;
    Engine e;
    PresetStore store(dir.path, PresetApplyWhen::nextFrame);
    store.bindEngine(e.engine);
    // Two sources, one of which cannot load, and one assignment, all read from a file as the store
    // would read it.
    dir.write("clips.json", "{\"sources\":[{\"at\":{\"channel\":0},\"path\":\"broken.mp4\"},"
                            "{\"at\":{\"channel\":1},\"path\":\"b.mp4\",\"playing\":true}],"
                            "\"assignments\":[{\"at\":{\"channel\":0,\"slot\":0},\"effect\":\"mirror\"}]}");
    std::string error;
    // The load succeeds even though channel 0's clip fails. The failure only shows up in the
    // report when the frame applies the preset.
    ASSERT_TRUE(store.load("clips", PresetRecallMask(), error)) << error;
    // Opening clips happens here, on the caller's thread; the rack waits for the frame.
    EXPECT_EQ(e.source[1].loads, 1);
    EXPECT_TRUE(e.source[1].playing_);
    EXPECT_EQ(e.graph.chain[0].slot[0].effect, EffectId::Off);
    PresetApplyReport report;
    ASSERT_TRUE(store.applyPending(&report, nullptr));
    EXPECT_EQ(e.graph.chain[0].slot[0].effect, EffectId::Mirror);
    // The frame applies the rack but does not open channel 1's clip again.
    EXPECT_EQ(e.source[1].loads, 1);  // not loaded a second time by the frame
    // The failure from the load is carried into the frame's report, with exactly one warning.
    EXPECT_EQ(report.sourceFailures, 1);
    ASSERT_EQ(report.warnings.size(), 1u);
    EXPECT_EQ(report.warnings[0], "channel 0: cannot read /media/broken.mp4");
}

TEST(PresetStoreTest, AFailedSaveKeepsThePreviousFile) {
    TempDir dir;
    Engine e;
    PresetStore store(dir.path, PresetApplyWhen::nextFrame);
    store.bindEngine(e.engine);
    std::string id, error;
    ASSERT_TRUE(store.save("keep", id, error));
    // Reads the preset file whole, so the test can compare its contents before and after the
    // failed save.
    const auto read = [&] {
        std::ifstream in(store.pathFor("keep"));
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    const std::string before = read();
    // A full disk, as far as this process can tell: writes past the limit fail (even as root).
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit tiny = old;
    // With a 512-byte soft limit, the save of the changed scene is expected to fail. The old limit
    // is restored right after save, before anything else writes.
    tiny.rlim_cur = 512;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    e.graph.chain[0].slot[0].effect = EffectId::Echo;
    const bool saved = store.save("keep", id, error);
    ::setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_FALSE(saved);
    // The save writes to "<id>.json.tmp" first, and the error must begin with "short write to"
    // that path.
    EXPECT_EQ(error.rfind("short write to " + dir.path + "/keep.json.tmp", 0), 0u) << error;
    // The earlier file is unchanged, and listing the folder still gives only "keep".
    EXPECT_EQ(read(), before);
    EXPECT_EQ(presetIdsIn(dir.path), std::vector<std::string>{"keep"});
    int entries = 0;  // the preset and nothing else: no temporary left behind
    DIR* d = ::opendir(dir.path.c_str());
    while (const dirent* ent = ::readdir(d)) entries += ent->d_name[0] != '.';
    ::closedir(d);
    EXPECT_EQ(entries, 1);
}

TEST(ChainStoreTest, RecallsOntoSeveralChainsInOneFrameMergeTheirReports) {
    TempDir dir;
    Engine e;
    ChainStore store(dir.path + "/chains", PresetApplyWhen::nextFrame);
    store.bindEngine(e.engine);
    std::string id, error;
    // Chain 3 is off the rack, so save refuses before touching the disk.
    EXPECT_FALSE(store.save("x", 3, id, error));
    EXPECT_EQ(error, "channel out of range");
    dir.write("a.json", "");  // the store's own folder is created on save
    ::mkdir((dir.path + "/chains").c_str(), 0755);
    dir.write("chains/odd.json", "{\"slots\":[\"glitter\"]}");
    dir.write("chains/odder.json", "{\"slots\":[\"off\",\"sparkle\"]}");
    // An out-of-range channel is refused before the id is even checked.
    EXPECT_FALSE(store.load("odd", 5, error));
    EXPECT_EQ(error, "channel out of range");
    EXPECT_FALSE(store.load("Odd", 0, error));
    EXPECT_EQ(error, "\"Odd\" is not a chain id");
    EXPECT_FALSE(store.load("none", 0, error));
    EXPECT_EQ(error, "no chain preset \"none\"");
    // Loads onto two different chains both stay pending, and one applyPending applies them
    // together.
    ASSERT_TRUE(store.load("odd", 0, error));
    ASSERT_TRUE(store.load("odder", 2, error));
    PresetApplyReport report;
    ASSERT_TRUE(store.applyPending(&report));
    // "glitter" and "sparkle" are unknown while "off" is known, so the merged report counts 2,
    // with one warning each.
    EXPECT_EQ(report.unknownEffects, 2);
    ASSERT_EQ(report.warnings.size(), 2u);
    EXPECT_FALSE(report.clean());
    // Neither file has a name, so current() shows the id. Chain 1 was never loaded, so it reports
    // an empty string.
    EXPECT_EQ(store.current(0), "odd");
    EXPECT_EQ(store.current(2), "odder");
    EXPECT_EQ(store.current(1), "");
}

}  // namespace
}  // namespace virel
