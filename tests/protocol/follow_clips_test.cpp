// Clips chosen for the instrument's samples: a rack channel that follows an instrument channel
// gets a fitting clip when a sample loads there, with real clip sources over a folder of test
// clips, a real clip chooser and a real media library.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "common/temp_dir.h"
#include "matching/clip_chooser.h"
#include "net/json.h"
#include "protocol/follow_clips.h"
#include "fake_live.h"
#include "rig.h"
#include "sources/clip_fixtures.h"
#include "sources/clip_source.h"
#include "sources/media_library.h"

namespace virel {
namespace {

namespace fs = std::filesystem;

// A word vector favouring gone.mp4 (not on disk), then a/red.mp4, then b/timeline.mp4; each
// in a series of its own so none is held back as a family.
constexpr const char* kMatches = R"({"version":1,"vocab":"w","samples":{},"clips":[
    {"path":"gone.mp4","series":"g","vector":[1,0]},
    {"path":"a/red.mp4","series":"a","vector":[0.8,0.6]},
    {"path":"b/timeline.mp4","series":"b","vector":[0.6,0.8]}]})";
constexpr const char* kMeaning = R"({"vectors":{"vocab":"w","words":[1,0]}})";

class FollowClips : public testing::Test {
protected:
    void SetUp() override {
        auto& fx = test::ClipFixtures::get();
        fx.prepare({"red_h264.mp4", "rgb_timeline.mp4"});
        fs::create_directories(lib_.file("a"));
        fs::create_directories(lib_.file("b"));
        fs::copy_file(fx.path("red_h264.mp4"), lib_.file("a/red.mp4"));
        fs::copy_file(fx.path("rgb_timeline.mp4"), lib_.file("b/timeline.mp4"));
        std::string error;
        for (int c = 0; c < kChannels; ++c) {
            clips_[c].init(nullptr, error);
            rig_.ctx.sources[c] = rig_.ctx.clipSources[c] = &clips_[c];
        }
        rig_.ctx.sourcesMutex = &sourcesMutex_;
        rig_.ctx.mediaRoot.root = lib_.path();
        chooser_.clipExists = [root = rig_.ctx.mediaRoot](const std::string& clip) { return clipFileExists(root, clip); };
        chooser_.seed(1);
        rig_.ctx.chooser = &chooser_;
        rig_.ctx.media = &media_;
        send_ = [this](const std::string& text) { sent_.push_back(text); };
    }

    bool sampleLoaded(int channel, const std::string& path, const std::string& uid = "") {
        sent_.clear();
        return followSampleLoaded(rig_.graph, rig_.ctx, channel, path, uid, send_, kMeaning);
    }
    std::string shown(int c) const { return rig_.ctx.mediaRoot.identify(clips_[c].path()); }
    std::vector<std::string> sentEvents() const {
        std::vector<std::string> out;
        for (const std::string& t : sent_) {
            JsonObject o(t);
            std::string at;
            if (o.find("at")) at = std::to_string(static_cast<int>(JsonObject(o.raw("at")).num("channel", -1)));
            out.push_back(o.str("event") + at);
        }
        return out;
    }

    test::TempDir lib_{"virel-follow-lib"};
    test::TempDir files_{"virel-follow-matches"};
    test::Rig rig_;
    std::mutex sourcesMutex_;
    ClipSource clips_[kChannels];
    ClipChooser chooser_{files_.write("clip-matches.json", kMatches)};
    MediaLibrary media_{lib_.path(), nullptr, nullptr};
    SendFn send_;
    std::vector<std::string> sent_;
};

TEST_F(FollowClips, EachNewSampleGetsTheBestClipThatIsNeitherOnScreenNorRecent) {
    rig_.graph.follow[0].audio = 3;
    rig_.graph.follow[0].anchor = 2.0;
    rig_.graph.follow[1].audio = 5;
    std::string error;
    ASSERT_TRUE(clips_[0].load(lib_.file("a/red.mp4"), error)) << error;

    // gone.mp4 is missing and red is on screen: only the timeline is left to draw.
    EXPECT_TRUE(sampleLoaded(3, "/s/Kick.wav"));
    EXPECT_EQ(shown(0), "b/timeline.mp4");
    EXPECT_TRUE(clips_[0].playing());
    EXPECT_EQ(rig_.graph.follow[0].anchor, -1.0) << "the follower anchors the new clip afresh";
    EXPECT_FALSE(clips_[1].loaded()) << "channel B follows another instrument channel";
    EXPECT_EQ(sentEvents(), (std::vector<std::string>{"clipMatches", "source0"}));
    EXPECT_EQ(JsonObject(sent_[1]).str("path"), "b/timeline.mp4");

    // The same sample announced again was answered already.
    EXPECT_FALSE(sampleLoaded(3, "/s/Kick.wav"));
    EXPECT_EQ(shown(0), "b/timeline.mp4");
    EXPECT_EQ(sentEvents(), (std::vector<std::string>{"clipMatches"}));

    // A uid makes it another sample; the timeline is now recent as well as on screen.
    EXPECT_TRUE(sampleLoaded(3, "/s/Kick.wav", "k2"));
    EXPECT_EQ(shown(0), "a/red.mp4");
    // Red on screen, the timeline recent: the second pass may bring a recent clip back.
    EXPECT_TRUE(sampleLoaded(3, "/s/Snare.wav"));
    EXPECT_EQ(shown(0), "b/timeline.mp4");

    // A sample on a channel nobody follows is ranked and kept, and changes nothing.
    EXPECT_FALSE(sampleLoaded(7, "/s/Hat.wav"));
    EXPECT_TRUE(sent_.empty());
    EXPECT_EQ(chooser_.sampleKey(7), "/s/Hat.wav");
}

