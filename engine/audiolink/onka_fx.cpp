// The mapping's per-frame run: loading and releasing links through rack slots and modulation
// cells, keeping ownership right after the user edits the chain, and following rows.
#include <algorithm>
#include <cmath>

#include "audiolink/onka_fx.h"
#include "modulation/mod_bus.h"

namespace virel {
namespace {

// Where an effect goes in a chain: geometry before colour, colour grading last.
int effectRank(int e) {
    // place inserts an effect before the first slot whose rank is higher. Feedback and echo rank
    // 0, geometry 1, RGB shift 2, unlisted effects 3 and colour 4.
    switch (static_cast<EffectId>(e)) {
    case EffectId::Feedback:
    case EffectId::Echo: return 0;
    case EffectId::Transform:
    case EffectId::Mirror:
    case EffectId::Displace:
    case EffectId::Shake: return 1;
    case EffectId::RGBShift: return 2;
    case EffectId::Colour: return 4;
    default: return 3;
    }
}

// A channel outside 0..kOnkaChannels-1, such as -1, reads the instrument's global value slot.
int valueChannel(int ch) { return ch >= 0 && ch < kOnkaChannels ? ch : kOnkaGlobal; }

// A '.' is appended because layers hold bare module names like "mirror", and onkaFxEffectOf
// matches the text before the first dot.
bool isLayer(const OnkaFxLink& link, int effect) {
    for (const std::string& l : link.layers) {
        if (onkaFxEffectOf(l + ".") == effect) return true;
    }
    return false;
}

}  // namespace

// A record counts as ours only while its cell is occupied, its source is the instrument, and its
// chain, key and parameter all still match. A row the user has edited or reused fails this test,
// so settle drops the record and unload never clears the user's cell.
bool OnkaFx::stillCreated(const ModBus& bus, const CellRecord& rec, int f) const {
    const ModCell c = bus.cell(rec.cell);
    return c.occupied() && c.source == kModSourceOnka && modDestChain(c.dest) == f && c.onkaKey == rec.cellKey &&
           modDestParam(c.dest) == rec.param;
}

// Filter and reverb have no engaged flag. They sound when their presence value is a number and
// their gate is above 0.5. Every other link sounds when its ".engaged" value is above 0.5. Until
// the instrument publishes the key, its index is kNoOnkaKey and the link is silent.
bool OnkaFx::sounding(const ModBus& bus, int link, int ch) {
    const uint16_t k = presenceKeys_[link].index(bus.keys);
    if (k == kNoOnkaKey) return false;
    const std::string& id = links_[link].id;
    if (id == "filter" || id == "reverb") {
        return !std::isnan(bus.keys.value(k, valueChannel(ch))) && bus.onkaGate(k, ch) > 0.5f;
    }
    return bus.keys.value(k, valueChannel(ch)) > 0.5f;
}

// Non-delay links linger 0.35 s. The delay lingers for its tail value (default 1) times 240/bpm
// seconds. Example: at 120 bpm and a tail of 1.5, 1.5 × 2 = 3 s. When bpm is 1 or less, or not
// finite, the bar counts as 2 s.
double OnkaFx::releaseSec(const ModBus& bus, int link, int ch) {
    if (links_[link].id != "delay") return 0.35;
    double t = 1.0;
    const uint16_t k = delayTailKey_.index(bus.keys);
    if (k != kNoOnkaKey) {
        const double v = bus.keys.value(k, valueChannel(ch));
        if (!std::isnan(v)) t = onkaKeyUnits(bus.keys, k, v);
    }
    const double bpm = bus.clock.bpm.load(std::memory_order_relaxed);
    const double bar = bpm > 1 && std::isfinite(bpm) ? 240.0 / bpm : 2.0;
    // A hostile tail must not keep visuals up for ever, nor be NaN.
    const double tail = std::isfinite(t * bar) ? t * bar : 0.35;
    return std::clamp(tail, 0.35, 3600.0);
}

// Turns the filter link's Hz gates into positions on each key's range. With a log-scaled range of
// 20..20000, 200 Hz gives log(10)/log(1000) = 1/3. When a gate is 0 or less, the key is missing,
// or the range is empty, the default is used (0.9999 or 0.0001). links_[6] is "filter" because
// inOrder keeps kOnkaFxIds order.
void OnkaFx::thresholds(ModBus& bus) {
    const OnkaFxLink& filter = links_[6];
    auto norm = [&](CachedOnkaKey& key, double hz, float def) {
        const uint16_t k = key.index(bus.keys);
        if (hz <= 0 || k == kNoOnkaKey) return def;
        const double lo = bus.keys.min(k), hi = bus.keys.max(k);
        if (!(lo < hi)) return def;
        // The result is not clamped. A gate outside the key's range gives a value below 0 or above
        // 1.
        const double t = bus.keys.logScale(k) && lo > 0 ? std::log(hz / lo) / std::log(hi / lo) : (hz - lo) / (hi - lo);
        return std::isnan(t) ? def : static_cast<float>(t);
    };
    bus.lowpassThreshold.store(norm(lowpassKey_, filter.onBelowHz, 0.9999f), std::memory_order_relaxed);
    bus.highpassThreshold.store(norm(highpassKey_, filter.onAboveHz, 0.0001f), std::memory_order_relaxed);
}

// Runs one frame in a fixed order. First, any edit flagged by a setter unloads every loaded link.
// Then ownership is settled against the user's chain edits, follow rows are updated, the filter
// thresholds are stored, and finally links are loaded or counted down to release. releaseLeft is
// -1 while a link sounds; once it stops, the timer is set once and decremented by dt each frame.
bool OnkaFx::tick(Graph& graph, ModBus& bus, Grid& userGrid, double dt) {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    // A negative or non-finite dt counts as 0, so a bad frame time cannot end or stretch a release
    // at once.
    if (!std::isfinite(dt) || dt < 0) dt = 0;
    bool changed = false;
    if (reloadAll_) {
        reloadAll_ = false;
        for (int f = 0; f < kChannels; ++f) {
            for (int i = 0; i < kOnkaFxLinks; ++i) {
                if (!runtime_[f][i].loaded) continue;
                // No write-back here: the rows were just edited, and copying old cell depths over
                // them would undo the edit. Unloaded links are loaded again by the loop below on
                // the next sounding frame.
                unload(graph, bus, f, i, false);
                changed = true;
            }
        }
    }
    // Settling comes before follow, so follow writes only into slots that are still owned and
    // cells that are still ours.
    for (int f = 0; f < kChannels; ++f) settle(graph, bus, f);
    for (int f = 0; f < kChannels; ++f) follow(bus, userGrid, f);
    thresholds(bus);

    for (int f = 0; f < kChannels; ++f) {
        const int ch = bus.onkaChannel[f].load(std::memory_order_relaxed);
        for (int i = 0; i < kOnkaFxLinks; ++i) {
            const OnkaFxLink& link = links_[i];
            Runtime& rt = runtime_[f][i];
            // A negative channel means the chain follows no instrument channel, so its links move
            // toward release.
            if (ch >= 0 && link.on && !link.rows.empty() && sounding(bus, i, ch)) {
                rt.releaseLeft = -1.0;
                if (!rt.loaded) {
                    load(graph, bus, userGrid, f, i);
                    changed = true;
                }
            } else if (rt.loaded) {
                // The release time is fixed when the link goes quiet. A link that sounds again
                // resets it to -1.
                if (rt.releaseLeft < 0) rt.releaseLeft = releaseSec(bus, i, ch);
                rt.releaseLeft -= dt;
                if (rt.releaseLeft <= 0) {
                    unload(graph, bus, f, i, true);
                    changed = true;
                }
            }
        }
    }
    return changed;
}

// Returns the slot holding effect for link i, or -1 when the chain has no Off slot. An owned slot
// already holding the effect is reused. Otherwise the first free slot d is bubbled down to the
// rank position p. Example: [Mirror, Colour, Off] with RGB shift gives d=2 and p=1, so
// exchange(1,2) yields [Mirror, Off, Colour], and slot 1 takes RGB shift.
int OnkaFx::place(Graph& graph, ModBus& bus, Grid& grid, int f, int i, int effect) {
    Runtime& rt = runtime_[f][i];
    Graph::Chain& chain = graph.chain[f];
    for (int s = 0; s < kSlotsPerChain; ++s) {
        if (rt.owned[s] && static_cast<int>(chain.slot[s].effect) == effect) return s;
    }
    int d = -1;
    for (int s = 0; s < kSlotsPerChain && d < 0; ++s) {
        if (chain.slot[s].effect == EffectId::Off) d = s;
    }
    if (d < 0) return -1;
    int p = d;
    for (int s = 0; s < kSlotsPerChain; ++s) {
        const int e = static_cast<int>(chain.slot[s].effect);
        if (e != 0 && effectRank(e) > effectRank(effect)) {
            p = s;
            break;
        }
    }
    const int target = std::min(p, d);
    // Each adjacent exchange moves a whole slot together with its LUT name, parameters, routes and
    // ownership flags, so every shifted effect keeps its settings.
    for (int h = d; h > target; --h) exchange(graph, bus, grid, f, h - 1, h);
    // The new slot starts from default parameters. The link's starting sets for this effect are
    // then written in the parameters' own units.
    for (int row = 0; row < kParamCount; ++row) grid[f][target].writeRow(row, VIREL_PARAMS[row].def);
    for (const OnkaFxSet& set : links_[i].sets) {
        if (onkaFxEffectOf(set.key) == effect) grid[f][target].set(set.key, set.value);
    }
    chain.slot[target].effect = static_cast<EffectId>(effect);
    chain.slot[target].bypass = 0;
    rt.owned[target] = true;
    return target;
}

void OnkaFx::exchange(Graph& graph, ModBus& bus, Grid& grid, int f, int a, int b) {
    if (a == b) return;
    std::swap(graph.chain[f].slot[a], graph.chain[f].slot[b]);
    if (graph.lutNames) {
        const std::string la = graph.lutNames->get(f, a);
        graph.lutNames->set(f, a, graph.lutNames->get(f, b));
        graph.lutNames->set(f, b, la);
    }
    const ParamState keep = grid[f][a];
    grid[f][a] = grid[f][b];
    grid[f][b] = keep;
    bus.moveRoutes(f, a, b);
    // Ownership flags are swapped for every link on the chain, not only the one being placed.
    for (int i = 0; i < kOnkaFxLinks; ++i) std::swap(runtime_[f][i].owned[a], runtime_[f][i].owned[b]);
}

// Places every layer. Each set then becomes a Set cell keyed on the presence value, holding its
// value while the link is engaged. A row with follow 0 becomes an Add cell driven by its
// instrument key with its own depth and curve. A follow row becomes a Set cell whose depth
// follow() keeps rewriting. Effects that found no free slot are listed in noSlot for encode to
// report.
void OnkaFx::load(Graph& graph, ModBus& bus, Grid& grid, int f, int i) {
    Runtime& rt = runtime_[f][i];
    rt = Runtime{};
    rt.loaded = true;
    const OnkaFxLink& link = links_[i];
    auto noSlot = [&](int e) {
        const std::string name = effectName(static_cast<unsigned>(e));
        if (std::find(rt.noSlot.begin(), rt.noSlot.end(), name) == rt.noSlot.end()) rt.noSlot.push_back(name);
    };
    for (const std::string& layer : link.layers) {
        const int e = onkaFxEffectOf(layer + ".");
        if (e != 0 && place(graph, bus, grid, f, i, e) < 0) noSlot(e);
    }
    const uint16_t presence = bus.internOnkaKey(presenceNames_[i]);

    for (const OnkaFxSet& set : link.sets) {
        const int e = onkaFxEffectOf(set.key);
        int s = -1;
        for (int k = 0; k < kSlotsPerChain && s < 0; ++k) {
            if (rt.owned[k] && static_cast<int>(graph.chain[f].slot[k].effect) == e) s = k;
        }
        const int param = paramIndex(set.key);
        if (s < 0 || presence == kNoOnkaKey || param < 0 || !VIREL_PARAMS[param].modulatable()) continue;
        // A full matrix stops the loop, since no later set can get a row either.
        const int row = bus.highestEmptyRow();
        if (row < 0) break;
        ModCell c;
        c.enabled = true;
        c.source = kModSourceOnka;
        c.onkaKey = presence;
        c.whileEngaged = true;
        c.dest = packModDest(param, f, s);
        c.depth = static_cast<float>(valueToNorm(VIREL_PARAMS[param], set.value));
        c.curve = kModCurveLin;
        c.steps = 4;
        c.mode = kModSet;
        c.attackMs = 0, c.holdMs = 0, c.decayMs = 120, c.riseMs = 40, c.fallMs = 250;
        bus.writeRowReset(row, c);
        // A row index of -1 marks a set, so unload never writes its depth back into rows.
        rt.cells.push_back({row, -1, c.depth, presence, static_cast<uint16_t>(param), 0xFFFF, 0.0f});
    }

    for (size_t j = 0; j < link.rows.size(); ++j) {
        const OnkaFxRow& r = link.rows[j];
        const int e = onkaFxEffectOf(r.key);
        // Rows are placed even when their effect is not a listed layer.
        const int s = place(graph, bus, grid, f, i, e);
        if (s < 0) {
            noSlot(e);
            continue;
        }
        const int row = bus.highestEmptyRow();
        if (row < 0) break;
        const uint16_t src = bus.internOnkaKey(r.onka);
        const int param = paramIndex(r.key);
        if (src == kNoOnkaKey || param < 0 || !VIREL_PARAMS[param].modulatable()) continue;
        ModCell c;
        c.enabled = true;
        c.source = kModSourceOnka;
        c.whileEngaged = true;
        c.dest = packModDest(param, f, s);
        c.steps = 4;
        c.attackMs = 0, c.holdMs = 0, c.decayMs = 120, c.fallMs = 250;
        // The record's row is j, the index into link.rows, which unload uses for write-back. The
        // matrix row goes in the cell field.
        CellRecord rec{row, static_cast<int>(j), 0.0f, 0, static_cast<uint16_t>(param), 0xFFFF, 0.0f};
        if (r.follow == 0) {
            c.onkaKey = src;
            c.depth = r.depth;
            c.curve = r.curve;
            c.mode = kModAdd;
            c.riseMs = 20;
        } else {
            // A follow row needs the presence key for its Set cell. Without it the row is skipped
            // and the matrix row stays empty.
            if (presence == kNoOnkaKey) continue;
            c.onkaKey = presence;
            c.depth = static_cast<float>(valueToNorm(VIREL_PARAMS[param], VIREL_PARAMS[param].def));
            c.curve = kModCurveLin;
            c.mode = kModSet;
            c.riseMs = 40;
            rec.sourceKey = src;
            rec.follow = r.follow;
        }
        // The depth at load is kept so that unload can tell whether the user changed it on the
        // matrix.
        rec.valueAtLoad = c.depth;
        rec.cellKey = c.onkaKey;
        bus.writeRowReset(row, c);
        rt.cells.push_back(rec);
    }
}

// Clears each cell that is still ours. With writeBack, an Add cell whose depth the user changed
// copies that depth into its row, and a save is queued. Owned slots still holding one of the
// link's layers are switched Off; a slot the user changed to another effect keeps that effect.
// Bypass is cleared on every owned slot.
void OnkaFx::unload(Graph& graph, ModBus& bus, int f, int i, bool writeBack) {
    Runtime& rt = runtime_[f][i];
    OnkaFxLink& link = links_[i];
    bool wrote = false;
    for (const CellRecord& rec : rt.cells) {
        if (!stillCreated(bus, rec, f)) continue;
        const ModCell c = bus.cell(rec.cell);
        // The bounds check guards against rows that have shrunk since load.
        if (writeBack && rec.row >= 0 && rec.follow == 0 && c.depth != rec.valueAtLoad &&
            static_cast<size_t>(rec.row) < link.rows.size()) {
            link.rows[static_cast<size_t>(rec.row)].depth = c.depth;
            wrote = true;
        }
        bus.clearRow(rec.cell);
    }
    for (int s = 0; s < kSlotsPerChain; ++s) {
        if (!rt.owned[s]) continue;
        Graph::Slot& slot = graph.chain[f].slot[s];
        if (isLayer(link, static_cast<int>(slot.effect))) slot.effect = EffectId::Off;
        slot.bypass = 0;
    }
    rt = Runtime{};
    if (wrote) queueSaveLocked();
}

// The caller holds mutex_. Any text still waiting is replaced, so the worker writes only the
// newest mapping.
void OnkaFx::queueSaveLocked() {
    if (path_.empty()) return;
    // The frame thread must not wait for a disk: the worker writes the newest text.
    std::string text = encodeLocked(false) + "\n";
    {
        std::lock_guard<std::mutex> lock(saveMutex_);
        savePath_ = path_;
        saveText_ = std::move(text);
        savePending_ = true;
    }
    saveCv_.notify_all();
}

// Ownership is dropped for each slot whose effect is no longer a layer, or for all owned slots
// when the link has none. Records whose cells are no longer ours are then dropped. A surviving
// cell whose slot no longer holds its effect, for example after the user moved slots, is
// retargeted to an owned slot that does. If there is none, it stays where it is.
void OnkaFx::settle(Graph& graph, ModBus& bus, int f) {
    for (int i = 0; i < kOnkaFxLinks; ++i) {
        Runtime& rt = runtime_[f][i];
        if (!rt.loaded) continue;
        const OnkaFxLink& link = links_[i];
        for (int s = 0; s < kSlotsPerChain; ++s) {
            if (rt.owned[s] && (link.layers.empty() || !isLayer(link, static_cast<int>(graph.chain[f].slot[s].effect))))
                rt.owned[s] = false;
        }
        std::erase_if(rt.cells, [&](const CellRecord& rec) { return !stillCreated(bus, rec, f); });
        for (const CellRecord& rec : rt.cells) {
            ModCell c = bus.cell(rec.cell);
            const int effect = onkaFxEffectOf(VIREL_PARAMS[rec.param].key);
            const int slot = modDestSlot(c.dest);
            // The slot decoded from dest is bounds-checked before it indexes the chain.
            if (slot < kSlotsPerChain && static_cast<int>(graph.chain[f].slot[slot].effect) == effect) continue;
            for (int s = 0; s < kSlotsPerChain; ++s) {
                if (rt.owned[s] && static_cast<int>(graph.chain[f].slot[s].effect) == effect) {
                    c.dest = packModDest(rec.param, f, s);
                    bus.storeCell(c, rec.cell);
                    break;
                }
            }
        }
    }
}

void OnkaFx::follow(ModBus& bus, Grid& grid, int f) {
    const int ch = bus.onkaChannel[f].load(std::memory_order_relaxed);
    if (ch < 0) return;
    for (int i = 0; i < kOnkaFxLinks; ++i) {
        Runtime& rt = runtime_[f][i];
        if (!rt.loaded) continue;
        for (const CellRecord& rec : rt.cells) {
            if (rec.follow == 0 || rec.sourceKey == kNoOnkaKey || !bus.keys.valid(rec.sourceKey)) continue;
            if (!stillCreated(bus, rec, f)) continue;
            double v = bus.keys.value(rec.sourceKey, valueChannel(ch));
            if (std::isnan(v)) continue;
            v = onkaKeyUnits(bus.keys, rec.sourceKey, v);
            const ParamInfo& info = VIREL_PARAMS[rec.param];
            const double n = valueToNorm(info, v * rec.follow);
            if (!std::isfinite(n)) continue;
            ModCell c = bus.cell(rec.cell);
            if (c.depth != static_cast<float>(n)) {
                // Only a change is stored: every store makes the frame copy the whole matrix.
                c.depth = static_cast<float>(n);
                bus.storeCell(c, rec.cell);
            }
            const int slot = modDestSlot(c.dest);
            // Only owned slots are written, so a slot the user has taken back keeps the user's
            // value.
            if (slot < kSlotsPerChain && rt.owned[slot]) grid[f][slot].writeRow(rec.param, normToValue(info, n));
        }
    }
}

}  // namespace virel
