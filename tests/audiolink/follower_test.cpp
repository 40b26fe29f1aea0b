// The audio follower over explicit telemetry, clock and follow records: level following and its
// gain, loop length and position following, anchors, and the stutter.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "audiolink/audio_follower.h"
#include "modulation/mod_bus.h"

namespace virel {
namespace {

// A clip that records what the follower asks of it. Its position only moves when a test says.
struct FakeClip : FollowedClip {
    bool isLive = false;
    bool isLoaded = true;
    double length = 8.0;
    double pos = 0.0;
    float playRate = 1.0f;
    std::vector<double> seeks;
    std::vector<float> rates;

    bool live() const override { return isLive; }
    bool loaded() const override { return isLoaded; }
    double duration() const override { return length; }
    double position() const override { return pos; }
    float rate() const override { return playRate; }
    void setRate(float r) override {
        playRate = r;
        rates.push_back(r);
    }
    void seek(double s) override {
        pos = s;
        seeks.push_back(s);
    }
};

constexpr uint64_t kStart = 10'000'000'000ull;

struct Rig {
    std::unique_ptr<ModBus> bus = std::make_unique<ModBus>();
    Graph graph;
    AudioFollower follower;
    FakeClip clip[2];
    FollowedClip* sources[2] = {&clip[0], &clip[1]};
    uint64_t nowNs = kStart;
    double bpm = 120.0;
    double seconds = 0.0;  // clock position: drives the bar phase at bpm

