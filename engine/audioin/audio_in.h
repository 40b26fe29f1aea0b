#pragma once
// AudioIn: the machine's own sound as a modulation source. A capture source (the sound server
// or a file) fills a ring from its own thread; the analysis thread turns the blocks into levels,
// bands, onsets and tempo for an AnalysisOutput (the bus in the engine) and keeps the status
// that telemetry reports. Nothing here runs on, or waits for, the frame thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "audioin/analysis.h"
#include "audioin/block_ring.h"
#include "audioin/capture.h"

namespace virel {

class AudioIn {
public:
    static constexpr float kDefaultGain = 1;
    static constexpr float kDefaultThreshold = 3;

    // out may be null (status only); it must outlive start()..stop().
    explicit AudioIn(AnalysisOutput* out = nullptr);
    ~AudioIn();
    AudioIn(const AudioIn&) = delete;
    AudioIn& operator=(const AudioIn&) = delete;

    // Takes the source and starts it and the analysis. False with the source's reason when
    // nothing will be captured (the source is dropped; the settings keep working).
    bool start(std::unique_ptr<CaptureSource> source, std::string& why);
    void stop();
    // The started source's description, empty when none runs.
    std::string describe() const;

    // Settings, any thread. The control protocol clamps before it stores.
    void setGain(float gain) { gain_.store(gain, std::memory_order_relaxed); }
    float gain() const { return gain_.load(std::memory_order_relaxed); }
    void setThreshold(float threshold) { threshold_.store(threshold, std::memory_order_relaxed); }
    float threshold() const { return threshold_.load(std::memory_order_relaxed); }

    // Status, any thread: the capture time of the last analysed hop (0 before any), its level
    // after and before gain, and the onsets detected so far.
    uint64_t lastActivityNs() const { return lastNs_.load(std::memory_order_relaxed); }
    float level() const { return level_.load(std::memory_order_relaxed); }
    float rawLevel() const { return raw_.load(std::memory_order_relaxed); }
    uint64_t onsets() const { return onsets_.load(std::memory_order_relaxed); }
    uint64_t droppedBlocks() const { return ring_.dropped(); }

private:
    // Records the status, then hands every result on.
    class Tap : public AnalysisOutput {
    public:
        explicit Tap(AudioIn& in) : in_(in) {}
        void levels(float raw, float level, float bass, float mid, float high, uint64_t timeNs) override;
        void onset(float strength, uint64_t timeNs) override;
        void tempo(double bpm, uint64_t timeNs) override;

    private:
        AudioIn& in_;
    };

    void run();

    AnalysisOutput* out_;
    Tap tap_{*this};
    BlockRing ring_;
    std::unique_ptr<CaptureSource> source_;
    std::string description_;
    std::thread thread_;
    std::atomic<bool> stop_{false};

    std::atomic<float> gain_{kDefaultGain};
    std::atomic<float> threshold_{kDefaultThreshold};
    std::atomic<uint64_t> lastNs_{0};
    std::atomic<float> level_{0};
    std::atomic<float> raw_{0};
    std::atomic<uint64_t> onsets_{0};
};

}  // namespace virel
