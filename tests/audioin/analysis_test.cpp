// The analysis on generated signals: levels and bands, onsets on the clicks, tempo, gain and
// threshold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "audioin/signals.h"

namespace virel::test {
namespace {

using Levels = Recorded::Levels;

struct BandCase {
    const char* name;
    std::vector<float> signal;
    // Which band must carry most of the energy: 0 bass, 1 mid, 2 high; -1 none (silence).
    int loudest;
    double level;  // expected mean level (RMS with gain 1), within 15 %
};

TEST(AudioAnalysis, LevelsAndBandsFollowTheSignal) {
    const BandCase cases[] = {
        {"silence", silence(1), -1, 0},
        {"sine 80 Hz", sine(80, 0.5, 1), 0, 0.5 / std::sqrt(2.0)},
        {"sine 1 kHz", sine(1000, 0.5, 1), 1, 0.5 / std::sqrt(2.0)},
        {"sine 9 kHz", sine(9000, 0.5, 1), 2, 0.5 / std::sqrt(2.0)},
        {"noise 40-150 Hz", bandNoise(40, 150, 0.8, 1), 0, -1},
        {"noise 800-2000 Hz", bandNoise(800, 2000, 0.8, 1), 1, -1},
        {"noise 8-14 kHz", bandNoise(8000, 14000, 0.8, 1), 2, -1},
    };
    for (const BandCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Recorded r = analyse(c.signal);
        ASSERT_GT(r.hops.size(), 80u);
        const double bands[3] = {r.mean([](const Levels& l) { return l.bass; }),
                                 r.mean([](const Levels& l) { return l.mid; }),
                                 r.mean([](const Levels& l) { return l.high; })};
        const double level = r.mean([](const Levels& l) { return l.level; });
        if (c.loudest < 0) {
            EXPECT_EQ(level, 0);
            for (double b : bands) EXPECT_EQ(b, 0);
            continue;
        }
        if (c.level > 0) {
            EXPECT_NEAR(level, c.level, c.level * 0.15);
        }
        for (int b = 0; b < 3; ++b) {
            if (b != c.loudest) {
                EXPECT_GT(bands[c.loudest], 3 * bands[b]) << "band " << b;
            }
        }
        // Without gain the raw level is the level.
        EXPECT_NEAR(r.mean([](const Levels& l) { return l.raw; }), level, 1e-6);
    }
}

TEST(AudioAnalysis, GainScalesLevelAndBandsButNotRaw) {
    const auto s = sine(1000, 0.1, 1);
    const Recorded unity = analyse(s, 1);
    const Recorded four = analyse(s, 4);
    const Recorded muted = analyse(s, 0);
    const Recorded huge = analyse(s, 64);
    const auto level = [](const Levels& l) { return l.level; };
    const auto mid = [](const Levels& l) { return l.mid; };
    const auto raw = [](const Levels& l) { return l.raw; };
    EXPECT_NEAR(four.mean(level), 4 * unity.mean(level), 1e-3);
    EXPECT_NEAR(four.mean(mid), 4 * unity.mean(mid), 1e-3);
    EXPECT_NEAR(four.mean(raw), unity.mean(raw), 1e-6);
    EXPECT_EQ(muted.mean(level), 0);
    EXPECT_GT(muted.mean(raw), 0.05);
    // Lanes never leave 0..1 however hot the gain.
    for (const Levels& l : huge.hops) {
        for (float v : {l.level, l.bass, l.mid, l.high}) {
            EXPECT_GE(v, 0);
            EXPECT_LE(v, 1);
        }
    }
    EXPECT_EQ(huge.mean(level), 1);
}

TEST(AudioAnalysis, OnsetsLandOnTheClicksAndTempoFindsTheirRate) {
    std::vector<uint64_t> at;
    const auto s = clicks(120, 0.8, 10, 0.25, &at);
    const uint64_t start = 5'000'000'000ull;
    const Recorded r = analyse(s, 1, 3, start);
    ASSERT_EQ(r.onsets.size(), at.size());
    for (size_t i = 0; i < at.size(); ++i) {
        const double expected = static_cast<double>(start) + static_cast<double>(at[i]) * 1e9 / kRate;
        const double errorMs = (static_cast<double>(r.onsets[i].second) - expected) / 1e6;
        EXPECT_LT(std::abs(errorMs), 6.0) << "click " << i;
        EXPECT_GT(r.onsets[i].first, 0.1f);
    }
    ASSERT_FALSE(r.tempos.empty());
    EXPECT_NEAR(r.tempos.back(), 120, 3);
}

TEST(AudioAnalysis, QuietSignalsGiveNoOnsets) {
    EXPECT_TRUE(analyse(silence(3)).onsets.empty());
    // A steady tone has no attacks after its start.
    const Recorded tone = analyse(sine(440, 0.5, 3));
    EXPECT_LE(tone.onsets.size(), 1u);
}

TEST(AudioAnalysis, ThresholdDecidesWhichHitsCount) {
    // Loud clicks on a bed of noise: a low threshold takes every click and some of the bed's
    // own flutter, the default takes the clicks, a high one fewer or none.
    auto s = clicks(120, 0.6, 6, 0.25);
    const auto bed = bandNoise(200, 12000, 0.3, 6);
    for (size_t i = 0; i < s.size(); ++i) s[i] += bed[i];
    const size_t low = analyse(s, 1, 1).onsets.size();
    const size_t normal = analyse(s, 1, 3).onsets.size();
    const size_t high = analyse(s, 1, 50).onsets.size();
    EXPECT_GE(low, normal);
    EXPECT_GT(normal, high);
    EXPECT_GE(normal, 10u);
}

TEST(AudioAnalysis, UnusableRatesAndBadSamplesChangeNothing) {
    Recorded r;
    Analyzer bad(100);
    EXPECT_FALSE(bad.valid());
    const auto s = sine(50, 0.5, 0.1);
    bad.process(s.data(), static_cast<int>(s.size()), 1, 1, 3, r);
    EXPECT_TRUE(r.hops.empty());

    // NaN and infinite samples (a broken driver) are read as silence.
    std::vector<float> broken(kRate / 2, std::nanf(""));
    for (size_t i = 0; i < broken.size(); i += 3) broken[i] = INFINITY;
    const Recorded b = analyse(broken);
    ASSERT_FALSE(b.hops.empty());
    EXPECT_EQ(b.mean([](const Levels& l) { return l.level; }, 0), 0);
    EXPECT_TRUE(b.onsets.empty());
}

}  // namespace
}  // namespace virel::test