    Rig() {
        graph.follow[0].audio = 0;
        graph.follow[1].audio = -1;
        bus->onkaChannels.count.store(2);
        report();
    }
    void report() { bus->onkaChannels.timeNs.store(nowNs, std::memory_order_release); }
    void peak(int ch, float p) { bus->onkaChannels.peak[ch].store(p); }
    void heads(int ch, float read, float play) {
        bus->onkaChannels.readHead[ch].store(read);
        bus->onkaChannels.playHead[ch].store(play);
    }
    void key(const char* name, float v, int ch = 0) {
        const uint16_t k = bus->internOnkaKey(name);
        ASSERT_NE(k, kNoOnkaKey);
        bus->keys.setValue(k, ch, v);
    }
    double barPhase() const { return std::fmod(seconds / (240.0 / bpm), 1.0); }
    // One frame of dt seconds; telemetry stays fresh unless told otherwise.
    void frame(double dt, bool fresh = true) {
        seconds += dt;
        nowNs += static_cast<uint64_t>(dt * 1e9);
        if (fresh) report();
        follower.tickAt(graph, *bus, sources, dt, nowNs, bpm, barPhase());
    }
};

TEST(AudioFollowerLevel, GainFollowsTheAutomaticallyScaledPeak) {
    struct Case { float peak; float peakLevel; float followed; bool level; float amount; float wantLevel; float wantGain; } cases[] = {
        {0.35f, 1.0f, 0.4f, true, 0.5f, 0.5f, 0.75f},   // g = 0.7: x = 0.5, rises at once
        {0.35f, 1.0f, 0.4f, false, 0.5f, 0.5f, 1.0f},   // level off: unity gain
        {0.35f, 1.0f, 0.4f, true, -1.0f, 0.5f, 1.0f},   // negative amount: unity gain
        {0.35f, 1.0f, 0.4f, true, 3.0f, 0.5f, 0.5f},    // amount limited to 1
        {0.01f, 0.0f, 0.0f, true, 1.0f, 0.5f, 0.5f},    // g never below 0.02
        {0.0f, 1.0f, 0.0f, true, 1.0f, 0.0f, 0.0f},     // silence
        {0.9f, 1.0f, 0.0f, true, 1.0f, 1.0f, 1.0f},     // above g: full level
        {NAN, 0.5f, 0.0f, true, 1.0f, 0.0f, 0.0f},      // not a number reads as silence
        {-INFINITY, 0.5f, 0.0f, true, 1.0f, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.follower.state[0].peakLevel = c.peakLevel;
        rig.follower.state[0].followedLevel = c.followed;
        rig.graph.follow[0].level = c.level;
        rig.graph.follow[0].amount = c.amount;
        rig.peak(0, c.peak);
        rig.frame(0.0);
        EXPECT_FLOAT_EQ(rig.follower.state[0].followedLevel, c.wantLevel) << c.peak;
        EXPECT_FLOAT_EQ(rig.bus->followed[0].load(), c.wantLevel) << c.peak;
        EXPECT_EQ(rig.bus->onkaChannel[0].load(), 0);
        EXPECT_FLOAT_EQ(rig.graph.followGain[0], c.wantGain) << c.peak;
    }
}

TEST(AudioFollowerLevel, FallsOverSixtyMillisecondsAndStopsWhenStale) {
    Rig rig;
    rig.graph.follow[0].level = true;
    rig.peak(0, 1.0f);
    rig.frame(0.01);
    EXPECT_FLOAT_EQ(rig.follower.state[0].followedLevel, 1.0f);
    rig.peak(0, 0.0f);
    rig.frame(0.03);
    EXPECT_NEAR(rig.follower.state[0].followedLevel, 0.5f, 1e-5);
    rig.frame(0.03);
    EXPECT_NEAR(rig.follower.state[0].followedLevel, 0.0f, 1e-5);

    // No report for more than half a second: the slot lets go and the gain is back at 1.
    rig.frame(0.3, false);
    EXPECT_EQ(rig.bus->onkaChannel[0].load(), 0);
    rig.frame(0.3, false);
    EXPECT_EQ(rig.bus->onkaChannel[0].load(), -1);
    EXPECT_EQ(rig.bus->followed[0].load(), 0.0f);
    EXPECT_EQ(rig.graph.followGain[0], 1.0f);

    // A channel beyond the reported count, or none, is not followed either.
    for (int audio : {2, -1, 11}) {
        rig.graph.follow[0].audio = audio;
        rig.frame(0.01);
        EXPECT_EQ(rig.bus->onkaChannel[0].load(), -1) << audio;
    }
}

TEST(AudioFollowerLevel, OneHugePeakDoesNotSilenceTheSession) {
    Rig rig;
    rig.graph.follow[0].level = true;
    rig.peak(0, 1e30f);
    rig.frame(1.0 / 60);
    rig.peak(0, INFINITY);
    rig.frame(1.0 / 60);
    rig.peak(0, 0.7f);
    rig.frame(1.0 / 60);
    EXPECT_GT(rig.follower.state[0].followedLevel, 0.99f);
    EXPECT_TRUE(std::isfinite(rig.graph.followGain[0]));
}

TEST(AudioFollowerPosition, LoopLengthFromTheReadHeadWithHysteresis) {
    Rig rig;
    rig.clip[0].length = 7.9;
    double read = 0.0;
    auto run = [&](double speed, double secs) {
        for (double t = 0; t < secs; t += 1.0 / 60) {
            read = std::fmod(read + speed / 60, 1.0);
            rig.heads(0, static_cast<float>(read), static_cast<float>(read));
            rig.frame(1.0 / 60);
        }
    };
    run(0.25, 3.0);  // a quarter of the sample per second at 120 bpm: 8 beats
    EXPECT_EQ(rig.follower.state[0].loopBeats, 8.0);
    EXPECT_EQ(rig.clip[0].playRate, 1.0f);

    run(0.125, 1.0);  // settles on 16 beats, but only after half a second of it
    EXPECT_EQ(rig.follower.state[0].loopBeats, 16.0);

    // An interruption of the new measure restarts the wait.
    rig.follower.state[0].loopBeats = 8.0;
    rig.follower.state[0].headRate = 0.125;
    run(0.125, 0.35);
    rig.follower.state[0].headRate = 0.25;
    run(0.25, 1.0 / 60);
    rig.follower.state[0].headRate = 0.125;
    run(0.125, 0.35);
    EXPECT_EQ(rig.follower.state[0].loopBeats, 8.0);
    run(0.125, 0.3);
    EXPECT_EQ(rig.follower.state[0].loopBeats, 16.0);

    // A read head standing still holds the clip (rate 0) on its bar-grid position.
    run(0.0, 2.0);
    EXPECT_EQ(rig.clip[0].playRate, 0.0f);
    EXPECT_NEAR(rig.follower.state[0].headRate, 0.0, 0.01);
}

TEST(AudioFollowerPosition, TargetsFoldIntoWholeBarsAndSeeksAreRationed) {
    struct Case { double length; double anchor; double maxTarget; } cases[] = {
        {7.9, -1.0, 6.0},   // 3 whole bars at 120 bpm
        {1.5, -1.0, 2.0},   // shorter than a bar: one bar
        {7.9, 1e300, 6.0},  // a hostile anchor stays a finite bar offset
        {1e300, 3.0, 1e300},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.clip[0].length = c.length;
        rig.clip[0].pos = 1.25;
        rig.graph.follow[0].anchor = c.anchor;
        rig.follower.state[0].loopBeats = 4.0;
        rig.heads(0, 0.5f, 0.5f);
        for (int i = 0; i < 60; ++i) rig.frame(1.0 / 60);
        // The clip never moves by itself here, so the follower seeks as often as it may.
        EXPECT_GE(rig.clip[0].seeks.size(), 9u) << c.length;
        EXPECT_LE(rig.clip[0].seeks.size(), 10u) << c.length;
        for (double s : rig.clip[0].seeks) {
            EXPECT_TRUE(s >= 0 && s < c.maxTarget) << s;
        }
        if (c.anchor < 0) {
            EXPECT_EQ(rig.graph.follow[0].anchor, 1.25);
        }
    }
}

TEST(AudioFollowerPosition, AnchorsAreWrittenBackAndKept) {
    Rig rig;
    rig.clip[0].length = 16.0;  // 8 bars
    rig.clip[0].pos = 4.5;      // in bar 2
    rig.follower.state[0].loopBeats = 4.0;
    rig.heads(0, 0.0f, 0.0f);
    rig.frame(0.0);
    EXPECT_TRUE(rig.follower.anchorWrites[0]);
    EXPECT_FALSE(rig.follower.anchorWrites[1]);
    EXPECT_EQ(rig.graph.follow[0].anchor, 4.5);
    const int64_t offset = rig.follower.state[0].barOffset;
    EXPECT_EQ(offset, 2);
    rig.frame(0.5);
    EXPECT_FALSE(rig.follower.anchorWrites[0]);
    EXPECT_EQ(rig.follower.state[0].barOffset, offset);

    // A new anchor from a command puts that clip time on the current bar.
    rig.graph.follow[0].anchor = 12.0;
    rig.frame(0.5);
    ASSERT_FALSE(rig.clip[0].seeks.empty());
    EXPECT_NEAR(rig.clip[0].seeks.back(), 12.0 + rig.barPhase() * 2.0, 1e-9);

    // Leaving position following lets go of the anchor and returns the clip to normal speed.
    rig.clip[0].playRate = 0.0f;
    rig.graph.follow[0].position = false;
    rig.frame(0.1);
    EXPECT_FALSE(rig.follower.state[0].anchored);
    EXPECT_EQ(rig.clip[0].playRate, 1.0f);
    EXPECT_EQ(rig.follower.state[0].loopBeats, 0.0);
}

struct StutterRig : Rig {
    explicit StutterRig(float division, float feedback = 1.0f, bool halve = false) {
        clip[0].length = 60.0;
        clip[0].pos = 10.0;
        graph.follow[0].position = false;
        graph.follow[0].stutterDark = 0.0f;
        key("stutter.engaged", 1.0f);
        key("stutter.division", division);
        key("stutter.feedback", feedback);
        key("stutter.halve", halve ? 1.0f : 0.0f);
    }
};

TEST(AudioFollowerStutter, RepeatsSlicesFainterByFeedback) {
    StutterRig rig(1.0f, 0.5f);
    // At 120 bpm a beat is half a second: the slice is the half second before engaging.
    std::vector<float> gains;
    for (int i = 0; i < 4; ++i) {
        rig.frame(i == 0 ? 0.0 : 0.5);
        gains.push_back(rig.graph.followGain[0]);
    }
    EXPECT_EQ(rig.clip[0].seeks, (std::vector<double>{9.5, 9.5, 9.5, 9.5}));
    EXPECT_EQ(gains, (std::vector<float>{1.0f, 0.5f, 0.25f, 0.125f}));

    // Telemetry goes stale: the stutter lets go and the clip runs at normal speed again.
    rig.clip[0].playRate = 0.5f;
    rig.frame(0.6, false);
    EXPECT_FALSE(rig.follower.state[0].stuttering);
    EXPECT_EQ(rig.clip[0].playRate, 1.0f);
    EXPECT_EQ(rig.graph.followGain[0], 1.0f);
}

TEST(AudioFollowerStutter, HalvingFreezesShortSlicesAndStopsCounting) {
    StutterRig rig(1.0f, 1.0f, true);
    rig.frame(0.0);
    EXPECT_EQ(rig.clip[0].seeks.size(), 1u);
    rig.frame(0.5);  // slice 1 (half a beat): still seeks
    EXPECT_EQ(rig.clip[0].seeks.size(), 2u);
    EXPECT_EQ(rig.follower.state[0].lastSlice, 1);
    rig.frame(0.25);  // slice 2 is a quarter beat: freeze
    EXPECT_EQ(rig.clip[0].seeks.size(), 2u);
    EXPECT_EQ(rig.clip[0].playRate, 0.0f);
    for (int i = 0; i < 20; ++i) rig.frame(0.5);
    EXPECT_EQ(rig.follower.state[0].lastSlice, 32);
    EXPECT_EQ(rig.follower.state[0].division, 1.0);

    StutterRig zero(0.0f);  // a reported division of 0 is the shortest slice
    zero.frame(0.0);
    EXPECT_EQ(zero.follower.state[0].division, 1.0 / 64);
    EXPECT_EQ(zero.clip[0].playRate, 0.0f);
}

TEST(AudioFollowerStutter, DarkensTheTailOfSlowSlicesOnly) {
    struct Case { float division; double at; float want; } cases[] = {
        {1.0f, 0.1, 1.0f},   // first half of a one-beat slice
        {1.0f, 0.3, 0.0f},   // second half: black
        {0.25f, 0.1, 1.0f},  // eight slices a second: over the 3 Hz cap, never black
        {0.25f, 0.12, 1.0f},
    };
    for (const Case& c : cases) {
        StutterRig rig(c.division);
        rig.graph.follow[0].stutterDark = 0.5f;
        rig.graph.follow[0].stutterCapHz = 3.0f;
        rig.frame(0.0);
        rig.frame(c.at);
        EXPECT_EQ(rig.graph.followGain[0], c.want) << c.division << " at " << c.at;
    }
}

TEST(AudioFollowerStutter, KeyValuesInTheirUnitsAndHostileValues) {
    StutterRig rig(0.0f);
    const uint16_t div = rig.bus->internOnkaKey("stutter.division");
    rig.bus->keys.setRange(div, 0.25f, 4.0f, true);
    rig.key("stutter.division", 0.5f);  // the middle of 1/4..4 on a log scale: 1 beat
    rig.frame(0.0);
    EXPECT_NEAR(rig.follower.state[0].division, 1.0, 1e-6);

    // Values no instrument should send: everything stays finite and in range.
    for (float bad : {NAN, INFINITY, -INFINITY, 1e30f, -0.0f}) {
        StutterRig hostile(bad, bad, true);
        hostile.graph.follow[0].stutterDark = bad;
        hostile.graph.follow[0].stutterCapHz = bad;
        hostile.bpm = bad;
        hostile.clip[0].pos = bad;
        for (int i = 0; i < 5; ++i) hostile.frame(0.2);
        const float g = hostile.graph.followGain[0];
        EXPECT_TRUE(g >= 0.0f && g <= 1.0f) << bad;
        for (double s : hostile.clip[0].seeks) EXPECT_TRUE(std::isfinite(s)) << bad;
    }
}

TEST(AudioFollower, LiveSourcesAndMissingSourcesAreLeftAlone) {
    Rig rig;
    rig.clip[0].isLive = true;
    rig.follower.state[0].loopBeats = 4.0;
    rig.key("stutter.engaged", 1.0f);
    for (int i = 0; i < 20; ++i) rig.frame(1.0 / 60);
    EXPECT_TRUE(rig.clip[0].seeks.empty());
    EXPECT_TRUE(rig.clip[0].rates.empty());
    rig.follower.tickAt(rig.graph, *rig.bus, nullptr, 0.1, rig.nowNs, 120, 0.3);
    EXPECT_EQ(rig.bus->onkaChannel[0].load(), 0);
}

}  // namespace
}  // namespace virel
