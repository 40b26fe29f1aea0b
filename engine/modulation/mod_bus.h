#pragma once
// ModBus: the modulation matrix with its lanes, triggers, clock, generators and the instrument
// key table. Evaluated once per rendered frame on the frame thread by beginFrame, which
// publishes the modulated value of every destination; the base (user) values are never touched.
//
// Sharing of matrix rows between threads. Writers (the control handler, recalls, the instrument
// mapping) edit the row table `rows_` under rowMutex_, one whole row per lock, and bump
// rowsVersion_. The frame thread keeps its own copy of the rows: at the start of beginFrame,
// when the version moved, it try-locks rowMutex_ and copies the table, zeroing the state of
// every row marked for reset; when the lock is busy it keeps last frame's copy and picks the
// edit up next frame. So a frame never evaluates or folds a half-written row, and rowMutex_ is
// only ever held for a short copy. Lock order: the rack lock first, then rowMutex_.
//
// Everything else another thread writes (lane inputs, LFO and random settings, clock tempo,
// follower slots, thresholds) is a relaxed atomic read once per frame; triggers cross through
// the TriggerRing.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "modulation/key_table.h"
#include "modulation/lanes.h"
#include "modulation/mod_cell.h"

namespace virel {

struct ParamInfo;

// The base (user) value of a parameter at (chain, slot) in its own units.
using ModBaseFn = double (*)(int chain, int slot, const ParamInfo& info, const void* ctx);

// The instrument's per-channel play state, filled by the audio link (up to 12 channels).
struct OnkaChannelTable {
    static constexpr int kChannels = 12;
    std::atomic<float> playHead[kChannels] = {};
    std::atomic<float> readHead[kChannels] = {};
    std::atomic<float> peak[kChannels] = {};
    std::atomic<int32_t> count{0};
    std::atomic<uint64_t> timeNs{0};  // arrival of the last report
};

class ModBus {
public:
    ModBus();
    ModBus(const ModBus&) = delete;
    ModBus& operator=(const ModBus&) = delete;

    // ---- frame thread only ----

    // One frame: lanes, envelope aging, the drained triggers, every occupied row, the fold.
    // Returns the snapshot just published. baseFn may be null (parameter defaults are used).
    const ParamSnapshot& beginFrame(double dt, uint64_t nowNs, ModBaseFn baseFn, const void* baseCtx);
    // Advances the clock, LFOs and random generator and publishes the 19 lane values.
    void tickLanes(double dt, uint64_t nowNs);
    // Applies one drained trigger to every occupied row (enabled or not).
    void applyTrigger(const Trigger& trigger, const LaneFrame& laneFrame, uint64_t nowNs, double dt);
    // Folds the enabled rows into `snapshot` (appending to its entries).
    void fold(ParamSnapshot& snapshot, ModBaseFn baseFn, const void* baseCtx);

    // Bars counted so far, whether the last tickLanes saw a bar wrap, and the clock itself.
    uint32_t bars() const { return bars_; }
    bool barWrapped() const { return barWrapped_; }
    // Frame thread's view of a row and its state (what the last beginFrame evaluated).
    const ModCell& frameCell(int row) const { return frameRows_[row]; }
    const ModCellState& cellState(int row) const { return state_[row]; }
    uint64_t frameCount() const { return frame_; }

    // ---- matrix rows, any thread (take rowMutex_ briefly) ----

    ModCell cell(int row) const;
    void copyCells(ModCell out[kModRows]) const;
    // Lowest occupied row of the same route, else the lowest empty row, else -1.
    int findOrAllocate(const ModCell& cell) const;
    // Highest-numbered empty row, else -1 (the instrument mapping fills from the top).
    int highestEmptyRow() const;
    // Stores the whole cell at `row`, or when row is -1 at findOrAllocate's row, as one step.
    // A row that held a different route starts from a zeroed state; the same route keeps its
    // state. Returns the row, or -1 when row is -1 and the matrix is full (or row is out of
    // range, or the cell is not occupied).
    int storeCell(const ModCell& cell, int row = -1);
    // Writes a row and zeroes its state whatever it held (recalls).
    void writeRowReset(int row, const ModCell& cell);
    // Back to the empty-cell defaults with a zeroed state.
    void clearRow(int row);
    // Every occupied row aimed at (chain, a) is re-aimed at (chain, b) and the reverse; states
    // are kept, since the modulation follows its effect.
    void moveRoutes(int chain, int a, int b);

    // ---- lanes, any thread ----

