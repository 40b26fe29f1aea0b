// The instrument effect mapping: its file, its setters and saving, placement of effects in a
// chain, and the load and release life cycle over a hand-stepped clock.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "audiolink/onka_fx.h"
#include "base/log.h"
#include "common/temp_dir.h"
#include "modulation/mod_bus.h"
#include "net/json.h"

namespace virel {
namespace {

// Returns the file's bytes as they are; a file that cannot be opened yields an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Returns the first link with the given id. For an absent id it returns a default-constructed
// static link, so the reference never dangles.
const OnkaFxLink& linkOf(const std::vector<OnkaFxLink>& links, const char* id) {
    for (const OnkaFxLink& l : links) {
        if (l.id == id) return l;
    }
    static OnkaFxLink none;
    return none;
}

// The text mixes usable and unusable entries. After parse, inOrder yields all nine known ids in
// kOnkaFxIds order, with defaults for ids the file lacks; stretch, for example, defaults to on.
TEST(OnkaFxFile, ParseKeepsOnlyUsableRowsSetsAndLayers) {
    const std::string text = R"({"links":[{"id":"flanger","on":false,
        "layers":["mirror","\"shake\"","nothing",5],
        "rows":[{"onka":"flanger.rateHz","key":"colour.hue","depth":0.25,"curve":"exp","follow":1e999},
                {"onka":"","key":"colour.hue"},{"onka":"x","key":"colour.nothing"},
                {"onka":"x","key":"transform.boundMode"}],
        "sets":[{"key":"transform.scale","value":2},{"key":"bogus.key","value":1}]},
        {"id":"delay","onBelowHz":200},{"id":"unknown"},{"on":true}]})";
    std::vector<OnkaFxLink> read;
    ASSERT_TRUE(OnkaFx::parse(text, read));
    const std::vector<OnkaFxLink> links = OnkaFx::inOrder(read);
    ASSERT_EQ(links.size(), 9u);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(links[i].id, kOnkaFxIds[i]);
    const OnkaFxLink& fl = linkOf(links, "flanger");
    EXPECT_FALSE(fl.on);
    ASSERT_EQ(fl.rows.size(), 1u);  // empty instrument key, unknown and non-modulatable keys dropped
    // The "exp" curve name reads back as 1.
    EXPECT_EQ(fl.rows[0].curve, 1);
    EXPECT_EQ(fl.rows[0].follow, 0.0f);  // not finite reads as absent
    ASSERT_EQ(fl.sets.size(), 1u);
    // Layers: the file's own ("shake" unquoted once), then the effects rows and sets need.
    EXPECT_EQ(fl.layers, (std::vector<std::string>{"mirror", "colour", "transform"}));
    EXPECT_EQ(linkOf(links, "delay").onBelowHz, 200.0f);
    EXPECT_TRUE(linkOf(links, "stretch").on);

    // Each of these must fail: empty text, a truncated object, links that are not an array, a
    // non-object link, and no links member.
    for (const char* bad : {"", "{", R"({"links":{}})", R"({"links":[1]})", R"({"nolinks":[]})"}) {
        EXPECT_FALSE(OnkaFx::parse(bad, read)) << bad;
    }
}

