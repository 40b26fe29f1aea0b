// The source and clip-library commands through the control handler, with real clip sources
// and a real library over a folder of test clips: every "setSource" action and error, the
// "source" answers, and the library's replies.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "matching/clip_chooser.h"
#include "net/json.h"
#include "fake_live.h"
#include "rig.h"
#include "sources/clip_fixtures.h"
#include "sources/clip_source.h"
#include "sources/media_library.h"

namespace virel {
namespace {

using test::ClipFixtures;
using test::FakeLive;
using test::Rig;

// Each test starts with both channels holding an unloaded clip source. That source is registered
// both as the channel's source and as its clip source, so a channel counts as a clip channel that
// also has a clip to go back to.
class SourceCommands : public testing::Test {
protected:
    void SetUp() override {
        auto& fx = ClipFixtures::get();
        // Only the two clips these tests load by name are prepared. root_ is the folder that holds
        // them.
        fx.prepare({"red_h264.mp4", "rgb_timeline.mp4"});
        root_ = fx.dir();
        std::string error;
        for (int c = 0; c < 2; ++c) {
            // init gets a null first argument and a scratch error string; the string is not read
            // afterwards. The same object then goes into both tables, so changing sources alone
            // still leaves clipSources pointing at the clip.
            clips_[c].init(nullptr, error);
            rig_.ctx.sources[c] = &clips_[c];
            rig_.ctx.clipSources[c] = &clips_[c];
        }
        // Root-relative load paths resolve against this folder, so "rgb_timeline.mp4" becomes
        // root_ + "/rgb_timeline.mp4" on the source while answers show it without the root.
        rig_.ctx.mediaRoot.root = root_;
    }
    // at(0) throws if there is no reply, so a test fails instead of reading past the end.
    const std::string& reply() const { return rig_.replies.at(0); }
    // Returns the one message a command produced, whether it went back to the sender as a reply or
    // out as a broadcast, and flags a test failure when the total is not exactly one. Errors and
    // change announcements can therefore be compared through the same helper.
    std::string only() const {
        EXPECT_EQ(rig_.replies.size() + rig_.broadcasts.size(), 1u);
        return rig_.replies.empty() ? rig_.broadcasts.at(0) : rig_.replies.at(0);
    }

    Rig rig_;
    ClipSource clips_[2];
    std::string root_;
};

// An unloaded clip still reports every clip field, all zeroed, with loop on and rate 1. A channel
// with no source reports kind "none" with only loaded, ready and the list of fit modes.
TEST_F(SourceCommands, AFreshChannelShowsAnEmptyClipSource) {
    rig_.send(R"({"event":"getSource","at":{"channel":1}})");
    EXPECT_EQ(only(), R"({"event":"source","at":{"channel":1},"kind":"clip","path":"","loaded":false,"ready":false,)"
                      R"("playing":false,"loop":true,"rate":1,"position":0,"duration":0,"width":0,"height":0,)"
                      R"("displayAspect":0,"fit":"fit","fits":["fit","fill","stretch"]})");
    // Only sources is cleared here; clipSources[1] still points at the clip, yet the answer says
    // "none", so the answer's kind follows sources.
    rig_.ctx.sources[1] = nullptr;
    rig_.send(R"({"event":"getSource","at":{"channel":1}})");
    EXPECT_EQ(only(), R"({"event":"source","at":{"channel":1},"kind":"none","loaded":false,"ready":false,"fits":["fit","fill","stretch"]})");
}

TEST_F(SourceCommands, ErrorsWithTheirDetails) {
    // The loadFailed detail carries the path joined to the media root, which shows the relative
    // path is resolved before the read is tried.
    const std::string missing = root_ + "/missing.mp4";
    // The channel 1e999 parses to infinity and is rejected the same way as channel 2, one past the
    // two channels. The fit mode is matched case by case, so "Fill" is unknown. A setSource with
    // no action reports unknownAction with an empty detail.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"event":"setSource","action":"play"})", R"("badAddress","detail":"expected at:{channel}")"},
        {R"({"event":"getSource","at":{"channel":2}})", R"("badAddress","detail":"channel out of range")"},
        {R"({"event":"setSource","at":{"channel":1e999},"action":"play"})", R"("badAddress","detail":"channel out of range")"},
        {R"({"event":"setSource","at":{"channel":0},"action":"load"})", R"("missingPath","detail":"load needs a path")"},
        {R"({"event":"setSource","at":{"channel":0},"action":"load","path":"missing.mp4"})",
         R"("loadFailed","detail":"cannot read )" + missing + "\""},
        {R"({"event":"setSource","at":{"channel":0},"action":"seek"})", R"("missingValue","detail":"seek needs a time in seconds")"},
        {R"({"event":"setSource","at":{"channel":0},"action":"rate"})", R"("missingValue","detail":"rate needs a rate")"},
        {R"({"event":"setSource","at":{"channel":0},"action":"fit","mode":"Fill"})", R"("unknownFit","detail":"Fill")"},
        {R"({"event":"setSource","at":{"channel":0},"action":"spin"})", R"("unknownAction","detail":"spin")"},
        {R"({"event":"setSource","at":{"channel":0}})", R"("unknownAction","detail":"")"},
        {R"({"event":"setSource","at":{"channel":0},"action":"feed"})", R"("noFeed","detail":"this engine cannot show a feed")"},
        {R"({"event":"setSource","at":{"channel":0},"action":"camera"})", R"("noCamera","detail":"this engine cannot open a camera")"},
    };
    for (const auto& [message, error] : cases) {
        rig_.send(message);
        EXPECT_EQ(only(), R"({"event":"error","what":)" + error + "}") << message;
    }
    // None of the rejected requests, including the load of a missing file, changed channel 0.
    EXPECT_FALSE(clips_[0].loaded());

