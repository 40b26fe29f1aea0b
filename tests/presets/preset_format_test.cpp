// Scene and chain preset files: the exact text written, the reader's rules and messages, the
// number format, and the durable write and bounded read every store relies on.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "net/json.h"
#include "presets/chain_format.h"
#include "presets/preset_format.h"
#include "sources/live_request.h"

namespace virel {
namespace {

// The destructor removes the folder as the other TempDir does. entries counts names that do not
// start with a dot, which skips . and .., so a stray temporary file shows up in the count.
struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/virel-presets-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    int entries() const {
        int n = 0;
        DIR* d = ::opendir(path.c_str());
        while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
        return n;
    }
};

// Reads the whole file in binary mode, so the bytes compared are exactly those written.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The cases show what presetNumber writes. A value is rounded to single precision and printed as
// the shortest text for it, so 1/3 becomes 0.33333334. -0 prints as 0, exponents keep two digits
// (1e-07), NaN and infinity become JSON null, and values beyond float range saturate to
// ±3.4028235e+38.
TEST(PresetNumber, ShortestSinglePrecisionText) {
    const struct {
        double x;
        const char* text;
    } cases[] = {
        {0.5, "0.5"},     {120, "120"},  {0.1, "0.1"},   {1.0 / 3.0, "0.33333334"}, {-0.0, "0"},
        {-2.25, "-2.25"}, {1e20, "1e+20"}, {1e-7, "1e-07"},
        {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"},
        {1e300, "3.4028235e+38"},  // beyond single precision: saturates to the largest float
        {-1e300, "-3.4028235e+38"},
    };
    for (const auto& c : cases) EXPECT_EQ(presetNumber(c.x), c.text) << c.x;
}

// A preset with one of every kind of member, written byte for byte as files hold it.
Preset goldenPreset() {
    Preset p;
    p.name = "Say \"hi\"";
    // The fields are channel, slot, effect, bypassed and lut. The golden text shows that a false
    // bypassed flag and an empty lut are left out of the written entry.
    p.assignments.push_back({0, 0, "colour", false, ""});
    p.assignments.push_back({2, 7, "lut", true, "warm.cube"});
    // Only chain 1 is turned off, yet the golden text lists an enabled entry for every chain, so
    // all three are always written.
    p.chainEnabled[1] = false;
    p.params.push_back({"colour.hue", 0, 0, 30});
    p.params.push_back({"colour.sat", 0, 0, 0.1});
    p.crossfade = 0.25;
    p.blend = "screen";
    // hasFollow, hasGenerators and hasMidi decide whether those sections are written. Members not
    // set here still appear with their defaults, as lfo1Hz 0.125 and follow[1].audio -1 show in
    // the golden text.
    p.hasFollow = true;
    p.follow[0].audio = 3;
    p.follow[0].level = true;
    p.follow[1].amount = 0.5;
    p.hasGenerators = true;
    p.lfo0Hz = 2;
    p.randomEvery = "bar";
    // Source 0 is a clip and source 1 a live feed. The golden text fills the rest with defaults:
    // fit "fit", loop true and rate 1 for the clip, and panel "deck" for the feed.
    p.sources[0].present = true;
    p.sources[0].kind = "clip";
    p.sources[0].path = "loops/a.mp4";
    p.sources[0].playing = true;
    p.sources[1].present = true;
    p.sources[1].action = "feed";
    p.sources[1].fit = "fill";
    p.sources[1].live.endpoint = "127.0.0.1:9000";
    p.sources[1].live.onkaChannel = 2;
    // The three cells cover a lane, an envelope and an onka source. Each is written with the
    // common members (enabled, mode, curve, steps, riseMs, fallMs) followed only by the members of
    // its own source, such as holdMs 0 and decayMs 120 for the envelope.
    PresetCell lane;
    lane.index = 3;
    lane.key = "colour.hue";
    lane.channel = 0;
    lane.slot = 0;
    lane.depth = 0.5;
    lane.lane = "bass";
    p.matrix.push_back(lane);
    PresetCell env;
    env.index = 9;
    env.key = "mirror.angle";
    env.channel = 1;
    env.slot = 2;
    env.depth = -1;
    env.mode = "replace";
    env.isEnvelope = true;
    env.trigger = "beat";
    env.band = -1;
    env.attackMs = 5;
    p.matrix.push_back(env);
    PresetCell onka;
    onka.index = 10;
    onka.key = "colour.sat";
    onka.channel = 2;
    onka.slot = 1;
    onka.onka = "fx.flanger.mix";
    onka.whileEngaged = false;
    p.matrix.push_back(onka);
    // Only key, number and min are set. The golden text shows the other defaults: kind "cc",
    // midiChannel -1, max 1, takeover "pickup" and mode "momentary". The 5 paired with the binding
    // is written as its index.
    MidiBinding b;
    b.key = "colour.hue";
    b.number = 7;
    b.min = 0.1;
    p.hasMidi = true;
    p.midi.emplace_back(5, b);
    return p;
}

// The layout is the exact text files hold: top-level members indented by two spaces, one array
// element per line, and each element a compact object with its keys in a fixed order. The quotes
// inside the name are escaped.
const char* kGoldenScene =
    "{\n"
    "  \"format\": 1,\n"
    "  \"kind\": \"scene\",\n"
    "  \"name\": \"Say \\\"hi\\\"\",\n"
    "  \"channels\": 2,\n"
    "  \"chainCount\": 3,\n"
    "  \"slotsPerChain\": 8,\n"
    "  \"assignments\": [\n"
    "    {\"at\":{\"channel\":0,\"slot\":0},\"effect\":\"colour\"},\n"
    "    {\"at\":{\"channel\":2,\"slot\":7},\"effect\":\"lut\",\"bypassed\":true,\"lut\":\"warm.cube\"}\n"
    "  ],\n"
    "  \"channelsEnabled\": [\n"
    "    {\"at\":{\"channel\":0},\"enabled\":true},\n"
    "    {\"at\":{\"channel\":1},\"enabled\":false},\n"
    "    {\"at\":{\"channel\":2},\"enabled\":true}\n"
    "  ],\n"
    "  \"mix\": {\"crossfade\":0.25,\"curve\":1,\"levelA\":1,\"levelB\":1,\"blend\":\"screen\"},\n"
    "  \"follow\": [\n"
    "    {\"audio\":3,\"level\":true,\"amount\":1,\"position\":true,\"clips\":true},\n"
    "    {\"audio\":-1,\"level\":false,\"amount\":0.5,\"position\":true,\"clips\":true}\n"
    "  ],\n"
    "  \"generators\": {\"lfo0Hz\":2,\"lfo1Hz\":0.125,\"lfo0Beats\":0,\"lfo1Beats\":0,\"randomEvery\":\"bar\"},\n"
    "  \"sources\": [\n"
    "    {\"at\":{\"channel\":0},\"kind\":\"clip\",\"path\":\"loops/a.mp4\",\"fit\":\"fit\",\"loop\":true,"
    "\"playing\":true,\"rate\":1},\n"
    "    {\"at\":{\"channel\":1},\"action\":\"feed\",\"endpoint\":\"127.0.0.1:9000\",\"panel\":\"deck\","
    "\"onkaChannel\":2,\"fit\":\"fill\"}\n"
    "  ],\n"
    "  \"params\": [\n"
    "    {\"key\":\"colour.hue\",\"at\":{\"channel\":0,\"slot\":0},\"value\":30},\n"
    "    {\"key\":\"colour.sat\",\"at\":{\"channel\":0,\"slot\":0},\"value\":0.1}\n"
    "  ],\n"
    "  \"matrix\": [\n"
    "    {\"index\":3,\"enabled\":true,\"key\":\"colour.hue\",\"at\":{\"channel\":0,\"slot\":0},\"depth\":0.5,"
    "\"mode\":\"add\",\"curve\":\"lin\",\"steps\":4,\"riseMs\":20,\"fallMs\":20,\"lane\":\"bass\"},\n"
    "    {\"index\":9,\"enabled\":true,\"key\":\"mirror.angle\",\"at\":{\"channel\":1,\"slot\":2},\"depth\":-1,"
    "\"mode\":\"replace\",\"curve\":\"lin\",\"steps\":4,\"riseMs\":20,\"fallMs\":20,\"trigger\":\"beat\","
    "\"band\":-1,\"attackMs\":5,\"holdMs\":0,\"decayMs\":120},\n"
    "    {\"index\":10,\"enabled\":true,\"key\":\"colour.sat\",\"at\":{\"channel\":2,\"slot\":1},\"depth\":0,"
    "\"mode\":\"add\",\"curve\":\"lin\",\"steps\":4,\"riseMs\":20,\"fallMs\":20,\"onka\":\"fx.flanger.mix\","
    "\"whileEngaged\":false}\n"
    "  ],\n"
    "  \"midi\": [\n"
    "    {\"index\":5,\"kind\":\"cc\",\"midiChannel\":-1,\"number\":7,\"input\":\"\",\"key\":\"colour.hue\","
    "\"at\":{\"channel\":0,\"slot\":0},\"min\":0.1,\"max\":1,\"invert\":false,\"takeover\":\"pickup\","
    "\"mode\":\"momentary\"}\n"
    "  ]\n"
    "}\n";

// The written text is compared byte for byte against the golden text, then read back, with one
// field of each section checked.
TEST(SceneFile, WritesTheGoldenTextAndReadsItBackEqual) {
    const Preset p = goldenPreset();
    const std::string text = presetToJson(p);
    EXPECT_EQ(text, kGoldenScene);

    Preset back;
    std::string error;
    ASSERT_TRUE(presetFromJson(text, back, error)) << error;
    EXPECT_EQ(back.name, p.name);
    ASSERT_EQ(back.assignments.size(), 2u);
    EXPECT_EQ(back.assignments[1].lut, "warm.cube");
    EXPECT_TRUE(back.assignments[1].bypassed);
    EXPECT_FALSE(back.chainEnabled[1]);
    EXPECT_EQ(back.blend, "screen");
    EXPECT_EQ(back.follow[0].audio, 3);
    EXPECT_EQ(back.randomEvery, "bar");
    EXPECT_EQ(back.sources[0].path, "loops/a.mp4");
    EXPECT_TRUE(back.sources[0].playing);
    EXPECT_EQ(back.sources[1].action, "feed");
    EXPECT_EQ(back.sources[1].live.onkaChannel, 2);
    EXPECT_TRUE(back.sources[1].error.empty());
    ASSERT_EQ(back.matrix.size(), 3u);
    EXPECT_TRUE(back.matrix[1].isEnvelope);
    EXPECT_EQ(back.matrix[1].band, -1);
    EXPECT_EQ(back.matrix[2].onka, "fx.flanger.mix");
    ASSERT_EQ(back.midi.size(), 1u);
    EXPECT_EQ(back.midi[0].first, 5);
    EXPECT_FLOAT_EQ(static_cast<float>(back.midi[0].second.min), 0.1f);
    // Written again, the text is the same: nothing drifts through a round trip.
    EXPECT_EQ(presetToJson(back), text);
}

// An empty object is a valid preset. Every field keeps its default: format 1, all chains enabled,
// crossfade 0.5, blend "mix", and no optional section.
TEST(SceneFile, EmptyObjectReadsAsDefaults) {
    Preset p;
    std::string error;
    ASSERT_TRUE(presetFromJson("{}", p, error));
    EXPECT_EQ(p.format, 1);
    EXPECT_EQ(p.name, "");
    EXPECT_TRUE(p.assignments.empty() && p.params.empty() && p.matrix.empty() && p.midi.empty());
    EXPECT_TRUE(p.chainEnabled[0] && p.chainEnabled[1] && p.chainEnabled[2]);
    EXPECT_EQ(p.crossfade, 0.5);
    EXPECT_EQ(p.blend, "mix");
    EXPECT_FALSE(p.hasFollow || p.hasGenerators || p.hasMidi || p.sources[0].present || p.sources[1].present);
}

// Each malformed text must fail with exactly this message and leave the target's name at "kept",
// so a failed read changes nothing. Two cases pin the conversions: format 1e300 is clamped to
// 2147483647 in the message, and a kind that is not a string reads as "".
TEST(SceneFile, ReaderErrorsLeaveThePresetUntouched) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"[1]", "not a JSON object"},
        {"{\"format\":2}", "preset format 2 is newer than this build understands"},
        {"{\"format\":1e300}", "preset format 2147483647 is newer than this build understands"},
        {"{\"kind\":\"chain\"}", "this is a \"chain\" file, not a scene preset"},
        {"{\"kind\":3}", "this is a \"\" file, not a scene preset"},
        {"{\"assignments\":{}}", "assignments is not an array of objects"},
        {"{\"assignments\":[{\"effect\":\"colour\"}]}", "an assignment has no at:{channel,slot}"},
        {"{\"channelsEnabled\":[1]}", "channelsEnabled is not an array of objects"},
        {"{\"channelsEnabled\":[{\"enabled\":false}]}", "a channel entry has no at:{channel}"},
        {"{\"mix\":[]}", "mix is not an object"},
        {"{\"follow\":{}}", "follow is not an array of objects"},
        {"{\"generators\":1}", "generators is not an object"},
        {"{\"sources\":[{}]}", "a source entry has no at:{channel}"},
        {"{\"params\":[{\"key\":\"colour.hue\"}]}", "a param has no at:{channel,slot}"},
        {"{\"params\":[{\"at\":{\"channel\":0,\"slot\":0}}]}", "a param has no key"},
        {"{\"matrix\":[{\"key\":\"colour.hue\"}]}", "a matrix cell has no at:{channel,slot}"},
        {"{\"midi\":{}}", "midi is not an array of objects"},
    };
    for (const auto& c : cases) {
        Preset p;
        p.name = "kept";
        std::string error;
        EXPECT_FALSE(presetFromJson(c.text, p, error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
        EXPECT_EQ(p.name, "kept") << c.text;
    }
}

// A format given as the string "9" is not used, so the format stays 1. 1e999 parses as infinity
// and counts as absent, giving crossfade 0.5 and value 0. A finite but huge audio index, 1e300, is
// clamped to 2147483647 instead of rejected.
TEST(SceneFile, TolerantReadingRules) {
    Preset p;
    std::string error;
    // A format given as a string reads as format 1; non-finite numbers count as absent.
    ASSERT_TRUE(presetFromJson("{\"format\":\"9\",\"mix\":{\"crossfade\":1e999},"
                               "\"params\":[{\"key\":\"colour.hue\",\"at\":{\"channel\":0,\"slot\":1},\"value\":-1e999}],"
                               "\"follow\":[{\"audio\":1e300}]}",
                               p, error))
        << error;
    EXPECT_EQ(p.format, 1);
    EXPECT_EQ(p.crossfade, 0.5);
    EXPECT_EQ(p.params[0].value, 0);
    EXPECT_EQ(p.follow[0].audio, 2147483647);

    // Live entries carry their problem to the recall instead of failing the read.
    ASSERT_TRUE(presetFromJson("{\"sources\":[{\"at\":{\"channel\":0},\"action\":\"tv\"},"
                               "{\"at\":{\"channel\":1},\"action\":\"feed\",\"endpoint\":\"host:0\"},"
                               "{\"at\":{\"channel\":5},\"kind\":\"clip\"}]}",
                               p, error));
    // The source problems are stored in the entry's error field for the recall to report, while
    // the read itself succeeds.
    EXPECT_EQ(p.sources[0].error, "unknown source action \"tv\"");
    EXPECT_EQ(p.sources[1].error, "endpoint must be \"auto\" or host:port, not \"host:0\"");

    // MIDI entries that cannot be read are dropped silently, and so are bad indices.
    ASSERT_TRUE(presetFromJson(
        "{\"midi\":[{\"index\":1,\"key\":\"colour.hue\",\"at\":{\"channel\":0,\"slot\":0},\"midiChannel\":16,"
        "\"number\":300,\"min\":-2},{\"index\":64,\"key\":\"colour.hue\",\"at\":{\"channel\":0,\"slot\":0}},"
        "{\"index\":2,\"kind\":\"sysex\",\"key\":\"colour.hue\",\"at\":{\"channel\":0,\"slot\":0}},"
        "{\"index\":3}]}",
        p, error));
    // Of the four entries only the first is kept. Index 64 is dropped, as is the "sysex" kind and
    // the entry with no key or at. The entry that is kept is clamped: midiChannel 16 reads as -1,
    // number 300 as 127, and min -2 as 0.
    EXPECT_TRUE(p.hasMidi);
    ASSERT_EQ(p.midi.size(), 1u);
    EXPECT_EQ(p.midi[0].second.midiChannel, -1);
    EXPECT_EQ(p.midi[0].second.number, 127);
    EXPECT_EQ(p.midi[0].second.min, 0);
}

// The third argument of presetCellRead selects the form. true reads a scene cell with
// at:{channel,slot}, and false reads a chain route with a bare slot. The cases fix the precedence:
// onka wins over all, lane together with trigger makes sample-and-hold, trigger alone makes an
// envelope, and anything else is a lane.
TEST(SceneFile, CellSourcePrecedence) {
    const struct {
        const char* members;
        const char* expect;  // "onka", "sampleHold", "envelope", "lane"
    } cases[] = {
        {"\"onka\":\"k\",\"lane\":\"bass\",\"trigger\":\"beat\"", "onka"},
        {"\"lane\":\"bass\",\"trigger\":\"beat\"", "sampleHold"},
        {"\"trigger\":\"beat\"", "envelope"},
        {"\"lane\":\"bass\"", "lane"},
        {"\"depth\":1", "lane"},
    };
    for (const auto& c : cases) {
        const JsonObject o(std::string("{\"at\":{\"channel\":0,\"slot\":0},") + c.members + "}");
        PresetCell cell;
        std::string error;
        ASSERT_TRUE(presetCellRead(o, cell, true, error)) << c.members;
        // The classification tests the flags in the same order as the precedence, so a cell is
        // named by the highest source it matches.
        const char* got = !cell.onka.empty() ? "onka" : cell.isSampleHold ? "sampleHold" : cell.isEnvelope ? "envelope" : "lane";
        EXPECT_STREQ(got, c.expect) << c.members;
        if (cell.isEnvelope) {
            EXPECT_EQ(cell.decayMs, 120);
        }
        // A plain cell given without a lane defaults to "level", and an envelope without decayMs
        // defaults to 120.
        if (std::string(c.expect) == "lane" && !o.find("lane")) {
            EXPECT_EQ(cell.lane, "level");
        }
    }
    PresetCell cell;
    std::string error;
    // A slot of -1 counts as no slot, so the route form fails with the route message.
    EXPECT_FALSE(presetCellRead(JsonObject("{\"slot\":-1}"), cell, false, error));
    EXPECT_EQ(error, "a route has no slot");
    ASSERT_TRUE(presetCellRead(JsonObject("{\"slot\":3,\"lane\":\"lfo1\"}"), cell, false, error));
    // A route is written with "slot" in place of "at", an index of -1 and an empty key when none
    // was read.
    EXPECT_EQ(presetCellJson(cell, false),
              "{\"index\":-1,\"enabled\":true,\"key\":\"\",\"slot\":3,\"depth\":0,\"mode\":\"add\",\"curve\":\"lin\","
              "\"steps\":4,\"riseMs\":20,\"fallMs\":20,\"lane\":\"lfo1\"}");
}

// An endpoint is valid when it is "auto" or host:port. The port must be digits only within
// 1..65535, and the host must be non-empty with no space or slash.
TEST(LiveRequestReading, EndpointsAndRequestErrors) {
    const struct {
        const char* endpoint;
        bool valid;
    } endpoints[] = {
        {"auto", true},        {"127.0.0.1:9000", true}, {"host:65535", true}, {"host:0", false},
        {"host:65536", false}, {":9000", false},         {"host:", false},     {"host:123456", false},
        {"my host:9000", false}, {"a/b:9000", false},    {"host", false},      {"host:9x", false},
    };
    for (const auto& e : endpoints) EXPECT_EQ(liveEndpointValid(e.endpoint), e.valid) << e.endpoint;

    // An empty code means the request must be accepted. Camera requests need a device. Feed
    // requests check the endpoint, a non-empty panel, a known fit, and an onkaChannel that is in
    // range and integral (12, 1.5 and infinity all fail). A null onkaChannel is accepted.
    const struct {
        const char* text;
        LiveRequest::Kind kind;
        const char* code;
    } requests[] = {
        {"{}", LiveRequest::Kind::Camera, "missingDevice"},
        {"{\"endpoint\":\"x\"}", LiveRequest::Kind::Feed, "badEndpoint"},
        {"{\"panel\":\"\"}", LiveRequest::Kind::Feed, "badPanel"},
        {"{\"onkaChannel\":12}", LiveRequest::Kind::Feed, "badOnkaChannel"},
        {"{\"onkaChannel\":1.5}", LiveRequest::Kind::Feed, "badOnkaChannel"},
        {"{\"onkaChannel\":1e999}", LiveRequest::Kind::Feed, "badOnkaChannel"},
        {"{\"fit\":\"zoom\"}", LiveRequest::Kind::Feed, "unknownFit"},
        {"{\"onkaChannel\":null,\"fit\":\"stretch\"}", LiveRequest::Kind::Feed, ""},
        {"{\"device\":\"cam0\"}", LiveRequest::Kind::Camera, ""},
    };
    for (const auto& r : requests) {
        LiveRequest req;
        req.panel = "untouched";
        std::string code, message;
        const bool ok = readLiveRequest(JsonObject(r.text), r.kind, req, code, message);
        EXPECT_EQ(ok, *r.code == 0) << r.text;
        EXPECT_EQ(code, r.code) << r.text;
        // When a request fails, req must keep its previous panel, so a rejected request leaves the
        // request untouched.
        if (!ok) {
            EXPECT_EQ(req.panel, "untouched") << r.text;
        }
    }
}

// A chain file lists all eight slots by name, with "off" for empty ones. bypassed holds slot
// indices and luts holds slot/name pairs. params and routes carry a slot but no channel.
const char* kGoldenChain =
    "{\n"
    "  \"format\": 1,\n"
    "  \"kind\": \"chain\",\n"
    "  \"name\": \"Glow\",\n"
    "  \"slots\": [\"colour\",\"off\",\"lut\",\"off\",\"off\",\"off\",\"off\",\"echo\"],\n"
    "  \"bypassed\": [0,7],\n"
    "  \"luts\": [{\"slot\":2,\"name\":\"a.cube\"}, {\"slot\":7,\"name\":\"b.cube\"}],\n"
    "  \"params\": [\n"
    "    {\"key\":\"colour.hue\",\"slot\":0,\"value\":0.5}\n"
    "  ],\n"
    "  \"routes\": [\n"
    "    {\"index\":0,\"enabled\":true,\"key\":\"colour.hue\",\"slot\":0,\"depth\":1,\"mode\":\"add\",\"curve\":\"lin\","
    "\"steps\":4,\"riseMs\":20,\"fallMs\":20,\"lane\":\"lfo0\"}\n"
    "  ]\n"
    "}\n";

TEST(ChainFile, WritesTheGoldenTextAndReadsItBackEqual) {
    ChainPreset p;
    p.name = "Glow";
    p.slots[0] = "colour";
    p.slots[2] = "lut";
    p.slots[7] = "echo";
    p.bypassed[0] = p.bypassed[7] = true;
    p.luts[2] = "a.cube";
    p.luts[7] = "b.cube";
    p.params.push_back({"colour.hue", 0, 0.5});
    PresetCell route;
    route.index = 0;
    route.key = "colour.hue";
    route.slot = 0;
    route.depth = 1;
    route.lane = "lfo0";
    p.routes.push_back(route);
    p.hasRoutes = true;
    EXPECT_EQ(chainToJson(p), kGoldenChain);

    ChainPreset back;
    std::string error;
    ASSERT_TRUE(chainFromJson(kGoldenChain, back, error)) << error;
    EXPECT_EQ(chainToJson(back), kGoldenChain);

    // Without routes nothing about them is written, and the reader keeps that apart from [].
    ChainPreset plain;
    const std::string text = chainToJson(plain);
    // A chain with no routes and no bypassed slot writes neither member. On reading, a missing
    // routes member leaves hasRoutes false, while "routes":[] sets it true even though it is
    // empty.
    EXPECT_EQ(text.find("routes"), std::string::npos);
    EXPECT_EQ(text.find("bypassed"), std::string::npos);
    ASSERT_TRUE(chainFromJson(text, back, error));
    EXPECT_FALSE(back.hasRoutes);
    ASSERT_TRUE(chainFromJson("{\"routes\":[]}", back, error));
    EXPECT_TRUE(back.hasRoutes);
}

TEST(ChainFile, ReadingRulesAndErrors) {
    ChainPreset p;
    std::string error;
    // An empty slot name and any slot past the listed ones read as "off". Bypass entries are read
    // as slot indices: 0 and 7 take effect and 3 stays clear. The lut for slot 1 ends as "z".
    ASSERT_TRUE(chainFromJson("{\"slots\":[\"colour\",\"\",\"mirror\"],\"bypassed\":[9,0,7,\"3x\"],"
                              "\"luts\":[{\"slot\":8,\"name\":\"x\"},{\"slot\":1.5,\"name\":\"y\"},{\"slot\":1,\"name\":\"z\"}]}",
                              p, error))
        << error;
    EXPECT_EQ(p.slots[0], "colour");
    EXPECT_EQ(p.slots[1], "off");
    EXPECT_EQ(p.slots[2], "mirror");
    EXPECT_EQ(p.slots[3], "off");
    EXPECT_TRUE(p.bypassed[0] && p.bypassed[7]);
    EXPECT_FALSE(p.bypassed[3]);  // the string "3x" has no leading digit: it counts as 0, not 3
    EXPECT_EQ(p.luts[1], "z");

    // Besides kind, an assignments member also marks a file as a scene, so the chain reader
    // rejects it.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"nope", "not a JSON object"},
        {"{\"format\":3}", "chain format 3 is newer than this build understands"},
        {"{\"kind\":\"scene\"}", "this is a \"scene\" file, not a chain preset"},
        {"{\"assignments\":[]}", "this is a scene preset, not a chain preset"},
        {"{\"slots\":{}}", "slots is not an array"},
        {"{\"slots\":[\"colour\",3]}", "a slot is not a string"},
        {"{\"bypassed\":1}", "bypassed is not an array"},
        {"{\"luts\":[1]}", "luts is not an array of objects"},
        {"{\"params\":[{\"slot\":0}]}", "a param has no key"},
        {"{\"params\":{}}", "params is not an array of objects"},
        {"{\"routes\":[{\"key\":\"colour.hue\"}]}", "a route has no slot"},
    };
    for (const auto& c : cases) {
        ChainPreset kept;
        kept.name = "kept";
        EXPECT_FALSE(chainFromJson(c.text, kept, error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
        EXPECT_EQ(kept.name, "kept");
    }
}

TEST(PresetFiles, AtomicWriteReplacesOrLeavesThePreviousFile) {
    TempDir dir;
    const std::string path = dir.path + "/look.json";
    std::string error;
    // The second write must replace the first completely. Only one entry may remain afterwards, so
    // the temporary named path plus ".tmp" is gone after a successful write.
    ASSERT_TRUE(presetWriteFileAtomically(path, "first\n", error)) << error;
    ASSERT_TRUE(presetWriteFileAtomically(path, "second\n", error)) << error;
    EXPECT_EQ(slurp(path), "second\n");
    EXPECT_EQ(dir.entries(), 1);  // no temporary left behind

    // A folder that does not exist: the temporary cannot be made.
    EXPECT_FALSE(presetWriteFileAtomically(dir.path + "/missing/look.json", "x", error));
    // The error names the temporary, "<path>.tmp", as the file that could not be written.
    EXPECT_EQ(error.rfind("cannot write " + dir.path + "/missing/look.json.tmp", 0), 0u) << error;

    // A directory in the file's place cannot be replaced: the old entry stays, no temporary.
    ASSERT_EQ(::mkdir((dir.path + "/taken.json").c_str(), 0755), 0);
    // With a directory where the file should be, the write fails with "cannot replace <path>". Two
    // entries remain, look.json and the directory, so the temporary was removed.
    EXPECT_FALSE(presetWriteFileAtomically(dir.path + "/taken.json", "x", error));
    EXPECT_EQ(error, "cannot replace " + dir.path + "/taken.json");
    EXPECT_EQ(dir.entries(), 2);
}

// Only regular files count. A missing path, a directory and a FIFO all give Missing, and the FIFO
// returns without waiting for a writer. The size limit is inclusive: 101 bytes is TooLarge with a
// limit of 100 and Ok with a limit of 101.
TEST(PresetFiles, BoundedReadOfRegularFilesOnly) {
    TempDir dir;
    std::string text;
    EXPECT_EQ(readRegularFile(dir.path + "/none.json", 100, text), FileReadResult::Missing);
    EXPECT_EQ(readRegularFile(dir.path, 100, text), FileReadResult::Missing);
    const std::string fifo = dir.path + "/pipe.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(readRegularFile(fifo, 100, text), FileReadResult::Missing);  // returns at once
    std::ofstream(dir.path + "/big.json") << std::string(101, 'x');
    EXPECT_EQ(readRegularFile(dir.path + "/big.json", 100, text), FileReadResult::TooLarge);
    ASSERT_EQ(readRegularFile(dir.path + "/big.json", 101, text), FileReadResult::Ok);
    EXPECT_EQ(text.size(), 101u);
}

}  // namespace
}  // namespace virel
