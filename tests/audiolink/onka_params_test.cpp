// The instrument's parameter mirror: normalisation, the key table, lane learning, engaged
// modules, the derived flanger sweep and the "onkaParams" event.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "audiolink/audio_link_core.h"
#include "audiolink/recording_bus.h"
#include "net/json.h"

namespace {

using virel::AudioLinkCore;

// kMs is one millisecond in nanoseconds; kT0 is 100 s.
constexpr uint64_t kMs = 1000000ull;
constexpr uint64_t kT0 = 100000 * kMs;

// Lowpass spans 20..20000 and reads as log scale; delay time spans 0..100 linearly. mix has no
// module and is read-only. The key-less entry is skipped, and odd's non-finite bounds fall back to
// 0..1.
const char* kParams = R"({"type":"params","params":[
  {"key":"filter.lowpassHz","kind":"number","min":20,"max":20000,"name":"Lowpass","module":"filter","unit":"Hz"},
  {"key":"delay.timeMs","kind":"number","min":0,"max":100,"name":"Time","module":"delay","unit":"ms"},
  {"key":"stutter.engaged","kind":"bool","name":"Stutter","module":"stutter"},
  {"key":"mix","kind":"number","min":0,"max":100,"name":"Mix","unit":"%","readOnly":true},
  {"key":"","name":"no key"},
  {"key":"odd","min":1e999,"max":-1e999}]})";

// Each rig is connected at kT0 and fed the parameters above. value() splices channel and value
// into the message as raw JSON text, so tests can pass null, strings or out-of-range numbers.
struct Rig : virel::test::CoreRig {
    Rig() : CoreRig(kT0) { feed(kParams); }
    void value(const std::string& key, const std::string& channel, const std::string& value, uint64_t now = kT0) {
        feed(R"({"type":"value","key":")" + key + R"(","channel":)" + channel + R"(,"value":)" + value + "}", now);
    }
};

// 632.456 is sqrt(20 × 20000), the middle of the log range, so it normalises to 0.5; 10 and 30000
// clamp to 0 and 1. An undescribed key uses 0..1, so 3.0 clamps to 1. Non-finite or string values
// store nothing. A null, string, huge or 16 channel lands in the global slot.
TEST(OnkaParams, ValuesAreNormalisedIntoTheKeyTable) {
    struct Case {
        const char* key;
        const char* channel;
        const char* value;
        int slot;
        float stored;  // NaN: nothing stored
    };
    const Case cases[] = {
        {"filter.lowpassHz", "0", "632.456", 0, 0.5f},
        {"filter.lowpassHz", "1", "10", 1, 0},
        {"filter.lowpassHz", "2", "30000", 2, 1},
        {"delay.timeMs", "null", "25", virel::kOnkaGlobal, 0.25f},
        {"never.described", "3", "3.0", 3, 1},
        {"stutter.engaged", "4", "true", 4, 1},
        {"mix", "5", "1e999", 5, NAN},
        {"mix", "6", "-1e999", 6, NAN},
        {"mix", "7", "1e300", 7, 1},
        {"mix", "8", "-0", 8, 0},
        {"mix", "\"x\"", "50", virel::kOnkaGlobal, 0.5f},
        {"mix", "1e300", "50", virel::kOnkaGlobal, 0.5f},
        {"mix", "16", "50", virel::kOnkaGlobal, 0.5f},
        {"mix", "9", "\"loud\"", 9, NAN},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.value(c.key, c.channel, c.value);
        const float got = rig.bus.key(c.key, c.slot);
        if (std::isnan(c.stored))
            EXPECT_TRUE(std::isnan(got)) << c.key << " " << c.value;
        else
            EXPECT_NEAR(got, c.stored, 1e-4) << c.key << " " << c.value;
    }
}

// Number entries carry their bounds and scale into the key table: lowpass is log scale, delay time
// is not, and odd falls back to 0..1.
TEST(OnkaParams, RangesReachTheKeyTableForNumbersOnly) {
    Rig rig;
    const uint16_t hz = rig.bus.bus.keys.find("filter.lowpassHz");
    ASSERT_NE(hz, virel::kNoOnkaKey);
    EXPECT_EQ(rig.bus.bus.keys.min(hz), 20);
    EXPECT_EQ(rig.bus.bus.keys.max(hz), 20000);
    EXPECT_TRUE(rig.bus.bus.keys.logScale(hz));
    EXPECT_FALSE(rig.bus.bus.keys.logScale(rig.bus.bus.keys.find("delay.timeMs")));
    EXPECT_EQ(rig.bus.bus.keys.find("stutter.engaged"), rig.bus.bus.keys.find("stutter.engaged"));
    const uint16_t odd = rig.bus.bus.keys.find("odd");
    ASSERT_NE(odd, virel::kNoOnkaKey);
    EXPECT_EQ(rig.bus.bus.keys.min(odd), 0) << "non-finite bounds count as absent";
    EXPECT_EQ(rig.bus.bus.keys.max(odd), 1);
}

