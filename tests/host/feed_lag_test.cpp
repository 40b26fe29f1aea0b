// How late a feed's pictures are against the instrument's clock: one sample from a picture's
// musical stamp, and the mean of the last thirty that the telemetry reports.
#include <gtest/gtest.h>

#include <cmath>

#include "host/feed_lag.h"

namespace virel {
namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kT = 1000 * 1'000'000'000ull;

AudioClockSnapshot clockAt(double bars, double bpm, uint64_t positionNs, uint64_t tempoNs) {
    AudioClockSnapshot c;
    c.valid = true;
    c.bars = bars;
    c.bpm = bpm;
    c.positionNs = positionNs;
    c.tempoNs = tempoNs;
    return c;
}

TEST(FeedLag, APictureIsPlacedOnTheClockCarriedForwardToNow) {
    const struct {
        const char* what;
        AudioClockSnapshot clock;
        double imageBars;
        uint64_t now;
        bool ok;
        double lagMs;
    } cases[] = {
        // 120 bpm: a bar is 2 s. 100 ms after bar 10 the clock stands at 10.05 bars.
        {"a tenth of a bar behind", clockAt(10, 120, kT, kT), 9.95, kT + 100 * kMs, true, 200},
        {"on time", clockAt(10, 120, kT, kT), 10.05, kT + 100 * kMs, true, 0},
        {"ahead reads negative", clockAt(10, 120, kT, kT), 10.1, kT, true, -200},
        {"a tempo running backwards", clockAt(10, -120, kT, kT), 10.1, kT, true, 200},
        {"a tempo stated half a second ago", clockAt(10, 60, kT, kT - 500 * kMs), 10, kT, true, 0},
        {"a stale tempo", clockAt(10, 60, kT, kT - 501 * kMs), 10, kT, false, 0},
        {"a stale position", clockAt(10, 60, kT - 251 * kMs, kT), 10, kT, false, 0},
        {"no tempo yet", clockAt(10, 0, kT, kT), 10, kT, false, 0},
        {"a picture without a finite stamp", clockAt(10, 120, kT, kT), INFINITY, kT, false, 0},
        {"no position yet", AudioClockSnapshot{}, 0, kT, false, 0},
    };
    for (const auto& c : cases) {
        double lag = -1;
        EXPECT_EQ(feedLagSample(c.clock, c.imageBars, c.now, lag), c.ok) << c.what;
        if (c.ok) {
            EXPECT_NEAR(lag, c.lagMs, 1e-6) << c.what;
        }
    }
}

TEST(FeedLag, TheReportIsTheMeanOfTheLastThirtyWhileFresh) {
    FeedLagRing ring;
    EXPECT_TRUE(std::isnan(ring.mean(kT)));
    ring.add(10, kT);
    ring.add(20, kT);
    EXPECT_EQ(ring.mean(kT), 15);
    for (int i = 0; i < 30; ++i) ring.add(40, kT + kMs);  // the two early samples fall out
    EXPECT_EQ(ring.mean(kT + kMs), 40);
    EXPECT_EQ(ring.mean(kT + kMs + 1000 * kMs), 40);
    EXPECT_TRUE(std::isnan(ring.mean(kT + kMs + 1001 * kMs))) << "a feed that stopped measuring";
}

}  // namespace
}  // namespace virel