// Each setter writes the file at once. Numbers are rounded to four places, so 0.123456 is written
// as 0.1235 and 2.00004 as 2; curve 3 is written by its name "inv".
TEST(OnkaFxFile, WritesRoundedTextThatReadsBack) {
    test::TempDir dir;
    OnkaFx fx;
    // Neither folder exists yet, so saving must create the parent directories.
    const std::string path = dir.path() + "/fresh/machine/onka-fx.json";  // folders do not exist yet
    fx.setFile(path);
    ASSERT_TRUE(fx.setRow("flanger", -1, {"flanger.rateHz", "colour.hue", 0.123456f, 3, 0.0f}));
    ASSERT_TRUE(fx.setRow("flanger", -1, {"flanger.mix", "mirror.segments", -0.5f, 0, 2.00004f}));
    ASSERT_TRUE(fx.setStart("flanger", "colour.saturation", 1.5));
    ASSERT_TRUE(fx.setGate("filter", 300, 0));
    const std::string text = readFile(path);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // The saved text begins with the event name, followed by the links in their fixed order,
    // stretch first.
    EXPECT_EQ(text.rfind(R"({"event":"onkaFx","links":[{"id":"stretch","on":true,"layers":[],"rows":[],"sets":[]})", 0), 0u);
    EXPECT_NE(text.find(R"("rows":[{"onka":"flanger.rateHz","key":"colour.hue","depth":0.1235,"curve":"inv"})"), std::string::npos);
    EXPECT_NE(text.find(R"("follow":2})"), std::string::npos);
    EXPECT_NE(text.find(R"("onBelowHz":300})"), std::string::npos);
    EXPECT_EQ(text.find("loaded"), std::string::npos);  // runtime state is never saved
    // The first entry in the new folder is the saved file itself.
    EXPECT_EQ(std::filesystem::directory_iterator(dir.path() + "/fresh/machine")->path().filename(), "onka-fx.json");

    OnkaFx again;
    again.setFile(path);
    const std::vector<OnkaFxLink> links = again.links();
    const OnkaFxLink& fl = linkOf(links, "flanger");
    ASSERT_EQ(fl.rows.size(), 2u);
    EXPECT_FLOAT_EQ(fl.rows[0].depth, 0.1235f);
    // Layers are derived from what the rows target: colour first, then mirror, in row order.
    EXPECT_EQ(fl.layers, (std::vector<std::string>{"colour", "mirror"}));
    // A mapping read back from the file encodes exactly like the one that wrote it.
    EXPECT_EQ(again.encode(), fx.encode());

    // A missing or broken file keeps the mapping in force.
    std::ofstream(path) << "{broken";
    // Index 4 is flanger. A broken file leaves its two rows in place.
    again.setFile(path);
    EXPECT_EQ(again.links()[4].rows.size(), 2u);
}