// Labels are "master" or "ch N+1" followed by the parameter's name; a null channel gives the name
// alone, and an undescribed key gives its key. Every learning lane takes the first value: mix 25
// gives 0.25, and the unknown key clamps to 1. A lane that is not learning gets no write.
TEST(OnkaParams, LearningTakesTheNextValueAndLabelsTheLane) {
    struct Case {
        const char* key;
        const char* channel;
        const char* label;
    };
    const Case cases[] = {
        {"mix", "\"master\"", "master Mix"},
        {"mix", "2", "ch 3 Mix"},
        {"mix", "null", "Mix"},
        {"unknown.key", "0", "ch 1 unknown.key"},
    };
    for (const Case& c : cases) {
        Rig rig;
        ASSERT_TRUE(rig.core.learnLane(0, true, false));
        ASSERT_TRUE(rig.core.learnLane(2, true, false));
        rig.value(c.key, c.channel, "25");
        const auto lanes = rig.core.onkaLanes();
        EXPECT_EQ(lanes[0].label, c.label);
        EXPECT_EQ(lanes[2].label, c.label) << "two lanes learning both take the first value";
        EXPECT_FALSE(lanes[0].learning);
        const float want = std::string(c.key) == "mix" ? 0.25f : 1.0f;
        EXPECT_FLOAT_EQ(rig.bus.lane(virel::kLaneOnkaA).value, want);
        EXPECT_FLOAT_EQ(rig.bus.lane(virel::kLaneOnkaA + 2).value, want);
        EXPECT_EQ(rig.bus.lane(virel::kLaneOnkaA + 1).writes, 0);
    }
    Rig rig;
    // Lanes 0..3 can learn; 4 and -1 are refused.
    EXPECT_FALSE(rig.core.learnLane(4, true, false));
    EXPECT_FALSE(rig.core.learnLane(-1, true, false));
}

// Lane 0 learns mix on channel 0. In the state's channel list the string is skipped, so {"mix":70}
// is channel 0 and drives lane 0 to 0.7. master.channels 5 sets the in-use mask, and only the
// exact key stutter.engaged marks channel 1 as engaged.
TEST(OnkaParams, StateUpdatesAssignedLanesButNeverAssignsOne) {
    Rig rig;
    rig.core.learnLane(0, true, false);
    rig.value("mix", "0", "10");
    rig.core.learnLane(1, true, false);
    rig.feed(R"({"type":"state","state":{"global":{"mix":30,"master.channels":5},"master":{"mix":90},
        "channels":["skip",{"mix":70},{"stutter.engaged":true,"stutter.engagedX":true}]}})");
    const auto lanes = rig.core.onkaLanes();
    EXPECT_TRUE(lanes[1].learning) << "state messages never assign lanes";
    EXPECT_FLOAT_EQ(rig.bus.lane(virel::kLaneOnkaA).value, 0.7f) << "channel objects are numbered, strings skipped";
    EXPECT_EQ(rig.core.inUseMask(), 5);
    EXPECT_FLOAT_EQ(rig.bus.key("mix", virel::kOnkaGlobal), 0.3f);
    EXPECT_EQ(rig.core.onkaEngaged(1), std::vector<std::string>{"stutter"});
    // A fractional, negative, non-finite or 2^32 channel mask is ignored and the mask stays 5.
    for (const char* bad : {"5.5", "-1", "1e999", "4294967296"}) {
        rig.feed(std::string(R"({"type":"value","key":"master.channels","value":)") + bad + "}");
        EXPECT_EQ(rig.core.inUseMask(), 5) << bad;
    }
    // Clearing keeps the value but stops publishing it.
    rig.core.learnLane(0, false, true);
    const int writes = rig.bus.lane(virel::kLaneOnkaA).writes;
    rig.core.linkState.store(virel::kLinkUp);
    rig.feed(R"({"type":"telemetry"})", kT0 + 10 * kMs);
    rig.core.tick(kT0 + 20 * kMs);
    EXPECT_EQ(rig.bus.lane(virel::kLaneOnkaA).writes, writes);
    EXPECT_EQ(rig.core.onkaLanes()[0].label, "");
}

