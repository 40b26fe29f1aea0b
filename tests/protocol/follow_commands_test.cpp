// The instrument mapping's commands and the clip chooser's view through the control handler:
// answers, errors, hostile numbers, and the snapshot members they add.
#include <gtest/gtest.h>

#include <string>

#include "audiolink/onka_fx.h"
#include "common/temp_dir.h"
#include "matching/clip_chooser.h"
#include "net/json.h"
#include "protocol/follow_clips.h"
#include "rig.h"

namespace virel {
namespace {

// A rig with an OnkaFx mapping attached to its context, so the handler takes the mapping commands
// instead of answering the noOnkaFx capability error.
struct FxRig : test::Rig {
    OnkaFx fx;
    FxRig() { ctx.onkaFx = &fx; }
    // Joins the what and detail of the only reply with a slash. It gives an empty string when
    // there is not exactly one reply, so a stray second reply fails the comparison.
    std::string errorOf() const {
        return replies.size() == 1 ? JsonObject(replies[0]).str("what") + "/" + JsonObject(replies[0]).str("detail") : "";
    }
};

TEST(OnkaFxCommands, SuccessBroadcastsTheMappingAndFailureNamesTheCommand) {
    FxRig rig;
    // Overflowing numbers such as 1e999 for depth, follow and value are accepted. An index of
    // 1e300 or -1e999 is refused, as are an empty onka name, the id "wah", the effect "wobble" and
    // a gate on "delay".
    struct Case { const char* msg; bool ok; } cases[] = {
        {R"({"event":"setOnkaFxRow","id":"flanger","onka":"flanger.rateHz","key":"colour.hue","depth":7,"curve":"exp"})", true},
        {R"({"event":"setOnkaFxRow","id":"flanger","onka":"flanger.mix","key":"colour.hue","depth":1e999,"follow":-1e999,"index":0})", true},
        {R"({"event":"setOnkaFxRow","id":"flanger","onka":"a","key":"colour.hue","index":1e300})", false},
        {R"({"event":"setOnkaFxRow","id":"flanger","onka":"","key":"colour.hue"})", false},
        {R"({"event":"setOnkaFxStart","id":"flanger","key":"colour.saturation","value":1e999})", true},
        {R"({"event":"setOnkaFxStart","id":"wah","key":"colour.saturation"})", false},
        {R"({"event":"clearOnkaFxStart","id":"flanger","key":"colour.saturation"})", true},
        {R"({"event":"setOnkaFxLayer","id":"flanger","effect":"mirror"})", true},
        {R"({"event":"setOnkaFxLayer","id":"flanger","effect":"wobble"})", false},
        {R"({"event":"setOnkaFxGate","id":"filter","onBelowHz":400,"onAboveHz":-0})", true},
        {R"({"event":"setOnkaFxGate","id":"delay","onBelowHz":400})", false},
        {R"({"event":"setOnkaFx","id":"gate","on":false})", true},
        {R"({"event":"clearOnkaFxRow","id":"flanger","index":-1e999})", false},
        {R"({"event":"clearOnkaFxRow","id":"flanger","index":0})", true},
    };
    // The rig is shared by all cases, so these expectations rely on each send starting with empty
    // replies and broadcasts.
    for (const Case& c : cases) {
        rig.send(c.msg);
        const std::string name = JsonObject(c.msg).str("event");
        if (c.ok) {
            EXPECT_TRUE(rig.replies.empty()) << c.msg;
            ASSERT_EQ(rig.broadcasts.size(), 1u) << c.msg;
            // A success broadcasts the whole mapping as encoded after the change, not just the
            // part that changed.
            EXPECT_EQ(rig.broadcasts[0], rig.fx.encode());
        } else {
            EXPECT_TRUE(rig.broadcasts.empty()) << c.msg;
            // Every refusal uses the same what and detail text; only the command-name prefix
            // differs.
            EXPECT_EQ(rig.errorOf(), "badOnkaFx/" + name + ": no such effect, row, layer, or Virel parameter") << c.msg;
        }
    }
    // The next check adds one flanger row and reads row 0 of links()[4], so that list must be
    // empty after the clearOnkaFxRow case.
    const OnkaFxLink fl = rig.fx.links()[4];
    ASSERT_EQ(fl.rows.size(), 0u);
    // Depth -7 and curve "bogus" are accepted, not refused: the values are corrected on the stored
    // row.
    rig.send(R"({"event":"setOnkaFxRow","id":"flanger","onka":"flanger.rateHz","key":"colour.hue","depth":-7,"curve":"bogus"})");
    const OnkaFxRow row = rig.fx.links()[4].rows.at(0);
    EXPECT_EQ(row.depth, -1.0f);  // clamped to -1..1
    // An unknown curve name falls back to curve 0.
    EXPECT_EQ(row.curve, 0);
    // The gate and on:false commands from the case table land in links()[6] and links()[7].
    EXPECT_EQ(rig.fx.links()[6].onBelowHz, 400.0f);
    EXPECT_FALSE(rig.fx.links()[7].on);

    // The snapshot carries the whole "onkaFx" event; without a chooser, no "clipMatches".
    JsonObject snap(encodeStateSnapshot(rig.ctx));
    EXPECT_EQ(snap.raw("onkaFx"), rig.fx.encode());
    EXPECT_EQ(snap.find("clipMatches"), nullptr);
    // The capabilities member advertises onkaFx when a mapping is attached.
    JsonObject caps(snap.raw("capabilities"));
    EXPECT_TRUE(caps.flag("onkaFx", false));
}

// Without ctx.onkaFx, each mapping command answers noOnkaFx with one reply, and the snapshot omits
// onkaFx entirely.
TEST(OnkaFxCommands, WithoutAMappingEveryCommandAnswersItsCapabilityError) {
    test::Rig rig;
    for (const char* name : {"setOnkaFx", "setOnkaFxStart", "clearOnkaFxStart", "setOnkaFxLayer", "setOnkaFxGate",
                             "clearOnkaFxRow", "setOnkaFxRow"}) {
        rig.send(std::string(R"({"event":")") + name + R"(","id":"flanger"})");
        ASSERT_EQ(rig.replies.size(), 1u) << name;
        EXPECT_EQ(JsonObject(rig.replies[0]).str("what"), "noOnkaFx") << name;
    }
    JsonObject snap(encodeStateSnapshot(rig.ctx));
    EXPECT_EQ(snap.find("onkaFx"), nullptr);
}

TEST(ClipMatchesEvent, SetFollowAnnouncesTheChannelsMatchesWithAChooser) {
    test::TempDir dir;
    const std::string file = dir.write("m.json", R"({"version":1,"vocab":"w","samples":{},
        "clips":[{"path":"a.mp4","name":"A","vector":[1]},{"path":"b.mp4","name":"B","vector":[0]}]})");
    ClipChooser chooser(file);
    // Channel 3 gets Kick before any channel follows it, so the later setFollow has a sample to
    // report.
    chooser.refresh();
    chooser.sampleLoaded(3, "/s/Kick.wav", "", R"({"vectors":{"vocab":"w","words":[1]}})");
    test::Rig rig;
    rig.ctx.chooser = &chooser;

    // Setting audio broadcasts two events, the second a clipMatches event with one entry per
    // channel.
    rig.send(R"({"event":"setFollow","channel":1,"audio":3})");
    ASSERT_EQ(rig.broadcasts.size(), 2u);
    JsonObject event(rig.broadcasts[1]);
    EXPECT_EQ(event.str("event"), "clipMatches");
    std::vector<JsonObject> channels;
    ASSERT_TRUE(jsonObjectArray(event.raw("channels"), channels));
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[0].raw("sample"), "");  // null: channel A follows 0, which has no sample
    EXPECT_EQ(channels[1].num("audio", -1), 3);
    EXPECT_EQ(JsonObject(channels[1].raw("sample")).str("name"), "Kick");

