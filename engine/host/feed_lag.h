#pragma once
// How late a feed's pictures arrive, measured against the instrument's clock: each picture
// carries the musical position it was drawn at, and the frame that shows it compares that with
// where the instrument's clock stands now.
//
// Frame thread only; the published value per channel is an atomic the telemetry reads.
#include <cstdint>

#include "audiolink/audio_link_core.h"

namespace virel {

// A tempo older than this, or a position older than kPositionFreshNs, cannot place a picture.
constexpr uint64_t kTempoFreshNs = 500'000'000;
constexpr uint64_t kPositionFreshNs = 250'000'000;

// The lag in ms of a picture stamped at imageBars and shown at nowNs: the clock's position
// carried forward to now at its tempo, less the picture's (negated for a negative tempo), in
// ms at that tempo. False when the clock cannot tell: no position, no tempo, or either stale.
bool feedLagSample(const AudioClockSnapshot& clock, double imageBars, uint64_t nowNs, double& lagMs);

// The last 30 samples of one channel.
class FeedLagRing {
public:
    static constexpr uint32_t kSamples = 30;
    static constexpr uint64_t kFreshNs = 1'000'000'000;

    void add(double lagMs, uint64_t nowNs);
    // The mean of the samples held, or NaN when there are none or the last is over a second old.
    double mean(uint64_t nowNs) const;

private:
    double samples_[kSamples] = {};
    uint64_t count_ = 0;
    uint64_t lastNs_ = 0;
};

}  // namespace virel
