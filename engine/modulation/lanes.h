#pragma once
// Lanes, triggers and the internal clock of the modulation bus: the continuous sources (19
// lanes, normalised once per frame), the discrete ones (timed triggers handed to the frame
// thread through a ring), and the tempo clock that drives the beat, bar and beat-locked LFOs.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace virel {

constexpr int kLaneCount = 19;

enum LaneIndex : uint8_t {
    kLaneLevel = 0,
    kLaneBass = 1,
    kLaneMid = 2,
    kLaneHigh = 3,
    kLaneBpm = 4,
    kLaneBeatPhase = 5,
    kLaneBarPhase = 6,
    kLaneRandom = 7,
    kLaneLfo0 = 8,
    kLaneLfo1 = 9,
    kLaneManual0 = 10,  // .. kLaneManual0 + 3
    kLaneOnkaA = 14,    // .. kLaneOnkaA + 3
    kLaneFollowed = 18,
};

struct LaneInfo {
    const char* name;
    float rest;  // raw value when no source speaks
    float min;
    float max;
    bool cyclic;     // wraps instead of clamping
    bool generated;  // has an internal generator (clock, LFO, random)
};

extern const LaneInfo kLanes[kLaneCount];

// Exact, case-sensitive; kLaneCount (19) when there is no such lane.
int laneByName(std::string_view name);
// "?" outside the table.
const char* laneName(unsigned lane);

// Where a published lane value came from.
enum LaneSource : uint8_t { kLaneFromRest = 0, kLaneFromGenerator = 1, kLaneFromManual = 2, kLaneFromExternal = 3 };

enum TriggerKind : uint8_t { kTriggerOnset = 0, kTriggerBeat = 1, kTriggerBar = 2, kTriggerManual = 3 };
constexpr int kTriggerKinds = 4;

// "onset" 0, "beat" 1, "bar" 2, "manual" 3, anything else 4.
int triggerByName(std::string_view name);
// "?" outside the table.
const char* triggerName(unsigned kind);

// "frame" 0, "beat" 1, "bar" 2; "?" outside the table.
const char* randomEveryName(unsigned every);

struct Trigger {
    uint8_t kind = kTriggerOnset;
    uint8_t band = 0;  // a cell's band (int8) matches when it is -1 or equal as a byte
    float strength = 1;
    uint64_t timeNs = 0;  // host monotonic; 0 = unknown, treated as the frame's time
};

// Hands triggers from any thread to the frame thread. 64 slots; more than 64 pushes between
// two drains overwrite the oldest unread ones.
//
// Producers on different threads serialise on pushMutex_ (held for a handful of stores, so the
// frame thread's own clock pushes never wait long). Each slot is a small seqlock: a push marks
// the slot busy, writes the fields, then stores its sequence (push number + 1) with release; the
// drain reads the sequence, the fields, and the sequence again, and takes the trigger only when
// both reads give the expected number, so a slot being overwritten is never handed over half
// written. Every field is an atomic, so the drain and a push may overlap without a data race.
class TriggerRing {
public:
    static constexpr int kSlots = 64;

    // Any thread.
    void push(const Trigger& t);
    // Total pushes so far.
    uint64_t pushed() const { return head_.load(std::memory_order_acquire); }

    // Frame thread only: takes up to `max` (at most kSlots) unread triggers in push order.
    // Triggers beyond that stay for the next drain. Returns how many were written to out.
    int drain(Trigger* out, int max);

private:
    struct Slot {
        std::atomic<uint64_t> seq{0};     // push number + 1 once published; kBusy while written
        std::atomic<uint64_t> packed{0};  // kind | band << 8 | strength bits << 32
        std::atomic<uint64_t> timeNs{0};
    };
    static constexpr uint64_t kBusy = ~uint64_t{0};

    // guarded by pushMutex_ (head_ is also read by the drain, hence atomic)
    std::mutex pushMutex_;
    Slot slots_[kSlots];
    std::atomic<uint64_t> head_{0};

    // frame thread only
    uint64_t tail_ = 0;
};

// The bus's tempo clock. The frame thread advances it; bpm, beatsPerBar and emitTriggers are
// set from other threads (the control protocol, the audio link) as single relaxed stores.
class InternalClock {
public:
    // atomics, any thread
    std::atomic<double> bpm{120};
    std::atomic<int32_t> beatsPerBar{4};
    std::atomic<bool> emitTriggers{true};  // cleared while the audio link supplies transport triggers

    // Any thread: asks the frame thread to continue from this position at its next advance
    // (the audio link hands the beat back this way when it disconnects).
    void requestPosition(double beatPhase, int32_t beatInBar);

    // Frame thread only. Moves the clock by dt seconds ending at nowNs; pushes "beat" and "bar"
    // triggers stamped with the crossing times while emitTriggers is set. Crosses at most 16
    // beats per call, whatever dt is.
    void advance(double dt, uint64_t nowNs, TriggerRing& ring);

    // frame thread only
    double beatPhase = 0;  // [0, 1)
    int32_t beatInBar = 0;
    uint64_t beats = 0;

private:
    std::atomic<bool> positionPending_{false};
    std::atomic<double> pendingPhase_{0};
    std::atomic<int32_t> pendingBeatInBar_{0};
};

// One frame's lane values, published by the frame thread. Double-buffered inside the bus;
// fields are relaxed atomics so a reader on another thread that is slower than a frame reads
// a mix of two frames, never undefined bytes.
struct LaneFrame {
    std::atomic<uint64_t> frame{0};
    std::atomic<float> value[kLaneCount];   // normalised, before automatic gain
    std::atomic<uint8_t> source[kLaneCount];  // LaneSource

    LaneFrame();
    float at(int lane) const { return value[lane].load(std::memory_order_relaxed); }
};

}  // namespace virel
