// The feed's wire rules: frame checks, the peer's texts, the subscription, hosts and targets.
#include <gtest/gtest.h>

#include "sources/feed_wire.h"
#include "sources/feed_jpeg.h"
#include <cstring>

namespace virel {
namespace {

using test::feedFrame;

// The payload opens with the pair the JPEG check takes as a start, as the smallest-start case
// shows, followed by filler.
const std::string kJpeg = "\xFF\xD8\xFF\xE0 rest";

// Each row spoils one field, or two where it checks which reason wins: version is checked before
// format and format before size, so the earliest failing check is reported.
TEST(FeedFrame, ChecksInOrderWithTheirReasons) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* reason;  // nullptr: accepted
    } cases[] = {
        {"23 bytes", feedFrame(kJpeg).substr(0, 23), "short"},
        {"empty", std::string(), "short"},
        {"bad magic", feedFrame(kJpeg, 0, 16, 16, 1, 1, "ONKW"), "badMagic"},
        {"version 2", feedFrame(kJpeg, 0, 16, 16, 2), "badVersion"},
        {"version 2 before bad format", feedFrame(kJpeg, 0, 16, 16, 2, 2), "badVersion"},
        {"format 2", feedFrame(kJpeg, 0, 16, 16, 1, 2), "badFormat"},
        {"format before size", feedFrame(kJpeg, 0, 0, 16, 1, 2), "badFormat"},
        {"width 0", feedFrame(kJpeg, 0, 0, 16), "badSize"},
        {"height 0", feedFrame(kJpeg, 0, 16, 0), "badSize"},
        {"header only", feedFrame(""), "notJpeg"},
        {"one byte payload", feedFrame("\xFF"), "notJpeg"},
        {"FF D9", feedFrame("\xFF\xD9 rest"), "notJpeg"},
        {"smallest JPEG start", feedFrame("\xFF\xD8"), nullptr},
        {"other stream is not a reason", feedFrame(kJpeg, 1), nullptr},
    };
    for (const Case& c : cases) {
        FeedFrameHeader h;
        h.tag = 99;
        const char* reason = checkFeedFrame(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), h);
        // Twenty-three bytes is short, yet a header with an empty payload reaches the JPEG check,
        // so the length rule covers the header alone and the payload then needs its first two
        // bytes right; tag 99 shows a refusal writes nothing.
        if (c.reason) {
            EXPECT_STREQ(reason, c.reason) << c.name;
            EXPECT_EQ(h.tag, 99u) << c.name << ": a refused frame leaves the header alone";
        } else {
            // A frame for stream 1 is accepted: the check judges only the bytes and leaves the
            // choice of stream to its caller.
            EXPECT_EQ(reason, nullptr) << c.name << ": " << reason;
        }
    }
}

TEST(FeedFrame, HeaderFieldsAreLittleEndian) {
    // Arguments are payload, stream, width, height, version, format, magic, tag and bar stamp;
    // 0x0280 and 0x0168 are 640 and 360, and the tag's four distinct bytes expose any byte-order
    // slip.
    const std::string f = feedFrame(kJpeg, 1, 0x0280, 0x0168, 1, 1, "ONKV", 0xA1B2C3D4u, -3.25);
    FeedFrameHeader h;
    ASSERT_EQ(checkFeedFrame(reinterpret_cast<const uint8_t*>(f.data()), f.size(), h), nullptr);
    EXPECT_EQ(h.width, 640);
    EXPECT_EQ(h.height, 360);
    EXPECT_EQ(h.stream, 1);
    EXPECT_EQ(h.tag, 0xA1B2C3D4u);
    EXPECT_EQ(h.barStamp, -3.25);
}

