#pragma once
// AudioFollower: lets rack channels A and B follow an instrument channel: the channel's level
// into the mixer gain (with automatic gain), its clip locked to the bar grid and the
// instrument's read head, and the instrument's stutter repeating slices of the clip.
//
// Frame thread only: tickAt runs inside the modulation tick, after the steppers and before the
// instrument mapping. It reads the bus's channel table and key table without locks (both are
// written by the audio link thread as single atomic values) and writes the bus's follower
// slots, the frame graph's followGain and, when an anchor was -1, the frame graph's follow
// record. Anchors it writes are reported in anchorWrites so the caller can copy them into the
// command-written rack under the rack lock.
#include <cstdint>

#include "modulation/key_table.h"
#include "rack/graph.h"

namespace virel {

class ModBus;

// What the follower needs of a rack channel's source. The host adapts the channel's source to
// it; tests drive it with a recording fake. Called on the frame thread only.
class FollowedClip {
public:
    virtual ~FollowedClip() = default;
    virtual bool live() const = 0;
    virtual bool loaded() const = 0;
    virtual double duration() const = 0;  // seconds, 0 until known
    virtual double position() const = 0;  // seconds
    virtual float rate() const = 0;
    virtual void setRate(float rate) = 0;
    virtual void seek(double seconds) = 0;
};

// A value of the instrument's key k in the key's own units: the normalised value mapped onto
// the key's range (logarithmically when the key is log-scaled), or v itself without a range.
double onkaKeyUnits(const OnkaKeyTable& keys, int k, double v);

// An instrument key found by name once and then read by index (keys are never removed). A key
// not yet in the table is looked for again only after the table has grown.
class CachedOnkaKey {
public:
    explicit CachedOnkaKey(const char* name) : name_(name) {}
    // kNoOnkaKey while the table does not hold the key.
    uint16_t index(const OnkaKeyTable& keys);

private:
    const char* name_;
    uint16_t index_ = kNoOnkaKey;
    int seenCount_ = -1;
};

class AudioFollower {
public:
    struct State {
        float followedLevel = 1.0f;
        float peakLevel = 0.0f;
        bool anchored = false;
        bool haveRead = false;
        double lastRead = 0.0;
        double headRate = 0.0;    // read head speed, sample lengths per second
        double loopBeats = 0.0;   // 0.25..256, 0 = unknown
        double pendingTime = 0.0;
        int64_t barOffset = 0;
        double anchorSeen = -2.0;
        double sinceSeek = 1.0;
        bool stuttering = false;
        bool halving = false;
        int32_t lastSlice = -1;
        double startBeat = 0.0;
        double startPos = 0.0;
        double sliceStart = 0.0;
        double division = 1.0;
    };

    // Telemetry older than this stops following.
    static constexpr uint64_t kStaleNs = 500'000'000;
    static constexpr double kMinSeekInterval = 0.1;

    // sources: the two channels' clips; the pointer or either entry may be null.
    void tickAt(Graph& graph, ModBus& bus, FollowedClip* const* sources, double dt, uint64_t nowNs, double bpm,
                double barPhase);
    bool stutter(Graph& graph, ModBus& bus, FollowedClip* source, State& s, int rackChannel, int instrumentChannel,
                 double bpm, double barPhase, double dt);

    State state[kChannels];
    uint64_t bars = 0;
    double lastBarPhase = 0.0;
    // Set by tickAt for each rack channel whose anchor it wrote this frame (the value is in
    // graph.follow[i].anchor); cleared at the start of every tickAt.
    bool anchorWrites[kChannels] = {};

private:
    void followPosition(Graph::Follow& f, State& s, ModBus& bus, FollowedClip& src, int i, int ch, double duration,
                        double barSec, double bpm, double barPhase, double dt);

    CachedOnkaKey engagedKey_{"stutter.engaged"};
    CachedOnkaKey divisionKey_{"stutter.division"};
    CachedOnkaKey halveKey_{"stutter.halve"};
    CachedOnkaKey feedbackKey_{"stutter.feedback"};
};

}  // namespace virel