    // Both pointers are cleared so the channel has no source at all.
    rig_.ctx.sources[0] = rig_.ctx.clipSources[0] = nullptr;
    for (const char* action : {"play", "load", "seek"}) {
        // Path and time are supplied, so the missing source is the only thing that can fail. Each
        // action then reports noSource rather than its own missing-field error.
        rig_.send(std::string(R"({"event":"setSource","at":{"channel":0},"path":"a.mp4","time":1,"action":")") + action + "\"}");
        EXPECT_EQ(only(), R"({"event":"error","what":"noSource","detail":"channel has no source"})") << action;
    }
}

TEST_F(SourceCommands, EveryClipActionChangesTheSourceAndAnnouncesIt) {
    rig_.send(R"({"event":"setSource","at":{"channel":1},"action":"load","path":"rgb_timeline.mp4"})");
    // A successful load sends nothing back to the sender; its only output is the source broadcast
    // read below.
    ASSERT_TRUE(rig_.replies.empty()) << rig_.replies.at(0);
    EXPECT_EQ(clips_[1].path(), root_ + "/rgb_timeline.mp4");
    JsonObject source(only());
    EXPECT_EQ(source.str("path", ""), "rgb_timeline.mp4");  // root-relative in the answer
    EXPECT_TRUE(source.flag("loaded", false));
    // Loading on channel 1 leaves channel 0 untouched.
    EXPECT_FALSE(clips_[0].loaded());

    // fields is spliced into a setSource for channel 1, and holds is checked on the clip
    // afterwards.
    struct Case {
        const char* fields;
        std::function<bool()> holds;
    };
    // The cases run in order and share one clip, so some checks rely on earlier ones. For example,
    // a seek to -1e999 is ignored and leaves the 2.5 set just before, while -5 clamps to 0. Rates
    // above the limit end at 8: 20, infinity and even -1e300 all do. The text "fast" gives 0.
    // "clip" on a channel that is already a clip still broadcasts.
    const Case cases[] = {
        {R"("action":"play")", [&] { return clips_[1].playing(); }},
        {R"("action":"pause")", [&] { return !clips_[1].playing(); }},
        {R"("action":"loop","enabled":false)", [&] { return !clips_[1].looping(); }},
        {R"("action":"loop")", [&] { return clips_[1].looping(); }},
        {R"("action":"rate","rate":-0)", [&] { return clips_[1].rate() == 0; }},
        {R"("action":"rate","rate":20)", [&] { return clips_[1].rate() == 8; }},
        {R"("action":"rate","rate":1e999)", [&] { return clips_[1].rate() == 8; }},
        {R"("action":"rate","rate":-1e300)", [&] { return clips_[1].rate() == 8; }},
        {R"("action":"rate","rate":"fast")", [&] { return clips_[1].rate() == 0; }},
        {R"("action":"seek","time":2.5)", [&] { return clips_[1].position() == 2.5; }},
        {R"("action":"seek","time":-1e999)", [&] { return clips_[1].position() == 2.5; }},
        {R"("action":"seek","time":-5)", [&] { return clips_[1].position() == 0; }},
        {R"("action":"fit","mode":"stretch")", [&] { return clips_[1].fit() == FitMode::Stretch; }},
        {R"("action":"clip")", [&] { return true; }},
    };
    for (const Case& c : cases) {
        rig_.send(std::string(R"({"event":"setSource","at":{"channel":1},)") + c.fields + "}");
        ASSERT_TRUE(rig_.replies.empty()) << c.fields << rig_.replies.at(0);
        // Every accepted action announces the new state exactly once.
        ASSERT_EQ(rig_.broadcasts.size(), 1u) << c.fields;
        // An rfind at position 0 is a prefix test; it only confirms that the broadcast is channel
        // 1's clip source.
        EXPECT_EQ(rig_.broadcasts[0].rfind(R"({"event":"source","at":{"channel":1},"kind":"clip")", 0), 0u);
        EXPECT_TRUE(c.holds()) << c.fields;
    }

    // A failed load keeps the clip that was there.
    rig_.send(R"({"event":"setSource","at":{"channel":1},"action":"load","path":"/nowhere/x.mp4"})");
    // An absolute path is used as given and is not joined to the media root, as the detail shows.
    EXPECT_EQ(only(), R"({"event":"error","what":"loadFailed","detail":"cannot read /nowhere/x.mp4"})");
    EXPECT_EQ(clips_[1].path(), root_ + "/rgb_timeline.mp4");
}

