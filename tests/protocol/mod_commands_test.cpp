// The modulation commands against a real bus through a recording context: every error in its
// order, routes updated in place, a full matrix, clearing, moving routes with their slots,
// triggers, lanes, generators, and the messages that report them (telemetry included).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "modulation/bus_fixture.h"
#include "net/json.h"
#include "rig.h"

namespace virel {
namespace {

// ModRig adds a real ModBus to the recording rig and wires it and the clock into the context.
// Commands stamp what they do with `clock` through ctx.clockNs. `nowNs` is the time the test hands
// to each frame. Both start at the same 5 s value.
struct ModRig : test::Rig {
    ModBus bus;
    std::atomic<uint64_t> clock{5'000'000'000ull};
    uint64_t nowNs = 5'000'000'000ull;
    ModRig() {
        ctx.bus = &bus;
        ctx.clockNs = &clock;
    }
    // Advances the frame time by 16,666,667 ns, one 60 Hz frame, before ticking the bus with dt
    // 1/60. A trigger stamped at the starting clock is therefore one frame old at the first frame.
    // No base callback or grid is passed here.
    void frame() {
        nowNs += 16'666'667;
        bus.beginFrame(1.0 / 60, nowNs, nullptr, nullptr);
    }
    // Returns the lone message, or a text naming how many messages arrived. An EXPECT_EQ against
    // one expected message then fails with a readable count when there were none or several.
    std::string only(const std::vector<std::string>& v) { return v.size() == 1 ? v[0] : "(" + std::to_string(v.size()) + " messages)"; }
};

// Splits a JSON array's text into its element texts. A parse failure is recorded as a non-fatal
// failure showing the array, and whatever was collected is still returned.
std::vector<std::string> elements(const std::string& array) {
    std::vector<std::string> out;
    EXPECT_TRUE(jsonArrayElements(array, out)) << array;
    return out;
}

// Builds a setModCell for channel 1, slot 2, key colour.hue. `fields` is appended after the key,
// so it must start with a comma. An empty string gives a cell with no source at all.
std::string cellMsg(const std::string& fields) {
    return "{\"event\":\"setModCell\",\"at\":{\"channel\":1,\"slot\":2},\"key\":\"colour.hue\"" + fields + "}";
}

// Each message carries the fault under test together with faults that are checked later, so the
// reply shows which check comes first. For example, mode wobble with lane nope answers badMode, so
// the mode is checked before the lane. Likewise colour.nope with mode x answers badDest, so the
// destination is checked before the mode.
TEST(ModCommands, ErrorsInTheirOrder) {
    struct Case {
        std::string message;
        const char* code;
        std::string detail;
    };
    // A 48-character onka key, refused with the "too long, or the key table is full" detail.
    const std::string longKey(48, 'x');
    const Case cases[] = {
        {"{\"event\":\"setModCell\",\"index\":256}", "badCell", "index out of range"},
        {"{\"event\":\"setModCell\",\"index\":\"3\"}", "badCell", "index out of range"},
        {"{\"event\":\"setModCell\",\"index\":1e999}", "badCell", "index out of range"},
        {"{\"event\":\"clearModCell\"}", "badCell", "clearModCell names an existing cell — it needs an index"},
        {"{\"event\":\"clearModCell\",\"index\":-1}", "badCell", "index out of range"},
        {"{\"event\":\"setModCell\",\"index\":3}", "badAddress", "expected at:{channel,slot}"},
        {"{\"event\":\"setModCell\",\"at\":{\"channel\":3,\"slot\":0},\"key\":\"colour.hue\"}", "badDest",
         "colour.hue is not a modulatable parameter at that address"},
        {"{\"event\":\"setModCell\",\"at\":{\"channel\":0,\"slot\":0},\"key\":\"colour.nope\",\"mode\":\"x\"}", "badDest",
         "colour.nope is not a modulatable parameter at that address"},
        {cellMsg(",\"mode\":\"wobble\",\"lane\":\"nope\""), "badMode", "unknown mode wobble"},
        {cellMsg(",\"mode\":3,\"lane\":\"lfo0\""), "badMode", "unknown mode "},
        {cellMsg(",\"lane\":\"nope\",\"curve\":\"cubic\""), "badSource", "unknown lane nope"},
        {cellMsg(",\"trigger\":\"clap\""), "badSource", "unknown trigger clap"},
        {cellMsg(",\"onka\":\"delay.mix\",\"trigger\":\"beat\""), "badSource",
         "a onka source stands alone: no lane, trigger or sampleHold with it"},
        {cellMsg(",\"onka\":\"delay.mix\",\"mode\":\"sampleHold\""), "badSource",
         "a onka source stands alone: no lane, trigger or sampleHold with it"},
        {cellMsg(",\"onka\":\"" + longKey + "\""), "badSource", "onka key " + longKey + " is too long, or the key table is full"},
        {cellMsg(",\"mode\":\"sampleHold\",\"lane\":\"lfo0\""), "badSource",
         "sampleHold needs both a lane (the value) and a trigger (the latch) — got lane lfo0 and no trigger"},
        {cellMsg(",\"mode\":\"sampleHold\""), "badSource",
         "sampleHold needs both a lane (the value) and a trigger (the latch) — got no lane and no trigger"},
        {cellMsg(""), "badSource", "a cell needs a lane, a trigger or a onka key"},
        {cellMsg(",\"lane\":7"), "badSource", "a cell needs a lane, a trigger or a onka key"},
        {cellMsg(",\"mode\":\"set\",\"lane\":\"lfo0\""), "badMode", "set needs a onka source"},
        {cellMsg(",\"lane\":\"lfo0\",\"curve\":\"cubic\""), "badCurve", "unknown curve cubic"},
        {"{\"event\":\"fireTrigger\",\"trigger\":\"clap\"}", "badSource", "unknown trigger clap"},
        {"{\"event\":\"fireTrigger\"}", "badSource", "unknown trigger "},
        {"{\"event\":\"setLane\",\"lane\":\"manual4\",\"value\":1}", "badSource", "unknown lane manual4"},
        {"{\"event\":\"setLfo\",\"index\":2,\"hz\":1}", "badLfo", "setLfo wants index 0 or 1 and hz, beats or both"},
        {"{\"event\":\"setLfo\",\"index\":0}", "badLfo", "setLfo wants index 0 or 1 and hz, beats or both"},
        {"{\"event\":\"setRandom\",\"every\":\"minute\"}", "badRandom", "setRandom wants every: frame, beat or bar"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // A fresh rig for every case, so a row or key left behind by one case cannot mask another.
        ModRig rig;
        rig.send(c.message);
        // Exactly one reply, and it is the encoded error for this case.
        EXPECT_EQ(rig.only(rig.replies), encodeError(c.code, c.detail));
        EXPECT_TRUE(rig.broadcasts.empty());
        // On a fresh bus the first free row is 0. Getting 0 back shows the refused message took no
        // row.
        EXPECT_EQ(rig.bus.findOrAllocate(ModCell{}), 0);  // no row was taken
        EXPECT_EQ(rig.bus.keys.count(), 0);               // and no key interned
    }
}

// A refused cell leaves nothing in the append-only key table, whatever refused it.
TEST(ModCommands, RefusedCellsInternNoKeys) {
    ModRig rig;
    // Onka errors come before curve errors in the order above, so the key has already been read
    // when the curve is refused. The key table must still be empty afterwards.
    rig.send(cellMsg(",\"onka\":\"delay.mix\",\"curve\":\"cubic\""));
    EXPECT_EQ(rig.only(rig.replies), encodeError("badCurve", "unknown curve cubic"));
    EXPECT_EQ(rig.bus.keys.count(), 0);

    // Fills every row directly with storeCell, which returns the row it used. Destinations cycle
    // over channel 0, slots 0 to 7, and lanes and depths vary, so each row is a distinct route.
    for (int r = 0; r < kModRows; ++r) {
        ModCell c;
        c.dest = modDest("colour.hue", 0, r % 8);
        c.lane = static_cast<uint8_t>(r % kLaneCount);
        c.depth = static_cast<float>(r);
        ASSERT_EQ(rig.bus.storeCell(c, r), r);
    }
    // With no free row the route is refused with matrixFull, and again no key is left behind.
    rig.send(cellMsg(",\"onka\":\"delay.mix\""));
    EXPECT_EQ(rig.only(rig.replies),
              encodeError("matrixFull", "all 256 cells are occupied; clear one before adding another"));
    EXPECT_EQ(rig.bus.keys.count(), 0);

    // Freeing row 9 makes it the only free row, so the same message lands there.
    rig.bus.clearRow(9);
    rig.send(cellMsg(",\"onka\":\"delay.mix\""));
    ASSERT_EQ(rig.broadcasts.size(), 1u);
    EXPECT_EQ(rig.bus.keys.count(), 2);  // the key and its module's engaged flag
    // The stored cell refers to the key by the same index the table returns when the key is looked
    // up.
    EXPECT_EQ(rig.bus.cell(9).onkaKey, rig.bus.keys.find("delay.mix"));
}

TEST(ModCommands, SameRouteUpdatesOneRowAndTheMatrixFills) {
    ModRig rig;
    // The first route on an empty bus takes row 0. Success sends no reply, only a broadcast, which
    // fills in defaults: mode add, curve lin, 4 steps, and 20 ms rise and fall.
    rig.send(cellMsg(",\"lane\":\"lfo0\",\"depth\":0.5"));
    EXPECT_TRUE(rig.replies.empty());
    EXPECT_EQ(rig.only(rig.broadcasts),
              "{\"event\":\"modCell\",\"index\":0,\"occupied\":true,\"enabled\":true,\"key\":\"colour.hue\","
              "\"at\":{\"channel\":1,\"slot\":2},\"depth\":0.5,\"mode\":\"add\",\"curve\":\"lin\",\"steps\":4,"
              "\"riseMs\":20,\"fallMs\":20,\"lane\":\"lfo0\"}");
    // Same destination and same lane is the same route, so row 0 is rewritten with depth 0.25 and
    // disabled rather than taking a new row.
    rig.send(cellMsg(",\"lane\":\"lfo0\",\"depth\":0.25,\"enabled\":false"));
    JsonObject again(rig.only(rig.broadcasts));
    EXPECT_EQ(again.num("index", -1), 0);
    EXPECT_EQ(again.num("depth", 0), 0.25);
    EXPECT_FALSE(again.flag("enabled", true));
    rig.send(cellMsg(",\"lane\":\"lfo1\""));
    EXPECT_EQ(JsonObject(rig.only(rig.broadcasts)).num("index", -1), 1);  // another lane, another route

    // Envelope, sample-and-hold and instrument rows report their own members.
    rig.send(cellMsg(",\"trigger\":\"beat\",\"band\":-1,\"attackMs\":5,\"holdMs\":1e999,\"curve\":\"steps\",\"steps\":300"));
    EXPECT_EQ(rig.only(rig.broadcasts),
              "{\"event\":\"modCell\",\"index\":2,\"occupied\":true,\"enabled\":true,\"key\":\"colour.hue\","
              "\"at\":{\"channel\":1,\"slot\":2},\"depth\":0,\"mode\":\"add\",\"curve\":\"steps\",\"steps\":255,"
              "\"riseMs\":20,\"fallMs\":20,\"trigger\":\"beat\",\"band\":-1,\"attackMs\":5,\"holdMs\":0,\"decayMs\":120}");
    // A sample-and-hold row reports both its lane (the value) and its trigger (the latch), plus
    // the band.
    rig.send(cellMsg(",\"mode\":\"sampleHold\",\"lane\":\"random\",\"trigger\":\"bar\",\"band\":2"));
    EXPECT_NE(rig.only(rig.broadcasts).find("\"mode\":\"sampleHold\",\"curve\":\"lin\",\"steps\":4,\"riseMs\":20,"
                                            "\"fallMs\":20,\"lane\":\"random\",\"trigger\":\"bar\",\"band\":2}"),
              std::string::npos);
    // An explicit index places the cell at row 200 instead of the next free row. A set-mode cell
    // reports its onka key and whileEngaged.
    rig.send(cellMsg(",\"mode\":\"set\",\"onka\":\"filter.drive\",\"whileEngaged\":false,\"index\":200"));
    EXPECT_NE(rig.only(rig.broadcasts).find("\"index\":200,"), std::string::npos);
    EXPECT_NE(rig.only(rig.broadcasts).find("\"onka\":\"filter.drive\",\"whileEngaged\":false}"), std::string::npos);

    // Writing indices 0 to 255 overwrites every row, including the ones used above, with the same
    // manual0 route, so the matrix is full. A new route on lane bass is then refused.
    for (int i = 0; i < kModRows; ++i) rig.send(cellMsg(",\"lane\":\"manual0\",\"index\":" + std::to_string(i)));
    rig.send(cellMsg(",\"lane\":\"bass\""));
    EXPECT_EQ(rig.only(rig.replies),
              encodeError("matrixFull", "all 256 cells are occupied; clear one before adding another"));
    // Every row now holds this route, and the lookup answers with row 0.
    rig.send(cellMsg(",\"lane\":\"manual0\""));  // an existing route still updates in place
    EXPECT_EQ(JsonObject(rig.only(rig.broadcasts)).num("index", -1), 0);

    // A cleared row is broadcast in the short form with only its index and occupied:false.
    rig.send("{\"event\":\"clearModCell\",\"index\":3}");
    EXPECT_EQ(rig.only(rig.broadcasts), "{\"event\":\"modCell\",\"index\":3,\"occupied\":false}");
    EXPECT_FALSE(rig.bus.cell(3).occupied());
    // Row 3 is the only free row, so the new bass route takes it.
    rig.send(cellMsg(",\"lane\":\"bass\""));
    EXPECT_EQ(JsonObject(rig.only(rig.broadcasts)).num("index", -1), 3);
}

TEST(ModCommands, MovingSlotsMovesTheirRoutes) {
    ModRig rig;
    // Four routes on channel 0, slots 2 to 5, land in rows 0 to 3 in that order.
    for (int s : {2, 3, 4, 5}) {
        rig.send("{\"event\":\"setModCell\",\"at\":{\"channel\":0,\"slot\":" + std::to_string(s) +
                 "},\"key\":\"colour.hue\",\"lane\":\"lfo0\"}");
    }
    // Moving slot 2 to slot 5 exchanges the two slots: row 0 (slot 2) ends on 5, row 3 (slot 5)
    // ends on 2, and rows 1 and 2 keep 3 and 4. The chain is broadcast first, then the whole
    // matrix.
    rig.send("{\"event\":\"moveSlot\",\"at\":{\"channel\":0,\"slot\":2},\"to\":5}");
    ASSERT_EQ(rig.broadcasts.size(), 2u);
    EXPECT_EQ(rig.broadcasts[0].rfind("{\"event\":\"chain\"", 0), 0u);
    EXPECT_EQ(rig.broadcasts[1].rfind("{\"event\":\"modMatrix\"", 0), 0u);
    const int expected[] = {5, 3, 4, 2};
    for (int r = 0; r < 4; ++r) EXPECT_EQ(modDestSlot(rig.bus.cell(r).dest), expected[r]) << r;

    // Insert at 3 with slots 3 and 4 occupied and 5 free: routes on 3 and 4 shift up one.
    rig.graph.chain[0].slot[3].effect = EffectId::Colour;
    rig.graph.chain[0].slot[4].effect = EffectId::Mirror;
    rig.send("{\"event\":\"insertSlot\",\"at\":{\"channel\":0,\"slot\":3}}");
    ASSERT_EQ(rig.broadcasts.size(), 2u);
    EXPECT_EQ(rig.broadcasts[1].rfind("{\"event\":\"modMatrix\"", 0), 0u);
    // Slots 3 to 5 rotate right. Routes on 3 and 4 move to 4 and 5, and the route on the free slot
    // 5 moves to the inserted slot 3, so row 0 reads 3. Row 3 stays on slot 2.
    const int shifted[] = {3, 4, 5, 2};
    for (int r = 0; r < 4; ++r) EXPECT_EQ(modDestSlot(rig.bus.cell(r).dest), shifted[r]) << r;
}

TEST(ModCommands, FireTriggerStrengthBandAndTime) {
    struct Case {
        const char* fields;
        float peak;
    };
    // Strength is clamped to 0 to 1, so -3 gives 0 and 7 gives 1. A non-finite 1e999 gives 1 and
    // -0 gives 0. The string "0.2" is not a number and leaves the default 1.
    const Case cases[] = {
        {"", 1},
        {",\"strength\":0.4", 0.4f},
        {",\"strength\":-3", 0},
        {",\"strength\":7", 1},
        {",\"strength\":1e999", 1},
        {",\"strength\":-0", 0},
        {",\"strength\":\"0.2\"", 1},
        {",\"band\":5", 0},  // the cell listens to band 0 only
        {",\"band\":1e300", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);
        ModRig rig;
        // A 1000 ms hold keeps the envelope at its peak through the first frame, so envPeak shows
        // the fired strength.
        rig.send("{\"event\":\"setModCell\",\"at\":{\"channel\":0,\"slot\":0},\"key\":\"colour.hue\",\"trigger\":\"manual\","
                 "\"holdMs\":1000}");
        // Firing answers nothing and broadcasts nothing; its effect appears only at the next
        // frame.
        rig.send(std::string("{\"event\":\"fireTrigger\",\"trigger\":\"manual\"") + c.fields + "}");
        EXPECT_TRUE(rig.replies.empty());
        EXPECT_TRUE(rig.broadcasts.empty());
        rig.frame();
        EXPECT_FLOAT_EQ(rig.bus.cellState(0).envPeak, c.peak);
    }
    // The trigger carries the frame clock: one stamped 0.5 s before the frame is clamped to
    // one frame's age, so its elapsed time is exactly dt.
    ModRig rig;
    rig.send("{\"event\":\"setModCell\",\"at\":{\"channel\":0,\"slot\":0},\"key\":\"colour.hue\",\"trigger\":\"manual\","
             "\"holdMs\":1000}");
    // Stamped 0.5 s before nowNs, the trigger would be about 516.7 ms old once frame() adds a
    // frame.
    rig.clock = rig.nowNs - 500'000'000;
    rig.send("{\"event\":\"fireTrigger\",\"trigger\":\"manual\"}");
    rig.frame();
    EXPECT_NEAR(rig.bus.cellState(0).envElapsed, 1.0 / 60, 1e-6);
}

TEST(ModCommands, LanesAndGenerators) {
    ModRig rig;
    // setLane answers nothing. The value appears in the published lanes only after the next frame,
    // at kLaneManual0 + 2.
    rig.send("{\"event\":\"setLane\",\"lane\":\"manual2\",\"value\":0.6}");
    EXPECT_TRUE(rig.replies.empty() && rig.broadcasts.empty());
    rig.frame();
    EXPECT_FLOAT_EQ(rig.bus.publishedLanes().at(kLaneManual0 + 2), 0.6f);
    // With release set, the lane reads 0 and the value 0.9 in the same message is not applied.
    rig.send("{\"event\":\"setLane\",\"lane\":\"manual2\",\"release\":true,\"value\":0.9}");
    rig.frame();
    EXPECT_FLOAT_EQ(rig.bus.publishedLanes().at(kLaneManual0 + 2), 0);

    struct Tempo {
        const char* value;
        double bpm;
    };
    // Each tempo is sent to a fresh rig. 90 is taken, while 0, plus or minus infinity and -0 all
    // leave the bus at 120.
    for (const Tempo& t : {Tempo{"90", 90}, Tempo{"0", 120}, Tempo{"1e999", 120}, Tempo{"-1e999", 120}, Tempo{"-0", 120}}) {
        SCOPED_TRACE(t.value);
        ModRig r;
        r.send(std::string("{\"event\":\"setLane\",\"lane\":\"bpm\",\"value\":") + t.value + "}");
        EXPECT_EQ(r.bus.clock.bpm.load(), t.bpm);
    }

    // hz 100 is clamped to 20 and beats 0.01 to 0.0625. LFO 0 keeps 0.5 Hz and 1 beat, and all
    // generators are broadcast together.
    rig.send("{\"event\":\"setLfo\",\"index\":1,\"hz\":100,\"beats\":0.01}");
    EXPECT_EQ(rig.only(rig.broadcasts),
              "{\"event\":\"generators\",\"lfoRates\":[0.5,20],\"lfoBeats\":[1,0.0625],\"randomEvery\":\"frame\"}");
    // A string hz changes nothing. Then an infinite hz leaves the rate at 0.5, while -1e999 beats
    // sets beats to 0, which the next broadcast shows as lfoBeats[0] = 0.
    rig.send("{\"event\":\"setLfo\",\"index\":0,\"hz\":\"fast\"}");
    rig.send("{\"event\":\"setLfo\",\"index\":0,\"hz\":1e999,\"beats\":-1e999}");
    EXPECT_EQ(rig.bus.lfoRate(0), 0.5f);
    EXPECT_EQ(rig.bus.lfoBeats(0), 0);
    rig.send("{\"event\":\"setRandom\",\"every\":\"bar\"}");
    EXPECT_EQ(rig.only(rig.broadcasts),
              "{\"event\":\"generators\",\"lfoRates\":[0.5,20],\"lfoBeats\":[0,0.0625],\"randomEvery\":\"bar\"}");
    // The matrix is a reply to the asker, not a broadcast. It lists all 256 cells, the trigger,
    // mode and curve names, 19 lanes, and the random rate set above.
    rig.send("{\"event\":\"modMatrix\"}");
    const JsonObject matrix(rig.only(rig.replies));
    EXPECT_EQ(matrix.num("capacity", 0), 256);
    EXPECT_EQ(elements(matrix.raw("cells")).size(), 256u);
    EXPECT_EQ(matrix.raw("triggers"), "[\"onset\",\"beat\",\"bar\",\"manual\"]");
    EXPECT_EQ(matrix.raw("modes"), "[\"add\",\"mul\",\"replace\",\"sampleHold\",\"set\"]");
    EXPECT_EQ(matrix.raw("curves"), "[\"lin\",\"exp\",\"steps\",\"inv\"]");
    EXPECT_EQ(elements(matrix.raw("lanes")).size(), 19u);
    EXPECT_EQ(matrix.str("randomEvery"), "bar");
}

TEST(Telemetry, MembersInOrderFromTheirSources) {
    ModRig rig;
    // Telemetry reads fps, GPU time and the two feed lags through these pointers.
    std::atomic<double> fps{59.5}, gpu{1.25};
    std::atomic<double> lag[2];
    rig.ctx.fps = &fps;
    rig.ctx.gpuMs = &gpu;
    rig.ctx.feedLag = lag;
    struct Lag {
        double a, b;
        const char* member;  // null: left out
    };
    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    // Both lags NaN leaves feedLagMs out entirely. A NaN or infinite lag is written as null, and
    // finite lags get one decimal: 12.54 becomes 12.5 and 37 becomes 37.0.
    for (const Lag& l : {Lag{nan, nan, nullptr}, Lag{nan, 37, "[null,37.0]"}, Lag{12.54, inf, "[12.5,null]"}}) {
        lag[0] = l.a;
        lag[1] = l.b;
        const std::string t = encodeTelemetry(rig.ctx);
        const JsonObject o(t);
        EXPECT_EQ(o.raw("feedLagMs"), l.member ? l.member : "");
    }

    // One replace cell on colour.saturation, stored at row 4 and driven by manual lane 0 set to
    // 0.125. After a frame it shows up under mods as [1,3,"colour.saturation",0.25].
    rig.bus.storeCell(test::BusRig::laneCell("colour.saturation", kLaneManual0, kModReplace, 1, 1, 3), 4);
    rig.bus.setManualLane(kLaneManual0, 0.125f);
    rig.frame();
    lag[0] = lag[1] = nan;
    const std::string t = encodeTelemetry(rig.ctx);
    // Member order is fps, gpuMs, then lanes starting with level. Lags that are both NaN are
    // omitted.
    EXPECT_EQ(t.rfind("{\"event\":\"telemetry\",\"fps\":59.5,\"gpuMs\":1.25,\"lanes\":{\"level\":0,", 0), 0u) << t;
    EXPECT_NE(t.find("\"manual0\":0.125,"), std::string::npos);
    EXPECT_NE(t.find(",\"mods\":[[1,3,\"colour.saturation\",0.25]]}"), std::string::npos) << t;
    EXPECT_EQ(t.find("input"), std::string::npos);

    // Once its only cell is cleared and a frame has passed, mods is an empty array.
    rig.bus.clearRow(4);
    rig.frame();
    EXPECT_NE(encodeTelemetry(rig.ctx).find("\"mods\":[]}"), std::string::npos);

    test::Rig plain;  // without a bus: no lanes, no mods
    EXPECT_EQ(encodeTelemetry(plain.ctx), "{\"event\":\"telemetry\"}");
}

TEST(ModSnapshot, TheMatrixIsPartOfTheSnapshot) {
    ModRig rig;
    // Row 17 is chosen explicitly, so row 16 next to it stays empty.
    rig.send(cellMsg(",\"lane\":\"lfo0\",\"index\":17"));
    rig.send("{\"event\":\"snapshot\"}");
    const JsonObject snap(rig.only(rig.replies));
    const JsonObject matrix(snap.raw("modMatrix"));
    EXPECT_EQ(matrix.str("event"), "modMatrix");
    const auto cells = elements(matrix.raw("cells"));
    ASSERT_EQ(cells.size(), 256u);
    EXPECT_EQ(JsonObject(cells[17]).str("lane"), "lfo0");
    // Empty rows appear in the snapshot in the same short form as a cleared cell.
    EXPECT_EQ(cells[16], "{\"event\":\"modCell\",\"index\":16,\"occupied\":false}");
    EXPECT_TRUE(JsonObject(snap.raw("capabilities")).flag("modulation", false));
}

}  // namespace
}  // namespace virel
