#include "audioin/audio_in.h"

namespace virel {

AudioIn::AudioIn(AnalysisOutput* out) : out_(out) {}

AudioIn::~AudioIn() { stop(); }

bool AudioIn::start(std::unique_ptr<CaptureSource> source, std::string& why) {
    if (source_ || !source) {
        why = source_ ? "the audio input is already running" : "no capture source";
        return false;
    }
    // The analysis thread first, so the first block never waits in a ring nobody drains.
    stop_.store(false);
    thread_ = std::thread([this] { run(); });
    if (!source->start(ring_, why)) {
        stop_.store(true);
        thread_.join();
        return false;
    }
    description_ = source->describe();
    source_ = std::move(source);
    return true;
}

void AudioIn::stop() {
    // The source first: after its stop() nothing pushes, so the ring can be left as it is.
    if (source_) source_->stop();
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    source_.reset();
    description_.clear();
}

std::string AudioIn::describe() const { return description_; }

void AudioIn::run() {
    std::unique_ptr<Analyzer> analyzer;
    while (!stop_.load(std::memory_order_relaxed)) {
        const AudioBlock* block = ring_.peek();
        if (!block) {
            ring_.waitReady(20);
            continue;
        }
        // A source that changes its rate (a device switch) starts a fresh analysis.
        if (!analyzer || analyzer->sampleRate() != block->sampleRate)
            analyzer = std::make_unique<Analyzer>(block->sampleRate);
        analyzer->process(block->mono, block->frames, block->timeNs, gain(), threshold(), tap_);
        ring_.release();
    }
}

void AudioIn::Tap::levels(float raw, float level, float bass, float mid, float high, uint64_t timeNs) {
    in_.raw_.store(raw, std::memory_order_relaxed);
    in_.level_.store(level, std::memory_order_relaxed);
    in_.lastNs_.store(timeNs > 0 ? timeNs : 1, std::memory_order_relaxed);
    if (in_.out_) in_.out_->levels(raw, level, bass, mid, high, timeNs);
}

void AudioIn::Tap::onset(float strength, uint64_t timeNs) {
    in_.onsets_.fetch_add(1, std::memory_order_relaxed);
    if (in_.out_) in_.out_->onset(strength, timeNs);
}

void AudioIn::Tap::tempo(double bpm, uint64_t timeNs) {
    if (in_.out_) in_.out_->tempo(bpm, timeNs);
}

}  // namespace virel