// fps truncates toward zero (29.97 gives 29), floors at 0 and saturates at the int maximum for
// 1e300 or an overflowing 1e999; stream truncates too (1.9 gives 1) but keeps its sign, down to
// the int minimum.
TEST(FeedControl, PeerTextsAndTheirNumbers) {
    struct Case {
        const char* text;
        bool parsed;
        FeedControl::Type type;
        int stream;
        int fps;
    } cases[] = {
        {R"({"type":"video-state","stream":1,"fps":29.97})", true, FeedControl::State, 1, 29},
        {R"({"type":"video-state","stream":0,"fps":0.5})", true, FeedControl::State, 0, 0},
        {R"({"type":"video-state","stream":0,"fps":-4})", true, FeedControl::State, 0, 0},
        {R"({"type":"video-state","stream":0,"fps":"30"})", true, FeedControl::State, 0, 0},
        {R"({"type":"video-state","stream":0,"fps":1e999})", true, FeedControl::State, 0, 2147483647},
        {R"({"type":"video-state","stream":0,"fps":1e300})", true, FeedControl::State, 0, 2147483647},
        {R"({"type":"video-state","stream":0,"fps":-1e999})", true, FeedControl::State, 0, 0},
        {R"({"type":"video-state","stream":-0,"fps":-0})", true, FeedControl::State, 0, 0},
        {R"({"type":"video-error","stream":1.9,"reason":"no panel"})", true, FeedControl::Error, 1, 0},
        {R"({"type":"video-error","stream":1e300})", true, FeedControl::Error, 2147483647, 0},
        {R"({"type":"video-error","stream":-1e999})", true, FeedControl::Error, -2147483647 - 1, 0},
        {R"({"type":"video-error"})", true, FeedControl::Error, -1, 0},
        {R"({"type":"video-error","stream":"0"})", true, FeedControl::Error, -1, 0},
        {R"({"type":"hello","stream":0})", true, FeedControl::Other, 0, 0},
        {R"([1,2])", false, FeedControl::Other, -1, 0},
        {R"({"type":)", false, FeedControl::Other, -1, 0},
    };
    // A missing or string-typed field keeps its default, fps 0 or stream -1; an unknown type
    // parses as Other, while non-object or cut-off text returns false.
    for (const Case& c : cases) {
        FeedControl out;
        EXPECT_EQ(readFeedControl(c.text, std::strlen(c.text), out), c.parsed) << c.text;
        if (!c.parsed) continue;
        EXPECT_EQ(out.type, c.type) << c.text;
        EXPECT_EQ(out.stream, c.stream) << c.text;
        EXPECT_EQ(out.fps, c.fps) << c.text;
    }
}

// The panel's quotes are escaped, and a written channel sits between panel and width; -1 leaves it
// out, and so does 12, while 11 is written.
TEST(FeedSubscribe, ExactText) {
    EXPECT_EQ(feedSubscribeMessage(0, "deck", -1, 1280, 720, 15),
              R"({"type":"video-subscribe","stream":0,"panel":"deck","width":1280,"height":720,"fps":15})");
    EXPECT_EQ(feedSubscribeMessage(1, "mixer \"2\"", 11, 640, 360, 30),
              R"({"type":"video-subscribe","stream":1,"panel":"mixer \"2\"","channel":11,"width":640,"height":360,"fps":30})");
    EXPECT_EQ(feedSubscribeMessage(1, "x", 12, 640, 360, 30).find("channel"), std::string::npos);
}

// Loopback spellings match one another, bracketed or not, but a bare 127 does not; other names
// must be byte-equal, so case counts.
TEST(FeedHosts, LoopbackNamesAreOneHost) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"localhost", "127.0.0.1", true}, {"::1", "127.0.1.1", true},  {"[::1]", "", true},
        {"127", "127.0.0.1", false},     {"10.0.0.2", "10.0.0.2", true}, {"Studio", "studio", false},
        {"10.0.0.2", "localhost", false},
    };
    for (const Case& c : cases) EXPECT_EQ(feedSameHost(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(FeedTargets, EndpointToTarget) {
    const FeedLinkHost up{"10.0.0.7", true}, down{"10.0.0.7", false}, empty{"", true};
    struct Case {
        const char* endpoint;
        const FeedLinkHost* link;
        const char* host;
        int port;
    } cases[] = {
        {"auto", nullptr, "127.0.0.1", 9993}, {"auto", &down, "127.0.0.1", 9993}, {"auto", &empty, "127.0.0.1", 9993},
        {"auto", &up, "10.0.0.7", 9993},      {"10.0.0.2:9998", &up, "10.0.0.2", 9998},
        {"[::1]:8080", nullptr, "::1", 8080}, {"fe80::1:81", nullptr, "fe80::1", 81},
    };
    for (const Case& c : cases) {
        const WsTarget t = feedTarget(c.endpoint, c.link, 9993);
        EXPECT_EQ(t.host, c.host) << c.endpoint;
        EXPECT_EQ(t.port, c.port) << c.endpoint;
        EXPECT_EQ(t.path, "/") << c.endpoint;
    }
}

}  // namespace
}  // namespace virel
