// The end of the modulation step: the follower's level and anchors, and the instrument mapping
// loading into the command-written rack (which the next frame's sync brings to the frame copy).
#include <gtest/gtest.h>

#include <memory>

#include "audiolink/onka_fx.h"
#include "host/channel_clip.h"
#include "host/frame_steps.h"

namespace virel {
namespace {

constexpr uint64_t kSecond = 1'000'000'000ull;

struct StillClip : FollowedClip {
    bool live() const override { return false; }
    bool loaded() const override { return true; }
    double duration() const override { return 16.0; }
    double position() const override { return 3.0; }
    float rate() const override { return 1.0f; }
    void setRate(float) override {}
    void seek(double) override {}
};

TEST(FollowStep, LevelReachesTheMixerAndAnchorsTheCommandRack) {
    auto r = std::make_unique<Renderer>();
    StillClip clip;
    r->followedClips[0] = &clip;
    r->rackGraph.follow[0].level = true;
    r->rackGraph.follow[0].amount = 1.0f;
    syncRack(*r);
    OnkaChannelTable& t = r->bus.onkaChannels;
    t.count.store(1);
    t.peak[0].store(0.0f);
    t.readHead[0].store(0.5f);
    t.playHead[0].store(0.5f);
    r->follower.state[0].loopBeats = 4;  // as if measured

    t.timeNs.store(10 * kSecond);
    tickModulation(*r, 10 * kSecond);
    EXPECT_EQ(r->bus.onkaChannel[0].load(), 0);
    // Silent: channel A starts to fade, by a sixtieth of a second's share of 60 ms.
    EXPECT_NEAR(r->graph.followGain[0], 1.0 - (1.0 / 60) / 0.06, 1e-5);
    EXPECT_EQ(r->rackGraph.follow[0].anchor, 3.0);  // the clip's place became the anchor

    // A command's anchor that arrives meanwhile is not overwritten.
    r->rackGraph.follow[0].anchor = 7.0;
    r->graph.follow[0].anchor = -1.0;
    t.timeNs.store(11 * kSecond);
    tickModulation(*r, 11 * kSecond);
    EXPECT_EQ(r->rackGraph.follow[0].anchor, 7.0);
}

// Only the parts of a source the follower touches; the rest answer as an idle clip would.
struct SeekableSource final : SourceControl {
    explicit SeekableSource(bool liveSource) : isLive(liveSource) {}
    bool load(const std::string&, std::string&) override { return false; }
    void play() override { isPlaying = true; }
    void pause() override { isPlaying = false; }
    void seek(double s) override { seekedTo = s; }
    void setLoop(bool) override {}
    void setRate(float r) override { storedRate = r; }
    void setFit(FitMode) override {}
    std::string kind() const override { return isLive ? "feed" : "clip"; }
    std::string path() const override { return ""; }
    bool loaded() const override { return true; }
    bool ready() const override { return true; }
    bool playing() const override { return isPlaying; }
    bool looping() const override { return true; }
    float rate() const override { return storedRate; }
    double position() const override { return 0; }
    double duration() const override { return isLive ? 0 : 8; }
    int width() const override { return 0; }
    int height() const override { return 0; }
    double displayAspect() const override { return 0; }
    FitMode fit() const override { return FitMode::Fit; }
    bool live() const override { return isLive; }

    bool isLive;
    double seekedTo = -1;
    bool isPlaying = true;
    float storedRate = 1;
};

// The follower drives whatever the channel shows this frame: its clip, never a live picture.
TEST(FollowStep, TheChannelsActiveSourceIsWhatTheFollowerDrives) {
    SeekableSource clip(false), feed(true);
    std::atomic<SourceControl*> active{nullptr};
    ChannelClip followed;
    EXPECT_TRUE(followed.live()) << "unbound: nothing to drive";
    followed.bind(&active, &clip);
    EXPECT_FALSE(followed.live()) << "no active source yet: the channel's clip";
    followed.seek(2);
    EXPECT_EQ(clip.seekedTo, 2);
    active.store(&feed);
    EXPECT_TRUE(followed.live());
    active.store(&clip);
    EXPECT_FALSE(followed.live());
    EXPECT_EQ(followed.duration(), 8);
}

// A clip source plays a stored rate of 0 at normal speed: the follower's freeze must pause it,
// and only the clip the freeze paused plays again when a rate is set.
TEST(FollowStep, AFreezeStopsThePictureAndTheNextRateMovesItAgain) {
    SeekableSource clip(false);
    std::atomic<SourceControl*> active{&clip};
    ChannelClip followed;
    followed.bind(&active, &clip);
    clip.storedRate = 0;
    EXPECT_EQ(followed.rate(), 1.0f) << "a stored 0 plays at normal speed";
    followed.setRate(0);
    EXPECT_FALSE(clip.isPlaying);
    EXPECT_EQ(followed.rate(), 0.0f);
    followed.setRate(1.5f);
    EXPECT_TRUE(clip.isPlaying);
    EXPECT_EQ(followed.rate(), 1.5f);

    clip.pause();  // by hand
    followed.setRate(2.0f);
    EXPECT_FALSE(clip.isPlaying) << "a clip paused by hand stays paused";
    EXPECT_EQ(clip.storedRate, 2.0f);
}

TEST(FollowStep, TheMappingLoadsIntoTheCommandRackAndReports) {
    auto r = std::make_unique<Renderer>();
    OnkaFx fx;
    ASSERT_TRUE(fx.setRow("flanger", -1, {"flanger.rateHz", "colour.hue", 0.5f, 0, 0.0f}));
    r->onkaFx = &fx;
    int reports = 0;
    r->onkaFxChanged = [&] { ++reports; };
    OnkaChannelTable& t = r->bus.onkaChannels;
    t.count.store(2);
    t.timeNs.store(10 * kSecond);
    r->bus.keys.setValue(r->bus.internOnkaKey("flanger.engaged"), 0, 1.0f);

    tickModulation(*r, 10 * kSecond);  // the follower finds channel 0 followed
    tickModulation(*r, 10 * kSecond + kSecond / 60);  // the mapping sees it and loads
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(r->rackGraph.chain[0].slot[0].effect, EffectId::Colour);
    EXPECT_EQ(r->graph.chain[0].slot[0].effect, EffectId::Off);
    syncRack(*r);
    EXPECT_EQ(r->graph.chain[0].slot[0].effect, EffectId::Colour);
    r->onkaFx = nullptr;
}

}  // namespace
}  // namespace virel