namespace virel::test {
namespace {

TEST(AudioAnalysis, JitteryBlockStampsAreSmoothedAndGapsReanchor) {
    // Blocks stamped when a busy thread woke up (up to 4 ms late), then a one-second stall
    // after which the stamps jump ahead: onsets stay on their clicks' times either way.
    std::vector<uint64_t> at;
    const auto s = clicks(120, 0.8, 6, 0.25, &at);
    const uint64_t start = 2'000'000'000ull;
    const size_t stall = static_cast<size_t>(3.1 * kRate);
    const auto trueTime = [&](size_t sample) {
        return start + static_cast<uint64_t>(sample * 1e9 / kRate) + (sample >= stall ? 1'000'000'000ull : 0);
    };
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> late(0, 4'000'000);
    Recorded r;
    Analyzer a(kRate);
    for (size_t i = 0; i < s.size(); i += 480) {
        const int n = static_cast<int>(std::min<size_t>(480, s.size() - i));
        a.process(s.data() + i, n, trueTime(i) + static_cast<uint64_t>(late(rng)), 1, 3, r);
    }
    ASSERT_EQ(r.onsets.size(), at.size());
    for (size_t i = 0; i < at.size(); ++i) {
        const double errorMs = (static_cast<double>(r.onsets[i].second) - static_cast<double>(trueTime(at[i]))) / 1e6;
        // The stamps run 2 ms late on average; the filter keeps that bias, not the scatter.
        EXPECT_NEAR(errorMs, 2.0, 1.0) << "click " << i;
    }
}

}  // namespace
}  // namespace virel::test
