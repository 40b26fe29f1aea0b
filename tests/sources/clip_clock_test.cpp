// The clip source's transport against an injected clock: what picture shows when, through
// play, pause, seek, rate, the end with and without loop, and reverse play.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "sources/clip_fixtures.h"
#include "sources/clip_source.h"

namespace {

using virel::ClipSource;
using virel::test::ClipFixtures;

// A frame loop at 60 Hz of the test's own clock.
class Rig {
public:
    Rig() : clip([this] { return now; }) {
        std::string error;
        clip.init(nullptr, error);
    }
    void runTo(double t) {
        do {
            now = std::min(t, now + 1.0 / 60);
            step();
        } while (now < t);
    }
    // One frame: takes what is due, giving the real decoder thread the time it needs to
    // deliver it (at most two seconds), so the outcome does not depend on the machine's load.
    void step() {
        bool fresh = false;
        clip.acquire(now, fresh);
        for (int i = 0; i < 2000 && !clip.caughtUp(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            clip.acquire(now, fresh);
        }
    }
    // 'R', 'G' or 'B' by the strongest channel of the centre pixel; '-' before any picture.
    char colour() const {
        auto f = clip.currentFrame();
        if (!f) return '-';
        const size_t i = (static_cast<size_t>(f->height / 2) * f->width + f->width / 2) * 4;
        const int r = f->rgba[i], g = f->rgba[i + 1], b = f->rgba[i + 2];
        return r > g && r > b ? 'R' : (g > b ? 'G' : 'B');
    }

    double now = 100.0;
    ClipSource clip;
};

enum class Op { None, Play, Pause, Seek, Rate, Loop, NoLoop };

struct Step {
    const char* what;
    Op op;
    double value;  // seek target or rate
    double runFor; // seconds of the injected clock after the operation
    char colour;
    bool playing;
    double position;  // expected within a frame and a half
};

TEST(ClipClock, TransportTable) {
    auto& fx = ClipFixtures::get();
    fx.prepare({"rgb_timeline.avi", "rgb_timeline.mp4", "red_h264.mp4", "audio_only.mp4"});
    ASSERT_EQ(fx.error("rgb_timeline.avi"), "");
    Rig rig;
    std::string error;
    ASSERT_TRUE(rig.clip.load(fx.path("rgb_timeline.avi"), error)) << error;
    // red 0..1 s, green 1..2 s, blue 2..3 s, ten pictures a second, intra-only.
    const Step steps[] = {
        {"a loaded clip is paused on its first picture", Op::None, 0, 0.5, 'R', false, 0.0},
        {"play runs the clock from where it stands", Op::Play, 0, 1.2, 'G', true, 1.2},
        {"seek shows the picture at the target", Op::Seek, 2.5, 0.0, 'B', true, 2.5},
        {"pause holds the picture and the position", Op::Pause, 0, 1.0, 'B', false, 2.5},
        {"a non-finite seek is ignored", Op::Seek, std::numeric_limits<double>::quiet_NaN(), 0.2, 'B', false, 2.5},
        {"without loop the end holds the last picture", Op::NoLoop, 0, 0.0, 'B', false, 2.5},
        {"", Op::Play, 0, 1.0, 'B', false, 3.0},
        {"with loop the end starts again at the in point", Op::Loop, 0, 0.0, 'B', false, 3.0},
        {"", Op::Seek, 2.8, 0.0, 'B', false, 2.8},
        {"", Op::Play, 0, 0.5, 'R', true, 0.3},
        {"rate 2 runs twice as fast", Op::Rate, 2, 0.5, 'G', true, 1.3},
        {"a non-finite rate is ignored", Op::Rate, std::numeric_limits<double>::infinity(), 0.25, 'G', true, 1.8},
        {"reverse runs back", Op::Rate, -1, 0.5, 'G', true, 1.3},
        {"reverse with loop wraps to the end", Op::Rate, -4, 0.4, 'B', true, 2.6},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        switch (s.op) {
        case Op::Play: rig.clip.play(); break;
        case Op::Pause: rig.clip.pause(); break;
        case Op::Seek: rig.clip.seek(s.value); break;
        case Op::Rate: rig.clip.setRate(static_cast<float>(s.value)); break;
        case Op::Loop: rig.clip.setLoop(true); break;
        case Op::NoLoop: rig.clip.setLoop(false); break;
        case Op::None: break;
        }
        rig.runTo(rig.now + s.runFor);
        EXPECT_EQ(rig.colour(), s.colour);
        EXPECT_EQ(rig.clip.playing(), s.playing);
        EXPECT_NEAR(rig.clip.position(), s.position, 0.15);
    }
    EXPECT_EQ(rig.clip.rate(), -4.0f);
}

TEST(ClipClock, RatesAreClampedAndReverseNeedsAnIntraOnlyCodec) {
    auto& fx = ClipFixtures::get();
    Rig rig;
    std::string error;
    rig.clip.setRate(-2);
    EXPECT_EQ(rig.clip.rate(), 0.0f) << "nothing loaded cannot reverse";
    ASSERT_TRUE(rig.clip.load(fx.path("rgb_timeline.mp4"), error)) << error;
    rig.clip.setRate(20);
    EXPECT_EQ(rig.clip.rate(), 8.0f);
    rig.clip.setRate(-3);
    EXPECT_EQ(rig.clip.rate(), 0.0f);
    // A stored rate of 0 plays at 1.
    rig.clip.play();
    rig.runTo(rig.now + 1.5);
    EXPECT_NEAR(rig.clip.position(), 1.5, 0.15);
    EXPECT_EQ(rig.colour(), 'G');
    ASSERT_TRUE(rig.clip.load(fx.path("rgb_timeline.avi"), error)) << error;
    rig.clip.setRate(-20);
    EXPECT_EQ(rig.clip.rate(), -8.0f);
}

TEST(ClipClock, FarBehindTheClockSeeksInsteadOfDecodingThrough) {
    auto& fx = ClipFixtures::get();
    Rig rig;
    std::string error;
    ASSERT_TRUE(rig.clip.load(fx.path("rgb_timeline.mp4"), error)) << error;
    rig.clip.play();
    rig.runTo(rig.now + 0.2);
    // The channel was not ingested for two seconds (it showed a feed): the next frame is at
    // the clock's position, not two seconds behind it.
    rig.now += 2.0;
    rig.runTo(rig.now);
    EXPECT_EQ(rig.colour(), 'B');
    EXPECT_NEAR(rig.clip.position(), 2.2, 0.15);
}

TEST(ClipClock, FailedLoadLeavesThePreviousClipPlaying) {
    auto& fx = ClipFixtures::get();
    Rig rig;
    std::string error;
    ASSERT_TRUE(rig.clip.load(fx.path("rgb_timeline.mp4"), error)) << error;
    rig.clip.play();
    rig.runTo(rig.now + 0.5);
    for (const char* bad : {"missing.mp4", "text.mp4", "folder.mp4", "audio_only.mp4"}) {
        error.clear();
        EXPECT_FALSE(rig.clip.load(fx.path(bad), error)) << bad;
        EXPECT_FALSE(error.empty());
    }
    EXPECT_EQ(rig.clip.path(), fx.path("rgb_timeline.mp4"));
    EXPECT_TRUE(rig.clip.playing());
    rig.runTo(rig.now + 1.0);
    EXPECT_EQ(rig.colour(), 'G');
    EXPECT_NEAR(rig.clip.position(), 1.5, 0.15);
}

TEST(ClipClock, LoadResetsThePictureStateButKeepsLoopRateAndFit) {
    auto& fx = ClipFixtures::get();
    std::string error;
    ClipSource uninitialised;
    EXPECT_FALSE(uninitialised.load(fx.path("red_h264.mp4"), error));
    EXPECT_EQ(error, "clip source not initialised");
    Rig rig;
    EXPECT_FALSE(rig.clip.loaded());
    rig.clip.play();
    EXPECT_FALSE(rig.clip.playing()) << "play before any load changes nothing";
    rig.clip.setLoop(false);
    rig.clip.setRate(2);
    rig.clip.setFit(virel::FitMode::Fill);
    ASSERT_TRUE(rig.clip.load(fx.path("red_h264.mp4"), error)) << error;
    EXPECT_TRUE(rig.clip.loaded());
    EXPECT_FALSE(rig.clip.ready());
    EXPECT_FALSE(rig.clip.playing());
    EXPECT_EQ(rig.clip.width(), 0);
    EXPECT_EQ(rig.clip.duration(), 0.0);
    EXPECT_FALSE(rig.clip.looping());
    EXPECT_EQ(rig.clip.rate(), 2.0f);
    EXPECT_EQ(rig.clip.fit(), virel::FitMode::Fill);
    rig.runTo(rig.now);
    EXPECT_TRUE(rig.clip.ready());
    EXPECT_EQ(rig.clip.width(), 64);
    EXPECT_NEAR(rig.clip.duration(), 0.5, 0.05);
}

}  // namespace