TEST_F(SourceCommands, ALiveChannelRefusesTransportAndGoesBackToItsClip) {
    // Only sources[0] becomes live; clipSources[0] still holds the clip the channel can return to.
    FakeLive live;
    rig_.ctx.sources[0] = &live;
    // pending is what the pendingSource hook reports. Null means no switch back to the clip is
    // under way.
    SourceControl* pending = nullptr;
    int backs = 0;
    rig_.ctx.pendingSource = [&](int) { return pending; };

    // No backToClip hook is set yet, so "clip" is refused even though clipSources[0] exists.
    rig_.send(R"({"event":"setSource","at":{"channel":0},"action":"clip"})");
    EXPECT_EQ(only(), R"({"event":"error","what":"noSource","detail":"this channel has no clip to go back to"})");
    // Loading would also mean leaving the live source, so it is refused for the same missing hook.
    rig_.send(R"({"event":"setSource","at":{"channel":0},"action":"load","path":"red_h264.mp4"})");
    EXPECT_EQ(only(), R"({"event":"error","what":"noSource","detail":"this channel cannot leave its live source"})");
    for (const char* action : {"play", "pause", "seek", "loop", "rate"}) {
        // time and rate are supplied so that only the live source can cause the refusal.
        rig_.send(std::string(R"({"event":"setSource","at":{"channel":0},"time":1,"rate":1,"action":")") + action + "\"}");
        EXPECT_EQ(only(), R"({"event":"error","what":"noTransport","detail":"live source has no transport"})") << action;
    }
    // The fake counts transport calls; zero shows that no refused action reached it.
    EXPECT_EQ(live.transport, 0);
    // Fit is not transport: it reaches the live source, and the broadcast then describes the feed
    // rather than a clip.
    rig_.send(R"({"event":"setSource","at":{"channel":0},"action":"fit","mode":"fill"})");
    EXPECT_EQ(live.fitMode, FitMode::Fill);
    EXPECT_NE(only().find(R"("kind":"feed","live":true,"state":"connecting","loaded":true,"ready":false,"action":"feed","endpoint":"auto","panel":"deck","width":0)"),
              std::string::npos);

    // The hook counts calls and makes pendingSource return the clip, imitating a switch that has
    // begun but not yet finished.
    rig_.ctx.backToClip = [&](int channel) {
        EXPECT_EQ(channel, 0);
        ++backs;
        pending = &clips_[0];
    };
    // Asking for the clip only starts the switch; nothing is sent, because the switch is expected
    // to announce itself.
    rig_.send(R"({"event":"setSource","at":{"channel":0},"action":"clip"})");
    EXPECT_TRUE(rig_.replies.empty() && rig_.broadcasts.empty());
    EXPECT_EQ(backs, 1);
    // The switch back is on its way: transport acts on the clip.
    rig_.send(R"({"event":"setSource","at":{"channel":0},"action":"loop","enabled":false})");
    // The loop change reached clips_[0] rather than the live source, because pendingSource
    // returned the clip.
    EXPECT_FALSE(clips_[0].looping());
    // With pending cleared, the channel is live again as far as the handler can tell. The load
    // below goes through backToClip a second time and still loads into clips_[0].
    pending = nullptr;
    rig_.send(R"({"event":"setSource","at":{"channel":0},"action":"load","path":"red_h264.mp4"})");
    EXPECT_TRUE(rig_.replies.empty() && rig_.broadcasts.empty()) << "the switch announces itself";
    EXPECT_EQ(backs, 2);
    EXPECT_TRUE(clips_[0].loaded());
}

