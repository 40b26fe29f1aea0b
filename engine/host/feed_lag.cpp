/*
 * Turns an instrument clock snapshot and a picture's bar stamp into a lag in ms, and keeps a ring
 * of recent lags per channel whose mean can be read.
 */
#include "host/feed_lag.h"

#include <cmath>
#include <limits>

namespace virel {

bool feedLagSample(const AudioClockSnapshot& clock, double imageBars, uint64_t nowNs, double& lagMs) {
    const double b = clock.bpm;
    if (!clock.valid || b == 0 || !std::isfinite(b) || !std::isfinite(imageBars)) return false;
    // Stamps from the future (a clock stepping) count as fresh: the age is then 0.
    const auto age = [nowNs](uint64_t at) { return nowNs > at ? nowNs - at : 0; };
    if (age(clock.tempoNs) > kTempoFreshNs || age(clock.positionNs) > kPositionFreshNs) return false;
    const double since = (static_cast<double>(nowNs) - static_cast<double>(clock.positionNs)) * 1e-9;
    // Bars advance at bpm/240 per second. At 120 bpm, a position of 10.0 taken 0.1 s ago gives now
    // = 10.05, so a picture stamped 10.0 is 0.05 bars behind: 0.05*240/120*1000 = 100 ms.
    const double now = clock.bars + b * since / 240.0;
    const double behind = (now - imageBars) * (b < 0 ? -1.0 : 1.0);
    const double ms = behind * 240.0 / std::fabs(b) * 1000.0;
    if (!std::isfinite(ms)) return false;
    lagMs = ms;
    return true;
}

void FeedLagRing::add(double lagMs, uint64_t nowNs) {
    samples_[count_ % kSamples] = lagMs;
    count_ += 1;
    lastNs_ = nowNs;
}

double FeedLagRing::mean(uint64_t nowNs) const {
    if (count_ == 0 || (nowNs > lastNs_ && nowNs - lastNs_ > kFreshNs)) return std::numeric_limits<double>::quiet_NaN();
    // Until 30 samples exist, only slots 0..count-1 are filled; after that, every slot holds one
    // of the last 30.
    const uint64_t n = count_ < kSamples ? count_ : kSamples;
    double sum = 0;
    for (uint64_t i = 0; i < n; ++i) sum += samples_[i];
    return sum / static_cast<double>(n);
}

}  // namespace virel
