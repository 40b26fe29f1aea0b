#pragma once
// PwCapture: a capture stream on the sound server, run on the server library's own thread.
// Target "monitor" records what the default output plays (no cabling needed), "default" the
// default source (a microphone or line in), anything else the node of that name.
#include <atomic>
#include <string>

#include "audioin/capture.h"

namespace virel {

class PwCapture : public CaptureSource {
public:
    explicit PwCapture(std::string target);
    ~PwCapture() override;

    bool start(BlockRing& ring, std::string& why) override;
    void stop() override;
    std::string describe() const override;

    // Set once the stream has been linked and is delivering; for status and tests.
    bool streaming() const { return streaming_.load(std::memory_order_relaxed); }

    struct Impl;

private:
    std::string target_;
    Impl* impl_ = nullptr;
    std::atomic<bool> streaming_{false};
};

}  // namespace virel
