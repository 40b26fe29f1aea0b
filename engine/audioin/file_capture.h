#pragma once
// FileCapture: plays a sound file into the analysis at its own pace, looping, so tests, demos
// and machines without a sound server see the same lanes and onsets as live sound.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "audioin/capture.h"

namespace virel {

class FileCapture : public CaptureSource {
public:
    // clock: the host monotonic clock in ns (a test may hand a fake one together with a
    // sleep that advances it).
    explicit FileCapture(std::string path, std::function<uint64_t()> clock = nullptr,
                         std::function<void(uint64_t untilNs)> sleepUntil = nullptr);
    ~FileCapture() override;

    bool start(BlockRing& ring, std::string& why) override;
    void stop() override;
    std::string describe() const override;

    static constexpr int kBlockFrames = 512;

private:
    void run(BlockRing& ring);

    std::string path_;
    std::function<uint64_t()> clock_;
    std::function<void(uint64_t)> sleepUntil_;
    void* file_ = nullptr;  // SNDFILE*
    int channels_ = 0;
    int sampleRate_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace virel