    // Raw value in lane units with its host time; the time is stored after the value and never
    // as 0. Out-of-range lanes are ignored.
    void setExternalLane(int lane, float raw, uint64_t timeNs);
    // The time stored with a lane's last external value (0 = never, or out of range), so a
    // second writer of the audio lanes can leave them to a fresher one.
    uint64_t externalLaneTime(int lane) const;
    // Manual override; for "bpm" a value above 0 also sets the clock's tempo when finite.
    void setManualLane(int lane, float raw);
    void releaseManualLane(int lane);
    // LFO index 0 or 1; either pointer may be null (not given). Rate clamped to [0.01, 20] Hz
    // (NaN gives 0.5); beats: <= 0 or NaN free-running (0), else clamped to [0.0625, 256].
    void setLfo(int index, const double* hz, const double* beats);
    float lfoRate(int index) const { return lfoRates_[index & 1].load(std::memory_order_relaxed); }
    float lfoBeats(int index) const { return lfoBeats_[index & 1].load(std::memory_order_relaxed); }
    // "frame" 0, "beat" 1, "bar" 2, anything else 3 (never stored).
    static int randomEveryByName(std::string_view name);
    void setRandomEvery(int every);  // ignored outside 0..2
    int randomEvery() const { return randomEvery_.load(std::memory_order_relaxed); }

    void pushTrigger(const Trigger& t) { ring_.push(t); }

    // Published frames: acquire-load the index, read that buffer.
    const LaneFrame& publishedLanes() const;
    const ParamSnapshot& publishedSnapshot() const;
    // The frame thread's last modulation value (after automatic gain) of a lane.
    float laneModValue(int lane) const { return laneMod_[lane]; }

    // ---- instrument key table ----

    uint16_t internOnkaKey(std::string_view key) { return keys.intern(key); }
    uint16_t internLocked(std::string_view key) { return keys.internLocked(key); }
    float onkaGate(int keyIndex, int channel) const;
    // Frame thread: the shaped and gated instrument value of an Onka cell, and whether its key
    // is present or engaged, chosen by the destination chain's follower slot.
    float onkaFor(const ModCell& cell) const;
    float onkaPresenceFor(const ModCell& cell) const;
    void clearOnka() { keys.clearValues(); }

    InternalClock clock;
    OnkaKeyTable keys;
    OnkaChannelTable onkaChannels;

    // atomics, any thread. Follower slots: written by the audio follower each frame.
    std::atomic<float> followed[2] = {};
    std::atomic<int32_t> onkaChannel[2] = {-1, -1};
    // Filter-group gate thresholds (normalised), written by the instrument mapping.
    std::atomic<float> lowpassThreshold{0.9999f};
    std::atomic<float> highpassThreshold{0.0001f};

private:
    struct LaneInput {
        std::atomic<float> externalValue{0};
        std::atomic<uint64_t> externalTimeNs{0};
        std::atomic<float> manualValue{0};
        std::atomic<uint8_t> manual{0};
    };

    void syncRows();
    float laneSample(const ModCell& cell, int lane, bool draw);
    float followerFor(int chain) const;
    float drawRandom();
    void evaluateRow(int row, double dt);

    // guarded by rowMutex_
    mutable std::mutex rowMutex_;
    ModCell rows_[kModRows];
    bool resetPending_[kModRows] = {};
    std::atomic<uint64_t> rowsVersion_{0};

    // frame thread only
    ModCell frameRows_[kModRows];
    ModCellState state_[kModRows];
    // Occupied rows that a trigger of each kind can reach (envelopes and sample-and-hold),
    // rebuilt when the rows change, so a trigger visits only its listeners.
    uint16_t listeners_[kTriggerKinds][kModRows];
    int listenerCount_[kTriggerKinds] = {};
    uint64_t rowsVersionSeen_ = 0;
    uint64_t frame_ = 0;
    float lanePeak_[4] = {};
    float laneMod_[kLaneCount] = {};
    double lfoPhase_[2] = {0, 0};
    uint32_t randomState_ = 0x9E3779B9u;
    float randomValue_ = 0;
    float prevBeatPhase_ = 0;
    float prevBarPhase_ = 0;
    bool beatWrapped_ = false;
    bool barWrapped_ = false;
    uint32_t bars_ = 0;
    Trigger drained_[TriggerRing::kSlots];

    // atomics, any thread
    LaneInput lanes_[kLaneCount];
    std::atomic<float> lfoRates_[2] = {0.5f, 0.125f};
    std::atomic<float> lfoBeats_[2] = {1.0f, 4.0f};
    std::atomic<uint8_t> randomEvery_{0};
    TriggerRing ring_;

    // double buffers: the frame thread fills the unpublished half, then flips the index
    LaneFrame laneFrames_[2];
    std::atomic<int> lanePublished_{0};
    ParamSnapshot snapshots_[2];
    std::atomic<int> snapshotPublished_{0};
};

// The same as ModBus::findOrAllocate.
inline int findOrAllocateCell(const ModBus& bus, const ModCell& cell) { return bus.findOrAllocate(cell); }

}  // namespace virel
