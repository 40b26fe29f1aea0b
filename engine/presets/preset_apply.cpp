/*
 * Turns parsed scene and chain presets into engine state, and engine state back into presets.
 * presetApply follows the recall mask in a fixed order. Slot effects, parameters, the mixer and
 * the generators are written under the rack lock. The source step then runs without that lock, and
 * the matrix and MIDI bindings are written under the lock again. presetCapture and chainCapture
 * read the same places under the lock. presetCellToModCell and presetCellOf convert matrix cells
 * between their textual and bus forms. An entry that cannot be applied is counted in the report
 * instead of stopping the recall.
 */
#include "presets/preset_apply.h"

#include <cmath>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "midi/midi_bindings.h"
#include "modulation/mod_bus.h"
#include "params/registry.h"
#include "sources/source.h"

namespace virel {

namespace {

// Casting to unsigned turns a negative index into a huge value, so one comparison rejects both -1
// and an index at or past the rack's size.
bool onRack(int chain, int slot) {
    return static_cast<unsigned>(chain) < kChainCount && static_cast<unsigned>(slot) < kSlotsPerChain;
}

// Clamps to 0..1 and narrows to float: 1.5 gives 1.0f and -0.2 gives 0.
float clamp01(double v) {
    if (!(v >= 0)) return 0;  // NaN too
    return v > 1 ? 1.0f : static_cast<float>(v);
}

// Takes the rack lock when there is one.
std::optional<std::unique_lock<std::mutex>> rackLock(const PresetEngine& e) {
    // An empty optional when there is no mutex lets callers lock the same way in single-threaded
    // use. The lock is released when the returned optional goes out of scope.
    if (!e.rackMutex) return std::nullopt;
    return std::unique_lock<std::mutex>(*e.rackMutex);
}

// Every parameter of a slot back to its registry default, row by row, so fields that are not
// parameters (a slot's render aspect, a text slot's glyphs) keep what they hold.
void resetSlotParams(ParamState& state) {
    // The default goes through clampParam like any recalled value, so a reset row obeys the same
    // range rule as a written one.
    for (int row = 0; row < kParamCount; ++row) state.writeRow(row, clampParam(VIREL_PARAMS[row], VIREL_PARAMS[row].def));
}

// Registry row of a key through a table built once: recall sets thousands of parameters in
// one frame, and a scan of the 121 keys per parameter would cost milliseconds there.
int rowOf(const std::string& key) {
    // The map holds string_views of the registry's key strings, so those strings must outlive it.
    // The static local is built on first use, and the language makes that first initialisation
    // thread-safe.
    static const std::unordered_map<std::string_view, int> rows = [] {
        std::unordered_map<std::string_view, int> m;
        for (int row = 0; row < kParamCount; ++row) m.emplace(VIREL_PARAMS[row].key, row);
        return m;
    }();
    // The std::string key converts to a string_view for the lookup. A missing key gives -1, which
    // every caller reads as no such parameter.
    const auto it = rows.find(key);
    return it == rows.end() ? -1 : it->second;
}

// ParamState::set by row: clamped by the registry; false when this build has no such key.
bool setParam(ParamState& state, const std::string& key, double value) {
    const int row = rowOf(key);
    // Short-circuits on a missing row, so an unknown key never indexes VIREL_PARAMS. The result is
    // also false when writeRow refuses the row.
    return row >= 0 && state.writeRow(row, clampParam(VIREL_PARAMS[row], value));
}

void setSlot(Graph& graph, int chain, int slot, EffectId effect, bool bypassed, const std::string& lut) {
    graph.chain[chain].slot[slot].effect = effect;
    graph.chain[chain].slot[slot].bypass = bypassed ? 1 : 0;
    // Effect and bypass go into the graph directly. The LUT name is stored only when the graph has
    // a name table; otherwise it is dropped.
    if (graph.lutNames) graph.lutNames->set(chain, slot, lut);
}

// Gives the name's text when it parses as a fit mode and null otherwise. Callers use it as a
// condition and leave the fit alone on a name fitModeFromName rejects.
const char* fitNameOf(const std::string& name, FitMode& mode) {
    return fitModeFromName(name, mode) ? name.c_str() : nullptr;
}

// Recorded when it belongs to the slot's effect, or when it differs from its default.
template <typename Fn>
void captureSlotParams(const ParamState& state, EffectId effect, Fn&& record) {
    // Each row's module is compared with the name of the slot's effect. A slot holding effect X
    // records every row of module X, plus any row of another module whose value differs from its
    // default.
    const char* current = effectName(static_cast<unsigned>(effect));
    for (int row = 0; row < kParamCount; ++row) {
        const ParamInfo& info = VIREL_PARAMS[row];
        double v = 0;
        // A row that cannot be read counts as 0. It is then recorded only if 0 differs from the
        // default or the row belongs to the effect.
        if (!state.readRow(row, v)) v = 0;
        const bool ofEffect = std::string_view(info.module) == current;
        // Comparing at float precision keeps a double that rounds to the default's float from
        // being recorded as a change.
        if (ofEffect || static_cast<float>(v) != static_cast<float>(info.def)) record(info.key, v);
    }
}

// Handles channels 0 and 1. An entry with an action asks the live hooks to open a camera or a
// feed. An entry without one sets up a clip: on the kept clip source when there is one, otherwise
// on the current source when it is a clip. A failure leaves that channel as it was and goes on to
// the next channel.
void applySources(const Preset& preset, const PresetEngine& e, PresetApplyReport& report) {
    for (int c = 0; c < 2; ++c) {
        const PresetSource& s = preset.sources[c];
        if (!s.present) continue;
        auto fail = [&](const std::string& text) {
            report.sourceFailures += 1;
            report.warn("channel " + std::to_string(c) + ": " + text + " - kept what it had");
        };
        // The parse error stored with the source (unknown action, bad live request) is reported
        // here, at recall, instead of failing the whole file.
        if (!s.action.empty()) {
            if (!s.error.empty()) {
                fail(s.error);
                continue;
            }
            const bool camera = s.live.kind == LiveRequest::Kind::Camera;
            // Picks the camera or the feed hook. Both the hook set and the chosen std::function
            // may be empty, which the next test catches.
            const auto* opener = e.live ? (camera ? &e.live->openCamera : &e.live->openFeed) : nullptr;
            if (!opener || !*opener) {
                fail(camera ? "this engine cannot open a camera" : "this engine cannot show a feed");
                continue;
            }
            LiveRequest request = s.live;
            FitMode fit;
            // Only a fit name that parses overrides the fit the live request already carried.
            if (fitNameOf(s.fit, fit)) {
                request.fitGiven = true;
                request.fit = fit;
            }
            std::string error;
            if ((*opener)(c, request, error)) {
                // Once a live source opens, clip following is turned off for that channel. This is
                // the source step's only graph write, and it holds the rack lock just for it.
                if (e.graph) {
                    auto lock = rackLock(e);
                    e.graph->follow[c].clips = false;
                }
            } else {
                // The hook's own message is preferred; an empty one falls back to "camera refused"
                // or "feed refused".
                fail(!error.empty() ? error : std::string(camera ? "camera" : "feed") + " refused");
            }
            continue;
        }
        SourceControl* current = e.source ? e.source(c) : nullptr;
        SourceControl* target = nullptr;
        // A kept clip means the channel set a clip aside. Recall can go back to it from a live
        // source only when backToClip exists; otherwise the live channel is reported and kept.
        SourceControl* kept = e.live && e.live->keptClip ? e.live->keptClip(c) : nullptr;
        if (kept) {
            if (current && current->live() && !e.live->backToClip) {
                report.sourceFailures += 1;
                report.warn("channel " + std::to_string(c) + ": cannot leave its live source - kept it");
                continue;
            }
            target = kept;
        } else {
            // Without a kept clip, a channel with no source or with a live source is skipped and
            // nothing is counted.
            if (!current || current->live()) continue;
            target = current;
        }
        if (!s.path.empty()) {
            // The stored path is resolved first. The clip is reloaded only when the resolved path
            // differs from what the target already holds, so recalling the same scene twice does
            // not reopen the file.
            const std::string path = e.resolveMedia ? e.resolveMedia(s.path) : s.path;
            if (path != target->path()) {
                std::string error;
                if (!target->load(path, error)) {
                    report.sourceFailures += 1;
                    report.warn("channel " + std::to_string(c) + ": " + error);
                    continue;
                }
            }
        }
        FitMode fit;
        if (fitNameOf(s.fit, fit)) target->setFit(fit);
        target->setLoop(s.loop);
        target->setRate(static_cast<float>(s.rate));
        if (s.playing) {
            target->play();
        } else {
            target->pause();
        }
        // backToClip is called only after path, fit, loop, rate and play state are set on the
        // target. It runs whenever the hook exists, including when there was no kept clip.
        if (e.live && e.live->backToClip) e.live->backToClip(c);
    }
}

}  // namespace

// Fills a local ModCell and copies it to out only at the end, so out is untouched when the cell is
// dropped. An unknown mode or curve only warns. An unresolvable destination, onka key, lane or
// trigger drops the cell and counts it.
bool presetCellToModCell(const PresetCell& cell, ModBus& bus, ModCell& out, PresetApplyReport& report) {
    const uint32_t dest = modDest(cell.key, cell.channel, cell.slot);
    if (dest == kNoModDest) {
        report.rejectedCells += 1;
        report.warn("\"" + cell.key + "\" is not a modulatable destination — cell dropped");
        return false;
    }
    ModCell m;
    m.dest = dest;
    m.enabled = cell.enabled;
    m.depth = static_cast<float>(cell.depth);
    // Steps keep only their low byte: 260 becomes 4 and -1 becomes 255.
    m.steps = static_cast<uint8_t>(static_cast<uint32_t>(cell.steps) & 0xFFu);
    m.riseMs = static_cast<float>(cell.riseMs);
    m.fallMs = static_cast<float>(cell.fallMs);
    // A name the lookup does not know comes back at or above kModModes. The cell is kept, and mode
    // stays as a default-constructed ModCell holds it.
    const int mode = modModeByName(cell.mode);
    if (mode >= kModModes) {
        report.warn("unknown mod mode \"" + cell.mode + "\" — defaulted");
    } else {
        m.mode = static_cast<uint8_t>(mode);
    }
    const int curve = modCurveByName(cell.curve);
    if (curve >= kModCurves) {
        report.warn("unknown mod curve \"" + cell.curve + "\" — defaulted");
    } else {
        m.curve = static_cast<uint8_t>(curve);
    }
    // The source kind is chosen in the order presetCellRead uses: onka key first, then
    // sample-and-hold, then envelope, and a plain lane last.
    if (!cell.onka.empty()) {
        const uint16_t key = bus.internOnkaKey(cell.onka);
        if (key == kNoOnkaKey) {
            report.rejectedCells += 1;
            report.warn("onka key \"" + cell.onka + "\" will not fit the key table — cell dropped");
            return false;
        }
        m.source = kModSourceOnka;
        m.onkaKey = key;
        m.whileEngaged = cell.whileEngaged;
    } else if (cell.isSampleHold) {
        const int lane = laneByName(cell.lane);
        const int trigger = triggerByName(cell.trigger);
        if (lane >= kLaneCount || trigger >= kTriggerKinds) {
            report.rejectedCells += 1;
            report.warn("sampleHold cell needs a known lane and trigger; got \"" + cell.lane + "\" and \"" +
                        cell.trigger + "\" — dropped");
            return false;
        }
        // A sample-and-hold cell reads a lane like a plain lane cell but also carries a trigger
        // and band. presetCellOf recognises it on capture by its mode being kModSampleHold.
        m.source = kModSourceLane;
        m.lane = static_cast<uint8_t>(lane);
        m.trigger = static_cast<uint8_t>(trigger);
        // The band keeps its low byte as a signed value: -1 stays -1, and 200 becomes -56.
        m.band = static_cast<int8_t>(static_cast<uint32_t>(cell.band) & 0xFFu);
    } else if (cell.isEnvelope) {
        const int trigger = triggerByName(cell.trigger);
        if (trigger >= kTriggerKinds) {
            report.rejectedCells += 1;
            report.warn("unknown trigger \"" + cell.trigger + "\" — cell dropped");
            return false;
        }
        m.source = kModSourceEnvelope;
        m.trigger = static_cast<uint8_t>(trigger);
        m.band = static_cast<int8_t>(static_cast<uint32_t>(cell.band) & 0xFFu);
        m.attackMs = static_cast<float>(cell.attackMs);
        m.holdMs = static_cast<float>(cell.holdMs);
        m.decayMs = static_cast<float>(cell.decayMs);
    } else {
        const int lane = laneByName(cell.lane);
        if (lane >= kLaneCount) {
            report.rejectedCells += 1;
            report.warn("unknown lane \"" + cell.lane + "\" — cell dropped");
            return false;
        }
        m.source = kModSourceLane;
        m.lane = static_cast<uint8_t>(lane);
    }
    out = m;
    return true;
}

// A fresh report lets the caller merge this step's findings with those of the locked part.
PresetApplyReport presetApplySources(const Preset& p, const PresetEngine& e) {
    PresetApplyReport report;
    applySources(p, e, report);
    return report;
}

// Reverses presetCellToModCell. The form is chosen by mode first, so any cell in kModSampleHold
// mode is written as sample-and-hold whatever its source. Envelope, onka and lane forms are then
// chosen by source.
PresetCell presetCellOf(const ModBus& bus, int row, const ModCell& m) {
    PresetCell c;
    c.index = row;
    c.enabled = m.enabled;
    const int param = modDestParam(m.dest);
    // A destination whose parameter index falls outside the registry gives an empty key.
    c.key = param >= 0 && param < kParamCount ? VIREL_PARAMS[param].key : "";
    c.channel = modDestChain(m.dest);
    c.slot = modDestSlot(m.dest);
    c.depth = m.depth;
    c.mode = modModeName(m.mode);
    c.curve = modCurveName(m.curve);
    c.steps = m.steps;
    c.riseMs = m.riseMs;
    c.fallMs = m.fallMs;
    if (m.mode == kModSampleHold) {
        c.isSampleHold = true;
        c.lane = laneName(m.lane);
        c.trigger = triggerName(m.trigger);
        c.band = m.band;
    } else if (m.source == kModSourceEnvelope) {
        c.isEnvelope = true;
        c.trigger = triggerName(m.trigger);
        c.band = m.band;
        c.attackMs = m.attackMs;
        c.holdMs = m.holdMs;
        c.decayMs = m.decayMs;
    } else if (m.source == kModSourceOnka) {
        c.onka = bus.keys.name(m.onkaKey);
        c.whileEngaged = m.whileEngaged;
    } else {
        c.lane = laneName(m.lane);
    }
    return c;
}

PresetApplyReport presetApply(const Preset& p, const PresetRecallMask& mask, const PresetEngine& e) {
    PresetApplyReport report;
    {
        // This first locked block covers chain, params, mix and generators. It closes before the
        // source step so that loading a clip never holds the rack lock.
        auto lock = rackLock(e);
        if (mask.chain && e.graph) {
            for (const PresetAssignment& a : p.assignments) {
                // Off-rack assignments are skipped without counting. Assignments whose effect name
                // is unknown are counted and leave the slot as it was.
                if (!onRack(a.channel, a.slot)) continue;
                EffectId effect;
                if (!effectFromName(a.effect, effect)) {
                    report.unknownEffects += 1;
                    report.warn("unknown effect \"" + a.effect + "\" — slot left as it was");
                    continue;
                }
                setSlot(*e.graph, a.channel, a.slot, effect, a.bypassed, a.lut);
            }
            // Enable flags are copied for every chain, whether or not the file listed it.
            for (int c = 0; c < kChainCount; ++c) e.graph->chain[c].enabled = p.chainEnabled[c];
        }
        if (mask.params && e.paramGrid) {
            // Every slot is reset before the file's values are written, so a parameter the file
            // omits returns to its default instead of keeping the previous scene's value. Capture
            // leaves out exactly such default values outside a slot's effect.
            for (int c = 0; c < kChainCount; ++c) {
                for (int s = 0; s < kSlotsPerChain; ++s) resetSlotParams(e.paramGrid[c][s]);
            }
            for (const PresetParam& param : p.params) {
                if (!onRack(param.channel, param.slot)) {
                    report.unknownKeys += 1;
                    report.warn("\"" + param.key + "\" addressed off the rack — ignored");
                } else if (!setParam(e.paramGrid[param.channel][param.slot], param.key, param.value)) {
                    report.unknownKeys += 1;
                    report.warn("this build has no parameter \"" + param.key + "\" — ignored");
                }
            }
        }
        if (mask.mix && e.graph) {
            Graph& g = *e.graph;
            g.crossfade = clamp01(p.crossfade);
            g.curve = clamp01(p.curve);
            g.levelA = clamp01(p.levelA);
            g.levelB = clamp01(p.levelB);
            BlendMode blend;
            if (blendModeFromName(p.blend, blend)) {
                g.blend = blend;
            } else {
                report.warn("unknown blend mode \"" + p.blend + "\" — mixer left in " +
                            blendModeName(static_cast<unsigned>(g.blend)));
            }
            if (p.hasFollow) {
                for (int c = 0; c < kChannels; ++c) {
                    const PresetFollow& f = p.follow[c];
                    // Any negative audio index is stored as -1.
                    g.follow[c].audio = f.audio < 0 ? -1 : f.audio;
                    g.follow[c].level = f.level;
                    g.follow[c].amount = clamp01(f.amount);
                    g.follow[c].position = f.position;
                    g.follow[c].clips = f.clips;
                    g.follow[c].anchor = -1.0;
                }
            }
        }
        if (e.bus && p.hasGenerators) {
            const double hz[2] = {p.lfo0Hz, p.lfo1Hz};
            const double beats[2] = {p.lfo0Beats, p.lfo1Beats};
            for (int i = 0; i < 2; ++i) {
                // Rates are clamped to 0.01..20 Hz, and a non-finite rate becomes 0.5: 40 becomes
                // 20, 0.001 becomes 0.01. Beats of zero or less become 0, and larger values are
                // capped at 256.
                const double h = std::isfinite(hz[i]) ? std::fmin(std::fmax(hz[i], 0.01), 20.0) : 0.5;
                const double b = beats[i] > 0 ? std::fmin(beats[i], 256.0) : 0.0;
                e.bus->setLfo(i, &h, &b);
            }
            const int every = ModBus::randomEveryByName(p.randomEvery);
            // A result above 2 is treated as an unknown name, and the bus keeps its current
            // period.
            if (every <= 2) {
                e.bus->setRandomEvery(every);
            } else {
                report.warn("unknown random period \"" + p.randomEvery + "\" — left as it was");
            }
        }
    }
    // Runs after the mix step, so a channel that opens a live source ends with clip following off
    // even if the file's follow entry turned it on.
    if (mask.sources) applySources(p, e, report);

    // The second lock covers the matrix and the bindings and is held until the function returns.
    auto lock = rackLock(e);
    if (mask.matrix && e.bus) {
        // All rows are cleared first, so rows the file leaves out end empty. Each accepted cell
        // goes to the row its index names.
        for (int row = 0; row < kModRows; ++row) e.bus->clearRow(row);
        for (const PresetCell& cell : p.matrix) {
            if (cell.index < 0 || cell.index >= kModRows) {
                report.rejectedCells += 1;
                report.warn("matrix cell index " + std::to_string(cell.index) + " out of range — dropped");
                continue;
            }
            ModCell m;
            if (presetCellToModCell(cell, *e.bus, m, report)) e.bus->writeRowReset(cell.index, m);
        }
    }
    if (mask.midi && e.bindings && p.hasMidi) {
        // Bindings are replaced only when the file has a midi section. Each binding is set, then
        // cleared again if this build has no parameter of its key, so that slot ends up empty.
        e.bindings->clearAll();
        for (const auto& [index, binding] : p.midi) {
            if (index < 0 || index >= MidiBindings::kSlots) {
                report.rejectedCells += 1;
                report.warn("MIDI binding index " + std::to_string(index) + " out of range — dropped");
                continue;
            }
            e.bindings->set(index, binding);
            if (rowOf(binding.key) < 0) {
                e.bindings->clear(index);
                report.unknownKeys += 1;
                report.warn("this build has no parameter \"" + binding.key + "\" — MIDI binding dropped");
            }
        }
    }
    return report;
}

// Captures graph, parameters, generators, matrix and bindings under one lock, then the sources
// without it. Every slot becomes an assignment, so recalling a captured scene rewrites every slot
// on the rack.
Preset presetCapture(const std::string& name, const PresetEngine& e) {
    Preset p;
    p.name = name;
    {
        auto lock = rackLock(e);
        if (e.graph) {
            const Graph& g = *e.graph;
            for (int c = 0; c < kChainCount; ++c) {
                p.chainEnabled[c] = g.chain[c].enabled;
                for (int s = 0; s < kSlotsPerChain; ++s) {
                    PresetAssignment a;
                    a.channel = c;
                    a.slot = s;
                    a.effect = effectName(static_cast<unsigned>(g.chain[c].slot[s].effect));
                    a.bypassed = g.chain[c].slot[s].bypass != 0;
                    if (g.lutNames) a.lut = g.lutNames->get(c, s);
                    p.assignments.push_back(std::move(a));
                }
            }
            p.crossfade = g.crossfade;
            p.curve = g.curve;
            p.levelA = g.levelA;
            p.levelB = g.levelB;
            p.blend = blendModeName(static_cast<unsigned>(g.blend));
            for (int c = 0; c < kChannels; ++c) {
                p.follow[c] = {g.follow[c].audio, g.follow[c].level, g.follow[c].amount, g.follow[c].position,
                               g.follow[c].clips};
            }
            p.hasFollow = true;
        }
        if (e.paramGrid) {
            for (int c = 0; c < kChainCount; ++c) {
                for (int s = 0; s < kSlotsPerChain; ++s) {
                    // Without a graph, the effect that decides which rows are recorded is Off.
                    const EffectId effect = e.graph ? e.graph->chain[c].slot[s].effect : EffectId::Off;
                    captureSlotParams(e.paramGrid[c][s], effect,
                                      [&](const char* key, double v) { p.params.push_back({key, c, s, v}); });
                }
            }
        }
        if (e.bus) {
            p.lfo0Hz = e.bus->lfoRate(0);
            p.lfo1Hz = e.bus->lfoRate(1);
            p.lfo0Beats = e.bus->lfoBeats(0);
            p.lfo1Beats = e.bus->lfoBeats(1);
            p.randomEvery = randomEveryName(static_cast<unsigned>(e.bus->randomEvery()));
            p.hasGenerators = true;
            ModCell cells[kModRows];
            e.bus->copyCells(cells);
            for (int row = 0; row < kModRows; ++row) {
                // Only occupied rows are stored, each with its row number as index so recall puts
                // it back on the same row.
                if (cells[row].occupied()) p.matrix.push_back(presetCellOf(*e.bus, row, cells[row]));
            }
        }
        if (e.bindings) {
            p.hasMidi = true;
            p.midi = e.bindings->all();
        }
    }
    // A channel whose source is not loaded stays absent, and so does a live source that gives no
    // request.
    for (int c = 0; c < 2 && e.source; ++c) {
        const SourceControl* src = e.source(c);
        if (!src || !src->loaded()) continue;
        PresetSource& s = p.sources[c];
        s.fit = fitModeName(src->fit());
        if (src->live()) {
            const std::optional<LiveRequest> request = src->liveRequest();
            if (!request) continue;
            s.present = true;
            s.action = request->kind == LiveRequest::Kind::Camera ? "camera" : "feed";
            s.live = *request;
            if (request->fitGiven) s.fit = fitModeName(request->fit);
        } else {
            s.present = true;
            s.kind = src->kind();
            // The path is stored in identified form, which resolveMedia turns back into a path on
            // recall.
            s.path = e.identifyMedia ? e.identifyMedia(src->path()) : src->path();
            s.loop = src->looping();
            s.playing = src->playing();
            s.rate = src->rate();
        }
    }
    return p;
}

// Applies a chain preset to any chain index, not only the one it was captured from. It takes the
// rack lock once for everything and reads no mask. Slots, routes and parameters are applied in
// that order.
PresetApplyReport chainApply(const ChainPreset& p, int chain, const PresetEngine& e) {
    PresetApplyReport report;
    if (chain < 0 || chain >= kChainCount) {
        report.warn("channel " + std::to_string(chain) + " is off the rack");
        return report;
    }
    auto lock = rackLock(e);
    if (e.graph) {
        for (int s = 0; s < kSlotsPerChain; ++s) {
            EffectId effect;
            if (!effectFromName(p.slots[s], effect)) {
                report.unknownEffects += 1;
                report.warn("unknown effect \"" + p.slots[s] + "\" — slot " + std::to_string(s) + " left as it was");
                continue;
            }
            setSlot(*e.graph, chain, s, effect, p.bypassed[s], p.luts[s]);
        }
    }
    // Rows aimed at this chain are cleared and other chains' rows stay. occupied[] then marks the
    // free rows, and routes fill the lowest ones in order. With rows 0 and 2 held by another
    // chain, two routes land on rows 1 and 3.
    if (e.bus && p.hasRoutes) {
        ModCell cells[kModRows];
        e.bus->copyCells(cells);
        bool occupied[kModRows];
        for (int row = 0; row < kModRows; ++row) {
            occupied[row] = cells[row].occupied();
            if (occupied[row] && modDestChain(cells[row].dest) == chain) {
                e.bus->clearRow(row);
                occupied[row] = false;
            }
        }
        int next = 0;
        for (const PresetCell& route : p.routes) {
            // A route whose slot is off the chain is counted but adds no warning line.
            if (route.slot < 0 || route.slot >= kSlotsPerChain) {
                report.rejectedCells += 1;
                continue;
            }
            PresetCell placed = route;
            // The captured channel is replaced by the target chain, so a route captured from chain
            // 0 lands on whichever chain is recalled.
            placed.channel = chain;
            ModCell m;
            // The conversion runs before a free row is searched, so a dropped cell takes no row.
            if (!presetCellToModCell(placed, *e.bus, m, report)) continue;
            while (next < kModRows && occupied[next]) ++next;
            if (next == kModRows) {
                report.rejectedCells += 1;
                report.warn("the matrix is full — a route of the look dropped");
                continue;
            }
            e.bus->writeRowReset(next, m);
            occupied[next] = true;
        }
    }
    if (e.paramGrid) {
        // As in presetApply, every slot of the chain is reset first, so omitted parameters return
        // to their defaults.
        for (int s = 0; s < kSlotsPerChain; ++s) resetSlotParams(e.paramGrid[chain][s]);
        for (const ChainParam& param : p.params) {
            if (param.slot < 0 || param.slot >= kSlotsPerChain) {
                report.unknownKeys += 1;
                report.warn("\"" + param.key + "\" addressed at slot " + std::to_string(param.slot) + " — ignored");
            } else if (!setParam(e.paramGrid[chain][param.slot], param.key, param.value)) {
                report.unknownKeys += 1;
                report.warn("this build has no parameter \"" + param.key + "\" — ignored");
            }
        }
    }
    return report;
}

// An off-rack chain gives a preset holding only its name. hasRoutes is set whenever a bus exists,
// even with no row aimed at this chain. Recalling such a preset then clears that chain's rows.
ChainPreset chainCapture(const std::string& name, int chain, const PresetEngine& e) {
    ChainPreset p;
    p.name = name;
    if (chain < 0 || chain >= kChainCount) return p;
    auto lock = rackLock(e);
    if (e.bus) {
        p.hasRoutes = true;
        ModCell cells[kModRows];
        e.bus->copyCells(cells);
        for (int row = 0; row < kModRows; ++row) {
            if (cells[row].occupied() && modDestChain(cells[row].dest) == chain) {
                PresetCell route = presetCellOf(*e.bus, row, cells[row]);
                // Channel -1 marks the route form; chainApply fills in the target chain.
                route.channel = -1;
                p.routes.push_back(std::move(route));
            }
        }
    }
    for (int s = 0; s < kSlotsPerChain; ++s) {
        // Without a graph, slots keep ChainPreset's "off" entries, and parameters are chosen as
        // for an Off slot.
        const EffectId effect = e.graph ? e.graph->chain[chain].slot[s].effect : EffectId::Off;
        if (e.graph) {
            p.slots[s] = effectName(static_cast<unsigned>(effect));
            p.bypassed[s] = e.graph->chain[chain].slot[s].bypass != 0;
            if (e.graph->lutNames) p.luts[s] = e.graph->lutNames->get(chain, s);
        }
        if (e.paramGrid) {
            captureSlotParams(e.paramGrid[chain][s], effect,
                              [&](const char* key, double v) { p.params.push_back({key, s, v}); });
        }
    }
    return p;
}

}  // namespace virel
