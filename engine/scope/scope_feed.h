#pragma once
// ScopeFeed: what the scope and shake kernels draw. The frame thread updates one fixed block of
// numbers per frame from the decoded samples, the instrument's play heads on the modulation bus,
// and two streams the audio link thread pushes in (grains, output frames).
//
// Threads: pushGrains and pushOutput run on the audio link thread; everything else on the frame
// thread. Grains cross through a single-producer ring (entry first, then the write index with
// release order); output frames under a mutex the frame thread only ever tries.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "scope/sample_decoder.h"

namespace virel {

class ModBus;
struct OnkaChannelTable;

// The published block; drawPass copies it into the scope and shake uniforms.
struct ScopeBlock {
    float wave[512] = {};
    float grain[3][128] = {};
    float grainAge[3] = {1, 1, 1};
    float spectrum[64] = {};
    float sweep = 0;
    float scrollStep = 0;
    float burst = 0;
    uint8_t active = 0;
};

// One grain as the feed keeps it (the instrument's wire numbers, already made finite).
struct ScopeGrain {
    int32_t channel = 0;
    float position = 0;   // start, as a fraction of the sample
    float duration = 0;   // seconds
    float direction = 1;  // +1 or -1
    float delay = 0;      // seconds from arrival until it sounds
    float span = 0;       // fraction of the sample; when positive it overrides duration
};

class ScopeFeed {
public:
    static constexpr int kChannels = 12;
    static constexpr int kGrainRing = 1024;
    static constexpr int kPendingGrains = 64;
    static constexpr int kOutputRing = 16384;

    ScopeFeed();
    ~ScopeFeed();
    ScopeFeed(const ScopeFeed&) = delete;
    ScopeFeed& operator=(const ScopeFeed&) = delete;

    // ---- audio link thread ----
    // Stores each grain while fewer than 1024 are unread; drops the rest. Non-finite or wild
    // wire numbers are made finite and clamped here, before any time or index arithmetic.
    void pushGrains(const ScopeGrain* grains, int count);
    // One output frame of one instrument channel (channels above 11 are ignored).
    void pushOutput(int channel, const float* wave, int waveCount, const float* bands, int bandCount,
                    double sampleRate, int frames, uint64_t nowNs);

    // ---- frame thread ----
    // Updates the published block from the bus's channel table and lanes.
    void tick(const ModBus& bus, int channel, int window, double dt, uint64_t nowNs, bool scroll);
    // The same with the bus's inputs given directly: bpmLane and barPhaseLane are the published
    // "bpm" and "barPhase" lane values (0..1).
    void tickWith(const OnkaChannelTable& table, float bpmLane, float barPhaseLane, int channel, int window,
                  double dt, uint64_t nowNs, bool scroll);

    const ScopeBlock& block() const { return block_; }
    // Spectrum fall rate per second (8 for the scope, 2 + 18 x speed for shake).
    void setFallRate(double rate) { fallRate_ = rate; }

    const MonoSample* sample(int channel) const;
    bool hasSample(int channel) const { return sample(channel) != nullptr; }
    // Installs a channel's sample and hands back the one it replaces (for the decoder to free).
    std::shared_ptr<const MonoSample> swapSample(int channel, std::shared_ptr<const MonoSample> next);
    int drawingChannel() const { return channel_; }
    void resetSweep();

    // In-place radix-2 forward transform of 2048 points.
    static void fft(float* re, float* im);

private:
    struct OutputRecord;

    void takeOutput(int channel, uint64_t nowNs);
    void spectrum(const MonoSample& s, float play, float peak, double dt);
    void tickScroll(const MonoSample& s, float play, double windowSec, double span, double dt);
    void takeGrains(const MonoSample& s, int channel, uint64_t nowNs);
    void fill(const MonoSample& s, double from, double to, int m, double span, bool scrollOrder, float* out);

    ScopeBlock block_;
    double fallRate_ = 8;
    std::shared_ptr<const MonoSample> samples_[kChannels];

    // drawing state
    int channel_ = 0;
    int window_ = 1;
    bool scroll_ = false;
    bool haveDrawn_ = false;  // channel, window and scroll hold last frame's values
    float work_[512] = {};
    int64_t cycle_ = -1;
    int written_ = 0;
    double lastPlay_ = 0, lastRead_ = 0, lastDelta_ = 0, speed_ = 0;
    bool haveLastPlay_ = false, haveLastRead_ = false;
    float lastPeak_ = 0;
    float wavePeak_ = 0.05f;
    double lastFrac_ = 0;
    int scrollPos_ = 0;
    double carry_ = 0;
    float history_[256] = {};

    // grains
    ScopeGrain ring_[kGrainRing];
    std::atomic<uint32_t> ringWrite_{0};
    uint32_t ringRead_ = 0;                // frame thread
    std::atomic<uint32_t> readMark_{0};    // ringRead_ as published after each drain
    struct Pending {
        ScopeGrain grain;
        uint64_t due;
    };
    Pending pending_[kPendingGrains];  // a ring: oldest at pendingHead_
    int pendingHead_ = 0;
    int pendingCount_ = 0;
    int nextSlot_ = 0;
    double lifetime_[3] = {1, 1, 1};

    // output frames
    std::mutex outputMutex_;
    std::unique_ptr<OutputRecord[]> outputs_;
    bool outputLive_ = false;
    float liveBands_[32] = {};
    uint64_t liveWrite_ = 0;
    double liveRate_ = 0;
    std::unique_ptr<float[]> liveRing_;

    // spectrum
    float spectrumPeak_ = 0, levelPeak_ = 0;
    float fftRe_[2048] = {}, fftIm_[2048] = {};
};

}  // namespace virel
