// Loads and transport calls from a control thread racing a frame thread that takes pictures
// every frame: nothing tears, nothing deadlocks, and ThreadSanitizer stays quiet.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "sources/clip_fixtures.h"
#include "sources/clip_source.h"

namespace {

using virel::ClipSource;
using virel::test::ClipFixtures;

// The frame thread calls every per-frame method against the real steady clock while the main
// thread loads, changes transport settings and reads getters.
TEST(ClipRace, ControlThreadAgainstTheFrameThread) {
    auto& fx = ClipFixtures::get();
    fx.prepare({"red_h264.mp4", "rgb_timeline.avi", "rgb_timeline.mp4"});
    // i % 5 cycles the five paths, so 60 iterations try each 12 times; only the first three can
    // load, giving the 36 checked at the end.
    const std::string files[] = {fx.path("red_h264.mp4"), fx.path("rgb_timeline.avi"), fx.path("rgb_timeline.mp4"),
                                 fx.path("text.mp4"), fx.path("missing.mp4")};
    ClipSource clip;
    std::string error;
    ASSERT_TRUE(clip.init(nullptr, error));

    std::atomic<bool> stop{false};
    std::atomic<int> frames{0};
    std::thread frame([&] {
        while (!stop.load()) {
            bool fresh = false;
            clip.acquire(std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(), fresh);
            if (auto f = clip.currentFrame()) {
                EXPECT_EQ(f->rgba.size(), static_cast<size_t>(f->width) * f->height * 4);
            }
            clip.takeChanged();
            clip.takeIngestChanged();
            clip.caughtUp();
            clip.frameCommitted(nullptr);
            frames.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    int loaded = 0;
    for (int i = 0; i < 60; ++i) {
        std::string why;
        loaded += clip.load(files[i % 5], why);
        clip.play();
        // (i % 7) - 3 runs from -3 to 3, covering reverse, zero and forward rates on clips that
        // can and cannot reverse.
        clip.setRate(static_cast<float>((i % 7) - 3));
        clip.seek(0.1 * (i % 11));
        clip.setLoop(i % 2 == 0);
        clip.setFit(static_cast<virel::FitMode>(i % 3));
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        clip.pause();
        (void)clip.position(), (void)clip.displayAspect(), (void)clip.path(), (void)clip.error();
    }
    stop.store(true);
    frame.join();
    EXPECT_EQ(loaded, 36);
    // The main loop sleeps at least 3 ms on each of its 60 iterations, so more than 20 frames
    // shows the frame thread kept running rather than blocking on the control calls.
    EXPECT_GT(frames.load(), 20);
}

}  // namespace
