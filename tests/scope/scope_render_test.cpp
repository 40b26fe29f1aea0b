// On the GPU: a scope slot on the master chain shows its idle picture while the feed has
// nothing to draw, and a trace once a sample is loaded and the instrument's play head moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "support/core_fixture.h"

namespace virel {
namespace {

class ScopeRender : public testing::Test {
protected:
    void SetUp() override {
        r_ = std::make_unique<Renderer>();
        ASSERT_TRUE(test::startQuietCore(*r_, 32, 18));
        r_->rackGraph.chain[2].slot[0].effect = EffectId::Scope;
        r_->rackBase[2][0].scope.uGlitch = 0;  // keep the trace where the wave puts it
        r_->rackBase[2][0].scope.uTear = 0;
    }
    void TearDown() override { test::stopCore(*r_); }
    // Renders one frame at `seconds` with the instrument's channel 0 at `play`; returns the
    // brightest channel value of the output and how many pixels exceed half brightness.
    std::pair<float, int> frame(double seconds, float play, bool report) {
        if (report) {
            auto& t = r_->bus.onkaChannels;
            t.playHead[0].store(play);
            t.readHead[0].store(play);
            t.peak[0].store(0.5f);
            t.count.store(1);
            t.timeNs.store(static_cast<uint64_t>(seconds * 1e9));
        }
        const Frame out = renderFrame(*r_, seconds);
        std::vector<uint8_t> px;
        EXPECT_TRUE(r_->gpu->textures().readRGBA8(out.handle, px));
        float top = 0;
        int lit = 0;
        for (size_t i = 0; i < px.size(); i += 4) {
            const uint8_t m = std::max({px[i], px[i + 1], px[i + 2]});
            top = std::max(top, m / 255.0f);
            lit += m > 128;
        }
        return {top, lit};
    }
    std::unique_ptr<Renderer> r_;
};

TEST_F(ScopeRender, IdleWithoutDataAndATraceWithASampleAndMovingHeads) {
    // With the mix at 1 the picture underneath is hidden: idle is the decayed (empty) trails.
    for (int i = 0; i < 3; ++i) {
        const auto [top, lit] = frame(1000.0 + i / 60.0, 0.1f * i, true);
        EXPECT_EQ(lit, 0) << i;
        EXPECT_LT(top, 0.05f) << i;
    }
    EXPECT_FALSE(r_->graph.scope && r_->graph.scope->active);

    auto s = std::make_shared<MonoSample>();
    s->sampleRate = 48000;
    s->samples.resize(48000);
    for (size_t i = 0; i < s->samples.size(); ++i) s->samples[i] = static_cast<float>(std::sin(i * 0.05));
    r_->scopeFeed.swapSample(0, s);
    int lit = 0;
    for (int i = 3; i < 12; ++i) lit = frame(1000.0 + i / 60.0, 0.01f * i, true).second;
    ASSERT_TRUE(r_->graph.scope && r_->graph.scope->active);
    EXPECT_GT(lit, 10);

    // The instrument falls silent: the report ages past half a second and the trace goes idle.
    frame(1002.0, 0.2f, false);
    EXPECT_FALSE(r_->graph.scope->active);
}

}  // namespace
}  // namespace virel
