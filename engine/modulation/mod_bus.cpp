// ModBus: row sharing, lanes, triggers, per-row evaluation and the fold.
#include "modulation/mod_bus.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "params/registry.h"

namespace virel {

namespace {

// Returns the fractional part in [0, 1), so -0.25 gives 0.75. Infinities produce NaN, which is
// returned as 0.
float fracf(float x) {
    const float f = x - std::floor(x);
    return std::isnan(f) ? 0.0f : f;
}

}  // namespace

ModBus::ModBus() = default;

// ---------------------------------------------------------------- rows, any thread

ModCell ModBus::cell(int row) const {
    // An out-of-range row returns an empty cell without taking the lock.
    if (row < 0 || row >= kModRows) return ModCell{};
    std::lock_guard<std::mutex> lock(rowMutex_);
    // The copy is taken under the lock, so a caller never sees a cell halfway through an edit.
    return rows_[row];
}

void ModBus::copyCells(ModCell out[kModRows]) const {
    std::lock_guard<std::mutex> lock(rowMutex_);
    std::copy(rows_, rows_ + kModRows, out);
}

namespace {
// Returns the first row whose route matches the cell. Failing that, it returns the lowest
// unoccupied row, or -1 when every row is occupied and none matches.
int findOrAllocateIn(const ModCell* rows, const ModCell& cell) {
    int empty = -1;
    for (int r = 0; r < kModRows; ++r) {
        if (rows[r].occupied()) {
            if (sameModRoute(rows[r], cell)) return r;
        } else if (empty < 0) {
            empty = r;
        }
    }
    return empty;
}
}  // namespace

int ModBus::findOrAllocate(const ModCell& cell) const {
    std::lock_guard<std::mutex> lock(rowMutex_);
    return findOrAllocateIn(rows_, cell);
}

// Scans from the top and returns the highest unoccupied row, or -1 when all are occupied.
int ModBus::highestEmptyRow() const {
    std::lock_guard<std::mutex> lock(rowMutex_);
    for (int r = kModRows - 1; r >= 0; --r)
        if (!rows_[r].occupied()) return r;
    return -1;
}

int ModBus::storeCell(const ModCell& cell, int row) {
    // Row -1 means find or allocate. An empty cell is refused here, so rows are emptied through
    // clearRow instead.
    if (!cell.occupied() || row < -1 || row >= kModRows) return -1;
    std::lock_guard<std::mutex> lock(rowMutex_);
    if (row < 0) row = findOrAllocateIn(rows_, cell);
    if (row < 0) return -1;
    // Replacing a different route resets the row's envelope, hold and smoothing at the next sync.
    // Restoring the same route keeps them running.
    if (!sameModRoute(rows_[row], cell)) resetPending_[row] = true;
    rows_[row] = cell;
    // Bumping the version is what makes syncRows copy the rows on the next frame.
    rowsVersion_.fetch_add(1, std::memory_order_release);
    return row;
}

void ModBus::writeRowReset(int row, const ModCell& cell) {
    if (row < 0 || row >= kModRows) return;
    std::lock_guard<std::mutex> lock(rowMutex_);
    rows_[row] = cell;
    // Unlike storeCell, the row's running state is always reset, whatever the old route was.
    resetPending_[row] = true;
    rowsVersion_.fetch_add(1, std::memory_order_release);
}

void ModBus::clearRow(int row) { writeRowReset(row, ModCell{}); }

// Swaps slots a and b within one chain: routes to a move to b and routes to b move to a. Row state
// is kept, and the version changes only when some route moved.
void ModBus::moveRoutes(int chain, int a, int b) {
    if (a == b) return;
    std::lock_guard<std::mutex> lock(rowMutex_);
    bool moved = false;
    for (ModCell& c : rows_) {
        if (!c.occupied() || modDestChain(c.dest) != chain) continue;
        const int slot = modDestSlot(c.dest);
        if (slot != a && slot != b) continue;
        c.dest = packModDest(modDestParam(c.dest), chain, slot == a ? b : a);
        moved = true;
    }
    if (moved) rowsVersion_.fetch_add(1, std::memory_order_release);
}

// Frame thread: picks up row edits. A busy lock keeps last frame's rows; the edit shows next frame.
void ModBus::syncRows() {
    const uint64_t version = rowsVersion_.load(std::memory_order_acquire);
    // Fast path: nothing has been edited since the last copy.
    if (version == rowsVersionSeen_) return;
    // try_to_lock means the frame thread never waits for an editor.
    std::unique_lock<std::mutex> lock(rowMutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    std::copy(rows_, rows_ + kModRows, frameRows_);
    for (int r = 0; r < kModRows; ++r) {
        if (!resetPending_[r]) continue;
        state_[r] = ModCellState{};
        resetPending_[r] = false;
    }
    // The version is re-read under the lock. Every edit needs the lock, so this value matches the
    // rows just copied.
    rowsVersionSeen_ = rowsVersion_.load(std::memory_order_relaxed);
    lock.unlock();

    // The listener lists are rebuilt from the new rows in ascending row order. Only
    // sample-and-hold rows and envelope-source rows react to triggers, and any other trigger value
    // gets no listeners.
    std::fill(listenerCount_, listenerCount_ + kTriggerKinds, 0);
    for (int r = 0; r < kModRows; ++r) {
        const ModCell& c = frameRows_[r];
        if (!c.occupied() || c.trigger >= kTriggerKinds) continue;
        if (c.mode != kModSampleHold && c.source != kModSourceEnvelope) continue;
        listeners_[c.trigger][listenerCount_[c.trigger]++] = static_cast<uint16_t>(r);
    }
}

// ---------------------------------------------------------------- lanes, any thread

void ModBus::setExternalLane(int lane, float raw, uint64_t timeNs) {
    if (lane < 0 || lane >= kLaneCount) return;
    lanes_[lane].externalValue.store(raw, std::memory_order_relaxed);
    // A time of 0 means never fed, so a stamp of 0 is stored as 1 to keep the lane marked
    // external. The release store pairs with tickLanes' acquire, so the value is visible with the
    // time.
    lanes_[lane].externalTimeNs.store(timeNs == 0 ? 1 : timeNs, std::memory_order_release);
}

uint64_t ModBus::externalLaneTime(int lane) const {
    if (lane < 0 || lane >= kLaneCount) return 0;
    return lanes_[lane].externalTimeNs.load(std::memory_order_acquire);
}

void ModBus::setManualLane(int lane, float raw) {
    if (lane < 0 || lane >= kLaneCount) return;
    lanes_[lane].manualValue.store(raw, std::memory_order_relaxed);
    // The manual value wins over the generator until releaseManualLane, but a fresh external value
    // still wins over it. The bpm lane also drives the clock.
    lanes_[lane].manual.store(1, std::memory_order_seq_cst);
    // A tempo that is not a finite positive number never reaches the clock.
    if (lane == kLaneBpm && raw > 0 && std::isfinite(raw)) clock.bpm.store(raw, std::memory_order_relaxed);
}

void ModBus::releaseManualLane(int lane) {
    if (lane < 0 || lane >= kLaneCount) return;
    lanes_[lane].manual.store(0, std::memory_order_seq_cst);
}

// A null pointer leaves that setting unchanged. A NaN rate becomes 0.5 Hz, otherwise it is clamped
// to 0.01..20. A beat length that is NaN or at most 0 stores 0, which switches the LFO to its
// free-running rate; otherwise it is clamped to 1/16..256 beats.
void ModBus::setLfo(int index, const double* hz, const double* beats) {
    if (index < 0 || index > 1) return;
    if (hz) {
        const double h = std::isnan(*hz) ? 0.5 : std::clamp(*hz, 0.01, 20.0);
        lfoRates_[index].store(static_cast<float>(h), std::memory_order_relaxed);
    }
    if (beats) {
        const double b = *beats;
        const double stored = (std::isnan(b) || b <= 0) ? 0.0 : std::clamp(b, 0.0625, 256.0);
        lfoBeats_[index].store(static_cast<float>(stored), std::memory_order_relaxed);
    }
}

int ModBus::randomEveryByName(std::string_view name) {
    for (int i = 0; i < 3; ++i)
        if (name == randomEveryName(static_cast<unsigned>(i))) return i;
    // Returns 3 when the name matches none of the three.
    return 3;
}

void ModBus::setRandomEvery(int every) {
    // Any value outside 0..2 is ignored, and the current setting stays.
    if (every >= 0 && every <= 2) randomEvery_.store(static_cast<uint8_t>(every), std::memory_order_relaxed);
}

const LaneFrame& ModBus::publishedLanes() const {
    // Reads whichever half of the double buffer was flipped in last. The acquire pairs with the
    // publishing store in tickLanes.
    return laneFrames_[lanePublished_.load(std::memory_order_acquire)];
}

const ParamSnapshot& ModBus::publishedSnapshot() const {
    return snapshots_[snapshotPublished_.load(std::memory_order_acquire)];
}

// ---------------------------------------------------------------- instrument values

float ModBus::onkaGate(int keyIndex, int channel) const {
    return keys.gate(keyIndex, channel, lowpassThreshold.load(std::memory_order_relaxed),
                     highpassThreshold.load(std::memory_order_relaxed));
}

namespace {
// Chain 0 reads follower slot 0, chain 1 slot 1, the master chain the larger of both.
template <typename F>
float bySlot(int chain, F perSlot) {
    if (chain == 0) return perSlot(0);
    if (chain == 1) return perSlot(1);
    // Any other chain takes the larger of the two slots, and the result is never below 0.
    return std::max(std::max(perSlot(0), 0.0f), perSlot(1));
}
}  // namespace

float ModBus::onkaFor(const ModCell& cell) const {
    return bySlot(modDestChain(cell.dest), [&](int s) -> float {
        const int ch = onkaChannel[s].load(std::memory_order_relaxed);
        // A negative channel in onkaChannel, or a key not yet interned, contributes 0.
        if (ch < 0 || !keys.valid(cell.onkaKey)) return 0.0f;
        const float v = keys.value(cell.onkaKey, ch);
        if (std::isnan(v)) return 0.0f;
        float x = modShape(v, cell.curve, cell.steps);
        // With whileEngaged set, the shaped value is multiplied by the module's 0-or-1 gate on
        // that channel.
        if (cell.whileEngaged) x *= onkaGate(cell.onkaKey, ch);
        return x;
    });
}

float ModBus::onkaPresenceFor(const ModCell& cell) const {
    return bySlot(modDestChain(cell.dest), [&](int s) -> float {
        const int ch = onkaChannel[s].load(std::memory_order_relaxed);
        const OnkaKey* e = keys.entry(cell.onkaKey);
        if (ch < 0 || !e) return 0.0f;
        // An engaged-flag key counts as present when its value exceeds 0.5. A NaN value compares
        // false and gives 0.
        if (e->isEngagedFlag) return keys.value(cell.onkaKey, ch) > 0.5f ? 1.0f : 0.0f;
        return onkaGate(cell.onkaKey, ch);
    });
}

// ---------------------------------------------------------------- frame thread

float ModBus::followerFor(int chain) const {
    return bySlot(chain, [&](int s) { return followed[s].load(std::memory_order_relaxed); });
}

// An xorshift32 step with shifts 13, 17 and 5. The top 24 bits divided by 2^24 land in [0, 1), at
// most 0.99999994. A state of 0 would stay 0.
float ModBus::drawRandom() {
    uint32_t s = randomState_;
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    randomState_ = s;
    randomValue_ = static_cast<float>(s >> 8) / 16777216.0f;
    return randomValue_;
}

float ModBus::laneSample(const ModCell& cell, int lane, bool draw) {
    // The followed lane resolves against the row's own chain rather than the published master
    // value.
    if (lane == kLaneFollowed) return followerFor(modDestChain(cell.dest));
    // Only a sample-and-hold trigger draws a fresh number per row. Plain reads get the frame's
    // shared value.
    if (lane == kLaneRandom && draw) return drawRandom();
    // Returns laneMod_, the value after automatic gain, and 0 for a lane out of range.
    return lane >= 0 && lane < kLaneCount ? laneMod_[lane] : 0.0f;
}

void ModBus::tickLanes(double dt, uint64_t nowNs) {
    clock.advance(dt, nowNs, ring_);
    // barWrapped_ was set at the end of the previous tick. bars_ and prevBarPhase_ both describe
    // that frame, so the beat-locked position stays continuous across the wrap, one frame late.
    if (barWrapped_) bars_ += 1;

    const int32_t perBar = clock.beatsPerBar.load(std::memory_order_relaxed);
    // A beatsPerBar below 1 counts as 4 for the LFO lock.
    const float beatsInBar = perBar >= 1 ? static_cast<float>(perBar) : 4.0f;
    for (int k = 0; k < 2; ++k) {
        const float lockBeats = lfoBeats_[k].load(std::memory_order_relaxed);
        if (lockBeats > 0) {
            const float pos = static_cast<float>(bars_ % 4096u) + prevBarPhase_;
            // The phase is bars times beats per bar divided by the lock length. For example, 1.5
            // bars at 4 beats per bar with lockBeats 2 gives 3 cycles, so phase 0.
            lfoPhase_[k] = fracf(pos * beatsInBar / lockBeats);
        } else {
            const float rate = lfoRates_[k].load(std::memory_order_relaxed);
            // Free-running: 0.5 Hz over a 0.02 s frame adds 0.01 of a cycle.
            lfoPhase_[k] = fracf(static_cast<float>(lfoPhase_[k] + rate * dt));
        }
    }

    const int every = randomEvery_.load(std::memory_order_relaxed);
    // The beat and bar flags are those of the previous tick, so a redraw on a wrap comes one frame
    // after it.
    if (every == 0 || (every == 1 && beatWrapped_) || (every == 2 && barWrapped_)) drawRandom();

    // Writes into the buffer readers are not using. It becomes visible only at the flip at the
    // end.
    LaneFrame& out = laneFrames_[1 - lanePublished_.load(std::memory_order_relaxed)];
    for (int i = 0; i < kLaneCount; ++i) {
        const LaneInfo& info = kLanes[i];
        float raw = info.rest;
        uint8_t source = kLaneFromRest;
        const uint64_t extNs = lanes_[i].externalTimeNs.load(std::memory_order_acquire);
        // Priority order: the followed lane always mirrors the master follower. Otherwise a fresh
        // external value wins, then a manual value, then the generator, then rest.
        if (i == kLaneFollowed) {
            raw = followerFor(2);
            source = raw > 0 ? kLaneFromExternal : kLaneFromRest;
        } else if (extNs != 0 && (extNs >= nowNs || nowNs - extNs < 500'000'000ull)) {
            raw = lanes_[i].externalValue.load(std::memory_order_relaxed);
            source = kLaneFromExternal;
        } else if (lanes_[i].manual.load(std::memory_order_seq_cst)) {
            raw = lanes_[i].manualValue.load(std::memory_order_relaxed);
            source = kLaneFromManual;
        } else if (info.generated) {
            source = kLaneFromGenerator;
            switch (i) {
            case kLaneBpm:
                raw = static_cast<float>(clock.bpm.load(std::memory_order_relaxed));
                break;
            case kLaneBeatPhase:
                raw = static_cast<float>(clock.beatPhase);
                break;
            case kLaneBarPhase:
                // Example: beatInBar 2 of 4 at beat phase 0.5 gives (0.5 + 2) / 4 = 0.625.
                raw = perBar >= 1 ? static_cast<float>((clock.beatPhase + clock.beatInBar) / perBar) : 0.0f;
                break;
            case kLaneRandom:
                raw = randomValue_;
                break;
            default:  // the two LFOs
                // The sine is mapped to 0..1: phase 0 gives 0.5 and phase 0.25 gives 1.
                raw = 0.5f + 0.5f * std::sin(2.0f * std::numbers::pi_v<float> *
                                             static_cast<float>(lfoPhase_[i - kLaneLfo0]));
                break;
            }
        }
        float v = 0;
        // Lanes whose min equals max stay at 0. A NaN raw value falls back to rest. Cyclic lanes
        // drop the integer part, so 1.25 gives 0.25, and any other lane is clamped.
        if (info.max != info.min) {
            if (std::isnan(raw)) raw = info.rest;
            v = (raw - info.min) / (info.max - info.min);
            if (info.cyclic) v = v - std::trunc(v);
            else v = std::clamp(v, 0.0f, 1.0f);
            if (std::isnan(v)) v = 0;
        }
        out.value[i].store(v, std::memory_order_relaxed);
        out.source[i].store(source, std::memory_order_relaxed);

        float mod = v;
        // Automatic gain applies to level, bass, mid and high when fed externally. The peak decays
        // by dt/12 per frame, and values at or above 0.7 of the peak (floor 0.02) read as 1. For
        // example, peak 0.5 and v 0.2 give 0.2 / 0.35, about 0.57.
        if (i <= kLaneHigh && source == kLaneFromExternal) {
            float& peak = lanePeak_[i];
            peak = std::max(v, static_cast<float>(peak * (1.0 - dt / 12.0)));
            const float g = std::max(peak * 0.7f, 0.02f);
            mod = v <= 0 ? 0.0f : v >= g ? 1.0f : v / g;
        }
        laneMod_[i] = mod;
    }

    const float beatPhase = out.value[kLaneBeatPhase].load(std::memory_order_relaxed);
    const float barPhase = out.value[kLaneBarPhase].load(std::memory_order_relaxed);
    // A drop of more than half a cycle, such as 0.9 to 0.1, counts as a wrap.
    beatWrapped_ = beatPhase < prevBeatPhase_ - 0.5f;
    barWrapped_ = barPhase < prevBarPhase_ - 0.5f;
    prevBeatPhase_ = beatPhase;
    prevBarPhase_ = barPhase;

    out.frame.store(frame_, std::memory_order_relaxed);
    // The seq_cst store flips the published index after all the relaxed writes, and pairs with the
    // acquire in publishedLanes.
    lanePublished_.store(1 - lanePublished_.load(std::memory_order_relaxed), std::memory_order_seq_cst);
}

void ModBus::applyTrigger(const Trigger& trigger, const LaneFrame&, uint64_t nowNs, double dt) {
    double age = 0;
    // Age is how long before nowNs the trigger happened. It is 0 for an unknown or future stamp,
    // and capped at one frame's dt.
    if (trigger.timeNs != 0 && trigger.timeNs < nowNs) age = static_cast<double>(nowNs - trigger.timeNs) * 1e-9;
    age = std::clamp(age, 0.0, dt > 0 ? dt : 0.0);
    const float s = std::isnan(trigger.strength) ? 0.0f : std::clamp(trigger.strength, 0.0f, 1.0f);

    if (trigger.kind >= kTriggerKinds) return;
    for (int i = 0; i < listenerCount_[trigger.kind]; ++i) {
        const int r = listeners_[trigger.kind][i];
        const ModCell& c = frameRows_[r];
        // Band -1 matches every trigger. Otherwise the bands are compared as bytes, so -2 matches
        // band 254.
        if (c.band != -1 && static_cast<uint8_t>(c.band) != trigger.band) continue;
        ModCellState& st = state_[r];
        if (c.mode == kModSampleHold) {
            st.held = laneSample(c, c.lane, true);
            // holding stops evaluateRow from following the lane live; the row keeps this sample
            // until the next trigger.
            st.holding = true;
            continue;
        }
        if (c.source != kModSourceEnvelope) continue;
        const float A = c.attackMs * 0.001f, H = c.holdMs * 0.001f, D = c.decayMs * 0.001f;
        // A retrigger starts from the envelope's current level l. The new peak is the larger of l
        // and the strength, and elapsed is set part-way into the attack by A times l / peak. For
        // example, A = 0.1 s, l = 0.3 and peak 0.6 give 0.05 s.
        const float l = (st.envActive && st.envElapsed >= 0) ? envelopeLevel(st.envPeak, st.envElapsed, A, H, D) : 0.0f;
        const float peak = std::max(l, s);
        const float offset = (A > 0 && peak > 0 && l > 0) ? A * l / peak : 0.0f;
        st.envPeak = peak;
        st.envElapsed = static_cast<float>(age) + offset;
        // An envelope with zero peak, or with attack, hold and decay all 0, never becomes active.
        st.envActive = peak > 0 && (A + H + D) > 0;
    }
}

void ModBus::evaluateRow(int r, double dt) {
    const ModCell& c = frameRows_[r];
    ModCellState& st = state_[r];
    float x = 0;
    if (c.mode == kModSampleHold) {
        // Before its first trigger, a sample-and-hold row follows its lane live.
        if (!st.holding) st.held = laneSample(c, c.lane, false);
        x = modShape(st.held, c.curve, c.steps);
    } else if (c.source == kModSourceOnka) {
        // Set mode uses presence, a 0-or-1 engagement, instead of the shaped value.
        x = c.mode == kModSet ? onkaPresenceFor(c) : onkaFor(c);
    } else if (c.source == kModSourceLane) {
        x = modShape(laneSample(c, c.lane, false), c.curve, c.steps);
    } else {
        const float level = (st.envActive && st.envElapsed >= 0)
                                ? envelopeLevel(st.envPeak, st.envElapsed, c.attackMs * 0.001f,
                                                c.holdMs * 0.001f, c.decayMs * 0.001f)
                                : 0.0f;
        x = modShape(level, c.curve, c.steps);
    }
    const float u = st.value;
    // One-pole smoothing with separate rise and fall times in ms. For example, dt 0.01 s and tc
    // 100 ms move the value 1 - e^-0.1, about 9.5%, of the way to x. A zero or negative time jumps
    // straight to x, and dt <= 0 holds the value.
    const float tc = x > u ? c.riseMs : c.fallMs;
    if (tc > 0) {
        if (dt > 0) st.value = static_cast<float>(u + (x - u) * (1.0 - std::exp(-dt / (tc * 0.001))));
    } else {
        st.value = x;
    }
}

const ParamSnapshot& ModBus::beginFrame(double dt, uint64_t nowNs, ModBaseFn baseFn, const void* baseCtx) {
    frame_ += 1;
    // Rows sync first, so resets and listener lists are current before the triggers are applied.
    syncRows();
    tickLanes(dt, nowNs);

    for (int r = 0; r < kModRows; ++r) {
        ModCellState& st = state_[r];
        if (!frameRows_[r].occupied() || !st.envActive) continue;
        const ModCell& c = frameRows_[r];
        // Envelopes advance before this frame's triggers are applied. A trigger in this frame
        // therefore starts at its age and is not also advanced by dt.
        st.envElapsed += static_cast<float>(dt);
        // The envelope ends once elapsed passes attack + hold + decay. Peak and elapsed are
        // cleared with it.
        if (st.envElapsed >= (c.attackMs + c.holdMs + c.decayMs) * 0.001f) {
            st.envActive = false;
            st.envPeak = 0;
            st.envElapsed = 0;
        }
    }

    // At most 64 triggers per frame are taken; any beyond stay in the ring for the next frame.
    const int n = ring_.drain(drained_, TriggerRing::kSlots);
    // Stable insertion sort by time: equal times keep ring order.
    for (int i = 1; i < n; ++i) {
        const Trigger t = drained_[i];
        int j = i - 1;
        // Triggers with timeNs 0 (unknown time) sort first.
        while (j >= 0 && drained_[j].timeNs > t.timeNs) {
            drained_[j + 1] = drained_[j];
            --j;
        }
        drained_[j + 1] = t;
    }
    const LaneFrame& lanes = publishedLanes();
    for (int i = 0; i < n; ++i) applyTrigger(drained_[i], lanes, nowNs, dt);

    for (int r = 0; r < kModRows; ++r)
        if (frameRows_[r].occupied()) evaluateRow(r, dt);

    // The fold writes into the unpublished snapshot, and the index flip after it makes the
    // snapshot visible all at once.
    const int next = 1 - snapshotPublished_.load(std::memory_order_relaxed);
    ParamSnapshot& snap = snapshots_[next];
    snap.frame.store(frame_, std::memory_order_relaxed);
    snap.count.store(0, std::memory_order_relaxed);
    fold(snap, baseFn, baseCtx);
    snapshotPublished_.store(next, std::memory_order_seq_cst);
    return snap;
}

void ModBus::fold(ParamSnapshot& snapshot, ModBaseFn baseFn, const void* baseCtx) {
    // Listed rows in ascending order, each linked to the next listed row with the same
    // destination (found through a small open-addressed table), so a destination's rows are
    // walked without rescanning the list.
    int list[kModRows];
    int next[kModRows];
    bool done[kModRows];
    int listed = 0;
    for (int r = 0; r < kModRows; ++r)
        if (frameRows_[r].occupied() && frameRows_[r].enabled) list[listed++] = r;
    constexpr int kSlots = 2 * kModRows;  // power of two
    int lastOf[kSlots];
    uint32_t destOf[kSlots];
    std::fill(lastOf, lastOf + kSlots, -1);
    for (int i = 0; i < listed; ++i) {
        next[i] = -1;
        done[i] = false;
        const uint32_t dest = frameRows_[list[i]].dest;
        // The uint32 multiply wraps mod 2^32, and shifting right by 23 leaves the top 9 bits. The
        // table is twice the row count, so a free slot always exists and linear probing stops.
        uint32_t h = (dest * 2654435761u) >> 23;  // 9 bits
        while (lastOf[h] >= 0 && destOf[h] != dest) h = (h + 1) & (kSlots - 1);
        // Links the previous row with this destination to this one, building each destination's
        // chain in ascending row order.
        if (lastOf[h] >= 0) next[lastOf[h]] = i;
        destOf[h] = dest;
        lastOf[h] = i;
    }

    int count = snapshot.count.load(std::memory_order_relaxed);
    for (int i = 0; i < listed; ++i) {
        // Each destination is folded once, at its first listed row; the rows linked after it are
        // marked done.
        if (done[i]) continue;
        const uint32_t dest = frameRows_[list[i]].dest;
        const int param = modDestParam(dest);
        if (param >= kParamCount) continue;  // rows are stored through modDest; guard recalls
        const ParamInfo& info = VIREL_PARAMS[param];
        const int chain = modDestChain(dest), slot = modDestSlot(dest);
        // Without a callback the parameter's default is the base. The base is normalised before
        // the rows act on it.
        const double base = baseFn ? baseFn(chain, slot, info, baseCtx) : info.def;
        double c = valueToNorm(info, base);
        double sum = 0, product = 1, replacedWith = 0;
        bool replaced = false;
        for (int j = i; j >= 0; j = next[j]) {
            const ModCell& cell = frameRows_[list[j]];
            done[j] = true;
            const double m = state_[list[j]].value, d = cell.depth;
            switch (cell.mode) {
            case kModAdd:
                // Lane sources are centred on 0.5, so a lane at mid-scale adds nothing. Other
                // sources add depth times value.
                sum += cell.source == kModSourceLane ? d * (m - 0.5) : d * m;
                break;
            case kModMul:
                product *= 1 + d * m;
                break;
            case kModReplace:
                replaced = true;
                // The last replace row in row order wins. A negative depth inverts the value: d =
                // -0.5 and m = 0.2 give 0.4.
                replacedWith = d * m + (d < 0 ? -d : 0.0);
                break;
            case kModSampleHold:
                sum += d * (m - 0.5);
                break;
            case kModSet:
                // Each set row moves the base toward its depth by m, in row order: c 0.2, d 1 and
                // m 0.5 give 0.6.
                c = c + m * (d - c);
                break;
            default:
                break;
            }
        }
        // A replace overrides everything. Otherwise the result is base times product plus sum: 0.4
        // times 1.5 plus 0.1 gives 0.7.
        float n = static_cast<float>(replaced ? replacedWith : c * product + sum);
        if (std::isnan(n)) n = 0;
        // Periodic parameters wrap into [0, 1), and all others are clamped.
        if (info.periodic()) n = n - std::floor(n);
        else n = std::clamp(n, 0.0f, 1.0f);
        if (std::isnan(n)) n = 0;  // an infinity wrapped as periodic
        // At most kModRows entries are written. Counting starts from the count beginFrame reset to
        // 0.
        if (count < kModRows) {
            snapshot.set(count, ParamSnapshot::Entry{static_cast<uint16_t>(param), static_cast<uint8_t>(chain),
                                                     static_cast<uint8_t>(slot),
                                                     static_cast<float>(normToValue(info, n))});
            ++count;
        }
    }
    snapshot.count.store(count, std::memory_order_relaxed);
}

}  // namespace virel
