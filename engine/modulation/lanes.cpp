// Lane table, trigger ring and internal clock.
#include "modulation/lanes.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace virel {

// Each entry gives name, rest, min, max, cyclic and generated, and the order must match LaneIndex,
// because lanes are looked up by index. For example, bpm rests at 120 within 60..200, which
// normalises to (120 - 60) / 140, about 0.43.
const LaneInfo kLanes[kLaneCount] = {
    {"level", 0, 0, 1, false, false},     {"bass", 0, 0, 1, false, false},
    {"mid", 0, 0, 1, false, false},       {"high", 0, 0, 1, false, false},
    {"bpm", 120, 60, 200, false, true},   {"beatPhase", 0, 0, 1, true, true},
    {"barPhase", 0, 0, 1, true, true},    {"random", 0, 0, 1, false, true},
    {"lfo0", 0.5f, 0, 1, false, true},    {"lfo1", 0.5f, 0, 1, false, true},
    {"manual0", 0, 0, 1, false, false},   {"manual1", 0, 0, 1, false, false},
    {"manual2", 0, 0, 1, false, false},   {"manual3", 0, 0, 1, false, false},
    {"onkaA", 0, 0, 1, false, false},     {"onkaB", 0, 0, 1, false, false},
    {"onkaC", 0, 0, 1, false, false},     {"onkaD", 0, 0, 1, false, false},
    {"followed", 0, 0, 1, false, false},
};

namespace {
// The order matches TriggerKind, so a name's index is its kind.
const char* const kTriggerNames[kTriggerKinds] = {"onset", "beat", "bar", "manual"};
// The indices are the values setRandomEvery accepts: 0 redraws every frame, 1 on each beat, 2 on
// each bar.
const char* const kRandomEveryNames[3] = {"frame", "beat", "bar"};
}  // namespace

// A linear scan with exact comparison. The first match wins.
int laneByName(std::string_view name) {
    for (int i = 0; i < kLaneCount; ++i)
        if (name == kLanes[i].name) return i;
    return kLaneCount;
}

const char* laneName(unsigned lane) { return lane < kLaneCount ? kLanes[lane].name : "?"; }

int triggerByName(std::string_view name) {
    for (int i = 0; i < kTriggerKinds; ++i)
        if (name == kTriggerNames[i]) return i;
    return kTriggerKinds;
}

const char* triggerName(unsigned kind) { return kind < kTriggerKinds ? kTriggerNames[kind] : "?"; }

const char* randomEveryName(unsigned every) { return every < 3 ? kRandomEveryNames[every] : "?"; }