// A regular file stands where the folder should be, so the write fails. The setter still reports
// success, and exactly one stderr line starting "virel: " reports the failure. logFlush(2000)
// drains the log before the capture ends.
TEST(OnkaFxFile, AnUnwritablePathIsReportedNotSilentlyDropped) {
    test::TempDir dir;
    const std::string blocker = dir.write("blocker", "x");
    OnkaFx fx;
    fx.setFile(blocker + "/onka-fx.json");  // a file stands where the folder should be
    testing::internal::CaptureStderr();
    EXPECT_TRUE(fx.setOn("gate", false));
    logFlush(2000);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("virel: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_EQ(readFile(blocker), "x");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // no temporary left
}

TEST(OnkaFxFile, SettersRefuseWhatTheyCannotDoAndChangeNothing) {
    OnkaFx fx;
    const std::string before = fx.encode();
    const OnkaFxRow good{"flanger.rateHz", "colour.hue", 0.5f, 0, 0.0f};
    // Each setter runs during array initialisation, in order. The encode comparison below then
    // shows that none of the refused calls left a partial change.
    struct Case { const char* what; bool ok; } cases[] = {
        {"setOn unknown", fx.setOn("wah", true)},
        {"setStart unknown id", fx.setStart("wah", "colour.hue", 1)},
        {"setStart unknown key", fx.setStart("flanger", "colour.nothing", 1)},
        {"setStart not modulatable", fx.setStart("flanger", "transform.boundMode", 1)},
        {"setStart not finite", fx.setStart("flanger", "colour.hue", NAN)},
        {"clearStart none", fx.clearStart("flanger", "colour.hue")},
        {"setLayer unknown effect", fx.setLayer("flanger", "wobble", true)},
        {"setLayer unknown id", fx.setLayer("wah", "colour", true)},
        {"setGate not filter", fx.setGate("delay", 100, 100)},
        {"setGate negative", fx.setGate("filter", -1, 100)},
        {"setGate NaN", fx.setGate("filter", NAN, 100)},
        {"setRow empty onka", fx.setRow("flanger", -1, {"", "colour.hue", 0.5f, 0, 0.0f})},
        {"setRow bad key", fx.setRow("flanger", -1, {"a", "colour", 0.5f, 0, 0.0f})},
        {"setRow past end", fx.setRow("flanger", 0, good)},
        {"clearRow none", fx.clearRow("flanger", 0)},
        {"clearRow negative", fx.clearRow("flanger", -1)},
    };
    for (const Case& c : cases) EXPECT_FALSE(c.ok) << c.what;
    EXPECT_EQ(fx.encode(), before);

    // A start value on mirror adds the mirror layer. Dropping the colour layer removes the colour
    // row, leaving no rows and only mirror.
    ASSERT_TRUE(fx.setRow("flanger", -1, good));
    ASSERT_TRUE(fx.setStart("flanger", "mirror.segments", 4));
    ASSERT_TRUE(fx.setLayer("flanger", "colour", false));  // takes the colour row with it
    const OnkaFxLink fl = fx.links()[4];
    EXPECT_TRUE(fl.rows.empty());
    EXPECT_EQ(fl.layers, (std::vector<std::string>{"mirror"}));
    EXPECT_TRUE(fx.clearStart("flanger", "mirror.segments"));
}

// A frame rig: a bus whose follower slot 0 follows instrument channel 0, a rack and its grid.
struct FxRig {
    std::unique_ptr<ModBus> bus = std::make_unique<ModBus>();
    Graph graph;
    OnkaFx::Grid grid;
    OnkaFx fx;

    // Follower slot 0 follows instrument channel 0; slot 1, set to -1, follows nothing.
    FxRig() {
        bus->onkaChannel[0].store(0);
        bus->onkaChannel[1].store(-1);
    }
    // Engagement is the "<module>.engaged" key written at slot 0.
    void engage(const char* module, float v) {
        bus->keys.setValue(bus->internOnkaKey(std::string(module) + ".engaged"), 0, v);
    }
    // One frame of dt seconds. The tests expect tick to return true on frames that load a link or
    // let one go.
    bool frame(double dt) { return fx.tick(graph, *bus, grid, dt); }
    EffectId at(int slot) const { return graph.chain[0].slot[slot].effect; }
};

// The user already has Colour in slot 0 and Mirror in slot 1. Both flanger rows target transform,
// so one Transform effect is inserted at slot 0 and the user's effects shift down by one, taking
// their grid values with them.
TEST(OnkaFxPlacement, ShiftsByRankReusesAndReportsNoSlot) {
    FxRig rig;
    rig.graph.chain[0].slot[0].effect = EffectId::Colour;
    rig.graph.chain[0].slot[1].effect = EffectId::Mirror;
    rig.grid[0][0].set("colour.hue", 42);
    ASSERT_TRUE(rig.fx.setRow("flanger", -1, {"flanger.rateHz", "transform.rotate", 0.5f, 0, 0.0f}));
    ASSERT_TRUE(rig.fx.setRow("flanger", -1, {"flanger.mix", "transform.scale", 0.5f, 0, 0.0f}));
    ASSERT_TRUE(rig.fx.setStart("flanger", "transform.scale", 2));
    rig.engage("flanger", 1);
    EXPECT_TRUE(rig.frame(0.016));
    EXPECT_EQ(rig.at(0), EffectId::Transform);  // both rows and the layer share one slot
    EXPECT_EQ(rig.at(1), EffectId::Colour);
    EXPECT_EQ(rig.at(2), EffectId::Mirror);
    EXPECT_EQ(rig.at(3), EffectId::Off);
    double v = 0;
    ASSERT_TRUE(rig.grid[0][1].get("colour.hue", v));
    EXPECT_EQ(v, 42);  // the user's colour moved with its slot
    ASSERT_TRUE(rig.grid[0][0].get("transform.scale", v));
    EXPECT_EQ(v, 2);
    // Cells collect at the end of the matrix: one set and two rows.
    for (int row : {255, 254, 253}) EXPECT_TRUE(rig.bus->cell(row).occupied()) << row;
    EXPECT_FALSE(rig.bus->cell(252).occupied());
    EXPECT_EQ(modDestSlot(rig.bus->cell(253).dest), 0);

    // A full chain: the link loads without its effect and says so.
    FxRig full;
    for (int s = 0; s < kSlotsPerChain; ++s) full.graph.chain[0].slot[s].effect = EffectId::Colour;
    ASSERT_TRUE(full.fx.setRow("flanger", -1, {"flanger.rateHz", "mirror.segments", 0.5f, 0, 0.0f}));
    full.engage("flanger", 1);
    full.frame(0.016);
    EXPECT_TRUE(full.fx.loaded(0, 4));
    JsonObject event(full.fx.encode());
    std::vector<JsonObject> links;
    ASSERT_TRUE(jsonObjectArray(event.raw("links"), links));
    EXPECT_EQ(links[4].raw("noSlot"), R"(["mirror"])");
    EXPECT_EQ(links[4].raw("loaded"), "[0]");
    EXPECT_FALSE(full.bus->cell(255).occupied());
}

TEST(OnkaFxLifecycle, ReleaseTimesTailAndReEngagement) {
    FxRig rig;
    ASSERT_TRUE(rig.fx.setRow("flanger", -1, {"flanger.rateHz", "colour.hue", 0.5f, 0, 0.0f}));
    ASSERT_TRUE(rig.fx.setRow("delay", -1, {"delay.mix", "mirror.segments", 0.5f, 0, 0.0f}));
    rig.engage("flanger", 1);
    rig.engage("delay", 1);
    rig.frame(0.016);
    EXPECT_TRUE(rig.fx.loaded(0, 4));
    EXPECT_TRUE(rig.fx.loaded(0, 5));
    EXPECT_FALSE(rig.fx.loaded(1, 4));  // slot 1 follows nothing

    // The delay outlasts its audible tail by the tail's length in bars: 2 bars at 120 bpm.
    const uint16_t tail = rig.bus->internOnkaKey("delay.tail");
    rig.bus->keys.setRange(tail, 0.0f, 4.0f, false);
    rig.bus->keys.setValue(tail, 0, 0.5f);
    rig.bus->clock.bpm.store(120);
    rig.engage("flanger", 0);
    rig.engage("delay", 0);
    // The flanger's release outlasts 0.3 s. After re-engaging it is gone between 0.3 s and 0.4 s
    // after the second disengage.
    rig.frame(0.3);
    EXPECT_TRUE(rig.fx.loaded(0, 4));
    rig.engage("flanger", 1);  // back before the release ran out: stays, and the clock restarts
    rig.frame(0.3);
    rig.engage("flanger", 0);
    rig.frame(0.3);
    EXPECT_TRUE(rig.fx.loaded(0, 4));
    EXPECT_TRUE(rig.frame(0.1));
    EXPECT_FALSE(rig.fx.loaded(0, 4));
    EXPECT_EQ(rig.at(1), EffectId::Off);
    for (int i = 0; i < 29; ++i) rig.frame(0.1);  // 3.9 s of the 4
    EXPECT_TRUE(rig.fx.loaded(0, 5));
    rig.frame(0.15);
    EXPECT_FALSE(rig.fx.loaded(0, 5));
    // Once both links are released, no matrix cell is occupied and every slot of the chain is Off.
    for (int row = 0; row < kModRows; ++row) EXPECT_FALSE(rig.bus->cell(row).occupied()) << row;
    for (int s = 0; s < kSlotsPerChain; ++s) EXPECT_EQ(rig.at(s), EffectId::Off);

    // A user's own effect in a slot the link took is left in place when the link lets go.
    rig.engage("flanger", 1);
    rig.frame(0.016);
    ASSERT_EQ(rig.at(0), EffectId::Colour);
    rig.graph.chain[0].slot[0].effect = EffectId::Shake;
    rig.graph.chain[0].slot[0].bypass = 1;
    rig.engage("flanger", 0);
    rig.frame(1.0);
    EXPECT_EQ(rig.at(0), EffectId::Shake);
    EXPECT_EQ(rig.graph.chain[0].slot[0].bypass, 1);
}

TEST(OnkaFxLifecycle, HandChangedDepthsAreWrittenBackOnReleaseOnly) {
    test::TempDir dir;
    FxRig rig;
    const std::string path = dir.file("onka-fx.json");
    rig.fx.setFile(path);
    ASSERT_TRUE(rig.fx.setRow("flanger", -1, {"flanger.rateHz", "colour.hue", 0.5f, 0, 0.0f}));
    rig.engage("flanger", 1);
    rig.frame(0.016);
    // The depth of the flanger's cell is changed by hand on the bus, as a user edit would change
    // it.
    ModCell c = rig.bus->cell(255);
    ASSERT_TRUE(c.occupied());
    c.depth = 0.8f;
    rig.bus->storeCell(c, 255);

    // An edit reloads the link without writing the hand-changed depth back.
    ASSERT_TRUE(rig.fx.setOn("flanger", true));
    ASSERT_TRUE(rig.fx.setLayer("flanger", "mirror", true));
    rig.frame(0.016);
    // flushSaves completes pending saves before the mapping and the file are checked.
    rig.fx.flushSaves();
    EXPECT_EQ(rig.fx.links()[4].rows[0].depth, 0.5f);
    EXPECT_TRUE(rig.fx.loaded(0, 4));

    c = rig.bus->cell(255);
    c.depth = 0.8f;
    rig.bus->storeCell(c, 255);
    // Releasing the link is what writes the hand-changed 0.8 back, into the mapping and into the
    // saved file.
    rig.engage("flanger", 0);
    rig.frame(0.5);
    EXPECT_FALSE(rig.fx.loaded(0, 4));
    rig.fx.flushSaves();
    EXPECT_FLOAT_EQ(rig.fx.links()[4].rows[0].depth, 0.8f);
    EXPECT_NE(readFile(path).find(R"("depth":0.8,)"), std::string::npos);
}

// The rate range is linear 0..20, so the stored 0.25 is 5 Hz; follow 2 doubles it to a rotation of
// 10. The row becomes a kModSet cell whose depth is 10 normalised for transform.rotate.
TEST(OnkaFxLifecycle, FollowingRowsTrackTheInstrumentValue) {
    FxRig rig;
    ASSERT_TRUE(rig.fx.setRow("flanger", -1, {"flanger.rateHz", "transform.rotate", 0.5f, 0, 2.0f}));
    const uint16_t rate = rig.bus->internOnkaKey("flanger.rateHz");
    rig.bus->keys.setRange(rate, 0.0f, 20.0f, false);
    rig.bus->keys.setValue(rate, 0, 0.25f);  // 5 Hz
    rig.engage("flanger", 1);
    rig.frame(0.016);
    rig.frame(0.016);
    double v = 0;
    ASSERT_TRUE(rig.grid[0][0].get("transform.rotate", v));
    EXPECT_NEAR(v, 10.0, 1e-4);
    const ModCell c = rig.bus->cell(255);
    EXPECT_EQ(c.mode, kModSet);
    EXPECT_NEAR(c.depth, valueToNorm(*findParam("transform.rotate"), 10.0), 1e-6);
}

}  // namespace
}  // namespace virel
