// The scope feed: the sweep against the bar, a jump of the play head, grain scheduling and
// slots, the grain ring and pending limits, output frames and the fall-back to the sample,
// hostile wire numbers, and which slot and channel tickScope draws.
#include "scope/scope_feed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "modulation/mod_bus.h"
#include "scope/tick_scope.h"

namespace virel {
namespace {

constexpr uint64_t kSecond = 1'000'000'000ull;
constexpr uint64_t kT0 = 100 * kSecond;
constexpr float kBpm120 = 60.0f / 140.0f;  // the "bpm" lane value of 120 bpm

// value = 2 x position - 1: a point's value tells where in the sample it was read.
std::shared_ptr<const MonoSample> ramp(size_t frames = 48000) {
    auto s = std::make_shared<MonoSample>();
    s->sampleRate = 48000;
    s->samples.resize(frames);
    for (size_t i = 0; i < frames; ++i) s->samples[i] = 2.0f * static_cast<float>(i) / static_cast<float>(frames) - 1.0f;
    return s;
}

std::shared_ptr<const MonoSample> silence() {
    auto s = std::make_shared<MonoSample>();
    s->sampleRate = 48000;
    s->samples.assign(4800, 0.0f);
    return s;
}

struct Rig {
    Rig() : feed(std::make_unique<ScopeFeed>()) {}
    // The instrument reports channel c playing at `play` at time `now`.
    void report(int c, float play, uint64_t now) {
        table.playHead[c].store(play);
        table.readHead[c].store(play);
        table.count.store(12);
        table.timeNs.store(now);
    }
    void tick(int c, int window, double dt, uint64_t now, bool scroll, float bpm = kBpm120, float bar = 0) {
        feed->tickWith(table, bpm, bar, c, window, dt, now, scroll);
    }
    std::unique_ptr<ScopeFeed> feed;
    OnkaChannelTable table;
};

TEST(ScopeFeedSweep, TheCursorCrossesOnceEveryWindowOfTheBar) {
    struct Case {
        int window;
        float bar, sweep;
    };
    // window 2 at 120 bpm: a quarter of a bar per crossing.
    const Case cases[] = {{2, 0.1875f, 0.5f}, {2, 0.25f, 0.0f}, {16, 0.25f, 0.25f}, {1, 0.53125f, 0.5f}, {4, 0.9375f, 0.75f}};
    for (const Case& c : cases) {
        Rig rig;
        rig.feed->swapSample(0, ramp());
        rig.report(0, 0.2f, kT0);
        rig.tick(0, c.window, 1.0 / 60, kT0, false, kBpm120, c.bar);
        EXPECT_TRUE(rig.feed->block().active);
        EXPECT_NEAR(rig.feed->block().sweep, c.sweep, 1e-5) << c.window << " " << c.bar;
    }
}

TEST(ScopeFeedSweep, NothingToDrawLeavesTheFeedInactive) {
    struct Case {
        const char* what;
        bool sample;
        int count;
        uint64_t reportedAt;
        int channel;
    };
    const Case cases[] = {
        {"drawing", true, 12, kT0, 0},
        {"no sample", false, 12, kT0, 0},
        {"stale report", true, 12, kT0 - kSecond, 0},
        {"report from the future", true, 12, kT0 + kSecond, 0},
        {"channel beyond the report", true, 2, kT0, 3},
        {"no report yet", true, 12, 0, 0},
    };
    for (const Case& c : cases) {
        Rig rig;
        if (c.sample) rig.feed->swapSample(c.channel, ramp());
        rig.report(c.channel, 0.3f, c.reportedAt);
        rig.table.count.store(c.count);
        rig.tick(c.channel, 1, 1.0 / 60, kT0, false);
        const bool want = c.sample && c.reportedAt != 0 && c.channel < c.count && c.reportedAt + kSecond / 2 >= kT0;
        EXPECT_EQ(rig.feed->block().active != 0, want) << c.what;
    }
}

TEST(ScopeFeedSweep, AJumpOfThePlayHeadLeadsUpToItFromThePlayingSide) {
    Rig rig;
    rig.feed->swapSample(0, ramp());
    const double dt = 1.0 / 60;
    float play = 0.0f, bar = 0.0f;
    uint64_t now = kT0;
    // Play forward at 0.3 of the sample a second, one window per 4 s bar at 60 bpm.
    for (int i = 0; i < 20; ++i) {
        rig.report(0, play, now);
        rig.tick(0, 16, dt, now, false, 0.0f, bar);
        play += 0.005f;
        bar += static_cast<float>(dt / 4);
        now += static_cast<uint64_t>(dt * 1e9);
    }
    const int before = static_cast<int>(std::floor(static_cast<double>(rig.feed->block().sweep) * 512));
    bar += 0.02f;  // about ten new points this frame
    rig.report(0, 0.6f, now);
    rig.tick(0, 16, dt, now, false, 0.0f, bar);
    const int after = static_cast<int>(std::floor(static_cast<double>(rig.feed->block().sweep) * 512));
    ASSERT_GT(after - before, 5);
    // A smear across 0.1 .. 0.6 would read values from -0.8 upwards; the lead-up reads just below
    // 0.6, where the ramp is about 0.2 (scaled by the gain of the cycle's peak, about 0.95).
    for (int i = before; i < after; ++i) {
        EXPECT_GT(rig.feed->block().wave[i], 0.12f) << i;
        EXPECT_LT(rig.feed->block().wave[i], 0.2f) << i;
    }
    EXPECT_LT(rig.feed->block().wave[before - 1], -0.7f);  // the playing before the jump stays
}

ScopeGrain grain(int channel, float position, float delay = 0, float span = 0.01f) {
    ScopeGrain g;
    g.channel = channel;
    g.position = position;
    g.duration = 0.1f;
    g.delay = delay;
    g.span = span;
    return g;
}

TEST(ScopeFeedGrains, DelaysAndSlotsInTurn) {
    Rig rig;
    rig.feed->swapSample(0, ramp());
    rig.report(0, 0.5f, kT0);
    // Four at once: the fourth takes slot 0 again. Ramp values give each shape its sign.
    const ScopeGrain four[] = {grain(0, 0.1f), grain(0, 0.2f), grain(0, 0.8f), grain(0, 0.9f)};
    rig.feed->pushGrains(four, 4);
    rig.tick(0, 1, 1.0 / 60, kT0, true);
    const ScopeBlock& b = rig.feed->block();
    for (int k = 0; k < 3; ++k) EXPECT_EQ(b.grainAge[k], 0.0f) << k;
    EXPECT_GT(b.grain[0][64], 0.9f);  // 0.9's shape, not 0.1's
    EXPECT_LT(b.grain[1][64], -0.9f);
    EXPECT_GT(b.grain[2][64], 0.9f);

    // A grain with a delay of a quarter second is drawn a quarter second after it arrives (the
    // frame that takes it from the ring), in slot 1; grains of other channels never are.
    const ScopeGrain later[] = {grain(0, 0.1f, 0.25f), grain(5, 0.2f)};
    rig.feed->pushGrains(later, 2);
    const uint64_t t1 = kT0 + kSecond / 10;
    for (uint64_t t : {t1, t1 + kSecond / 5}) {
        rig.report(0, 0.5f, t);
        rig.tick(0, 1, 0.1, t, true);
        EXPECT_GT(b.grainAge[1], 0.0f);
    }
    rig.report(0, 0.5f, t1 + kSecond / 4);
    rig.tick(0, 1, 0.05, t1 + kSecond / 4, true);
    EXPECT_EQ(b.grainAge[1], 0.0f);
    EXPECT_LT(b.grain[1][64], -0.9f);
    EXPECT_GT(b.grainAge[2], 0.0f);
    // A grain shape ages out over three times its duration plus 0.2 s.
    rig.tick(0, 1, 0.5, kT0 + kSecond, true);
    EXPECT_NEAR(b.grainAge[1], 1.0f, 1e-6);
}

TEST(ScopeFeedGrains, AFullRingDropsAndAFullPendingListDropsItsOldest) {
    Rig rig;
    rig.feed->swapSample(0, ramp());
    rig.report(0, 0.5f, kT0);
    std::vector<ScopeGrain> others(1024, grain(7, 0.5f));
    rig.feed->pushGrains(others.data(), 1024);
    const ScopeGrain mine = grain(0, 0.9f);
    rig.feed->pushGrains(&mine, 1);  // no room: dropped
    rig.tick(0, 1, 1.0 / 60, kT0, true);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(rig.feed->block().grainAge[k], 1.0f) << k;
    rig.feed->pushGrains(&mine, 1);  // the drain made room
    rig.tick(0, 1, 1.0 / 60, kT0, true);
    EXPECT_EQ(rig.feed->block().grainAge[0], 0.0f);

    // 65 grains due in a second: the oldest is dropped, 64 are drawn, so slots advance 64 times
    // from slot 1 and the next grain lands in slot 2 (65 would have put it in slot 0).
    std::vector<ScopeGrain> many(65, grain(0, 0.3f, 1.0f));
    rig.feed->pushGrains(many.data(), 65);
    rig.tick(0, 1, 1.0 / 60, kT0, true);
    rig.report(0, 0.5f, kT0 + kSecond);
    rig.tick(0, 1, 1.0 / 60, kT0 + kSecond, true);
    rig.tick(0, 1, 1.0, kT0 + 2 * kSecond, true);  // ages everything out
    rig.report(0, 0.5f, kT0 + 2 * kSecond);
    rig.feed->pushGrains(&mine, 1);
    rig.tick(0, 1, 1.0 / 60, kT0 + 2 * kSecond, true);
    EXPECT_EQ(rig.feed->block().grainAge[(1 + 64) % 3], 0.0f);
    EXPECT_GT(rig.feed->block().grainAge[(1 + 65) % 3], 0.0f);
}

TEST(ScopeFeedOutput, ZeroCountsAppendSilenceAndClearTheBands) {
    struct Case {
        int frames;
        float newest;  // the history's newest point (wave[255]) after a frame with no wave values
        int older;     // a point that still shows the first frame's values
    };
    for (const Case c : {Case{480, 0.0f, 200}, Case{0, 0.95f, 240}}) {
        Rig rig;
        rig.feed->swapSample(0, silence());
        std::vector<float> wave(128, 0.8f);
        rig.feed->pushOutput(0, wave.data(), 128, nullptr, 0, 48000, 480, kT0);
        rig.feed->pushOutput(0, nullptr, 0, nullptr, 0, 48000, c.frames, kT0);
        rig.report(0, 0.5f, kT0);
        rig.tick(0, 1, 1.0 / 60, kT0, true, 0.0f);
        EXPECT_NEAR(rig.feed->block().wave[255], c.newest, 1e-5) << c.frames;
        EXPECT_NEAR(rig.feed->block().wave[c.older], 0.95f, 1e-5) << c.frames;
        EXPECT_EQ(rig.feed->block().wave[0], 0.0f) << c.frames;            // older than any
    }
}

TEST(ScopeFeedOutput, BandsDriveTheSpectrumUntilOutputStopsForAThirdOfASecond) {
    Rig rig;
    rig.feed->swapSample(0, silence());
    const std::vector<float> full(32, 1.0f);
    auto top = [&] { return rig.feed->block().spectrum[63]; };
    rig.feed->pushOutput(0, nullptr, 0, full.data(), 32, 48000, 480, kT0);
    rig.report(0, 0.5f, kT0);
    rig.tick(0, 1, 0.2, kT0, true);
    EXPECT_EQ(top(), 1.0f);
    rig.feed->pushOutput(0, nullptr, 0, full.data(), 0, 48000, 480, kT0);  // no bands: cleared
    rig.tick(0, 1, 0.2, kT0, true);
    EXPECT_EQ(top(), 0.0f);
    rig.feed->pushOutput(0, nullptr, 0, full.data(), 32, 48000, 480, kT0);
    rig.report(0, 0.5f, kT0 + kSecond / 4);
    rig.tick(0, 1, 0.2, kT0 + kSecond / 4, true);
    EXPECT_EQ(top(), 1.0f);  // a quarter second on, the bands still count
    rig.report(0, 0.5f, kT0 + kSecond * 35 / 100);
    rig.tick(0, 1, 0.2, kT0 + kSecond * 35 / 100, true);
    EXPECT_EQ(top(), 0.0f);  // from the silent sample now
    rig.feed->pushOutput(12, nullptr, 0, full.data(), 32, 48000, 480, kT0);  // no such channel
}

TEST(ScopeFeedHostile, WireNumbersStayFiniteAndInRange) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const float wild[] = {nan, inf, -inf, 3e38f, -3e38f, 1e-39f, -7.5f};
    for (float v : wild) {
        for (bool scroll : {false, true}) {
            Rig rig;
            rig.feed->swapSample(2, ramp(1000));
            ScopeGrain g;
            g.channel = 2;
            g.position = g.duration = g.delay = g.span = g.direction = v;
            rig.feed->pushGrains(&g, 1);
            const std::vector<float> values(128, v);
            rig.feed->pushOutput(2, values.data(), 128, values.data(), 32, v, 480, kT0);
            rig.feed->pushOutput(2, values.data(), -5, values.data(), 32, 1e300, 1, kT0);
            rig.table.playHead[2].store(v);
            rig.table.readHead[2].store(v);
            rig.table.peak[2].store(v);
            rig.table.count.store(12);
            rig.table.timeNs.store(kT0);
            rig.tick(2, 16, 1.0 / 60, kT0, scroll, v, v);
            rig.tick(2, 16, v, kT0 + kSecond / 10, scroll, v, v);
            const ScopeBlock& b = rig.feed->block();
            for (float w : b.wave) ASSERT_TRUE(std::isfinite(w)) << v;
            for (const auto& row : b.grain)
                for (float w : row) ASSERT_TRUE(std::isfinite(w)) << v;
            for (float w : b.spectrum) ASSERT_TRUE(std::isfinite(w) && w >= 0 && w <= 1) << v;
            for (float w : b.grainAge) ASSERT_TRUE(w >= 0 && w <= 1) << v;
            ASSERT_TRUE(std::isfinite(b.sweep) && std::isfinite(b.burst)) << v;
        }
    }
}

// The audio link thread pushes grains and output frames while the frame thread ticks: nothing is
// torn, and grains still reach the slots.
TEST(ScopeFeedThreads, PushesBesideTheFrame) {
    Rig rig;
    rig.feed->swapSample(0, ramp(4800));
    std::atomic<bool> done{false};
    std::thread link([&] {
        std::vector<float> wave(128, 0.5f), bands(32, 0.7f);
        for (int i = 0; i < 4000; ++i) {
            const ScopeGrain g = grain(0, 0.001f * (i % 1000));
            rig.feed->pushGrains(&g, 1);
            rig.feed->pushOutput(0, wave.data(), 128, bands.data(), 32, 48000, 480, kT0 + static_cast<uint64_t>(i) * 1000);
        }
        done = true;
    });
    int drawn = 0;
    uint64_t now = kT0;
    while (!done.load()) {
        rig.report(0, 0.5f, now);
        rig.tick(0, 2, 1.0 / 60, now, drawn % 2 == 0);
        for (float a : rig.feed->block().grainAge) drawn += a == 0.0f;
        now += 1000;
    }
    link.join();
    rig.report(0, 0.5f, now);
    rig.tick(0, 2, 1.0 / 60, now, true);
    for (float a : rig.feed->block().grainAge) drawn += a == 0.0f;
    EXPECT_GT(drawn, 0);
}

// tickScope: the first scope or shake slot in rack order decides, and the channel falls back to
// the lowest one with a sample.
class TickScope : public testing::Test {
protected:
    void SetUp() override {
        bus_ = std::make_unique<ModBus>();
        feed_ = std::make_unique<ScopeFeed>();
        grid_ = std::make_unique<ParamState[][kSlotsPerChain]>(kChainCount);
    }
    void tick(uint64_t now) {
        auto& t = bus_->onkaChannels;
        for (int c = 0; c < 12; ++c) t.playHead[c].store(0.25f);
        t.count.store(12);
        t.timeNs.store(now);
        tickScope(*feed_, graph_, grid_.get(), *bus_, 1.0 / 60, now);
    }
    std::unique_ptr<ModBus> bus_;
    std::unique_ptr<ScopeFeed> feed_;
    std::unique_ptr<ParamState[][kSlotsPerChain]> grid_;
    Graph graph_;
};

TEST_F(TickScope, NoScopeOrShakeSlotLeavesTheGraphWithoutABlock) {
    graph_.scope = &feed_->block();
    graph_.chain[0].slot[0].effect = EffectId::Colour;
    tick(kT0);
    EXPECT_EQ(graph_.scope, nullptr);
}

TEST_F(TickScope, TheFollowedChannelOrTheLowestWithASample) {
    struct Case {
        int chain, follow;
        std::vector<int> withSample;
        int drawn;
    };
    const Case cases[] = {
        {1, 1, {4, 6}, 4},   // followed channel has no sample
        {1, 6, {4, 6}, 6},   // followed channel has one
        {0, -1, {9}, 9},     // following none
        {0, 30, {3}, 3},     // beyond the instrument's channels
        {2, 6, {5, 6}, 5},   // the master chain follows none
        {1, 7, {}, 7},       // nothing anywhere: the followed channel is kept
        {1, -1, {}, 0},      // ... and none becomes 0
    };
    for (const Case& c : cases) {
        SetUp();
        graph_ = Graph();
        graph_.chain[c.chain].slot[5].effect = EffectId::Scope;
        if (c.chain < kChannels) graph_.follow[c.chain].audio = c.follow;
        for (int ch : c.withSample) feed_->swapSample(ch, ramp(100));
        tick(kT0);
        EXPECT_EQ(feed_->drawingChannel(), c.drawn) << c.chain << " " << c.follow;
        EXPECT_EQ(graph_.scope, &feed_->block());
    }
}

TEST_F(TickScope, AShakeSlotAheadOfAScopeScrolls) {
    graph_.chain[0].slot[6].effect = EffectId::Shake;
    graph_.chain[1].slot[0].effect = EffectId::Scope;
    grid_[1][0].scope.uMode = 0;  // the scope would sweep
    feed_->swapSample(0, ramp());
    for (int i = 0; i < 3; ++i) tick(kT0 + static_cast<uint64_t>(i) * kSecond / 60);
    EXPECT_TRUE(feed_->block().active);
    EXPECT_EQ(feed_->block().sweep, 0.5f);
    EXPECT_GT(feed_->block().scrollStep, 0.0f);
}

}  // namespace
}  // namespace virel