// A clip chosen by hand pins a channel that follows the instrument's samples: following stops,
// unless the load says "pin":false (a client putting up a chooser's suggestion).
TEST_F(SourceCommands, AHandLoadedClipPinsAChannelFollowingSamples) {
    // Only instrument channel 2 has a sample loaded, which is what a hand-loaded clip can pin
    // against.
    ClipChooser chooser;
    chooser.sampleLoaded(2, "/s/Kick.wav", "", "");
    // Each case gives one load on channel 1 and whether following clips was on before and should
    // be on after it.
    struct Case {
        const char* pin;  // the member's text, or "" for none
        bool withChooser;
        int audio;         // the followed instrument channel; 2 has a sample
        bool clipsBefore;
        bool clipsAfter;
    } cases[] = {
        {"", true, 2, true, false},
        {R"(,"pin":true)", true, 2, true, false},
        {R"(,"pin":"false")", true, 2, true, false},
        {R"(,"pin":false)", true, 2, true, true},
        {"", true, 4, true, true},    // nothing loaded there yet: nothing to pin against
        {"", false, 2, true, true},   // no chooser: nothing chooses clips
        {"", true, 2, false, false},  // already off: no "follow" to announce
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pin) + (c.withChooser ? " chooser" : "") + " audio " + std::to_string(c.audio));
        // The string "false" in the cases does not count as false; only the JSON false keeps
        // following on.
        rig_.ctx.chooser = c.withChooser ? &chooser : nullptr;
        // follow[1] holds channel 1's follow settings: which instrument channel it follows and
        // whether it follows clips.
        rig_.graph.follow[1].audio = c.audio;
        rig_.graph.follow[1].clips = c.clipsBefore;
        rig_.send(std::string(R"({"event":"setSource","at":{"channel":1},"action":"load","path":"red_h264.mp4")") + c.pin + "}");
        ASSERT_TRUE(rig_.replies.empty()) << rig_.replies.at(0);
        EXPECT_EQ(rig_.graph.follow[1].clips, c.clipsAfter);
        std::vector<std::string> events;
        for (const std::string& b : rig_.broadcasts) events.push_back(JsonObject(b).str("event"));
        // When following was switched off, a "follow" broadcast comes first, equal to encoding the
        // graph after the change, and then the source broadcast.
        if (c.clipsBefore != c.clipsAfter) {
            EXPECT_EQ(events, (std::vector<std::string>{"follow", "source"}));
            EXPECT_EQ(rig_.broadcasts[0], encodeFollowEvent(rig_.graph));
        } else {
            EXPECT_EQ(events, std::vector<std::string>{"source"});
        }
    }
}

// Adds a library in its own temporary folder holding copies of two fixtures, red.mp4 and text.mp4.
// The folder is set only on the library, while mediaRoot stays on the fixture folder.
class LibraryCommands : public SourceCommands {
protected:
    void SetUp() override {
        SourceCommands::SetUp();
        // mkdtemp replaces the XXXXXX in place, so the template must be a writable array.
        char tmpl[] = "/tmp/virel_libcmd_XXXXXX";
        lib_ = mkdtemp(tmpl);
        std::filesystem::copy_file(ClipFixtures::get().path("red_h264.mp4"), lib_ + "/red.mp4");
        std::filesystem::copy_file(ClipFixtures::get().path("text.mp4"), lib_ + "/text.mp4");
        // The library gets the probe and thumbnail functions that back clipInfo and clipThumb.
        media_ = std::make_unique<MediaLibrary>(lib_, virelProbeClip, virelClipThumbnail);
        rig_.ctx.media = media_.get();
    }
    // remove_all also takes the .thumbs folder that clipThumb writes.
    void TearDown() override { std::filesystem::remove_all(lib_); }
    std::string lib_;
    std::unique_ptr<MediaLibrary> media_;
};

