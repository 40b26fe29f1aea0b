// The matrix without a GPU: the fold of every mode, the curves, envelopes on a fake clock,
// sample-and-hold, instrument sources, and what writing and clearing rows does to their state.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "bus_fixture.h"

namespace virel {
namespace {

using test::BusRig;

// One row of a fold case: the mode, the value written to that row's own lane before the frame, and
// the depth stored in the cell.
struct FoldRow {
    uint8_t mode;
    float laneValue;  // each row reads its own manual lane
    float depth;
};

// A table entry: a trace name, the destination key, the base set on the rig, rows stored at rows
// 0, 1, ... in order, and the folded value the snapshot must hold.
struct FoldCase {
    const char* name;
    const char* key;
    double base;
    std::vector<FoldRow> rows;
    float expected;  // in the parameter's units
};

// colour.saturation is linear over 0..2 (base 1 is the midpoint); colour.hue is periodic.
TEST(ModFold, EveryModeOnOneDestination) {
    // Only the NaN-depth case uses this, and it expects 0 in the snapshot, not the base 1.
    const float nan = std::nanf("");
    // The expectations fit an add that moves by (2 x lane - 1) x depth x half the range: lane 0.75
    // at depth 1 is +0.5, so saturation 1 becomes 1.5, and 1.5 + 1 clamps to 2. Mul at a full lane
    // scales the base by 1 + depth. Replace sets lane times depth as a fraction of the range, with
    // -1 reading the lane inverted, so lane 0.25 gives 0.5. On hue, a full push at depth 1.5
    // overshoots and wraps, which flips the sign.
    const FoldCase cases[] = {
        {"add of a lane is bipolar", "colour.saturation", 1, {{kModAdd, 0.75f, 1}}, 1.5f},
        {"two adds cancel", "colour.saturation", 1, {{kModAdd, 0.75f, 1}, {kModAdd, 0.25f, 1}}, 1.0f},
        {"add clamps at the top", "colour.saturation", 1.5, {{kModAdd, 1, 1}}, 2.0f},
        {"mul by -1 drives to 0", "colour.saturation", 1, {{kModMul, 1, -1}}, 0.0f},
        {"mul by 1 doubles", "colour.saturation", 0.5, {{kModMul, 1, 1}}, 1.0f},
        {"mul doubles then clamps", "colour.saturation", 1.5, {{kModMul, 1, 1}}, 2.0f},
        {"replace -1 of 0 gives 1", "colour.saturation", 1, {{kModReplace, 0, -1}}, 2.0f},
        {"replace -1 of 1 gives 0", "colour.saturation", 1, {{kModReplace, 1, -1}}, 0.0f},
        {"the last replace wins", "colour.saturation", 1, {{kModReplace, 0.25f, 1}, {kModReplace, 0.75f, 1}}, 1.5f},
        {"replace ignores adds", "colour.saturation", 1, {{kModReplace, 0.25f, 1}, {kModAdd, 1, 1}}, 0.5f},
        {"sampleHold adds bipolar", "colour.saturation", 1, {{kModSampleHold, 1, 0.5f}}, 1.5f},
        {"NaN depth folds to 0", "colour.saturation", 1, {{kModAdd, 1, nan}}, 0.0f},
        {"periodic wraps past the top", "colour.hue", 0, {{kModAdd, 1, 1.5f}}, -90.0f},
        {"periodic wraps below 0", "colour.hue", 0, {{kModAdd, 0, 1.5f}}, 90.0f},
    };
    // Each case gets a fresh rig, so no smoothing, hold or row from an earlier case leaks in.
    for (const FoldCase& fc : cases) {
        SCOPED_TRACE(fc.name);
        BusRig rig;
        rig.base = fc.base;
        for (size_t i = 0; i < fc.rows.size(); ++i) {
            // Every row reads its own manual lane, so setting one row's value cannot change
            // another's.
            const int lane = kLaneManual0 + static_cast<int>(i);
            ModCell c = BusRig::laneCell(fc.key, lane, fc.rows[i].mode, fc.rows[i].depth);
            // Sample-and-hold needs a trigger kind. With a manual one that is never fired, the row
            // keeps tracking its lane and so folds like an add.
            if (c.mode == kModSampleHold) c.trigger = kTriggerManual;
            // Storing with an explicit row must return that same row; a -1 would mean the cell was
            // refused, and the fold below would then test nothing.
            ASSERT_EQ(rig.bus.storeCell(c, static_cast<int>(i)), static_cast<int>(i));
            rig.bus.setManualLane(lane, fc.rows[i].laneValue);
        }
        const ParamSnapshot& s = rig.frame();
        // All rows of a case target the same key, so they fold into one snapshot entry.
        ASSERT_EQ(s.count.load(), 1);
        EXPECT_NEAR(BusRig::valueOf(s, fc.key), fc.expected, 1e-4);
    }
}

TEST(ModFold, EmptyDisabledAndSeparateDestinations) {
    // Without rows, a frame publishes an empty snapshot.
    BusRig rig;
    EXPECT_EQ(rig.frame().count.load(), 0);

    ModCell off = BusRig::laneCell("colour.hue", kLaneManual0, kModAdd, 1);
    // A disabled row is stored but contributes no entry.
    off.enabled = false;
    rig.bus.storeCell(off, 0);
    EXPECT_EQ(rig.frame().count.load(), 0);

    // Same key and lane but a different trailing pair makes a different destination, so each row
    // folds alone: lane 0.75 lands at 90 on both.
    rig.bus.storeCell(BusRig::laneCell("colour.hue", kLaneManual0, kModAdd, 1, 1, 3), 1);
    rig.bus.storeCell(BusRig::laneCell("colour.hue", kLaneManual0, kModAdd, 1, 2, 3), 2);
    rig.bus.setManualLane(kLaneManual0, 0.75f);
    const ParamSnapshot& s = rig.frame();
    ASSERT_EQ(s.count.load(), 2);
    EXPECT_NEAR(BusRig::valueOf(s, "colour.hue", 1, 3), 90, 1e-3);
    EXPECT_NEAR(BusRig::valueOf(s, "colour.hue", 2, 3), 90, 1e-3);
    // The snapshot carries the number of the frame that produced it.
    EXPECT_EQ(s.frame.load(), rig.bus.frameCount());
}

TEST(ModShape, CurvesAndTheStepQuantiser) {
    struct Case {
        float raw;
        uint8_t curve;
        uint8_t steps;
        float expected;
    };
    // The four-step cases fit level = min(floor(raw x 4), 3) / 3: 0.5 gives 2/3, 0.24 gives 0, and
    // both 0.99 and 1.0 give 1. Zero steps expects 0 and one step expects 1. Raw is clamped to
    // 0..1 before the curve and NaN reads as 0, so Inv of NaN is 1 and Inv of 7 is 0.
    const Case cases[] = {
        {0.3f, kModCurveLin, 4, 0.3f},         {0.5f, kModCurveExp, 4, 0.25f},
        {0.3f, kModCurveInv, 4, 0.7f},         {0.99f, kModCurveSteps, 4, 1.0f},
        {0.5f, kModCurveSteps, 4, 2.0f / 3},   {0.24f, kModCurveSteps, 4, 0.0f},
        {1.0f, kModCurveSteps, 4, 1.0f},       {0.4f, kModCurveSteps, 0, 0.0f},
        {0.6f, kModCurveSteps, 1, 1.0f},       {-3, kModCurveLin, 4, 0.0f},
        {7, kModCurveInv, 4, 0.0f},            {std::nanf(""), kModCurveLin, 4, 0.0f},
        {std::nanf(""), kModCurveInv, 4, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "raw " << c.raw << " curve " << int(c.curve) << " steps " << int(c.steps));
        EXPECT_NEAR(modShape(c.raw, c.curve, c.steps), c.expected, 1e-6);
    }
}

// Envelope levels are read from the row's smoothed value (no smoothing in these cells).
struct EnvRig : BusRig {
    // The only row the rig writes; step and the tests read its state.
    int row = 0;
    // Attack, hold and decay are in milliseconds: a 100 ms attack reaches 0.5 after 50 ms.
    explicit EnvRig(float a, float h, float d) { bus.storeCell(envelopeCell("colour.saturation", kTriggerManual, a, h, d), row); }
    // Runs one frame of dt seconds, 25 ms by default, and returns the row's value after it.
    float step(double dt = 0.025) {
        frame(dt);
        return bus.cellState(row).value;
    }
};

TEST(ModEnvelope, AttackHoldDecayOnAFakeClock) {
    // Attack 100 ms, hold 100 ms, decay 200 ms: the ramp ends at 0.1 s, holds until 0.2 s and
    // falls to 0 at 0.4 s.
    EnvRig rig(100, 100, 200);
    // The trigger is queued here and picked up by the first step, whose frame counts as e = 0.
    rig.fire(kTriggerManual);
    // Frame k after the trigger's frame has run e = k x 25 ms.
    std::vector<float> levels;
    // Reading the points: e = 0.05 is halfway up the attack (0.5); e = 0.25 is 50 ms into the
    // decay, 1 - 50/200 = 0.75; e = 0.35 gives 0.25; e = 0.425 is past the end.
    for (int k = 0; k <= 17; ++k) levels.push_back(rig.step());
    const struct {
        int k;
        float level;
    } points[] = {{0, 0}, {2, 0.5f}, {5, 1}, {7, 1}, {10, 0.75f}, {14, 0.25f}, {17, 0}};
    for (const auto& p : points) {
        SCOPED_TRACE(p.k);
        EXPECT_NEAR(levels[p.k], p.level, 1e-3);
    }
    // Once the decay finishes, the envelope is inactive and its peak is reset to 0.
    EXPECT_FALSE(rig.bus.cellState(0).envActive);
    EXPECT_EQ(rig.bus.cellState(0).envPeak, 0);
}

TEST(ModEnvelope, TriggerAgeAndStrength) {
    struct Case {
        const char* name;
        int64_t stampFromNow;  // ns relative to the frame's time; 0 means a zero stamp
        float strength;
        float expected;
    };
    // Decay 120 ms from full: level = strength x (1 - age / 0.12).
    const Case cases[] = {
        {"zero stamp is now", 0, 1, 1},
        {"15 ms old", -15'000'000, 1, 0.875f},
        {"older than the frame counts one frame", -500'000'000, 1, 1 - 0.025f / 0.12f},
        {"in the future is now", 40'000'000, 1, 1},
        {"strength scales the peak", 0, 0.5f, 0.5f},
        {"strength above 1 is 1", 0, 9, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnvRig rig(0, 0, 120);
        // The time the next 25 ms step will stamp its frame with; trigger stamps are placed
        // relative to it.
        const uint64_t frameNs = rig.nowNs + 25'000'000;
        // A zero stamp is passed as 0 itself, not as an offset. Worked values: 15 ms old gives 1 -
        // 0.015/0.12 = 0.875; an age beyond the frame is cut to 25 ms, giving 0.792; a future
        // stamp and strength 9 both cap at 1.
        rig.fire(kTriggerManual, c.strength, 0, c.stampFromNow == 0 ? 0 : frameNs + c.stampFromNow);
        EXPECT_NEAR(rig.step(), c.expected, 1e-3);
    }
}

TEST(ModEnvelope, RetriggerNeverJumpsDown) {
    {
        SCOPED_TRACE("a weaker trigger while louder keeps the level and restarts the decay");
        // Pure decay of 120 ms from a full trigger.
        EnvRig rig(0, 0, 120);
        rig.fire(kTriggerManual);
        rig.step();
        rig.step();
        // After three frames the level is 1 - 0.05/0.12 = 0.583.
        rig.step();  // e = 0.05
        // The 0.3 trigger is weaker than the current level, so the level is not pulled down. The
        // frame runs on to 1 - 0.075/0.12 = 0.375, and the decay restarts from there, so 60 ms
        // later the level is 0.375 x (1 - 0.06/0.12).
        rig.fire(kTriggerManual, 0.3f);
        EXPECT_NEAR(rig.step(), 0.375f, 1e-3);  // level at e = 0.075 became the peak
        EXPECT_NEAR(rig.step(0.06), 0.375f * 0.5f, 1e-3);
    }
    {
        SCOPED_TRACE("a retrigger during the hold places elapsed at the end of the attack");
        // Attack 100, hold 100, decay 100: seven frames reach e = 0.15, inside the hold.
        EnvRig rig(100, 100, 100);
        rig.fire(kTriggerManual);
        for (int i = 0; i < 7; ++i) rig.step();  // e = 0.15, holding
        // Elapsed moves back to 0.1, the end of the attack, so a full 100 ms hold starts again;
        // the 0.5 strength does not lower the held level.
        rig.fire(kTriggerManual, 0.5f);
        EXPECT_NEAR(rig.step(), 1, 1e-3);
        EXPECT_NEAR(rig.bus.cellState(0).envElapsed, 0.1f, 1e-4);
        // e goes to 0.1 + 0.075 = 0.175, still within the hold that ends at 0.2; without the
        // retrigger this frame would be at 0.25, halfway down the decay at 0.5.
        EXPECT_NEAR(rig.step(0.075), 1, 1e-3);  // still holding where it would have decayed
    }
    {
        SCOPED_TRACE("a retrigger during the attack continues the ramp");
        // Attack 100 ms with no hold: after three frames the ramp is at 0.5.
        EnvRig rig(100, 0, 100);
        rig.fire(kTriggerManual);
        rig.step();
        rig.step();
        rig.step(0.025);  // e = 0.05, level 0.5
        rig.fire(kTriggerManual);
        // A zero-length frame shows the state right after the retrigger: the level stays 0.5
        // instead of restarting the ramp from 0.
        EXPECT_NEAR(rig.step(0.0), 0.5f, 1e-3);
    }
}

TEST(ModEnvelope, BandAndKindFilter) {
    struct Case {
        // The row's band, the fired trigger's kind and band, and whether the envelope should
        // start.
        int8_t cellBand;
        uint8_t kind;
        uint8_t band;
        bool fires;
    };
    // Band -1 on the row accepts any band, even 255; a set band must match exactly; a kind other
    // than the row's trigger never fires it.
    const Case cases[] = {
        {0, kTriggerManual, 0, true},  {-1, kTriggerManual, 7, true}, {2, kTriggerManual, 2, true},
        {2, kTriggerManual, 3, false}, {0, kTriggerOnset, 0, false},  {-1, kTriggerManual, 255, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.cellBand) << " " << int(c.kind) << " " << int(c.band));
        BusRig rig;
        // Attack 0 and a 500 ms hold keep the envelope active through the single frame checked.
        ModCell cell = BusRig::envelopeCell("colour.saturation", kTriggerManual, 0, 500, 0);
        cell.band = c.cellBand;
        rig.bus.storeCell(cell, 0);
        rig.fire(c.kind, 1, c.band);
        rig.frame();
        EXPECT_EQ(rig.bus.cellState(0).envActive, c.fires);
    }
}

TEST(ModSampleHold, TracksUntilTheFirstTriggerThenHolds) {
    BusRig rig;
    ModCell c = BusRig::laneCell("colour.saturation", kLaneManual0, kModSampleHold, 1);
    // Band -1 lets triggers of any band latch this row, including the band-3 trigger below.
    c.trigger = kTriggerBeat;
    c.band = -1;
    rig.bus.storeCell(c, 0);
    const auto held = [&] { return rig.bus.cellState(0).value; };
    rig.bus.setManualLane(kLaneManual0, 0.2f);
    rig.frame();
    EXPECT_NEAR(held(), 0.2f, 1e-6);
    rig.bus.setManualLane(kLaneManual0, 0.8f);
    rig.frame();
    EXPECT_NEAR(held(), 0.8f, 1e-6);  // tracking
    // The frame that takes this trigger samples the lane while it is still 0.8; lane changes after
    // it are ignored until the next trigger.
    rig.fire(kTriggerBeat, 1, 3);
    rig.frame();
    rig.bus.setManualLane(kLaneManual0, 0.1f);
    rig.frame();
    EXPECT_NEAR(held(), 0.8f, 1e-6);  // latched
    rig.fire(kTriggerBeat);
    rig.frame();
    EXPECT_NEAR(held(), 0.1f, 1e-6);  // each trigger resamples

    // Clearing and rewriting the row drops the latch, so the same cell stored again starts
    // tracking.
    rig.bus.clearRow(0);
    rig.bus.storeCell(c, 0);
    rig.bus.setManualLane(kLaneManual0, 0.4f);
    rig.frame();
    EXPECT_NEAR(held(), 0.4f, 1e-6);  // clearing released the hold
}

TEST(ModSampleHold, RandomDrawsAFreshValuePerTrigger) {
    BusRig rig;
    // A few frames of 1/60 s cross no bar, so the lane stays put; each change in the held value
    // below comes from the row drawing its own number per trigger.
    rig.bus.setRandomEvery(2);  // the lane itself changes only on bars
    ModCell c = BusRig::laneCell("colour.saturation", kLaneRandom, kModSampleHold, 1);
    c.trigger = kTriggerManual;
    rig.bus.storeCell(c, 0);
    rig.frame();
    float last = rig.bus.cellState(0).value;
    for (int i = 0; i < 4; ++i) {
        rig.fire(kTriggerManual);
        rig.frame();
        const float v = rig.bus.cellState(0).value;
        // Each trigger must give a value different from the last, from 0 inclusive to 1 exclusive.
        EXPECT_NE(v, last);
        EXPECT_GE(v, 0);
        EXPECT_LT(v, 1);
        last = v;
    }
}

TEST(ModOnka, ValueGateAndSetMode) {
    BusRig rig;
    // Interning a dotted key also adds its engaged companion, which the find below relies on.
    const uint16_t mix = rig.bus.internOnkaKey("delay.mix");
    const uint16_t engaged = rig.bus.keys.find("delay.engaged");
    ASSERT_NE(engaged, kNoOnkaKey);
    // The global value 0.6 is seen on every channel that has no value of its own.
    rig.bus.keys.setValue(mix, kOnkaGlobal, 0.6f);

    ModCell add = BusRig::laneCell("colour.saturation", 0, kModAdd, 0.5f);
    // The source switch makes the row read the interned key's value in place of a lane.
    add.source = kModSourceOnka;
    add.onkaKey = mix;
    rig.bus.storeCell(add, 0);
    EXPECT_NEAR(BusRig::valueOf(rig.frame(), "colour.saturation"), 1.0f, 1e-4);  // no followed channel
    // Once a channel is followed, the key's value reaches the row through the global fallback,
    // since channel 3 has no value of its own.
    rig.bus.onkaChannel[0] = 3;
    EXPECT_NEAR(BusRig::valueOf(rig.frame(), "colour.saturation"), 1.6f, 1e-4);  // global value, gate open
    // Reporting the module as off on that channel closes the gate, and the row adds nothing.
    rig.bus.keys.setValue(engaged, 3, 0.0f);
    EXPECT_NEAR(BusRig::valueOf(rig.frame(), "colour.saturation"), 1.0f, 1e-4);  // module off
    // With whileEngaged false, the row ignores the gate and applies even though the module reports
    // off.
    add.whileEngaged = false;
    rig.bus.storeCell(add, 0);
    EXPECT_NEAR(BusRig::valueOf(rig.frame(), "colour.saturation"), 1.6f, 1e-4);

    // Set mode moves the base to the depth while the module is engaged.
    BusRig setRig;
    const uint16_t k = setRig.bus.internOnkaKey("delay.mix");
    // In set mode the depth 0.8 is the target as a fraction of the range: 0.8 x 2 = 1.6 on
    // saturation while engaged, and the base 1 returns once the module reports off.
    ModCell set = BusRig::laneCell("colour.saturation", 0, kModSet, 0.8f, 2, 0);
    set.source = kModSourceOnka;
    set.onkaKey = k;
    setRig.bus.storeCell(set, 0);
    setRig.bus.onkaChannel[1] = 5;
    setRig.bus.keys.setValue(setRig.bus.keys.find("delay.engaged"), 5, 1.0f);
    EXPECT_NEAR(BusRig::valueOf(setRig.frame(), "colour.saturation", 2, 0), 1.6f, 1e-4);
    setRig.bus.keys.setValue(setRig.bus.keys.find("delay.engaged"), 5, 0.0f);
    EXPECT_NEAR(BusRig::valueOf(setRig.frame(), "colour.saturation", 2, 0), 1.0f, 1e-4);
}

// A row rewritten with another route must not inherit the old route's envelope or smoothing;
// the same route re-sent (a depth change from a knob) keeps them.
TEST(ModRows, RewritingARowKeepsOrZeroesItsState) {
    BusRig rig;
    ModCell slow = BusRig::laneCell("colour.saturation", kLaneManual0, kModAdd, 1);
    // A 200 ms rise makes the smoothed value approach the lane over many frames.
    slow.riseMs = 200;
    slow.enabled = false;  // a disabled row still smooths
    rig.bus.setManualLane(kLaneManual0, 1);
    // The second lane is preset to 1 so that the later route change also has a full target.
    rig.bus.setManualLane(kLaneManual0 + 1, 1);
    rig.bus.storeCell(slow, 7);
    // Sixty frames of 1/60 s, a full second against a 200 ms rise, bring the value above 0.99.
    for (int i = 0; i < 60; ++i) rig.frame();
    const float settled = rig.bus.cellState(7).value;
    EXPECT_GT(settled, 0.99f);

    slow.enabled = true;
    slow.depth = 0.5f;
    // Only enabled and depth changed, so this counts as the same route and the row keeps its
    // smoothing state.
    EXPECT_EQ(rig.bus.storeCell(slow, 7), 7);
    rig.frame();
    EXPECT_GT(rig.bus.cellState(7).value, settled);  // same route: continues, no jump from 0

    ModCell other = slow;
    // Changing the lane makes it another route. The row number stays 7, but its state is zeroed,
    // so one frame of a 200 ms rise stays below 0.1.
    other.lane = kLaneManual0 + 1;
    EXPECT_EQ(rig.bus.storeCell(other, 7), 7);
    rig.frame();
    EXPECT_LT(rig.bus.cellState(7).value, 0.1f);  // new route: starts from a zeroed state

    // After clearing, the frame sees the row empty and its value at 0.
    rig.bus.clearRow(7);
    rig.frame();
    EXPECT_FALSE(rig.bus.frameCell(7).occupied());
    EXPECT_EQ(rig.bus.cellState(7).value, 0);
}

TEST(ModRows, FindOrAllocateByRoute) {
    ModBus bus;
    ModCell lane = BusRig::laneCell("colour.hue", kLaneLfo0, kModAdd, 1);
    // Without a row argument, storeCell finds a row holding the same route or takes the lowest
    // empty one; this first cell goes to row 0.
    EXPECT_EQ(bus.storeCell(lane), 0);
    lane.depth = 0.3f;
    EXPECT_EQ(bus.storeCell(lane), 0);  // same route updates in place
    ModCell other = lane;
    other.lane = kLaneLfo1;
    EXPECT_EQ(bus.storeCell(other), 1);
    // An envelope on the same destination is another route and goes to row 2.
    ModCell env = BusRig::envelopeCell("colour.hue", kTriggerBeat, 0, 0, 100);
    EXPECT_EQ(bus.storeCell(env), 2);
    env.band = 4;
    EXPECT_EQ(bus.storeCell(env), 3);  // another band is another route
    bus.clearRow(1);
    ModCell third = lane;
    third.lane = kLaneBass;
    EXPECT_EQ(bus.findOrAllocate(third), 1);  // the lowest empty row
    // Rows from 4 upward are still empty, so the highest empty row is the last one.
    EXPECT_EQ(bus.highestEmptyRow(), kModRows - 1);

    // Writing with an explicit row overwrites it even when the same route sits in another row, so
    // every row can hold this route.
    for (int r = 0; r < kModRows; ++r) bus.storeCell(lane, r);
    // With every row full and none holding this route, there is nowhere to put it, and both calls
    // return -1.
    EXPECT_EQ(bus.findOrAllocate(third), -1);
    EXPECT_EQ(bus.storeCell(third), -1);
    EXPECT_EQ(bus.highestEmptyRow(), -1);
    EXPECT_EQ(bus.storeCell(ModCell{}, 3), -1);  // an empty cell is not stored, it is cleared
}

TEST(ModRows, MoveRoutesFollowsTheEffects) {
    ModBus bus;
    // The trailing pair is chain then slot. The expectations fit moveRoutes(1, 2, 5) exchanging
    // slots 2 and 5 within chain 1, leaving slot 3 and chain 0 untouched.
    bus.storeCell(BusRig::laneCell("colour.hue", kLaneLfo0, kModAdd, 1, 1, 2), 0);
    bus.storeCell(BusRig::laneCell("colour.hue", kLaneLfo0, kModAdd, 1, 1, 5), 1);
    bus.storeCell(BusRig::laneCell("colour.hue", kLaneLfo0, kModAdd, 1, 0, 2), 2);
    bus.storeCell(BusRig::laneCell("colour.hue", kLaneLfo0, kModAdd, 1, 1, 3), 3);
    bus.moveRoutes(1, 2, 5);
    EXPECT_EQ(modDestSlot(bus.cell(0).dest), 5);
    EXPECT_EQ(modDestSlot(bus.cell(1).dest), 2);
    EXPECT_EQ(modDestSlot(bus.cell(2).dest), 2);  // another chain
    EXPECT_EQ(modDestSlot(bus.cell(3).dest), 3);
}

TEST(ModDest, PackingAndRefusals) {
    // Accepted here: 2 and 7; refused: 3, 8 and -1 in those positions, and unknown keys.
    EXPECT_EQ(modDest("colour.hue", 2, 7), packModDest(paramIndex("colour.hue"), 2, 7));
    EXPECT_EQ(modDest("colour.hue", 3, 0), kNoModDest);
    EXPECT_EQ(modDest("colour.hue", 0, 8), kNoModDest);
    EXPECT_EQ(modDest("colour.hue", -1, 0), kNoModDest);
    EXPECT_EQ(modDest("colour.nope", 0, 0), kNoModDest);
    // Only the first non-modulatable parameter in the table is checked; the loop stops there.
    for (const ParamInfo& info : VIREL_PARAMS) {
        if (!info.modulatable()) {
            EXPECT_EQ(modDest(info.key, 0, 0), kNoModDest) << info.key;
            break;
        }
    }
}

}  // namespace
}  // namespace virel
