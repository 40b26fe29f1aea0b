// The exact text of every kind of message (member order and number rendering are what the
// control application reads), and the shape of the state snapshot.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/json.h"
#include "protocol/encode.h"
#include "rig.h"

namespace virel {
namespace {

using test::Rig;

// Expected chain message for the Rig as the first test edits it: three chains of eight slots with
// chain 1 disabled. The 1 in {EffectId::Colour, 1} shows up as true in chainBypass, and Echo's 0
// shows up as false. %LUTS% stands for the whole "chainLuts" member including its trailing comma,
// so one text serves both with and without a LUT name table.
const char* kDefaultChain =
    "{\"event\":\"chain\",\"channels\":2,\"chainCount\":3,\"masterChain\":2,"
    "\"chainEnabled\":[true,false,true],\"slots\":8,"
    "\"chain\":[[\"off\",\"colour\",\"off\",\"off\",\"off\",\"off\",\"off\",\"off\"],"
    "[\"off\",\"off\",\"off\",\"off\",\"off\",\"off\",\"off\",\"off\"],"
    "[\"off\",\"off\",\"off\",\"off\",\"off\",\"off\",\"off\",\"echo\"]],"
    "\"chainBypass\":[[false,true,false,false,false,false,false,false],"
    "[false,false,false,false,false,false,false,false],"
    "[false,false,false,false,false,false,false,false]],"
    "%LUTS%"
    "\"effects\":[\"feedback\",\"colour\",\"transform\",\"mirror\",\"rgbshift\",\"threshold\",\"text\","
    "\"displace\",\"lut\",\"scope\",\"shake\",\"gradient\",\"echo\"]}";

// Replaces only the first occurrence. If what is absent, find returns npos and
// std::string::replace throws std::out_of_range, so a wrong placeholder fails loudly.
std::string replaced(std::string text, const std::string& what, const std::string& with) {
    text.replace(text.find(what), what.size(), with);
    return text;
}

TEST(Encoders, ExactText) {
    Rig rig;
    rig.graph.chain[0].slot[1] = {EffectId::Colour, 1};
    rig.graph.chain[2].slot[7] = {EffectId::Echo, 0};
    rig.graph.chain[1].enabled = false;
    // The embedded quote makes the expected chain text show the escaped form fi\"lm at chain 2,
    // slot 7.
    rig.lutNames.set(2, 7, "fi\"lm");
    // Only channel 0, slot 2 gets a non-default hue, so the first paramValue case reads 30 rather
    // than a default.
    rig.grid[0][2].set("colour.hue", 30);
    // Channel 1's stutterDark is a float, so it renders as 0.30000001192092896 while channel 0
    // keeps 0.5.
    rig.graph.follow[1].stutterDark = 0.3f;

    struct Case {
        std::string got;
        std::string expected;
    };
    // Every case is encoded before any is compared, all against the same setup. Points to note: an
    // unknown module gives an empty params array, not an error. Tabs and quotes are escaped in
    // string values. Stream 0 carries no "at", while stream n carries channel n-1. The MIDI state
    // has no "event" member because it is only embedded in the snapshot.
    const Case cases[] = {
        {encodeError("badJson", "message is not a flat JSON object"),
         "{\"event\":\"error\",\"what\":\"badJson\",\"detail\":\"message is not a flat JSON object\"}"},
        {encodePong(), "{\"event\":\"pong\"}"},
        {encodeParamValue(rig.ctx, paramIndex("colour.hue"), 0, 2),
         "{\"event\":\"paramValue\",\"key\":\"colour.hue\",\"at\":{\"channel\":0,\"slot\":2},\"value\":30,"
         "\"text\":\"30.00\xc2\xb0\"}"},
        // a float field is widened before rendering
        {encodeParamValue(rig.ctx, paramIndex("rgbshift.amount"), 2, 7),
         "{\"event\":\"paramValue\",\"key\":\"rgbshift.amount\",\"at\":{\"channel\":2,\"slot\":7},"
         "\"value\":0.006000000052154064,\"text\":\"0.006\"}"},
        {encodeParamValue(rig.ctx, paramIndex("text.font"), 1, 0),
         "{\"event\":\"paramValue\",\"key\":\"text.font\",\"at\":{\"channel\":1,\"slot\":0},\"value\":0,"
         "\"text\":\"Blackout\"}"},
        {encodeParamList("lut"),
         "{\"event\":\"paramList\",\"params\":[{\"key\":\"lut.amount\",\"module\":\"lut\",\"name\":\"Amount\","
         "\"min\":0,\"max\":1,\"default\":1,\"curve\":\"lin\",\"shape\":0,\"centre\":0,\"unit\":\"\","
         "\"stepped\":false,\"periodic\":false}]}"},
        {encodeParamList("nothing"), "{\"event\":\"paramList\",\"params\":[]}"},
        {encodeLutList("/p/luts", {"a b.cube", "q\"uote.cube"}),
         "{\"event\":\"lutList\",\"dir\":\"/p/luts\",\"luts\":[\"a b.cube\",\"q\\\"uote.cube\"]}"},
        {encodeLutList("", {}), "{\"event\":\"lutList\",\"dir\":\"\",\"luts\":[]}"},
        {encodeChainMessage(rig.ctx),
         replaced(kDefaultChain, "%LUTS%",
                  "\"chainLuts\":[[\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"\"],[\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"\"],"
                  "[\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"fi\\\"lm\"]],")},
        {encodeMix(rig.graph),
         "{\"event\":\"mix\",\"crossfade\":0.5,\"curve\":1,\"levelA\":1,\"levelB\":1,\"blend\":\"mix\","
         "\"blends\":[\"mix\",\"add\",\"screen\",\"multiply\",\"difference\",\"lighten\",\"darken\"],"
         "\"curveApplies\":true,\"live\":true}"},
        {encodeFollowEvent(rig.graph),
         "{\"event\":\"follow\",\"channels\":[{\"audio\":0,\"level\":false,\"amount\":1,\"clips\":true,"
         "\"position\":true,\"anchor\":-1,\"stutter\":true,\"stutterDark\":0.5,\"stutterCapHz\":3},"
         "{\"audio\":1,\"level\":false,\"amount\":1,\"clips\":true,\"position\":true,\"anchor\":-1,"
         "\"stutter\":true,\"stutterDark\":0.30000001192092896,\"stutterCapHz\":3}]}"},
        {encodeText(2, 5, "a\tb", 3),
         "{\"event\":\"text\",\"at\":{\"channel\":2,\"slot\":5},\"text\":\"a\\tb\",\"glyphs\":3}"},
        {encodeSourceMessage(rig.ctx, 1),
         "{\"event\":\"source\",\"at\":{\"channel\":1},\"kind\":\"none\",\"loaded\":false,\"ready\":false,"
         "\"fits\":[\"fit\",\"fill\",\"stretch\"]}"},
        {encodeMirrorMessage(rig.ctx, 0),
         "{\"event\":\"mirror\",\"stream\":0,\"available\":false,\"enabled\":false,\"viewers\":0}"},
        {encodeMirrorMessage(rig.ctx, 2),
         "{\"event\":\"mirror\",\"stream\":2,\"at\":{\"channel\":1},\"available\":false,\"enabled\":false,"
         "\"viewers\":0}"},
        {encodeRunState(rig.ctx), "{\"event\":\"running\",\"running\":true}"},
        {encodeOutputState(rig.ctx), "{\"event\":\"output\",\"on\":false}"},
        {encodeMidiState(rig.ctx), "{\"bindings\":[],\"armed\":null,\"inputs\":[]}"},
    };
    // EXPECT rather than ASSERT, so one wrong message does not hide mismatches in the rest.
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);