TEST_F(FollowClips, TwoChannelsFollowingOneInstrumentChannelHearOneAnnouncementThenChooseInTurn) {
    rig_.graph.follow[0].audio = rig_.graph.follow[1].audio = 3;
    EXPECT_TRUE(sampleLoaded(3, "/s/Kick.wav"));
    EXPECT_EQ(sentEvents(), (std::vector<std::string>{"clipMatches", "source0", "source1"}));
    for (int c = 0; c < kChannels; ++c) {
        EXPECT_TRUE(shown(c) == "a/red.mp4" || shown(c) == "b/timeline.mp4") << shown(c);
        EXPECT_TRUE(clips_[c].playing());
    }
}

TEST_F(FollowClips, ALiveChannelAChannelNotFollowingClipsAndAFailedLoadKeepTheirPicture) {
    rig_.graph.follow[0].audio = 3;
    test::FakeLive live;
    rig_.ctx.sources[0] = &live;
    EXPECT_FALSE(sampleLoaded(3, "/s/Kick.wav"));
    EXPECT_EQ(sentEvents(), (std::vector<std::string>{"clipMatches"}));
    EXPECT_FALSE(clips_[0].loaded());
    EXPECT_FALSE(followChoose(rig_.graph, rig_.ctx, 0, send_));

    rig_.ctx.sources[0] = &clips_[0];
    rig_.graph.follow[0].clips = false;
    EXPECT_FALSE(sampleLoaded(3, "/s/Snare.wav"));
    EXPECT_FALSE(clips_[0].loaded());

    // A library whose only clip does not decode, and no chooser: nothing is sent or recorded.
    test::TempDir bad("virel-follow-bad");
    bad.write("broken.mp4", "not a movie");
    MediaLibrary badMedia(bad.path(), nullptr, nullptr);
    rig_.ctx.chooser = nullptr;
    rig_.ctx.media = &badMedia;
    rig_.ctx.mediaRoot.root = bad.path();
    rig_.graph.follow[0].clips = true;
    rig_.graph.follow[0].anchor = 4.0;
    EXPECT_FALSE(sampleLoaded(3, "/s/Kick.wav"));
    EXPECT_TRUE(sent_.empty());
    EXPECT_FALSE(clips_[0].loaded());
    EXPECT_EQ(rig_.graph.follow[0].anchor, 4.0);

    rig_.ctx.media = nullptr;
    EXPECT_FALSE(sampleLoaded(3, "/s/Kick.wav")) << "neither a chooser nor a library";
}

// Without rankings (no chooser, or a chooser without a file) the library's random clip is put
// up, never the one on screen. Without a chooser nothing remembers the samples answered, so
// even the same sample announced again brings another clip.
TEST_F(FollowClips, WithoutARankingARandomClipOtherThanTheCurrentIsPutUp) {
    ClipChooser empty;
    for (ClipChooser* chooser : {static_cast<ClipChooser*>(nullptr), &empty}) {
        rig_.ctx.chooser = chooser;
        std::string before = shown(0);
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(sampleLoaded(0, chooser ? "/s/" + std::to_string(i) + ".wav" : "/s/Kick.wav"));
            EXPECT_NE(shown(0), before);
            EXPECT_TRUE(shown(0) == "a/red.mp4" || shown(0) == "b/timeline.mp4") << shown(0);
            before = shown(0);
        }
    }
}

// The audio link thread chooses clips while the server thread switches channel A between a
// feed and its clip and loads clips by hand: sources[] and the follow records are shared.
TEST_F(FollowClips, ChoosingRacesFeedSwitchesAndHandLoadsSafely) {
    test::FakeLive live;
    rig_.ctx.openFeed = [&](int channel, const LiveRequest&, std::string&) {
        std::lock_guard<std::mutex> lock(sourcesMutex_);
        rig_.ctx.sources[channel] = &live;
        return true;
    };
    rig_.ctx.backToClip = [&](int channel) {
        std::lock_guard<std::mutex> lock(sourcesMutex_);
        rig_.ctx.sources[channel] = &clips_[channel];
    };
    std::atomic<bool> done{false};
    std::atomic<int> chosen{0};
    std::thread link([&] {
        const SendFn send = [](const std::string& text) { EXPECT_TRUE(JsonObject(text).find("event")) << text; };
        for (int i = 0; !done.load(); ++i) {
            if (followSampleLoaded(rig_.graph, rig_.ctx, 0, "/s/" + std::to_string(i % 5) + ".wav", "", send, kMeaning))
                chosen.fetch_add(1);
        }
    });
    const char* commands[] = {
        R"({"event":"setSource","at":{"channel":0},"action":"feed"})",
        R"({"event":"setFollow","channel":0,"clips":true})",
        R"({"event":"setSource","at":{"channel":0},"action":"clip"})",
        R"({"event":"setSource","at":{"channel":0},"action":"load","path":"a/red.mp4","pin":false})",
        R"({"event":"getSource","at":{"channel":0}})",
    };
    for (int i = 0; i < 200 || (chosen.load() < 3 && i < 20000); ++i) rig_.send(commands[i % 5]);
    done.store(true);
    link.join();
    EXPECT_GE(chosen.load(), 3);
    EXPECT_TRUE(shown(0) == "a/red.mp4" || shown(0) == "b/timeline.mp4") << shown(0);
}

}  // namespace
}  // namespace virel
