#pragma once
// CaptureSource: where the audio input's sound comes from (the sound server, or a file played
// in real time). Each runs its own thread and pushes interleaved float blocks into the ring,
// stamped with the host monotonic time of their first frame.
#include <string>

#include "audioin/block_ring.h"

namespace virel {

class CaptureSource {
public:
    virtual ~CaptureSource() = default;
    // Starts delivering into ring (which outlives the source's running). False with a reason
    // when nothing will be captured; the caller carries on without sound.
    virtual bool start(BlockRing& ring, std::string& why) = 0;
    // Stops delivering; after it returns the ring is no longer touched. Idempotent.
    virtual void stop() = 0;
    // What is captured, for the start-up report.
    virtual std::string describe() const = 0;
};

}  // namespace virel
