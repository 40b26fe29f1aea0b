// The frame's modulation step without a GPU: the live grid is the base grid with the
// published values written over it, and the step after a pause is one sixtieth of a second.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "host/frame_steps.h"
#include "modulation/bus_fixture.h"

namespace virel {
namespace {

constexpr uint64_t kSecond = 1'000'000'000ull;

bool sameValues(const ParamState& a, const ParamState& b) {
    for (int row = 0; row < kParamCount; ++row) {
        double x = 0, y = 0;
        if (a.readRow(row, x) != b.readRow(row, y) || x != y) return false;
    }
    return true;
}

TEST(TickModulation, EmptyMatrixLeavesTheLiveGridEqualToTheBase) {
    auto r = std::make_unique<Renderer>();
    r->base[1][4].set("colour.hue", 45);
    r->base[2][0].set("feedback.blend", 3);
    tickModulation(*r, 10 * kSecond);
    for (int c = 0; c < kChainCount; ++c)
        for (int s = 0; s < kSlotsPerChain; ++s) EXPECT_TRUE(sameValues(r->live[c][s], r->base[c][s])) << c << s;
}

TEST(TickModulation, ModulatedValuesReachTheLiveGridOnly) {
    auto r = std::make_unique<Renderer>();
    r->base[1][3].set("colour.hue", 30);
    ModCell c = test::BusRig::laneCell("colour.hue", kLaneManual0, kModReplace, 1, 1, 3);
    r->bus.storeCell(c, 0);
    c.dest = modDest("echo.blend", 0, 5);  // an integer field
    r->bus.storeCell(c, 1);
    r->bus.setManualLane(kLaneManual0, 0.75f);
    tickModulation(*r, 10 * kSecond);
    double live = 0, base = 0;
    ASSERT_TRUE(r->live[1][3].readRow(paramIndex("colour.hue"), live));
    ASSERT_TRUE(r->base[1][3].readRow(paramIndex("colour.hue"), base));
    EXPECT_NEAR(live, 90, 1e-3);
    EXPECT_EQ(base, 30);
    EXPECT_EQ(r->live[0][5].echo.uBlend, 4);  // 0.75 of 0..5, stepped
    EXPECT_TRUE(sameValues(r->live[1][2], r->base[1][2]));
}

TEST(TickModulation, TheFirstStepAndTheStepAfterAResetAreOneSixtieth) {
    auto r = std::make_unique<Renderer>();
    const double beat = 120.0 / 60 / 60;  // beats per 1/60 s at 120 bpm
    tickModulation(*r, 100 * kSecond);
    EXPECT_NEAR(r->bus.clock.beatPhase, beat, 1e-9);
    tickModulation(*r, 100 * kSecond + kSecond / 4);  // half a beat
    EXPECT_NEAR(r->bus.clock.beatPhase, beat + 0.5, 1e-9);
    r->lastTickNs = 0;  // as on resume or an output change
    tickModulation(*r, 900 * kSecond);
    EXPECT_NEAR(r->bus.clock.beatPhase, 2 * beat + 0.5, 1e-9);
    EXPECT_EQ(r->bus.clock.beats, 0u);
}

TEST(TickModulation, IntegerFieldsRoundHalfAwayFromZero) {
    struct Case {
        double v;
        int32_t stored;
    };
    const Case cases[] = {{2.5, 3}, {-2.5, -3}, {2.49, 2}, {-0.4, 0}, {1e300, 2147483647}, {-1e300, -2147483648}, {NAN, 0}};
    const int row = paramIndex("echo.blend");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.v);
        ParamState s;
        ASSERT_TRUE(s.writeRow(row, c.v));
        EXPECT_EQ(s.echo.uBlend, c.stored);
    }
    ParamState s;
    EXPECT_FALSE(s.writeRow(kParamCount, 1));
    ASSERT_TRUE(s.writeRow(paramIndex("colour.hue"), 2.5));
    EXPECT_EQ(s.colour.uHue, 2.5f);  // float fields take the value as it is
}

}  // namespace
}  // namespace virel
