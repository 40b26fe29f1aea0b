// The test pattern, the ingest fit, the PPM writer and where a feed's "auto" points: the pieces
// of a frame that need no GPU.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <vector>

#include "audiolink/audio_link.h"
#include "host/feed_channels.h"
#include "host/fit.h"
#include "host/ppm.h"
#include "host/test_pattern.h"

namespace {

using namespace virel;

struct Px {
    int r, g, b, a;
    bool operator==(const Px&) const = default;
};

Px at(const std::vector<uint8_t>& p, int w, int x, int y) {
    const uint8_t* q = &p[(static_cast<size_t>(y) * w + x) * 4];
    return {q[0], q[1], q[2], q[3]};
}

TEST(TestPattern, FullSizeLayout) {
    const int W = 1280, H = 720;
    std::vector<uint8_t> p(W * H * 4, 7);
    testPatternPixels(p.data(), W, H, false);
    EXPECT_EQ(at(p, W, 640, 360), (Px{255, 128, 0, 255}));  // disc centre
    // Ring: radius 201.6 px, 9 px wide, measured from the pixel centres along the centre row.
    EXPECT_EQ(at(p, W, 640 + 200, 360), (Px{255, 255, 255, 255}));
    EXPECT_EQ(at(p, W, 640 + 193, 360), (Px{255, 255, 255, 255}));
    EXPECT_EQ(at(p, W, 640 + 192, 360), (Px{255, 128, 0, 255}));  // 201.6 - 192.5 = 9.1: just inside
    EXPECT_EQ(at(p, W, 640 + 202, 360), (Px{168, 168, 168, 255}));  // row 360 starts the grey ramp (v = 0.5007)
    EXPECT_EQ(at(p, W, 640 + 202, 359), (Px{12, 12, 20, 255}));     // the dark band above it
    // Bands away from the disc: dark above v 0.5, grey ramp to 0.62, seven bars below.
    EXPECT_EQ(at(p, W, 50, 100), (Px{12, 12, 20, 255}));
    EXPECT_EQ(at(p, W, 50, 400), (Px{10, 10, 10, 255}));  // round(50.5 / 1280 * 255)
    for (int bar = 0; bar < 7; ++bar) {
        const int x = static_cast<int>((bar + 0.5) * W / 7);
        const Px want{kTestBars[bar].r, kTestBars[bar].g, kTestBars[bar].b, 255};
        EXPECT_EQ(at(p, W, x, 700), want) << "bar " << bar;
    }
    // Border checker on all four edges.
    EXPECT_EQ(at(p, W, 0, 0), (Px{255, 255, 255, 255}));
    EXPECT_EQ(at(p, W, 1, 0), (Px{0, 0, 0, 255}));
    EXPECT_EQ(at(p, W, W - 1, 5), (Px{255, 255, 255, 255}));  // 5 + 1279 even
    EXPECT_EQ(at(p, W, 7, H - 1), (Px{255, 255, 255, 255}));  // 719 + 7 even
}

TEST(TestPattern, FlipMirrorsTopToBottom) {
    const int W = 64, H = 36;
    std::vector<uint8_t> plain(W * H * 4), flipped(W * H * 4);
    testPatternPixels(plain.data(), W, H, false);
    testPatternPixels(flipped.data(), W, H, true);
    // The bands follow the flipped row; the disc is symmetric about the centre row anyway.
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) ASSERT_EQ(at(plain, W, x, y), at(flipped, W, x, H - 1 - y)) << x << "," << y;
}

TEST(TestPattern, TooSmallOrMissingBufferWritesNothing) {
    std::vector<uint8_t> p(3 * 8 * 4, 7);
    testPatternPixels(p.data(), 3, 8, false);
    for (uint8_t b : p) ASSERT_EQ(b, 7);
    testPatternPixels(nullptr, 64, 64, false);  // must not crash
    // 4 x 4: the border checker round a white ring (every inner pixel lies in the ring).
    std::vector<uint8_t> q(4 * 4 * 4);
    testPatternPixels(q.data(), 4, 4, false);
    EXPECT_EQ(at(q, 4, 0, 0), (Px{255, 255, 255, 255}));
    EXPECT_EQ(at(q, 4, 3, 0), (Px{0, 0, 0, 255}));
    EXPECT_EQ(at(q, 4, 1, 1), (Px{255, 255, 255, 255}));
}

