// Lanes, the internal clock, the generators and the trigger ring, on a fake clock.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "bus_fixture.h"

namespace virel {
namespace {

using test::BusRig;

// Nanoseconds per second, the unit of every stamp and clock time here.
constexpr uint64_t kSecond = 1'000'000'000ull;

// Reads a lane value as published, which for external audio bands is before the automatic gain.
float lane(const ModBus& bus, int i) { return bus.publishedLanes().at(i); }
// Which source fed the lane on the last frame.
uint8_t laneSource(const ModBus& bus, int i) { return bus.publishedLanes().source[i].load(); }

TEST(Lanes, NamesAndDefaults) {
    EXPECT_EQ(laneByName("bpm"), kLaneBpm);
    EXPECT_EQ(laneByName("followed"), kLaneFollowed);
    // Lookups are case-sensitive. A missed lane name returns the count of lanes, and a missed
    // trigger name returns the count of kinds.
    EXPECT_EQ(laneByName("Bpm"), kLaneCount);
    EXPECT_EQ(triggerByName("bar"), kTriggerBar);
    EXPECT_EQ(triggerByName("clap"), kTriggerKinds);
    EXPECT_EQ(ModBus::randomEveryByName("beat"), 1);
    EXPECT_EQ(ModBus::randomEveryByName("minute"), 3);
    // An index past the named lanes reads "?".
    EXPECT_STREQ(laneName(19), "?");

    BusRig rig;
    const double freeRunning = 0;
    // A beat lock of 0 leaves LFO 0 free-running at its default 0.5 Hz.
    rig.bus.setLfo(0, nullptr, &freeRunning);
    rig.frame();
    float lastRandom = lane(rig.bus, kLaneRandom);
    for (int i = 0; i < 5; ++i) {
        rig.frame();
        // At the default 120 bpm, the bpm lane reads (120 - 60) / 140 = 0.4286, from its
        // generator.
        EXPECT_NEAR(lane(rig.bus, kLaneBpm), (120.0f - 60) / 140, 1e-6);
        EXPECT_EQ(laneSource(rig.bus, kLaneBpm), kLaneFromGenerator);
        // By default the random lane changes every frame.
        EXPECT_NE(lane(rig.bus, kLaneRandom), lastRandom);  // a new value every frame
        lastRandom = lane(rig.bus, kLaneRandom);
        // Nothing drives the bass lane, so it sits at its rest value 0.
        EXPECT_EQ(lane(rig.bus, kLaneBass), 0);
        EXPECT_EQ(laneSource(rig.bus, kLaneBass), kLaneFromRest);
    }
    // LFO 0 runs free at 0.5 Hz: after 6 frames of 1/60 s its phase is 0.05.
    EXPECT_NEAR(lane(rig.bus, kLaneLfo0), 0.5f + 0.5f * std::sin(2 * std::numbers::pi_v<float> * 0.05f), 1e-4);
}

TEST(Lanes, SourcePrecedenceAndLapse) {
    struct Case {
        const char* name;
        int64_t externalAgeNs;  // < 0: no external value; ages are relative to the frame's time
        bool manual;
        float expected;
        uint8_t source;
    };
    // Ages count back from the next frame's time: 100 ms old is fresh, a stamp 300 ms ahead still
    // counts, and at 500 ms the value has lapsed. Once lapsed, the manual value takes over, or the
    // rest value 0 if there is none.
    const Case cases[] = {
        {"a fresh external value wins over manual", 100'000'000, true, 0.9f, kLaneFromExternal},
        {"an external value in the future counts", -300'000'000, true, 0.9f, kLaneFromExternal},
        {"older than 0.5 s it lapses to manual", 500'000'000, true, 0.3f, kLaneFromManual},
        {"lapsed without manual is the rest value", 600'000'000, false, 0, kLaneFromRest},
        {"manual alone", -1, true, 0.3f, kLaneFromManual},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BusRig rig;
        // The time the next frame of 1/60 s will carry; external stamps are placed relative to it.
        const uint64_t frameNs = rig.nowNs + static_cast<uint64_t>(1e9 / 60);
        if (c.manual) rig.bus.setManualLane(kLaneMid, 0.3f);
        // Only -1 means no external value; the future case passes a negative age, which places the
        // stamp after the frame.
        if (c.externalAgeNs != -1) rig.bus.setExternalLane(kLaneMid, 0.9f, frameNs - c.externalAgeNs);
        rig.frame();
        EXPECT_NEAR(lane(rig.bus, kLaneMid), c.expected, 1e-6);
        EXPECT_EQ(laneSource(rig.bus, kLaneMid), c.source);
    }

    BusRig rig;
    // A manual value overrides the LFO generator on its lane.
    rig.bus.setManualLane(kLaneLfo1, 0.25f);
    rig.frame();
    EXPECT_EQ(lane(rig.bus, kLaneLfo1), 0.25f);
    // Releasing the lane hands it back to its generator on the next frame.
    rig.bus.releaseManualLane(kLaneLfo1);
    rig.frame();
    EXPECT_EQ(laneSource(rig.bus, kLaneLfo1), kLaneFromGenerator);
    rig.bus.setManualLane(kLaneManual0, std::nanf(""));  // NaN raw reads as the rest value
    rig.bus.setManualLane(kLaneBeatPhase, 2.25f);      // cyclic lanes wrap
    rig.bus.setManualLane(kLaneLevel, 7);                // the others clamp
    rig.frame();
    EXPECT_EQ(lane(rig.bus, kLaneManual0), 0);
    EXPECT_NEAR(lane(rig.bus, kLaneBeatPhase), 0.25f, 1e-6);
    EXPECT_EQ(lane(rig.bus, kLaneLevel), 1);

    // The followed lane takes the second entry here, 0.6, and is marked external.
    rig.bus.followed[0] = 0.4f;
    rig.bus.followed[1] = 0.6f;
    rig.frame();
    EXPECT_NEAR(lane(rig.bus, kLaneFollowed), 0.6f, 1e-6);
    EXPECT_EQ(laneSource(rig.bus, kLaneFollowed), kLaneFromExternal);
}

TEST(Lanes, AutomaticGainOfTheAudioBands) {
    BusRig rig;
    const double dt = 1.0 / 60;
    // A stamp just after the current time keeps the value fresh for the coming frame.
    rig.bus.setExternalLane(kLaneLevel, 0.5f, rig.nowNs + 1);
    rig.frame(dt);
    // The first reading is its own peak, so it scales to 1.
    EXPECT_EQ(rig.bus.laneModValue(kLaneLevel), 1);  // at its own peak
    rig.bus.setExternalLane(kLaneLevel, 0.1f, rig.nowNs + 1);
    rig.frame(dt);
    // The expectation fits a peak that decays by a factor of (1 - dt / 12) each frame, divided
    // into the value at 0.7 of its size: 0.1 / (0.5 x 0.9986 x 0.7) is about 0.286.
    EXPECT_NEAR(rig.bus.laneModValue(kLaneLevel), 0.1f / (0.5f * (1 - dt / 12) * 0.7f), 1e-4);
    EXPECT_NEAR(rig.bus.laneModValue(kLaneLevel), 0.29f, 0.01f);
    EXPECT_EQ(lane(rig.bus, kLaneLevel), 0.1f);  // published before the gain
    // Thirty seconds of 0.1 let the remembered peak fall until 0.1 scales to 1 again.
    for (int i = 0; i < 60 * 30; ++i) {
        rig.bus.setExternalLane(kLaneLevel, 0.1f, rig.nowNs + 1);
        rig.frame(dt);
    }
    EXPECT_EQ(rig.bus.laneModValue(kLaneLevel), 1);

    rig.bus.setManualLane(kLaneHigh, 0.1f);  // only external values are normalised
    rig.frame(dt);
    EXPECT_NEAR(rig.bus.laneModValue(kLaneHigh), 0.1f, 1e-6);
}

// Sizes the buffer to the ring's capacity, drains into it and trims to the returned count, so the
// result holds only what was pushed since the last drain.
std::vector<Trigger> drainAll(TriggerRing& ring) {
    std::vector<Trigger> out(TriggerRing::kSlots);
    out.resize(static_cast<size_t>(ring.drain(out.data(), TriggerRing::kSlots)));
    return out;
}

TEST(Clock, BeatAndBarTriggersAt120Bpm) {
    InternalClock clock;
    TriggerRing ring;
    // The clock starts at 10 s, so stamps are well away from 0.
    uint64_t now = 10 * kSecond;
    std::vector<std::pair<int, Trigger>> seen;
    for (int frame = 1; frame <= 245; ++frame) {  // 8 beats, with room for rounding
        now += kSecond / 60;
        clock.advance(1.0 / 60, now, ring);
        for (const Trigger& t : drainAll(ring)) seen.emplace_back(frame, t);
    }
    std::vector<int> beatFrames, barFrames;
    for (size_t i = 0; i < seen.size(); ++i) {
        const Trigger& t = seen[i].second;
        // No stamp is later than the frame time passed to advance.
        EXPECT_LE(t.timeNs, now);
        if (t.kind == kTriggerBeat) beatFrames.push_back(seen[i].first);
        if (t.kind == kTriggerBar) {
            barFrames.push_back(seen[i].first);
            ASSERT_GT(i, 0u);
            EXPECT_EQ(seen[i - 1].second.kind, kTriggerBeat);
            EXPECT_EQ(seen[i - 1].second.timeNs, t.timeNs);  // a bar shares its beat's stamp
        }
    }
    ASSERT_EQ(beatFrames.size(), 8u);
    // At 120 bpm a beat is 0.5 s, which is 30 frames of 1/60 s.
    for (size_t i = 1; i < beatFrames.size(); ++i) EXPECT_NEAR(beatFrames[i] - beatFrames[i - 1], 30, 1);
    ASSERT_EQ(barFrames.size(), 2u);
    // The first bar falls on the fourth beat, and 8 beats give two bars.
    EXPECT_EQ(barFrames[0], beatFrames[3]);
    EXPECT_EQ(clock.beats, 8u);
}

TEST(Clock, LongFramesBadTempoAndHandBack) {
    {
        SCOPED_TRACE("10 s at 120 bpm crosses only 16 of 20 beats and restarts the phase");
        InternalClock clock;
        TriggerRing ring;
        // The clock starts mid-beat.
        clock.beatPhase = 0.5;
        // 10 s covers 20 beats, but only 16 are counted and pushed, and the phase restarts at 0
        // rather than carrying on.
        clock.advance(10.0, 100 * kSecond, ring);
        EXPECT_EQ(clock.beats, 16u);
        EXPECT_EQ(clock.beatPhase, 0);
        int beats = 0;
        for (const Trigger& t : drainAll(ring)) {
            beats += t.kind == kTriggerBeat;
            // Crossings are stamped inside the span of the advance, from 90 s to 100 s.
            EXPECT_GE(t.timeNs, 90 * kSecond);
            EXPECT_LE(t.timeNs, 100 * kSecond);
        }
        EXPECT_EQ(beats, 16);
    }
    {
        SCOPED_TRACE("a crossing time that is not finite is stamped now");
        InternalClock clock;
        TriggerRing ring;
        // A huge dt makes the crossing times non-finite, so each trigger carries the current time
        // of 5 s.
        clock.advance(1e300, 5 * kSecond, ring);
        const auto fired = drainAll(ring);
        ASSERT_FALSE(fired.empty());
        for (const Trigger& t : fired) EXPECT_EQ(t.timeNs, 5 * kSecond);
        // The per-call cap of 16 still holds.
        EXPECT_LE(clock.beats, 16u);
    }
    {
        SCOPED_TRACE("dt that is not a positive finite number leaves the clock alone");
        for (double dt : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
            InternalClock clock;
            TriggerRing ring;
            clock.advance(dt, kSecond, ring);
            EXPECT_EQ(clock.beats, 0u);
            EXPECT_EQ(clock.beatPhase, 0);
            EXPECT_EQ(ring.pushed(), 0u);
        }
    }
    {
        SCOPED_TRACE("without emission the clock still runs; a handed-back position is taken");
        InternalClock clock;
        TriggerRing ring;
        clock.emitTriggers = false;
        // 1.25 s at 120 bpm is 2.5 beats, so the phase ends at 0.5 with nothing pushed.
        clock.advance(1.25, kSecond, ring);  // 2.5 beats
        EXPECT_EQ(ring.pushed(), 0u);
        EXPECT_NEAR(clock.beatPhase, 0.5, 1e-9);
        // The requested position is applied on the next advance, which then adds its own time on
        // top.
        clock.requestPosition(0.25, 3);
        clock.advance(0.25, 2 * kSecond, ring);  // half a beat from 0.25 of beat 3
        EXPECT_NEAR(clock.beatPhase, 0.75, 1e-9);
        EXPECT_EQ(clock.beatInBar, 3);
    }
}

TEST(Clock, ManualTempoReachesTheClockOnlyWhenFinitePositive) {
    struct Case {
        float value;
        double clockBpm;
    };
    // Any value that is not finite and positive leaves the clock at its default 120.
    const Case cases[] = {{90, 90}, {0, 120}, {-30, 120}, {std::numeric_limits<float>::infinity(), 120},
                          {std::nanf(""), 120}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ModBus bus;
        bus.setManualLane(kLaneBpm, c.value);
        EXPECT_EQ(bus.clock.bpm.load(), c.clockBpm);
    }
}

TEST(Generators, LfoSettingsAreClamped) {
    struct Case {
        const char* name;
        double hz;  // NaN: not given
        double beats;
        float rate;
        float lockBeats;
    };
    const double none = std::nan("1");
    // The cases fit a rate clamped to 0.01..20 Hz and a lock clamped to 0.0625..256 beats, with 0
    // or less meaning free-running. LFO 1 reads 0.125 Hz and a 4-beat lock for whichever setting
    // is not given.
    const Case cases[] = {
        {"beats 0.01 stores 0.0625", none, 0.01, 0.125f, 0.0625f},
        {"hz 100 stores 20", 100, none, 20, 4},
        {"hz 0.001 stores 0.01", 0.001, none, 0.01f, 4},
        {"beats above 256", none, 1000, 0.125f, 256},
        {"beats 0 or less runs free", none, -2, 0.125f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModBus bus;
        bus.setLfo(1, std::isnan(c.hz) ? nullptr : &c.hz, std::isnan(c.beats) ? nullptr : &c.beats);
        EXPECT_FLOAT_EQ(bus.lfoRate(1), c.rate);
        EXPECT_FLOAT_EQ(bus.lfoBeats(1), c.lockBeats);
    }
    ModBus bus;
    const double nan = std::nan("");
    // NaN for both settings leaves LFO 0 at 0.5 Hz and free-running.
    bus.setLfo(0, &nan, &nan);
    EXPECT_EQ(bus.lfoRate(0), 0.5f);
    EXPECT_EQ(bus.lfoBeats(0), 0);
    bus.setRandomEvery(3);
    EXPECT_EQ(bus.randomEvery(), 0);
}

TEST(Generators, BeatLockedLfoFollowsTheBar) {
    BusRig rig;
    const double beats = 4;
    // A 4-beat lock gives one cycle per bar, which is 2 s at 120 bpm.
    rig.bus.setLfo(1, nullptr, &beats);
    float prevBar = 0;
    uint32_t barsSeen = 0;
    for (int i = 0; i < 300; ++i) {
        rig.frame(1.0 / 60);
        // One cycle per 4/4 bar, in phase with the bar position of the frame before.
        const float expected = 0.5f + 0.5f * std::sin(2 * std::numbers::pi_v<float> * prevBar);
        EXPECT_NEAR(lane(rig.bus, kLaneLfo1), expected, 1e-3) << i;
        // Each frame's LFO follows the bar phase published on the frame before, so that phase is
        // carried into the next iteration.
        prevBar = lane(rig.bus, kLaneBarPhase);
        barsSeen = rig.bus.bars();
    }
    EXPECT_EQ(barsSeen, 2u);  // 5 s at 120 bpm: two full bars counted
}

TEST(Generators, RandomOnBeats) {
    BusRig rig;
    // With random every 1, the lane changes on each beat.
    rig.bus.setRandomEvery(1);
    int changes = 0;
    float last = lane(rig.bus, kLaneRandom);
    // 130 frames is about 2.17 s, crossing beats at 0.5, 1, 1.5 and 2 s.
    for (int i = 0; i < 130; ++i) {  // just over 2 s at 120 bpm: 4 beats
        rig.frame(1.0 / 60);
        const float v = lane(rig.bus, kLaneRandom);
        changes += v != last;
        last = v;
    }
    EXPECT_EQ(changes, 4);
}

TEST(TriggerRingTest, KeepsTheNewest64InOrder) {
    TriggerRing ring;
    // Each push uses its index as both band and stamp, so the survivors can be identified.
    for (uint64_t i = 1; i <= 70; ++i) ring.push(Trigger{kTriggerOnset, static_cast<uint8_t>(i), 0.5f, i});
    Trigger out[TriggerRing::kSlots];
    // Draining 10 of the 64 leaves 54, and the oldest survivor is push 7.
    ASSERT_EQ(ring.drain(out, 10), 10);
    EXPECT_EQ(out[0].timeNs, 7u);  // the six oldest were overwritten
    EXPECT_EQ(out[0].band, 7);
    EXPECT_EQ(out[0].strength, 0.5f);
    ASSERT_EQ(ring.drain(out, TriggerRing::kSlots), 54);
    EXPECT_EQ(out[53].timeNs, 70u);
    // An emptied ring drains nothing.
    EXPECT_EQ(ring.drain(out, TriggerRing::kSlots), 0);
    // The ring accepts pushes again after being drained empty.
    ring.push(Trigger{kTriggerBar, 1, 1, 99});
    ASSERT_EQ(ring.drain(out, TriggerRing::kSlots), 1);
    EXPECT_EQ(out[0].kind, kTriggerBar);
}

}  // namespace
}  // namespace virel
