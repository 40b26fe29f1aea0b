// The input's results on the modulation bus, and the audio link's priority over them.
#include <gtest/gtest.h>

#include "audioin/bus_output.h"
#include "modulation/bus_fixture.h"

namespace virel::test {
namespace {

struct InputOnBus : ::testing::Test {
    BusRig rig;
    BusOutput out{rig.bus, [this] { return rig.nowNs; }};

    void SetUp() override {
        ASSERT_GE(rig.bus.storeCell(BusRig::envelopeCell("colour.saturation", kTriggerOnset, 0, 1000, 100)), 0);
        rig.frame();
    }
    const LaneFrame& lanes() { return rig.bus.publishedLanes(); }
    // Saturation rests at 1; a fired onset envelope lifts it towards 2.
    bool onsetFired() { return BusRig::valueOf(rig.frame(), "colour.saturation") > 1.5f; }
    // Something else (the audio link) writing an audio lane now.
    void linkWrites(int lane, float value) { rig.bus.setExternalLane(lane, value, rig.nowNs); }
};

TEST_F(InputOnBus, LevelsOnsetsAndTempoReachTheBus) {
    out.levels(0.3f, 0.6f, 0.5f, 0.25f, 0.125f, rig.nowNs);
    out.tempo(128, rig.nowNs);
    out.onset(1, rig.nowNs);
    ASSERT_TRUE(onsetFired());
    const float expected[4] = {0.6f, 0.5f, 0.25f, 0.125f};
    for (int lane = kLaneLevel; lane <= kLaneHigh; ++lane) {
        EXPECT_FLOAT_EQ(lanes().at(lane), expected[lane]) << laneName(lane);
        EXPECT_EQ(lanes().source[lane].load(), kLaneFromExternal) << laneName(lane);
    }
    EXPECT_EQ(rig.bus.clock.bpm.load(), 128);
    EXPECT_FALSE(out.linkSpeaking());
}

TEST_F(InputOnBus, TheLinkKeepsItsLanesOnsetsAndTempoUntilItFallsSilent) {
    rig.bus.clock.bpm.store(100);
    linkWrites(kLaneLevel, 0.9f);
    EXPECT_TRUE(out.linkSpeaking());
    out.levels(0.2f, 0.2f, 0.4f, 0.4f, 0.4f, rig.nowNs);
    out.tempo(140, rig.nowNs);
    out.onset(1, rig.nowNs);
    EXPECT_FALSE(onsetFired());
    // The link's lane stays its own; the bands it does not report are the input's.
    EXPECT_FLOAT_EQ(lanes().at(kLaneLevel), 0.9f);
    EXPECT_FLOAT_EQ(lanes().at(kLaneBass), 0.4f);
    EXPECT_EQ(rig.bus.clock.bpm.load(), 100);

    // The link keeps speaking: its fresher values keep winning, frame after frame.
    for (int i = 0; i < 20; ++i) {
        linkWrites(kLaneLevel, 0.8f);
        out.levels(0.1f, 0.1f, 0.1f, 0.1f, 0.1f, rig.nowNs);
        rig.frame();
    }
    EXPECT_FLOAT_EQ(lanes().at(kLaneLevel), 0.8f);

    // Half a second after its last value the link has lapsed and the input fills in.
    for (int i = 0; i < 31; ++i) rig.frame();
    EXPECT_FALSE(out.linkSpeaking());
    out.levels(0.1f, 0.3f, 0.1f, 0.1f, 0.1f, rig.nowNs);
    out.tempo(140, rig.nowNs);
    out.onset(1, rig.nowNs);
    EXPECT_TRUE(onsetFired());
    EXPECT_FLOAT_EQ(lanes().at(kLaneLevel), 0.3f);
    EXPECT_EQ(rig.bus.clock.bpm.load(), 140);
}

TEST_F(InputOnBus, AStatedTempoFromTheLinkAlsoHoldsOffTheInput) {
    rig.bus.clock.bpm.store(100);
    linkWrites(kLaneBpm, 100);
    out.tempo(150, rig.nowNs);
    out.onset(1, rig.nowNs);
    EXPECT_EQ(rig.bus.clock.bpm.load(), 100);
    EXPECT_FALSE(onsetFired());
}

}  // namespace
}  // namespace virel::test
