// "setSource" with a live action through the control handler, with the switch-to-feed hook
// recorded: the request it is handed, every refusal before it, and its own failure.
#include <gtest/gtest.h>

#include "net/json.h"
#include "protocol/rig.h"
#include "sources/source.h"

namespace virel {
namespace {

// Records what the feed hook was last handed and how many times it ran. channel starts at -1 so
// that a hook that never ran can be told apart from one handed channel 0.
struct Opened {
    int channel = -1;
    LiveRequest request;
    int calls = 0;
};

// Installs a switch-to-feed hook on the rig's context that copies each request into opened. With
// accept false it sets an error text and returns false, so the handler's own failure path can be
// checked. The lambda holds a reference to opened, which must outlive every send on the rig.
void withFeedHook(test::Rig& rig, Opened& opened, bool accept) {
    rig.ctx.openFeed = [&opened, accept](int channel, const LiveRequest& r, std::string& error) {
        opened.channel = channel;
        opened.request = r;
        ++opened.calls;
        if (!accept) error = "no feed on this channel";
        return accept;
    };
}

// Each case adds optional members to a bare feed action and lists what the hook should see. Absent
// members read as endpoint "auto", panel "deck", onkaChannel -1 and fit not given, and a null
// onkaChannel reads the same as an absent one.
TEST(FeedCommand, RequestsReachTheHookAsRead) {
    struct Case {
        const char* members;
        const char* endpoint;
        const char* panel;
        int onkaChannel;
        bool fitGiven;
        FitMode fit;
    } cases[] = {
        {"", "auto", "deck", -1, false, FitMode::Fit},
        {R"(,"endpoint":"10.0.0.2:9998","panel":"mixer","onkaChannel":11,"fit":"fill")", "10.0.0.2:9998", "mixer", 11,
         true, FitMode::Fill},
        {R"(,"onkaChannel":null,"fit":"stretch")", "auto", "deck", -1, true, FitMode::Stretch},
        {R"(,"onkaChannel":0)", "auto", "deck", 0, false, FitMode::Fit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.members);
        test::Rig rig;
        Opened opened;
        withFeedHook(rig, opened, true);
        const std::string message = std::string(R"({"event":"setSource","at":{"channel":1},"action":"feed")") + c.members + "}";
        rig.send(message);
        EXPECT_TRUE(rig.replies.empty()) << rig.replies[0];
        // Clip following is on by default, and a live picture has no clip to replace: it goes off.
        ASSERT_EQ(rig.broadcasts.size(), 1u);
        EXPECT_EQ(JsonObject(rig.broadcasts[0]).str("event"), "follow");
        // Only channel 1, the one addressed, loses clip following; channel 0 keeps its default.
        EXPECT_FALSE(rig.graph.follow[1].clips);
        EXPECT_TRUE(rig.graph.follow[0].clips);
        // Sending the same message again still calls the hook, so calls reaches 2. Following is
        // already off, so no follow event is broadcast.
        rig.send(message);
        EXPECT_TRUE(rig.broadcasts.empty()) << "the feed's own state changes announce it";
        ASSERT_EQ(opened.calls, 2);
        EXPECT_EQ(opened.channel, 1);
        EXPECT_EQ(opened.request.kind, LiveRequest::Kind::Feed);
        EXPECT_EQ(opened.request.endpoint, c.endpoint);
        EXPECT_EQ(opened.request.panel, c.panel);
        EXPECT_EQ(opened.request.onkaChannel, c.onkaChannel);
        EXPECT_EQ(opened.request.fitGiven, c.fitGiven);
        EXPECT_EQ(opened.request.fit, c.fit);
    }
}

// Each case must come back as exactly one error reply with no broadcast. All but the last are
// refused before the hook, so calls stays 0. The last passes every check and fails in the hook
// itself, whose error text becomes the detail.
TEST(FeedCommand, RefusalsNeverReachTheHook) {
    struct Case {
        const char* message;
        const char* what;
        const char* detail;  // nullptr: any
        bool accept;
        // Expected hook calls: 0 for a refusal, 1 when the hook itself fails.
        int calls;
    } cases[] = {
        {R"({"event":"setSource","at":{"channel":0},"action":"feed","endpoint":"localhost:99999"})", "badEndpoint",
         R"(endpoint must be "auto" or host:port, not "localhost:99999")", true, 0},
        {R"({"event":"setSource","at":{"channel":0},"action":"feed","endpoint":"x/y:80"})", "badEndpoint", nullptr, true, 0},
        {R"({"event":"setSource","at":{"channel":0},"action":"feed","onkaChannel":2.5})", "badOnkaChannel", nullptr,
         true, 0},
        {R"({"event":"setSource","at":{"channel":0},"action":"feed","onkaChannel":1e999})", "badOnkaChannel", nullptr,
         true, 0},
        {R"({"event":"setSource","at":{"channel":0},"action":"feed","onkaChannel":-1e300})", "badOnkaChannel", nullptr,
         true, 0},
        {R"({"event":"setSource","at":{"channel":0},"action":"feed","onkaChannel":"1"})", "badOnkaChannel", nullptr,
         true, 0},
        {R"({"event":"setSource","at":{"channel":0},"action":"feed","panel":""})", "badPanel", "a feed needs a panel",
         true, 0},
        {R"({"event":"setSource","at":{"channel":0},"action":"feed","fit":"Fill"})", "unknownFit", "Fill", true, 0},
        {R"({"event":"setSource","at":{"channel":1e300},"action":"feed"})", "badAddress", "channel out of range", true,
         0},
        {R"({"event":"setSource","at":{"channel":0},"action":"camera","device":"cam"})", "noCamera",
         "this engine cannot open a camera", true, 0},
        {R"({"event":"setSource","at":{"channel":0},"action":"feed"})", "feedFailed", "no feed on this channel", false,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        test::Rig rig;
        Opened opened;
        // accept matters only in the last case; every other case is refused before the hook is
        // reached.
        withFeedHook(rig, opened, c.accept);
        rig.send(c.message);
        ASSERT_EQ(rig.replies.size(), 1u);
        JsonObject reply(rig.replies[0]);
        EXPECT_EQ(reply.str("event"), "error");
        EXPECT_EQ(reply.str("what"), c.what);
        if (c.detail) {
            EXPECT_EQ(reply.str("detail"), c.detail);
        }
        EXPECT_EQ(opened.calls, c.calls);
        EXPECT_TRUE(rig.broadcasts.empty());
    }
}

}  // namespace
}  // namespace virel
