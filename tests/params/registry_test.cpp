// The parameter registry: curves, text, clamping and the uniform fields values land in.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>

#include "params/param_state.h"

namespace {

using namespace virel;

// Looks up a registry row by key; a null lookup records a test failure naming the key.
const ParamInfo& row(const char* key) {
    const ParamInfo* p = findParam(key);
    EXPECT_NE(p, nullptr) << key;
    return *p;
}

// Every registry row must have a unique key, a binding whose uniform field exists in a fresh
// state, and min <= def <= max.
TEST(Registry, KeysAreUniqueAndEveryRowHasAUniformField) {
    std::set<std::string> keys;
    const ParamState state;
    for (const ParamInfo& info : VIREL_PARAMS) {
        EXPECT_TRUE(keys.insert(info.key).second) << info.key;
        // rfind at position 0 returning 0 means the key starts with its module name followed by a
        // dot, e.g. "colour." for "colour.hue".
        EXPECT_EQ(std::string(info.key).rfind(std::string(info.module) + ".", 0), 0u) << info.key;
        const ParamBinding* b = ParamState::findBinding(info.key);
        ASSERT_NE(b, nullptr) << info.key;
        EXPECT_NE(state.baseFor(b), nullptr) << info.key;
        EXPECT_LE(info.min, info.def) << info.key;
        EXPECT_LE(info.def, info.max) << info.key;
    }
    // The effect binding lists, added together, must hold exactly kParamCount entries, and each of
    // their keys must resolve in the registry.
    int bindings = 0;
    for (const EffectBindings& list : kEffectBindings) {
        for (int i = 0; i < list.count; ++i) EXPECT_NE(findParam(list.bindings[i].key), nullptr);
        bindings += list.count;
    }
    EXPECT_EQ(bindings, kParamCount);
    EXPECT_EQ(findParam("Colour.hue"), nullptr);  // exact, case-sensitive
    EXPECT_EQ(findParam("colour.hu"), nullptr);
}

// Stepped rows must round-trip exactly at every whole number from min to max. Continuous rows are
// sampled at 21 positions (0, 0.05, ..., 1); each value must stay inside min..max and convert back
// to within 1e-9.
TEST(Registry, EveryCurveRoundTripsThroughControlPositions) {
    for (const ParamInfo& info : VIREL_PARAMS) {
        if (info.stepped()) {
            for (double v = info.min; v <= info.max; v += 1.0)
                EXPECT_DOUBLE_EQ(normToValue(info, valueToNorm(info, v)), v) << info.key << " at " << v;
            continue;
        }
        for (int i = 0; i <= 20; ++i) {
            const double t = i / 20.0;
            const double v = normToValue(info, t);
            EXPECT_GE(v, info.min) << info.key;
            EXPECT_LE(v, info.max) << info.key;
            EXPECT_NEAR(valueToNorm(info, v), t, 1e-9) << info.key << " at t=" << t;
        }
    }
}

TEST(Registry, CurvesPutTheirCentresWhereControlsExpectThem) {
    struct Case {
        const char* key;
        double value;
        double norm;
    };
    // Each case is a value and the control position it must map to. Values outside min..max land
    // on the nearest end, so brightness 100 gives 1.0 and -1 gives 0.0.
    const Case cases[] = {
        {"colour.brightness", 1.0, 0.5},   // exp between 0.25 and 4
        {"feedback.rotate", 0.0, 0.5},     // biSkew centred on 0
        {"feedback.amount", 0.0, 0.5},     // biExpDown: zero in the middle
        {"feedback.amount", 0.999, 1.0},
        {"feedback.amount", -0.999, 0.0},
        {"feedback.zoom", 1.0, 0.5},       // biSkew centre 1 in 0.25..1.75
        {"colour.saturation", 0.5, 0.25},  // lin
        {"feedback.decay", 0.125, 0.5},    // skew 3: 0.5^3
        {"threshold.levels", 2.5, valueToNorm(row("threshold.levels"), 3.0)},  // stepped: 2.5 counts as 3
        {"colour.brightness", NAN, 0.5},   // NaN is the default
        {"colour.brightness", 100.0, 1.0},
        {"colour.brightness", -1.0, 0.0},
    };
    for (const Case& c : cases) EXPECT_NEAR(valueToNorm(row(c.key), c.value), c.norm, 1e-12) << c.key << " " << c.value;

    // The reverse direction must hit the same centres, and the ends must reach feedback.amount's
    // limits of ±0.999.
    EXPECT_NEAR(normToValue(row("colour.brightness"), 0.5), 1.0, 1e-12);
    EXPECT_NEAR(normToValue(row("feedback.amount"), 1.0), 0.999, 1e-12);
    EXPECT_NEAR(normToValue(row("feedback.amount"), 0.0), -0.999, 1e-12);
    EXPECT_NEAR(normToValue(row("feedback.amount"), 0.5), 0.0, 1e-12);
    EXPECT_DOUBLE_EQ(normToValue(row("mirror.segments"), NAN), 2.0);  // NaN position → 0
    // A position above 1 is expected to give 24.0 for mirror.segments.
    EXPECT_DOUBLE_EQ(normToValue(row("mirror.segments"), 7.0), 24.0);
}

TEST(Registry, ValueText) {
    struct Case {
        const char* key;
        double value;
        const char* text;
    };
    const Case cases[] = {
        {"feedback.amount", 0.5, "50.0 %"},
        {"text.font", 2.4, "Mono"},
        {"text.font", -3, "Blackout"},
        {"scope.window", 9, "16"},
        {"feedback.lap", 1, "1"},            // " bar" is not a recognised unit
        {"scope.window", 2, "4"},            // labels win over the unit "steps"
        {"scope.thickness", 1.6, "2 px"},
        {"colour.hue", 30, "30.00°"},
        {"colour.brightness", 1.25, "1.250×"},
        {"colour.liftR", 0.123456, "0.1235"},
        {"mirror.mode", 3, "Kaleido"},
        {"echo.pingPong", 2, "Cross"},
    };
    for (const Case& c : cases) {
        char buf[64];
        // The returned count must equal the length of the expected text, so callers can rely on it
        // as the number of characters written.
        const int n = value_to_text(row(c.key), c.value, buf, sizeof buf);
        EXPECT_STREQ(buf, c.text) << c.key;
        EXPECT_EQ(n, static_cast<int>(std::strlen(c.text))) << c.key;
    }
    // With a 4-byte buffer the text is cut to three characters plus the terminator, but the return
    // value is still the full length.
    char tiny[4];
    EXPECT_EQ(value_to_text(row("text.font"), 1, tiny, sizeof tiny), 9);  // "Grotesque", as snprintf counts
    EXPECT_STREQ(tiny, "Gro");
}

// set clamps to the row's range, rounds stepped rows to the nearest whole number, and writes the
// bound uniform field. NaN restores the default, and a key that only partly matches returns false.
TEST(ParamStateSet, ClampsRoundsAndStoresInTheRightField) {
    ParamState s;
    EXPECT_TRUE(s.set("colour.brightness", 10));
    EXPECT_FLOAT_EQ(s.colour.uBrightness, 4.0f);
    EXPECT_TRUE(s.set("colour.brightness", NAN));
    EXPECT_FLOAT_EQ(s.colour.uBrightness, 1.0f);
    EXPECT_FALSE(s.set("colour.bright", 2));
    EXPECT_TRUE(s.set("mirror.mode", 2.5));  // stepped: floor(2.5 + 0.5)
    EXPECT_EQ(s.mirror.uMode, 3);
    EXPECT_TRUE(s.set("feedback.blend", -1));
    EXPECT_EQ(s.feedback.uBlend, 0);
    EXPECT_TRUE(s.set("mirror.segments", 6.4));  // stepped row, float field
    EXPECT_FLOAT_EQ(s.mirror.uSegments, 6.0f);
    // gainB writes only the z component of uGain; y stays at its default of 1.
    EXPECT_TRUE(s.set("colour.gainB", 2));
    EXPECT_FLOAT_EQ(s.colour.uGain.z, 2.0f);
    EXPECT_FLOAT_EQ(s.colour.uGain.y, 1.0f);
    // Setting freeze must leave the neighbouring uPass field at 0.
    EXPECT_TRUE(s.set("echo.freeze", 1));
    EXPECT_EQ(s.echo.uFreeze, 1);
    EXPECT_EQ(s.echo.uPass, 0);
    EXPECT_TRUE(s.set("text.font", 7.4));
    EXPECT_EQ(s.text.uFont, 7);
    double v = 0;
    EXPECT_TRUE(s.get("colour.gainB", v));
    EXPECT_DOUBLE_EQ(v, 2.0);
}

// get must return each default, within 1e-6 because values sit in float fields.
TEST(ParamStateSet, FreshStateHoldsEveryDefault) {
    const ParamState s;
    for (const ParamInfo& info : VIREL_PARAMS) {
        double v = 0;
        ASSERT_TRUE(s.get(info.key, v)) << info.key;
        EXPECT_NEAR(v, info.def, 1e-6) << info.key;
    }
    // Fields that are not parameters also start with fixed values: every aspect is 16:9, and the
    // scope, shake and text arrays start at zero except where checked as 1.
    const float aspect = 16.0f / 9.0f;
    for (float a : {s.feedback.uAspect, s.transform.uAspect, s.rgbshift.uAspect, s.mirror.uAspect,
                    s.threshold.uAspect, s.text.uAspect, s.displace.uAspect, s.echo.uAspect})
        EXPECT_FLOAT_EQ(a, aspect);
    EXPECT_FLOAT_EQ(s.scope.uGrainAge.x, 1.0f);
    EXPECT_FLOAT_EQ(s.scope.uGrainAge.w, 1.0f);
    EXPECT_FLOAT_EQ(s.scope.uSweep, 1.0f);
    EXPECT_EQ(s.scope.uActive, 0);
    EXPECT_EQ(s.shake.uActive, 0);
    EXPECT_EQ(s.text.uCount, 0);
    EXPECT_EQ(s.text.uCells[3].w, 0);
    EXPECT_FLOAT_EQ(s.scope.uWave[5].y, 0.0f);
}

// Copy construction and copy assignment must leave each state with its own blocks, so a set on the
// copy never changes the source.
TEST(ParamStateSet, CopiesWriteTheirOwnBlocks) {
    ParamState a;
    ParamState b = a;
    ASSERT_TRUE(b.set("colour.hue", 45));
    EXPECT_FLOAT_EQ(a.colour.uHue, 0.0f);
    EXPECT_FLOAT_EQ(b.colour.uHue, 45.0f);
    ParamState c;
    c = b;
    ASSERT_TRUE(c.set("colour.hue", 10));
    EXPECT_FLOAT_EQ(b.colour.uHue, 45.0f);
    EXPECT_FLOAT_EQ(c.colour.uHue, 10.0f);
}

// modBaseFromSlotGrid reads a row's value from the grid slot given by its first two arguments; a
// slot that was never set gives the default.
TEST(ParamStateSet, BaseValueFromTheGrid) {
    ParamState grid[3][8];
    ASSERT_TRUE(grid[2][5].set("rgbshift.mode", 0));
    ASSERT_TRUE(grid[2][5].set("colour.hue", -20));
    EXPECT_DOUBLE_EQ(modBaseFromSlotGrid(2, 5, row("rgbshift.mode"), grid), 0.0);
    EXPECT_DOUBLE_EQ(modBaseFromSlotGrid(2, 5, row("colour.hue"), grid), -20.0);
    EXPECT_DOUBLE_EQ(modBaseFromSlotGrid(0, 0, row("colour.hue"), grid), 0.0);
    // The expected value is 0.7f widened to double, so the result must come back from
    // single-precision storage.
    EXPECT_DOUBLE_EQ(modBaseFromSlotGrid(1, 1, row("text.invert"), grid), 0.7f);
}

}  // namespace
