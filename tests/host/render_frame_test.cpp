// Whole frames on the GPU: history targets given back when an echo no longer needs them (driven
// through the control protocol), text without a font atlas, and the scope's trails without audio.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "host/frame_steps.h"
#include "host/startup.h"
#include "support/core_fixture.h"
#include "protocol/context.h"
#include "protocol/control.h"
#include "rack/pass.h"

namespace {

using namespace virel;

class RenderFrame : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::startQuietCore(r_, 320, 180));
        ctx_.rackMutex = &r_.rackMutex;
        ctx_.paramGrid = r_.rackBase;
        ctx_.graph = &r_.rackGraph;
        ctx_.reply = [this](const std::string& text) { replies_.push_back(text); };
    }
    void TearDown() override { test::stopCore(r_); }
    void send(const std::string& text) { handleControl(ctx_, text.data(), text.size()); }
    void setSlot(int chain, int slot, const char* effect) {
        send("{\"event\":\"setSlot\",\"at\":{\"channel\":" + std::to_string(chain) + ",\"slot\":" +
             std::to_string(slot) + "},\"effect\":\"" + effect + "\"}");
    }
    void setParam(int chain, int slot, const char* key, double value) {
        send("{\"event\":\"setParam\",\"at\":{\"channel\":" + std::to_string(chain) + ",\"slot\":" +
             std::to_string(slot) + "},\"key\":\"" + key + "\",\"value\":" + std::to_string(value) + "}");
    }
    Frame frame() {
        now_ += 0.1;  // past every delay entry's spacing: each frame writes a new entry
        const Frame out = renderFrame(r_, now_);
        r_.frameCommands->waitUntilCompleted();
        r_.frameCommands.reset();
        return out;
    }
    std::vector<uint8_t> pixels(const Frame& f) {
        std::vector<uint8_t> out;
        EXPECT_TRUE(r_.gpu->textures().readRGBA8(f.handle, out));
        return out;
    }

    Renderer r_;
    ProtocolCtx ctx_;
    std::vector<std::string> replies_;
    double now_ = 100.0;
};

TEST_F(RenderFrame, EchoTimeAndCrossToggledAHundredTimesKeepMemoryFlat) {
    setSlot(2, 5, "echo");
    frame();
    frame();
    const int64_t bytes = r_.pool.liveBytes();
    const size_t textures = r_.gpu->textures().liveCount();
    for (int k = 0; k < 100; ++k) {
        setParam(2, 5, "echo.time", 0.25);
        setParam(2, 5, "echo.pingPong", k % 2 ? 2 : 0);
        frame();
        if (k % 4 == 1) {  // cross mode left while still a delay line
            setParam(2, 5, "echo.pingPong", 0);
            frame();
        }
        setParam(2, 5, "echo.time", 0.0);
        frame();
        ASSERT_EQ(r_.pool.liveBytes(), bytes) << "cycle " << k;
        ASSERT_EQ(r_.gpu->textures().liveCount(), textures) << "cycle " << k;
    }
    EXPECT_TRUE(replies_.empty()) << replies_.front();
}

TEST_F(RenderFrame, LiveEchoWritesItsHistoryAndOutputInOneDraw) {
    setSlot(0, 3, "echo");
    setParam(0, 3, "echo.feedback", 0.5);
    setParam(0, 3, "echo.send", 0.6);
    frame();
    EXPECT_EQ(r_.passes, 7u);  // two echo passes and the five stages, as planned
    // The first frame has no history: the write mixes the input times send with nothing at
    // the feedback amount (0.6 x (1 - 0.5)).
    std::vector<float> written;
    ASSERT_TRUE(r_.gpu->textures().readFloats(r_.pool.findPersistent(historyKey(0, 3, 0)).handle, written));
    std::vector<uint8_t> pattern;
    ASSERT_TRUE(r_.gpu->textures().readRGBA8(r_.testPattern, pattern));
    ASSERT_EQ(written.size(), pattern.size());
    int off = 0;
    for (size_t i = 0; i < written.size(); ++i)
        if (i % 4 != 3 && std::fabs(written[i] - pattern[i] / 255.0f * 0.3f) > 0.002f) ++off;
    EXPECT_EQ(off, 0);
}

TEST_F(RenderFrame, TextWithoutAnAtlasLeavesThePictureUnchanged) {
    ASSERT_FALSE(r_.graph.atlas.valid());
    const std::vector<uint8_t> plain = pixels(frame());
    setSlot(0, 0, "text");
    setParam(0, 0, "text.opacity", 1.0);  // invert stays at its default, 0.7
    send("{\"event\":\"setText\",\"at\":{\"channel\":0,\"slot\":0},\"text\":\"VIREL\"}");
    ASSERT_TRUE(replies_.empty()) << replies_.front();
    EXPECT_EQ(pixels(frame()), plain);

    // After feedback the text reads an RGBA16F history: drawn as a copy, never as blocks.
    setSlot(0, 0, "feedback");
    setParam(0, 0, "feedback.amount", 0.0);
    const std::vector<uint8_t> afterFeedback = pixels(frame());
    setSlot(0, 1, "text");
    setParam(0, 1, "text.opacity", 1.0);
    send("{\"event\":\"setText\",\"at\":{\"channel\":0,\"slot\":1},\"text\":\"VIREL\"}");
    EXPECT_EQ(pixels(frame()), afterFeedback);
}

TEST_F(RenderFrame, IdleScopeTrailsComeFromTheSameColumn) {
    setSlot(0, 0, "scope");
    setParam(0, 0, "scope.mix", 0.5);
    setParam(0, 0, "scope.decay", 0.9);
    frame();  // the slot's history now holds half the test pattern
    std::vector<uint8_t> pattern;
    ASSERT_TRUE(r_.gpu->textures().readRGBA8(r_.testPattern, pattern));
    const uint32_t black = r_.gpu->textures().make(r_.width, r_.height, TexFormat::RGBA8);
    r_.graph.chain[0].input = Frame{black, TexFormat::RGBA8, r_.width, r_.height};
    frame();  // over black, only the trails remain: 0.9 x the history, read where they were drawn
    std::vector<uint8_t> trails;
    ASSERT_TRUE(r_.gpu->textures().readRGBA8(r_.pool.findPersistent(historyKey(0, 0, 1)).handle, trails));
    int off = 0;
    for (size_t i = 0; i < trails.size(); ++i) {
        if (i % 4 == 3) continue;
        const int want = static_cast<int>(pattern[i] * 0.45f + 0.5f);
        if (std::abs(trails[i] - want) > 2 && ++off <= 3) ADD_FAILURE() << "byte " << i << ": " << int(trails[i]) << " want " << want;
    }
    EXPECT_EQ(off, 0);
}

}  // namespace