    rig.graph.lutNames = nullptr;  // without the table the chain has no "chainLuts"
    // The rest of the chain text is unchanged byte for byte; only the chainLuts member and its
    // comma vanish.
    EXPECT_EQ(encodeChainMessage(rig.ctx), replaced(kDefaultChain, "%LUTS%", ""));
    // With Mix the message said curveApplies true; switching to Add changes both the blend name
    // and that flag.
    rig.graph.blend = BlendMode::Add;
    EXPECT_NE(encodeMix(rig.graph).find("\"blend\":\"add\",\"blends\""), std::string::npos);
    EXPECT_NE(encodeMix(rig.graph).find("\"curveApplies\":false"), std::string::npos);
}

// Returns fixed values so the mirror text can be matched exactly. Only index 1 reports viewers
// (2), which lets the test tell streams apart.
struct StubMirrors : MirrorControl {
    void watch(int, bool) override {}
    void setFps(int, double) override {}
    void setWidth(int, int) override {}
    int viewers(int index) const override { return index == 1 ? 2 : 0; }
    // A double, so it renders as 0.1 without the widening seen for float fields.
    double fps(int) const override { return 0.1; }
    int width(int) const override { return 480; }
    int height(int) const override { return 270; }
    std::string format(int) const override { return "jpeg"; }
    uint64_t dropped(int) const override { return 7; }
};

// Once mirrors are attached, each stream reports available and gains fps, size, format and
// dropped. Here enabled is true only for stream 1, the one the stub gives viewers.
TEST(Encoders, MirrorFieldsWithMirrors) {
    Rig rig;
    StubMirrors mirrors;
    rig.ctx.mirrors = &mirrors;
    EXPECT_EQ(encodeMirrorMessage(rig.ctx, 1),
              "{\"event\":\"mirror\",\"stream\":1,\"at\":{\"channel\":0},\"available\":true,\"enabled\":true,"
              "\"viewers\":2,\"fps\":0.1,\"width\":480,\"height\":270,\"format\":\"jpeg\",\"dropped\":7}");
    EXPECT_EQ(encodeMirrorMessage(rig.ctx, 0),
              "{\"event\":\"mirror\",\"stream\":0,\"available\":true,\"enabled\":false,\"viewers\":0,\"fps\":0.1,"
              "\"width\":480,\"height\":270,\"format\":\"jpeg\",\"dropped\":7}");
}

// Keeps members in parse order, so comparisons of these vectors also check member order, which the
// control application depends on.
std::vector<std::string> keysOf(const JsonObject& o) {
    std::vector<std::string> keys;
    for (const auto& m : o.members()) keys.push_back(m.first);
    return keys;
}

// With no optional subsystems attached, the snapshot still lists every section, with no build or
// release members.
TEST(Snapshot, ShapeOfAnEngineWithoutLaterSubsystems) {
    Rig rig;
    rig.grid[1][2].set("colour.hue", 30);
    const std::string text = encodeStateSnapshot(rig.ctx);
    JsonObject snap;
    ASSERT_TRUE(snap.parse(text.data(), text.size()));
    EXPECT_EQ(keysOf(snap), (std::vector<std::string>{
                                "event", "channels", "chainCount", "masterChain", "capabilities", "host", "slots",
                                "effects", "chain", "chainBypass", "chainLuts", "chainEnabled", "sources", "fits",
                                "mirrors", "modMatrix", "mix", "follow", "running", "output", "presets", "preset",
                                "chains", "midi", "params"}));
    EXPECT_EQ(snap.str("event"), "stateSnapshot");
    EXPECT_EQ(snap.str("host"), "studio");
    // Without modulation the matrix is an empty object rather than absent.
    EXPECT_EQ(snap.find("modMatrix")->text, "{}");
    // The mix section is embedded as exactly the standalone encodeMix text.
    EXPECT_EQ(snap.raw("mix"), encodeMix(rig.graph));
    EXPECT_EQ(snap.raw("capabilities"),
              "{\"mirror\":false,\"modulation\":false,\"onkaFx\":false,\"presetLibrary\":false,"
              "\"chainLibrary\":false,\"lutLibrary\":false,\"outputWindow\":false,\"clipLibrary\":false,"
              "\"feed\":false,\"camera\":false,\"audioLink\":false,\"audioInput\":false,\"gpuTiming\":false}");
    // Per-source entries omit "fits"; the list appears once at top level instead.
    EXPECT_EQ(snap.raw("sources"),
              "[{\"at\":{\"channel\":0},\"kind\":\"none\",\"loaded\":false,\"ready\":false},"
              "{\"at\":{\"channel\":1},\"kind\":\"none\",\"loaded\":false,\"ready\":false}]");
    std::vector<JsonObject> mirrors;
    ASSERT_TRUE(jsonObjectArray(snap.raw("mirrors"), mirrors));
    // One output mirror plus one per channel: 1 + 2 = 3.
    ASSERT_EQ(mirrors.size(), 3u);
    EXPECT_EQ(mirrors[0].find("at"), nullptr);  // the output mirror has no channel
    EXPECT_EQ(mirrors[2].raw("at"), "{\"channel\":1}");

    std::vector<JsonObject> params;
    ASSERT_TRUE(jsonObjectArray(snap.raw("params"), params));
    // 3 chains × 8 slots × kParamCount entries; 2904 / 24 = 121 parameters per slot.
    ASSERT_EQ(params.size(), 2904u);
    size_t i = 0;
    // Entries run chain-major, then slot, then parameter, so entry i = (c * 8 + s) * kParamCount +
    // r.
    for (int c = 0; c < 3; ++c) {
        for (int s = 0; s < 8; ++s) {
            for (int r = 0; r < kParamCount; ++r, ++i) {
                const JsonObject& p = params[i];
                ASSERT_EQ(p.str("key"), VIREL_PARAMS[r].key) << i;
                ASSERT_EQ(p.raw("at"), encodeAddress(c, s)) << i;
                ASSERT_EQ(keysOf(p), (std::vector<std::string>{"key", "at", "value", "text"}));
                // every entry says what "getParam" would say for it
                const JsonObject single(encodeParamValue(rig.ctx, r, c, s));
                // Different fallbacks (-1, -2) ensure a value missing on both sides cannot compare
                // equal.
                ASSERT_EQ(p.num("value", -1), single.num("value", -2)) << i;
                ASSERT_EQ(p.str("text"), single.str("text")) << i;
            }
        }
    }
    // Channel 1, slot 2: index (1 * 8 + 2) * kParamCount + hue index, matching the grid[1][2] edit
    // above.
    const JsonObject& hue = params[static_cast<size_t>((1 * 8 + 2) * kParamCount + paramIndex("colour.hue"))];
    EXPECT_EQ(hue.num("value", 0), 30);
    EXPECT_EQ(hue.str("text"), "30.00\xc2\xb0");
}

TEST(Snapshot, OptionalMembersAndCapabilities) {
    Rig rig;
    StubMirrors mirrors;
    // Attaching a timing source is what turns the gpuTiming capability on.
    std::atomic<double> gpuMs{1.5};
    rig.ctx.mirrors = &mirrors;
    rig.ctx.gpuMs = &gpuMs;
    // Merely setting openCamera turns on the camera capability, even though this one always
    // returns false.
    rig.ctx.openCamera = [](int, const LiveRequest&, std::string&) { return false; };
    rig.ctx.build = "b42";
    rig.ctx.release = "1.2";
    // Removes the LUT name table so chainLuts is checked as absent from the snapshot too.
    rig.graph.lutNames = nullptr;
    const std::string text = lockedStateSnapshot(rig.ctx);
    JsonObject snap;
    ASSERT_TRUE(snap.parse(text.data(), text.size()));
    const std::vector<std::string> keys = keysOf(snap);
    // Keys 0–4 are event, channels, chainCount, masterChain and capabilities; build and release
    // slot in between host and slots.
    EXPECT_EQ(std::vector<std::string>(keys.begin() + 5, keys.begin() + 9),
              (std::vector<std::string>{"host", "build", "release", "slots"}));
    EXPECT_EQ(snap.find("chainLuts"), nullptr);
    EXPECT_EQ(snap.str("build"), "b42");
    EXPECT_EQ(snap.str("release"), "1.2");
    JsonObject caps(snap.raw("capabilities"));
    const char* const on[] = {"mirror", "camera", "gpuTiming"};
    // Walks every capability, so any flag other than the three listed being true fails too.
    for (const auto& [name, value] : caps.members()) {
        bool expected = false;
        for (const char* n : on) expected = expected || name == n;
        EXPECT_EQ(value.flag, expected) << name;
    }
    std::vector<JsonObject> ms;
    ASSERT_TRUE(jsonObjectArray(snap.raw("mirrors"), ms));
    // Index 1 is the first channel mirror; with the stub attached it reports available.
    EXPECT_TRUE(ms[1].flag("available", false));
}

}  // namespace
}  // namespace virel
