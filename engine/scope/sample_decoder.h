#pragma once
// SampleDecoder: finds the instrument's sample files on this machine and decodes them to mono
// floats on a thread of its own, so the frame thread only ever swaps shared pointers.
//
// Threads: the audio link thread announces (sampleLoaded / sampleUnloaded, brief lock); the
// decoder thread resolves, decodes and installs; the frame thread only tries the lock in
// collect(). Samples the feed lets go of are handed back here and released on the decoder
// thread, so freeing a ten-minute sample never costs the frame.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace virel {

class ScopeFeed;

struct MonoSample {
    std::string path;
    std::vector<float> samples;
    int sampleRate = 0;
};

class SampleDecoder {
public:
    static constexpr int kChannels = 12;
    static constexpr int64_t kMaxFrames = 28800000;  // ten minutes at 48 kHz

    SampleDecoder();
    ~SampleDecoder();
    SampleDecoder(const SampleDecoder&) = delete;
    SampleDecoder& operator=(const SampleDecoder&) = delete;

    // Start-up: starts the thread once.
    void start();

    // Audio link thread. Channels outside 0..11 are ignored.
    void sampleLoaded(int channel, const std::string& path);
    void sampleUnloaded(int channel);

    // Frame thread: moves decoded samples and clears into the feed; skips the frame when the
    // lock is busy. Never blocks and never frees sample memory.
    void collect(ScopeFeed& feed);

    // The readable local file for an announced path, or empty. samplesRoot and trust are the
    // environment's SAMPLES_ROOT and VIREL_TRUST_SAMPLE_PATHS, home is HOME (each may be null).
    static std::string resolve(const std::string& path, const char* samplesRoot, const char* trust,
                               const char* home);
    // Candidate roots in the order they are tried.
    static std::vector<std::string> samplesRoots(const char* samplesRoot, const char* home);
    // Decodes one file to mono; null with an error text on failure.
    static std::shared_ptr<const MonoSample> read(const std::string& path, std::string& error);
    // The line printed when a channel's sample cannot be had (control bytes of the path escaped).
    static std::string failureLine(int channel, const std::string& path, const std::string& error);

    // Tests: how many decodes have finished (installed or not), and whether retired samples are
    // still waiting to be released.
    uint64_t decodesFinished() const;
    size_t retiredWaiting() const;

private:
    void run();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
    bool stop_ = false;
    bool started_ = false;
    std::string paths_[kChannels];
    bool pending_[kChannels] = {};
    bool cleared_[kChannels] = {};
    std::shared_ptr<const MonoSample> ready_[kChannels];
    // Released by the decoder thread; capacity reserved so collect() never allocates.
    std::vector<std::shared_ptr<const MonoSample>> retired_;
    uint64_t finished_ = 0;
};

}  // namespace virel