TEST_F(LibraryCommands, ListInfoAndThumb) {
    // red.mp4's size depends on the fixture file, so it is read from disk; text.mp4 is listed at
    // 20 bytes.
    const std::string size = std::to_string(std::filesystem::file_size(lib_ + "/red.mp4"));
    rig_.send(R"({"event":"clipList"})");
    EXPECT_EQ(only(), R"({"event":"clipList","available":true,"clips":[{"id":")" + clipIdFor("red.mp4") +
                          R"(","path":"red.mp4","bytes":)" + size + R"(},{"id":")" + clipIdFor("text.mp4") +
                          R"(","path":"text.mp4","bytes":20}]})");
    // The probe reports red.mp4 as 64 by 48 pixels and 0.5 seconds long.
    rig_.send(R"({"event":"clipInfo","path":"red.mp4"})");
    EXPECT_EQ(only(), R"({"event":"clipInfo","path":"red.mp4","id":")" + clipIdFor("red.mp4") +
                          R"(","width":64,"height":48,"duration":0.5})");

    rig_.send(R"({"event":"clipThumb","path":"red.mp4"})");
    JsonObject thumb(only());
    EXPECT_EQ(thumb.str("event", ""), "clipThumb");
    EXPECT_EQ(thumb.str("id", ""), clipIdFor("red.mp4"));
    EXPECT_EQ(thumb.str("jpeg", "").rfind("/9j/", 0), 0u) << "base64 of a JPEG starts with its marker";
    // The thumbnail is also cached on disk, named by the clip's id.
    EXPECT_TRUE(std::filesystem::exists(lib_ + "/.thumbs/" + clipIdFor("red.mp4") + ".jpg"));

    // The detail repeats the path as sent. text.mp4 exists but neither probes nor thumbnails. A
    // path leaving the folder ("../") or an absolute one is refused with the same codes as a bad
    // file, and an empty path counts as missing.
    const std::pair<std::string, std::string> errors[] = {
        {R"({"event":"clipInfo"})", R"("missingPath","detail":"clipInfo needs a root-relative path")"},
        {R"({"event":"clipInfo","path":"text.mp4"})", R"("probeFailed","detail":"text.mp4")"},
        {R"({"event":"clipInfo","path":"../red.mp4"})", R"("probeFailed","detail":"../red.mp4")"},
        {R"({"event":"clipThumb","path":""})", R"("missingPath","detail":"clipThumb needs a root-relative path")"},
        {R"({"event":"clipThumb","path":"text.mp4"})", R"("noThumb","detail":"text.mp4")"},
        {R"({"event":"clipThumb","path":"/etc/passwd"})", R"("noThumb","detail":"/etc/passwd")"},
    };
    for (const auto& [message, error] : errors) {
        rig_.send(message);
        EXPECT_EQ(only(), R"({"event":"error","what":)" + error + "}") << message;
    }
    // Without a library, each of the three commands gives noMedia before its path is looked at.
    rig_.ctx.media = nullptr;
    for (const char* name : {"clipList", "clipInfo", "clipThumb"}) {
        rig_.send(std::string(R"({"event":")") + name + R"(","path":"red.mp4"})");
        EXPECT_EQ(only(), R"({"event":"error","what":"noMedia","detail":"this engine has no media library"})");
    }
}

// A slow disk must not hold up a frame: none of these commands waits for the rack lock.
TEST_F(LibraryCommands, FileWorkRunsWithoutTheRackLock) {
    // The test holds the rack lock throughout, so any command that tries to take it blocks.
    std::unique_lock<std::mutex> frame(rig_.rackMutex);
    for (const char* message : {R"({"event":"clipList"})", R"({"event":"clipInfo","path":"red.mp4"})",
                                R"({"event":"clipThumb","path":"red.mp4"})",
                                R"({"event":"setSource","at":{"channel":0},"action":"load","path":"red.mp4"})",
                                R"({"event":"getSource","at":{"channel":0}})"}) {
        // Each message gets its own copy of the context. Its output is thrown away, since only
        // finishing matters here.
        ProtocolCtx ctx = rig_.ctx;
        // The load of red.mp4 must resolve in the library folder, where that name exists.
        ctx.mediaRoot.root = lib_;
        ctx.reply = ctx.broadcast = [](const std::string&) {};
        // message and ctx are captured by reference and stay alive until the task has finished,
        // because of the wait below.
        auto done = std::async(std::launch::async, [&] { handleControl(ctx, message, std::strlen(message)); });
        EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << message;
        // On a timeout the lock is released first: the future's destructor waits for the task, and
        // a task stuck on the lock would otherwise never end.
        if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            frame.unlock();
            done.wait();
            return;
        }
    }
}

}  // namespace
}  // namespace virel