    rig.send(R"({"event":"setFollow","channel":1,"level":true})");  // no "audio": no announcement
    EXPECT_EQ(rig.broadcasts.size(), 1u);
    JsonObject snap(encodeStateSnapshot(rig.ctx));
    // The snapshot embeds the same channels text that encodeClipMatchChannels produces.
    EXPECT_EQ(snap.raw("clipMatches"), encodeClipMatchChannels(rig.ctx));
}

TEST(ClipMatchesEvent, ASampleLoadRanksAndAnnouncesOnlyForAFollowedChannel) {
    test::TempDir dir;
    const std::string file = dir.write("m.json", R"({"version":1,"vocab":"w","samples":{},
        "clips":[{"path":"a.mp4","vector":[1]}]})");
    ClipChooser chooser(file);  // not refreshed yet: the sample load reads the file
    test::Rig rig;
    rig.graph.follow[0].audio = 2;
    rig.graph.follow[1].audio = 2;
    std::vector<std::string> sent;
    const SendFn send = [&](const std::string& t) { sent.push_back(t); };
    const std::string meaning = R"({"vectors":{"vocab":"w","words":[1]}})";

    // With no chooser the call returns false and sends nothing, even though two channels follow
    // channel 2.
    EXPECT_FALSE(followSampleLoaded(rig.graph, rig.ctx, 2, "/s/Hat.wav", "", send, meaning));
    EXPECT_TRUE(sent.empty());  // no chooser: nothing to say

    rig.ctx.chooser = &chooser;
    followSampleLoaded(rig.graph, rig.ctx, 5, "/s/Snare.wav", "", send, meaning);
    EXPECT_TRUE(sent.empty());  // nobody follows channel 5
    // The sample is still ranked and kept for channel 5, so sampleKey reads it back.
    EXPECT_EQ(chooser.sampleKey(5), "/s/Snare.wav");
    followSampleLoaded(rig.graph, rig.ctx, 2, "/s/Hat.wav", "", send, meaning);
    ASSERT_EQ(sent.size(), 1u);  // once, though both channels follow it
    std::vector<JsonObject> channels;
    ASSERT_TRUE(jsonObjectArray(JsonObject(sent[0]).raw("channels"), channels));
    EXPECT_EQ(JsonObject(channels[1].raw("sample")).str("name"), "Hat");
}

}  // namespace
}  // namespace virel