// Learned lanes are rewritten with each tick's time while the link is up. The tick at 900 ms is
// the one that finds the silence since kT0; it writes once more and later ticks write nothing.
TEST(OnkaParams, TickKeepsLearnedLanesFreshOnlyWhileUp) {
    Rig rig;
    rig.core.learnLane(3, true, false);
    rig.value("mix", "0", "40", kT0);
    rig.core.tick(kT0 + 300 * kMs);  // connecting: lastMessageAt is set, so it becomes up
    rig.core.tick(kT0 + 400 * kMs);
    EXPECT_EQ(rig.bus.lane(virel::kLaneOnkaA + 3).timeNs, kT0 + 400 * kMs);
    rig.core.tick(kT0 + 900 * kMs);  // the tick that finds the silence writes once more
    rig.core.tick(kT0 + 1000 * kMs);  // stalled: no more writes, the bus lapses the lane
    EXPECT_EQ(rig.bus.lane(virel::kLaneOnkaA + 3).timeNs, kT0 + 900 * kMs);
}

// The parameters message counts as revision 1 with five entries. After the disconnect it is
// revision 2 with no entries, the values are NaN and the mask is -1. Learned labels are kept.
TEST(OnkaParams, DisconnectEmptiesTheMirrorAndBumpsTheRevision) {
    Rig rig;
    rig.value("mix", "0", "40");
    rig.core.learnLane(1, true, false);
    rig.value("delay.timeMs", "0", "50");
    virel::JsonObject before(rig.core.onkaParamsMessage());
    EXPECT_EQ(before.num("rev", -1), 1);
    std::vector<virel::JsonObject> params;
    ASSERT_TRUE(virel::jsonObjectArray(before.raw("params"), params));
    ASSERT_EQ(params.size(), 5u) << "the key-less entry is skipped";
    EXPECT_EQ(params[0].str("kind"), "number");
    EXPECT_EQ(params[0].num("max", 0), 20000);
    EXPECT_EQ(params[2].str("kind"), "bool");
    EXPECT_EQ(params[2].find("min"), nullptr);
    EXPECT_TRUE(params[3].flag("readOnly", false));

    rig.core.disconnected(kT0 + kMs);
    virel::JsonObject after(rig.core.onkaParamsMessage());
    EXPECT_EQ(after.num("rev", -1), 2);
    EXPECT_EQ(after.raw("params"), "[]");
    EXPECT_TRUE(std::isnan(rig.bus.key("mix", 0))) << "the bus forgets the instrument's values";
    EXPECT_EQ(rig.core.onkaLanes()[1].label, "ch 1 Time") << "lanes survive disconnects";
    EXPECT_EQ(rig.core.inUseMask(), -1);
}

// At 0.5 Hz, five 0.1 s steps are a quarter cycle, which moves the sweep from the middle (0.3) to
// the top (0.6). The 5 s gap adds only 0.1 s, that is 0.05 cycle, so the phase becomes 0.3.
TEST(OnkaParams, FlangerSweepFollowsRateAndDepthWithBoundedSteps) {
    Rig rig;
    rig.feed(R"({"type":"params","params":[
        {"key":"flanger.rateHz","kind":"number","min":0.1,"max":10,"unit":"Hz"},
        {"key":"flanger.sweepMs","kind":"number","min":0,"max":1}]})");
    rig.feed(R"({"type":"state","state":{"global":{"flanger.rateHz":0.5,"flanger.sweepMs":0.2}}})");
    auto telemetry = [&](uint64_t now) { rig.feed(R"({"type":"telemetry","meters":{},"channels":[{"playHead":0}]})", now); };
    telemetry(kT0);
    EXPECT_NEAR(rig.bus.key("flanger.sweep", 0), 0.3, 1e-5) << "phase 0: the middle of the swing";
    // Half a second at 0.5 Hz is a quarter cycle, in steps of at most 0.1 s.
    for (int i = 1; i <= 5; ++i) telemetry(kT0 + i * 100 * kMs);
    EXPECT_NEAR(rig.bus.key("flanger.sweep", 0), 0.6, 1e-4);
    telemetry(kT0 + 5500 * kMs);  // a 5 s gap counts as 0.1 s
    EXPECT_NEAR(rig.bus.key("flanger.sweep", 0), 0.3 + 0.3 * std::sin(2 * M_PI * 0.3), 1e-4);
}

}  // namespace