void TriggerRing::push(const Trigger& t) {
    // Kind sits in bits 0..7, band in bits 8..15 and the float's raw bits in 32..63. Packing them
    // lets the drain read all three with one atomic load.
    const uint64_t packed = uint64_t{t.kind} | uint64_t{t.band} << 8 |
                            uint64_t{std::bit_cast<uint32_t>(t.strength)} << 32;
    // Producers serialise here, so head_ and the slot fields change only under this lock.
    std::lock_guard<std::mutex> lock(pushMutex_);
    const uint64_t i = head_.load(std::memory_order_relaxed);
    Slot& s = slots_[i % kSlots];
    // Busy is stored before the fields, and the release fence keeps that order. A drain that sees
    // any new field therefore sees a sequence other than the one it expects.
    s.seq.store(kBusy, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    s.packed.store(packed, std::memory_order_relaxed);
    s.timeNs.store(t.timeNs, std::memory_order_relaxed);
    // The slot's sequence is published before head_, so a drain that sees the new head also finds
    // the slot complete.
    s.seq.store(i + 1, std::memory_order_release);
    head_.store(i + 1, std::memory_order_release);
}

int TriggerRing::drain(Trigger* out, int max) {
    // Clamped to 0..64 because at most kSlots triggers can still be unread.
    max = std::clamp(max, 0, kSlots);
    uint64_t h = head_.load(std::memory_order_acquire);
    // Pushes beyond 64 have overwritten the oldest slots, so tail_ skips to the oldest survivor.
    // For example, h = 100 and tail_ = 20 gives tail_ = 36.
    if (h - tail_ > kSlots) tail_ = h - kSlots;
    int n = 0;
    while (tail_ < h && n < max) {
        const Slot& s = slots_[tail_ % kSlots];
        const uint64_t before = s.seq.load(std::memory_order_acquire);
        const uint64_t packed = s.packed.load(std::memory_order_relaxed);
        const uint64_t timeNs = s.timeNs.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        const uint64_t after = s.seq.load(std::memory_order_relaxed);
        // The sequence must equal the expected push number + 1 and be unchanged after the field
        // reads. Otherwise the fields may mix two pushes.
        if (before == tail_ + 1 && after == before) {
            Trigger& t = out[n++];
            t.kind = static_cast<uint8_t>(packed & 0xFF);
            t.band = static_cast<uint8_t>((packed >> 8) & 0xFF);
            t.strength = std::bit_cast<float>(static_cast<uint32_t>(packed >> 32));
            t.timeNs = timeNs;
            ++tail_;
            continue;
        }
        // A newer push has taken (or is taking) this slot, so trigger tail_ is gone: move on
        // to the oldest push still in the ring.
        h = head_.load(std::memory_order_acquire);
        // Always advances by at least one, so the loop cannot spin on a slot that is still busy.
        tail_ = std::max(h > kSlots ? h - kSlots : 0, tail_ + 1);
    }
    return n;
}

void InternalClock::requestPosition(double phase, int32_t inBar) {
    pendingPhase_.store(phase, std::memory_order_relaxed);
    pendingBeatInBar_.store(inBar, std::memory_order_relaxed);
    // The release store of the flag pairs with the acquire exchange in advance(), so the pending
    // values are visible once the flag is seen.
    positionPending_.store(true, std::memory_order_release);
}

void InternalClock::advance(double dt, uint64_t nowNs, TriggerRing& ring) {
    const int32_t perBar = beatsPerBar.load(std::memory_order_relaxed);
    // The exchange clears the flag, so each request is applied once, even when the dt or tempo
    // check below returns early.
    if (positionPending_.exchange(false, std::memory_order_acquire)) {
        const double p = pendingPhase_.load(std::memory_order_relaxed);
        // Only the fractional part is kept: 2.25 gives 0.25 and -0.25 gives 0.75. A non-finite
        // phase restarts at 0.
        beatPhase = std::isfinite(p) ? p - std::floor(p) : 0.0;
        const int32_t b = pendingBeatInBar_.load(std::memory_order_relaxed);
        // Wraps into 0..perBar-1 even for negatives: b = -1 with perBar = 4 gives 3.
        beatInBar = perBar >= 1 ? ((b % perBar) + perBar) % perBar : 0;
    }
    const double tempo = bpm.load(std::memory_order_relaxed);
    if (!(dt > 0) || !std::isfinite(dt) || !(tempo > 0) || !std::isfinite(tempo)) return;
    // The distance is measured in beats: 0.5 s at 120 bpm is 1 beat.
    const double total = dt * tempo / 60.0;
    if (!(total > 0) || !std::isfinite(total)) return;
    const bool emit = emitTriggers.load(std::memory_order_relaxed);
    double remaining = total;
    // After 16 crossings the loop ends with beatPhase at 0, and any remaining beats are dropped.
    for (int step = 0; step < 16; ++step) {
        const double room = 1.0 - beatPhase;
        if (remaining < room) {
            beatPhase += remaining;
            break;
        }
        beatPhase = 0;
        beats += 1;
        beatInBar = perBar >= 1 ? (beatInBar + 1) % perBar : 0;
        if (emit) {
            // The crossing lies at fraction ((total - remaining) + room) / total of the step, so
            // it happened dt times (1 - fraction) before nowNs. For example, total 1, phase 0.75
            // and dt 0.5 s place it 0.375 s earlier.
            double t = static_cast<double>(nowNs) - dt * (1.0 - ((total - remaining) + room) / total) * 1e9;
            if (!std::isfinite(t)) t = static_cast<double>(nowNs);
            // The stamp is kept within 0..nowNs, so rounding can never date a trigger in the
            // future.
            t = std::clamp(t, 0.0, static_cast<double>(nowNs));
            const uint64_t at = static_cast<uint64_t>(t);
            ring.push(Trigger{kTriggerBeat, 0, 1.0f, at});
            // The bar trigger shares the beat's stamp and is pushed after it.
            if (beatInBar == 0) ring.push(Trigger{kTriggerBar, 0, 1.0f, at});
        }
        remaining -= room;
        // Landing exactly on a boundary leaves remaining at 0 and ends the loop with beatPhase 0.
        if (!(remaining > 0)) break;
    }
    // Wraps beatPhase back into [0, 1) if the addition above rounds up to 1.
    if (beatPhase >= 1.0) beatPhase -= std::floor(beatPhase);
}

LaneFrame::LaneFrame() {
    for (int i = 0; i < kLaneCount; ++i) {
        value[i].store(0, std::memory_order_relaxed);
        // Every lane starts at value 0, attributed to its rest value.
        source[i].store(kLaneFromRest, std::memory_order_relaxed);
    }
}

}  // namespace virel
