// The audio input in the protocol: "setAudioInput" clamps and announces, the snapshot carries
// the settings, telemetry reports the input's status.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "audioin/audio_in.h"
#include "net/json.h"
#include "protocol/rig.h"

namespace virel::test {
namespace {

// Hands a fixed stretch of sound to the ring when started, stamped at a chosen time.
class StampedTone : public CaptureSource {
public:
    // The stamp is applied to the block that start pushes, and it is what the liveness checks
    // measure against.
    explicit StampedTone(uint64_t timeNs) : timeNs_(timeNs) {}
    // start pushes one block of 4800 mono samples at 48000 Hz, a tenth of a second of a
    // 0.25-amplitude sine, and nothing after it. Its RMS is 0.25/√2 ≈ 0.177.
    bool start(BlockRing& ring, std::string&) override {
        std::vector<float> tone(4800);
        for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.25f * static_cast<float>(std::sin(i * 0.1));
        ring.push(tone.data(), static_cast<int>(tone.size()), 1, 48000, timeNs_);
        return true;
    }
    void stop() override {}
    std::string describe() const override { return "a stamped tone"; }

private:
    uint64_t timeNs_;
};

TEST(AudioInputCommand, GainAndThresholdAreClampedAndAnnounced) {
    struct Case {
        const char* message;
        float gain;
        float threshold;
    };
    // The cases run in order on one AudioIn. An absent field keeps the previous value; a present
    // non-number resets to the default (gain 1, threshold 3). Gain is clamped to 0..64 and
    // threshold to 1..50.
    const Case cases[] = {
        {R"({"event":"setAudioInput","gain":2.5,"threshold":7})", 2.5f, 7},
        {R"({"event":"setAudioInput","gain":100})", 64, 7},
        {R"({"event":"setAudioInput","gain":-3})", 0, 7},
        {R"({"event":"setAudioInput","gain":0})", 0, 7},
        {R"({"event":"setAudioInput","gain":"loud"})", 1, 7},
        {R"({"event":"setAudioInput","threshold":0.2})", 1, 1},
        {R"({"event":"setAudioInput","threshold":80})", 1, 50},
        {R"({"event":"setAudioInput","threshold":[1]})", 1, 3},
        {R"({"event":"setAudioInput","gain":null,"threshold":12.5})", 1, 12.5f},
        {R"({"event":"setAudioInput"})", 1, 12.5f},
    };
    Rig rig;
    AudioIn in;
    rig.ctx.audioIn = &in;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        rig.send(c.message);
        // Each iteration expects exactly one broadcast and no reply, so every send starts with
        // empty lists.
        EXPECT_TRUE(rig.replies.empty());
        ASSERT_EQ(rig.broadcasts.size(), 1u);
        EXPECT_EQ(in.gain(), c.gain);
        EXPECT_EQ(in.threshold(), c.threshold);
        const JsonObject event(rig.broadcasts[0]);
        EXPECT_EQ(event.str("event", ""), "audioInput");
        const JsonObject settings(event.raw("settings"));
        EXPECT_EQ(settings.num("gain", -1), c.gain);
        EXPECT_EQ(settings.num("threshold", -1), c.threshold);
    }
}

TEST(AudioInputCommand, SnapshotAndTelemetryCarryTheInput) {
    Rig rig;
    std::atomic<uint64_t> clock{0};
    // Telemetry judges whether the input is live against this clock.
    rig.ctx.clockNs = &clock;
    // Without an audio input, neither the telemetry nor the snapshot carries an input object.
    EXPECT_EQ(encodeTelemetry(rig.ctx).find("\"input\""), std::string::npos);
    EXPECT_EQ(lockedStateSnapshot(rig.ctx).find("\"audioInput\":{"), std::string::npos);

    AudioIn in;
    in.setGain(2);
    rig.ctx.audioIn = &in;
    const std::string snap = lockedStateSnapshot(rig.ctx);
    EXPECT_NE(snap.find("\"audioInput\":true"), std::string::npos);
    // The snapshot carries the gain set above and the default threshold of 3.
    EXPECT_NE(snap.find(",\"audioInput\":{\"gain\":2,\"threshold\":3},\"slots\":8,"), std::string::npos) << snap;

    // Nothing captured yet: not live, nothing counted.
    clock = 10'000'000'000ull;
    EXPECT_NE(encodeTelemetry(rig.ctx).find(",\"input\":{\"live\":false,\"level\":0,\"onsets\":0,\"raw\":0}"),
              std::string::npos);

    std::string why;
    // The block is stamped at 9.8 s, before the clock readings below.
    ASSERT_TRUE(in.start(std::make_unique<StampedTone>(9'800'000'000ull), why));
    // Waits up to 200 × 5 ms for the capture thread to record activity, then stops.
    for (int i = 0; i < 200 && in.lastActivityNs() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    in.stop();
    ASSERT_NE(in.lastActivityNs(), 0u);
    const struct {
        uint64_t clock;
        bool live;
    } times[] = {{9'900'000'000ull, true}, {10'000'000'000ull, true}, {10'250'000'000ull, true}, {11'000'000'000ull, false}};
    for (const auto& t : times) {
        clock = t.clock;
        const JsonObject telemetry(encodeTelemetry(rig.ctx));
        const JsonObject input(telemetry.raw("input"));
        EXPECT_EQ(input.flag("live", !t.live), t.live) << t.clock;
        // A 0.25 sine: RMS about 0.177 before gain, twice that after.
        EXPECT_NEAR(input.num("raw", 0), 0.177, 0.01);
        // level is raw scaled by the gain of 2 set earlier.
        EXPECT_NEAR(input.num("level", 0), 2 * input.num("raw", 0), 1e-6);
        EXPECT_EQ(input.num("onsets", -1), static_cast<double>(in.onsets()));
    }
}

}  // namespace
}  // namespace virel::test