TEST(ComputeFit, Table) {
    struct Case {
        double aspect;
        FitMode mode;
        int w, h;
        float x, y;
    };
    const Case cases[] = {
        {4.0 / 3, FitMode::Fit, 1280, 720, 0.75f, 1.0f},       // pillarbox: bars of 1/8 each side
        {4.0 / 3, FitMode::Fill, 1280, 720, 1.0f, 1.3333334f},  // crop top and bottom
        {21.0 / 9, FitMode::Fit, 1280, 720, 1.0f, 0.7619048f},  // letterbox
        {21.0 / 9, FitMode::Fill, 1280, 720, 1.3125f, 1.0f},
        {4.0 / 3, FitMode::Stretch, 1280, 720, 1.0f, 1.0f},
        {16.0 / 9, FitMode::Fit, 1280, 720, 1.0f, 1.0f},
        {0.0, FitMode::Fit, 1280, 720, 1.0f, 1.0f},  // unknown aspect
        {4.0 / 3, FitMode::Fit, 0, 720, 1.0f, 1.0f},
    };
    for (const Case& c : cases) {
        const IngestParams p = computeFit(c.aspect, c.mode, c.w, c.h);
        EXPECT_FLOAT_EQ(p.fit.x, c.x) << c.aspect << " " << static_cast<int>(c.mode);
        EXPECT_FLOAT_EQ(p.fit.y, c.y) << c.aspect << " " << static_cast<int>(c.mode);
        EXPECT_EQ(p.fit.z, 0.0f);
        EXPECT_EQ(p.fit.w, 0.0f);
    }
}

TEST(WritePpm, HeaderAndSize) {
    const int W = 1280, H = 720;
    std::vector<uint8_t> p(W * H * 4);
    testPatternPixels(p.data(), W, H, false);
    const std::string path = testing::TempDir() + "virel_ppm_test.ppm";
    ASSERT_TRUE(writePpm(p.data(), W, H, path));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 2764816);
    std::ifstream in(path, std::ios::binary);
    std::string header(15, '\0');
    in.read(header.data(), 15);
    EXPECT_EQ(header, "P6\n1280 720\n255");
    in.get();
    char rgb[3];
    in.read(rgb, 3);  // pixel (0, 0): white border, alpha dropped
    EXPECT_EQ(static_cast<uint8_t>(rgb[0]), 255);
    std::remove(path.c_str());
}

TEST(WritePpm, UnwritablePathOrFullDiskFails) {
    std::vector<uint8_t> p(16 * 16 * 4);
    EXPECT_FALSE(writePpm(p.data(), 16, 16, "/nonexistent-dir/x.ppm"));
    EXPECT_FALSE(writePpm(nullptr, 16, 16, testing::TempDir() + "x.ppm"));
    // /dev/full accepts the open and fails every write.
    if (access("/dev/full", W_OK) == 0) {
        EXPECT_FALSE(writePpm(p.data(), 16, 16, "/dev/full"));
    }
}

// A feed's "auto" endpoint follows the link only to an instrument that serves feeds and is there.
TEST(FeedLinkHost, OnlyAnOnkaUpOrStalledOnTheLinkCounts) {
    AudioLink link;
    const struct {
        uint8_t kind, state;
        bool ok;
    } cases[] = {
        {kEngineOnka2, kLinkUp, true},         {kEngineOnka, kLinkStalled, true},
        {kEngineOnka2, kLinkConnecting, false}, {kEngineOnka2, kLinkWaiting, false},
        {kEngineOnka2, kLinkOff, false},        {kEngineMivra, kLinkUp, false},
        {kEngineUnknown, kLinkUp, false},
    };
    for (const auto& c : cases) {
        link.core.engineKind.store(c.kind);
        link.core.linkState.store(c.state);
        const FeedLinkHost h = feedLinkHost(link);
        EXPECT_EQ(h.ok, c.ok) << int(c.kind) << " " << int(c.state);
        EXPECT_EQ(h.host, link.host());
    }
}

}  // namespace
