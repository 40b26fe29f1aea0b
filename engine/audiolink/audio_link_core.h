#pragma once
// AudioLinkCore: the receiving half of the link to the sibling instrument. Every text message
// from the instrument goes through onMessage; the core turns it into lanes, triggers, clock
// and key-table values on the bus, into its own reported state, and into host callbacks.
//
// Threads: onMessage, tick, connected, disconnected and runDecay run on the link's client
// thread, one at a time. encode/snapshot helpers run on the frame and control threads and only
// read atomics or take the small locks named below.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "audiolink/link_bus.h"

namespace virel {

class JsonObject;
struct JsonValue;

// Reads a JSON array of numbers (null counts as 0); the element count, only the first max
// stored; -1 when the text is not such an array.
int audioJsonNumArray(const std::string& text, double* out, int max);
// Passes the raw text of each object of an array to fn; the object count, or -1 at the first
// malformed element (the objects before it have been passed on).
int audioJsonForEachObject(const std::string& text, const std::function<void(const std::string&)>& fn);

// A double converted to u64, saturating; NaN and negatives give 0.
uint64_t truncToU64(double v);

// Maps the instrument's time stamps to the engine's clock: engine time = stamp + applied.
struct AudioClockMap {
    static constexpr int kRing = 200;
    // A stamp whose offset is this far from the applied one means the instrument's clock
    // jumped (a reboot, another instrument): the map starts over instead of slewing for hours.
    static constexpr int64_t kJumpNs = 1000000000;

    int64_t ring[kRing] = {};
    int count = 0;
    int index = 0;
    bool haveOffset = false;
    int64_t applied = 0;
    int64_t target = 0;
    uint64_t lastTick = 0;

    void reset() { *this = AudioClockMap{}; }
    void observe(uint64_t tHost, uint64_t now);
    void tick(uint64_t now);
};

// Tempo from a beat clock: the least-squares slope over the last two seconds of positions.
struct AudioTempoEstimator {
    static constexpr int kRing = 128;
    uint64_t times[kRing] = {};
    double beats[kRing] = {};
    int count = 0;
    int index = 0;
    double lastBeat = 0;
    double estimate = 0;

    void reset() { *this = AudioTempoEstimator{}; }
    double observe(uint64_t now, double beat);
};

enum AudioLinkState : uint8_t {
    kLinkOff = 0,
    kLinkConnecting = 1,
    kLinkUp = 2,
    kLinkStalled = 3,
    kLinkWaiting = 4,
    kLinkRefused = 5,
};

enum AudioEngineKind : uint8_t { kEngineUnknown = 0, kEngineMivra = 1, kEngineOnka = 2, kEngineOnka2 = 3 };

// The instrument's musical clock as its telemetry last stated it, for measuring how late a
// feed's pictures arrive against it. Times are the engine's clock.
struct AudioClockSnapshot {
    bool valid = false;       // a position arrived since the link last came up
    double bars = 0;          // the position, in bars
    uint64_t positionNs = 0;  // when it arrived
    double bpm = 0;           // the tempo last stated, signed as stated; 0 = none yet
    uint64_t tempoNs = 0;     // when it arrived
};

const char* audioLinkStateName(int state);
const char* audioEngineName(int kind);

class AudioLinkCore {
public:
    struct Grain {
        int32_t channel = 0;
        float position = 0;
        float duration = 0;
        float direction = 1;
        float extra = 0;
        float delay = 0;
        float span = 0;
    };
    struct Output {
        float level = 0;
        int32_t waveCount = 0;
        int32_t bandCount = 0;
        float wave[128] = {};
        float bands[32] = {};
    };
    struct OnkaParam {
        float min = 0;
        float max = 1;
        bool isBool = false;
        bool readOnly = false;
        std::string name, module, unit;
    };
    struct OnkaLane {
        std::string key;
        int channel = -1;
        bool learning = false;
        std::string label;
    };
    struct PendingOnset {
        uint64_t due = 0;
        float strength = 0;
        uint8_t band = 0;
    };

    static constexpr float kOnsetThreshold = 1.0f;
    static constexpr float kOnsetKnee = 6.0f;
    static constexpr int kMaxPending = 128;
    // No onset waits longer than this past its arrival plus the trim: a stamp from a clock the
    // map has not caught up with yet must not hold an onset back for hours.
    static constexpr uint64_t kMaxOnsetLeadNs = 2000000000;
    static constexpr size_t kMaxParams = 1024;
    static constexpr size_t kMaxValues = 8192;

    // ---- fixed after start-up (set before the link's thread runs)
    std::function<void(int channel, const std::string& path, const std::string& uid, const std::string& meaning)>
        onSampleLoaded;
    std::function<void(int channel)> onSampleUnloaded;
    std::function<void(const Output* channels, int count, const Output& master, double sampleRate, int frames)>
        onOutput;
    std::function<void(const Grain* grains, int count)> onGrains;
    // Set by the link while its thread is stopped; read by the frame thread's encoders too.
    std::atomic<LinkBus*> bus{nullptr};
    LinkBus* linkBus() const { return bus.load(std::memory_order_relaxed); }

