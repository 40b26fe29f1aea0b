// Ingest: a source picture drawn into a channel's ingest target with the fit of its aspect,
// which then becomes the chain's input; a source or target that does not resolve changes
// nothing.
#include <gtest/gtest.h>

#include <vector>

#include "base/log.h"
#include "host/frame_steps.h"
#include "host/startup.h"
#include "support/core_fixture.h"

namespace {

using namespace virel;

class Ingest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::startQuietCore(r_, 32, 18));  // 16:9
    }
    void TearDown() override { test::stopCore(r_); }
    // A 4:3 picture of one colour.
    uint32_t source(uint8_t red) {
        const uint32_t h = r_.gpu->textures().make(8, 6, TexFormat::RGBA8);
        std::vector<uint8_t> px(8 * 6 * 4);
        for (size_t i = 0; i < px.size(); i += 4) px[i] = red, px[i + 1] = 10, px[i + 2] = 20, px[i + 3] = 255;
        r_.gpu->textures().upload(h, px.data(), px.size());
        return h;
    }
    Renderer r_;
};

TEST_F(Ingest, FitsTheSourceAndBecomesTheChainInput) {
    const uint32_t src = source(200);
    ASSERT_TRUE(ingestPicture(r_, 1, src, 4.0 / 3.0, FitMode::Fit));
    const Frame input = r_.graph.chain[1].input;
    EXPECT_EQ(input.handle, r_.pool.findPersistent(kIngestKeyA + 1).handle);
    EXPECT_NE(r_.graph.chain[0].input.handle, input.handle);  // the other channel is untouched
    std::vector<uint8_t> out;
    ASSERT_TRUE(r_.gpu->textures().readRGBA8(input.handle, out));
    auto at = [&](int x, int y) { return &out[(static_cast<size_t>(y) * 32 + x) * 4]; };
    // 4:3 in 16:9 with fit: bars of 1/8 of the width (4 px) on each side, opaque black.
    for (int x : {0, 3, 28, 31}) {
        EXPECT_EQ(at(x, 9)[0], 0) << x;
        EXPECT_EQ(at(x, 9)[3], 255) << x;
    }
    for (int x : {4, 16, 27}) EXPECT_EQ(at(x, 9)[0], 200) << x;
}

TEST_F(Ingest, AMissingSourceOrChannelChangesNothing) {
    const Frame before0 = r_.graph.chain[0].input, before1 = r_.graph.chain[1].input;
    EXPECT_FALSE(ingestPicture(r_, 0, 0, 1.0, FitMode::Fit));
    EXPECT_FALSE(ingestPicture(r_, 0, 9999, 1.0, FitMode::Fit));
    EXPECT_FALSE(ingestPicture(r_, 2, source(1), 1.0, FitMode::Fit));
    EXPECT_EQ(r_.graph.chain[0].input.handle, before0.handle);
    EXPECT_EQ(r_.graph.chain[1].input.handle, before1.handle);
}

}  // namespace
