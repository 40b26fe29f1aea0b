// The capture sources behind the audio input: a file played in real time through the whole
// input (ring, analysis thread, status), the ring's hand-over, and the sound server's stream
// when there is no server to talk to.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "audioin/audio_in.h"
#include "audioin/file_capture.h"
#include "audioin/monotonic.h"
#include "audioin/pw_capture.h"
#include "audioin/signals.h"
#include "common/temp_dir.h"

namespace virel::test {
namespace {

template <typename F>
bool waitFor(F done, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(AudioCapture, FilePlaysInRealTimeThroughTheInput) {
    TempDir dir;
    // Stereo at 44.1 kHz: the ring mixes down and the analysis follows the file's own rate.
    constexpr int kFileRate = 44100;
    std::vector<float> s(kFileRate * 11 / 10, 0.0f);
    for (double at : {0.1, 0.6}) {
        const auto start = static_cast<size_t>(at * kFileRate);
        for (int i = 0; i < 200; ++i) s[start + i] = (i % 2 ? -0.8f : 0.8f) * static_cast<float>(std::exp(-i / 40.0));
    }
    const std::string path = dir.file("clicks.wav");
    ASSERT_TRUE(writeWav(path, s, kFileRate, 2));

    std::atomic<uint64_t> firstClock{0};
    auto clock = [&firstClock] {
        const uint64_t now = monotonicNowNs();
        uint64_t none = 0;
        firstClock.compare_exchange_strong(none, now);
        return now;
    };
    Recorded got;
    AudioIn in(&got);
    in.setGain(2);
    std::string why;
    ASSERT_TRUE(in.start(std::make_unique<FileCapture>(path, clock), why)) << why;
    EXPECT_NE(in.describe().find("clicks.wav (44100 Hz, 2 ch, looped)"), std::string::npos) << in.describe();
    ASSERT_TRUE(waitFor([&] { return in.onsets() >= 2; }, 5));
    // Status is live: the last hop was captured moments ago, and gain shows in level only.
    EXPECT_LT(monotonicNowNs() - in.lastActivityNs(), 200'000'000u);
    in.stop();
    EXPECT_TRUE(in.describe().empty());

    ASSERT_GE(got.onsets.size(), 2u);
    const double start = static_cast<double>(firstClock.load());
    EXPECT_NEAR((static_cast<double>(got.onsets[0].second) - start) / 1e6, 100, 3);
    EXPECT_NEAR((static_cast<double>(got.onsets[1].second) - start) / 1e6, 600, 3);
    float loudest = 0, loudestRaw = 0;
    for (const auto& h : got.hops) {
        loudest = std::max(loudest, h.level);
        loudestRaw = std::max(loudestRaw, h.raw);
    }
    EXPECT_NEAR(loudest, std::min(1.0f, 2 * loudestRaw), 1e-6);
}

TEST(AudioCapture, FilesThatHoldNoSoundAreRefused) {
    TempDir dir;
    const std::string cases[] = {dir.file("missing.wav"), dir.write("text.wav", "not a sound file at all"),
                                 dir.path()};
    for (const std::string& path : cases) {
        SCOPED_TRACE(path);
        AudioIn in;
        std::string why;
        EXPECT_FALSE(in.start(std::make_unique<FileCapture>(path), why));
        EXPECT_FALSE(why.empty());
        EXPECT_TRUE(in.describe().empty());
        // The settings still work without sound.
        in.setThreshold(10);
        EXPECT_EQ(in.threshold(), 10);
    }
}

TEST(AudioCapture, RingDropsWhenFullAndNeverHandsOverHalfBlocks) {
    BlockRing ring;
    std::vector<float> stereo(2 * 300);
    for (size_t i = 0; i < stereo.size(); i += 2) {
        stereo[i] = 1.0f;
        stereo[i + 1] = 0.0f;
    }
    for (int i = 0; i < BlockRing::kBlocks; ++i) EXPECT_TRUE(ring.push(stereo.data(), 300, 2, 48000, 1000 + i));
    EXPECT_FALSE(ring.push(stereo.data(), 300, 2, 48000, 5000));
    EXPECT_EQ(ring.dropped(), 1u);
    const AudioBlock* b = ring.peek();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->frames, 300);
    EXPECT_EQ(b->timeNs, 1000u);
    EXPECT_FLOAT_EQ(b->mono[0], 0.5f);
    for (int i = 0; i < BlockRing::kBlocks; ++i) ring.release();
    EXPECT_EQ(ring.peek(), nullptr);
    // A block longer than a slot is split, the second part stamped where it starts.
    std::vector<float> longMono(AudioBlock::kMaxFrames + 100, 0.25f);
    EXPECT_TRUE(ring.push(longMono.data(), static_cast<int>(longMono.size()), 1, 48000, 0));
    b = ring.peek();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->frames, AudioBlock::kMaxFrames);
    ring.release();
    b = ring.peek();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->frames, 100);
    EXPECT_EQ(b->timeNs, static_cast<uint64_t>(AudioBlock::kMaxFrames * 1e9 / 48000));
}

TEST(AudioCapture, WithoutASoundServerTheStreamSaysSoAndTheInputCarriesOn) {
    TempDir dir;
    // Point the client library at an empty runtime folder: no server socket there.
    setenv("PIPEWIRE_RUNTIME_DIR", dir.path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    unsetenv("PIPEWIRE_REMOTE");
    for (const char* target : {"monitor", "default", "alsa_input.usb-mic"}) {
        SCOPED_TRACE(target);
        AudioIn in;
        std::string why;
        EXPECT_FALSE(in.start(std::make_unique<PwCapture>(target), why));
        EXPECT_EQ(why, "no PipeWire daemon");
        EXPECT_EQ(in.lastActivityNs(), 0u);
    }
}

}  // namespace
}  // namespace virel::test