    // ---- client thread
    bool onMessage(const char* data, size_t len, uint64_t now);
    void tick(uint64_t now);
    void connected(uint64_t now);
    void disconnected(uint64_t now);
    void runDecay(uint64_t now);
    uint64_t nextDueNs() const;  // earliest pending onset, 0 when none
    // The instrument behind the link changed: stamps from the old one mean nothing now.
    void resetClock() {
        clockMap.reset();
        offsetNs.store(0);
        offsetSamples.store(0);
    }

    // ---- pure message builders
    static std::string armOnsetsMessage(float threshold, int protocol);

    // ---- any thread: lane learning, snapshots (each takes the params lock)
    bool learnLane(int lane, bool learn, bool clear);
    std::vector<OnkaLane> onkaLanes() const;
    std::vector<std::string> onkaEngaged(int channel) const;
    std::string onkaParamsMessage() const;
    // For the frame thread: the lanes and engaged lists of `channels` channels when the params
    // lock is free, else false (the caller keeps what it had).
    bool tryMirrorSnapshot(int channels, std::vector<OnkaLane>& lanes,
                           std::vector<std::vector<std::string>>& engaged) const;
    std::vector<std::string> sampleNameList(int count) const;
    // For the frame thread: the instrument's clock, or false while the client thread is
    // writing it (never waits).
    bool tryClockSnapshot(AudioClockSnapshot& out) const;
    int64_t inUseMask() const { return inUse.load(std::memory_order_relaxed); }

    // ---- reported state: written by the client thread, read anywhere (torn reads only
    // affect what is reported)
    std::atomic<uint8_t> linkState{kLinkOff};
    std::atomic<uint8_t> engineKind{kEngineUnknown};
    std::atomic<int> protocol{0};
    std::atomic<int> closeCode{0};
    std::atomic<uint64_t> messages{0}, onsetCount{0}, parseErrors{0}, reconnects{0};
    std::atomic<float> rawStrength{0}, strength{0};
    std::atomic<float> trimMs{0};
    std::atomic<float> reportedBpm{0};
    std::atomic<bool> onsetsEnabled{false};
    std::atomic<bool> degraded{false};
    std::atomic<int> paramsRev{0};
    std::atomic<int64_t> offsetNs{0};
    std::atomic<int> offsetSamples{0};
    std::atomic<double> tempoBpm{0};
    std::atomic<uint64_t> lastMessageAt{0}, connectedAt{0};

private:
    void publish(int lane, float value, uint64_t now);
    void release(int lane);
    void takeOnset(double raw, uint64_t due, uint8_t band, uint64_t now);
    void onHello(const JsonObject& msg);
    void onLoaded(const JsonObject& msg);
    void handleTelemetry(const JsonObject& msg, uint64_t now);
    void handleMivraTelemetry(const JsonObject& msg, uint64_t now);
    void handleOnkaTelemetry(const JsonObject& msg, uint64_t now);
    void handleOnka2Telemetry(const JsonObject& msg, uint64_t now);
    void handleOnsets(const JsonObject& msg, uint64_t now);
    void handleGrains(const JsonObject& msg);
    void handleOutput(const JsonObject& msg);
    void emitTransportTriggers(double beat, int beatsPerBar, uint64_t now);
    void publishCommitted(uint64_t now);
    std::vector<std::string> engagedLocked(int channel) const;

    // parameter mirror (onka_params.cpp)
    void handleParams(const JsonObject& msg);
    void handleValue(const JsonObject& msg, uint64_t now);
    void handleState(const JsonObject& msg, uint64_t now);
    void takeOnkaLocked(const std::string& key, int channel, const JsonValue& value, bool learn);
    void publishLanesLocked(uint64_t now);
    void deriveOnka(int count, uint64_t now);
    void clearMirror();

    // ---- guarded by clockMutex_: written by the client thread, tried by the frame thread
    mutable std::mutex clockMutex_;
    AudioClockSnapshot clock_;

    // ---- client thread only
    int onsetBands_ = 1;
    AudioClockMap clockMap;
    AudioTempoEstimator tempo_;
    double lastBeat_ = 0;
    uint64_t lastBeatAt_ = 0;
    bool haveLast_ = false;
    bool tookClock_ = false;
    double transportPhase_ = 0;
    int beatInBar_ = 0;
    uint8_t freshLanes_ = 0;
    float lastLevels_[4] = {};
    bool decayArmed_ = false;
    uint64_t decayStart_ = 0;
    PendingOnset pending_[kMaxPending];
    int pendingCount_ = 0;
    double flangerPhase_[16] = {};
    uint64_t lastDerive_ = 0;

    // ---- guarded by samplesMutex_
    mutable std::mutex samplesMutex_;
    std::string sampleNames_[kLinkChannelSlots];

    // ---- guarded by paramsMutex_
    mutable std::mutex paramsMutex_;
    std::unordered_map<std::string, OnkaParam> params_;
    std::vector<std::string> keys_;
    std::map<std::pair<std::string, int>, float> values_;
    OnkaLane lanes_[4];
    float laneValue_[4] = {};
    bool laneFresh_[4] = {};
    std::atomic<int64_t> inUse{-1};  // written under the params lock, read anywhere
};

}  // namespace virel
