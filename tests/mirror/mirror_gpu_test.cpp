// Mirror streams on the software rasteriser: a small test-pattern frame watched on stream 0
// arrives as one VRLM message whose JPEG has the stream's size and shows the bars at the top;
// sequence numbers carry on for a new viewer; a blocked worker turns further captures into
// dropped frames without growing anything; shut-down finishes captures in flight by running
// the GPU's completions itself.
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "host/test_pattern.h"
#include "mirror/mirror_bank.h"
#include "support/gpu_fixture.h"

namespace {

using namespace virel;

struct Recorder {
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> sent;
    void add(int client, std::string bytes) {
        std::lock_guard<std::mutex> lock(mutex);
        sent.emplace_back(client, std::move(bytes));
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return sent.size();
    }
};

uint32_t le(const std::string& b, size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
    return v;
}

struct Decoded {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    const uint8_t* px(int x, int y) const { return &rgb[static_cast<size_t>((y * width + x) * 3)]; }
};

Decoded decode(const std::string& message) {
    Decoded d;
    tjhandle h = tjInitDecompress();
    const auto* jpeg = reinterpret_cast<const unsigned char*>(message.data()) + 16;
    const unsigned long size = message.size() - 16;
    int sub = 0, cs = 0;
    if (tjDecompressHeader3(h, jpeg, size, &d.width, &d.height, &sub, &cs) == 0) {
        d.rgb.resize(static_cast<size_t>(d.width * d.height * 3));
        if (tjDecompress2(h, jpeg, size, d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0) != 0) d.rgb.clear();
    }
    tjDestroy(h);
    return d;
}

class MirrorGpu : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        gpu = test::sharedGpu(&why);
        if (!gpu) GTEST_SKIP() << why;
        std::vector<uint8_t> px(static_cast<size_t>(kW * kH * 4));
        testPatternPixels(px.data(), kW, kH, true);  // as start-up uploads it: bars at the top
        source = gpu->textures().make(kW, kH, TexFormat::RGBA8);
        ASSERT_TRUE(gpu->textures().upload(source, px.data(), px.size()));
        bank.setSend([this](int c, std::string b) { rec.add(c, std::move(b)); });
        ASSERT_TRUE(bank.init(gpu, gpu->blitPipeline()));
    }

    // One frame at time `now` as the frame loop runs it: read-backs of finished captures first,
    // then the capture, committed and completed.
    void frame(double now, int channel = -1) {
        auto cb = gpu->commandBuffer();
        bank.frameStarted(cb.get());
        bank.offer(channel, cb.get(), source, now);
        cb->commit();
        cb->waitUntilCompleted();
    }
    // A frame with nothing captured (the read-back of the last one), then the worker's queue.
    void settle() {
        auto cb = gpu->commandBuffer();
        bank.frameStarted(cb.get());
        cb->commit();
        cb->waitUntilCompleted();
        bank.worker().sync();
    }

    static constexpr int kW = 64, kH = 36;
    Gpu* gpu = nullptr;
    uint32_t source = 0;
    Recorder rec;
    MirrorBank bank;
};

// The read-back underneath: rows top first at the stride asked for, and the refusals.
TEST_F(MirrorGpu, ReadBackKeepsRowsTopFirstAtTheStrideAndRefusesMisfits) {
    const int w = 5, h = 3;
    std::vector<uint8_t> px(static_cast<size_t>(w * h * 4));
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 7 + 1);
    const uint32_t tex = gpu->textures().make(w, h, TexFormat::RGBA8);
    const uint32_t half = gpu->textures().make(w, h, TexFormat::RGBA16F);
    ASSERT_TRUE(gpu->textures().upload(tex, px.data(), px.size()));
    GpuReadback buffer = GpuReadback::create(32 * h);
    GpuReadback tight = GpuReadback::create(32 * (h - 1) + w * 4 - 1);
    ASSERT_TRUE(buffer.valid());

    const struct { const char* what; uint32_t texture; GpuReadback* into; size_t stride; } refused[] = {
        {"unknown texture", 9999, &buffer, 32},  {"half-float texture", half, &buffer, 32},
        {"stride below a row", tex, &buffer, 16}, {"stride not whole pixels", tex, &buffer, 30},
        {"buffer too small", tex, &tight, 32},
    };
    for (const auto& c : refused) EXPECT_FALSE(gpu->readInto(c.texture, *c.into, c.stride)) << c.what;

    auto cb = gpu->commandBuffer();
    ASSERT_TRUE(gpu->readInto(tex, buffer, 32));
    cb->commit();
    cb->waitUntilCompleted();
    const uint8_t* bytes = buffer.map();
    ASSERT_NE(bytes, nullptr);
    for (int y = 0; y < h; ++y)
        EXPECT_EQ(std::vector<uint8_t>(bytes + y * 32, bytes + y * 32 + w * 4),
                  std::vector<uint8_t>(px.begin() + y * w * 4, px.begin() + (y + 1) * w * 4)) << "row " << y;
    EXPECT_FALSE(gpu->readInto(tex, buffer, 32)) << "a mapped buffer";
    buffer.unmap();
    EXPECT_TRUE(gpu->readInto(tex, buffer, 32));
    gpu->commandBuffer()->waitUntilCompleted();
}

TEST_F(MirrorGpu, AWatchedFrameArrivesAsAJpegOfTheStreamSizeRightWayUp) {
    bank.setCurrentClient(4);
    bank.setWidth(0, 160);
    bank.watch(0, true);
    frame(1.0);
    settle();
    ASSERT_EQ(rec.size(), 1u);
    const auto& [client, m] = rec.sent[0];
    EXPECT_EQ(client, 4);
    ASSERT_GT(m.size(), 16u);
    EXPECT_EQ(m.substr(0, 4), "VRLM");
    EXPECT_EQ(le(m, 4, 2), 2u);
    EXPECT_EQ(le(m, 6, 2), 160u);
    EXPECT_EQ(le(m, 8, 2), 90u);  // 64x36 is 16:9
    EXPECT_EQ(le(m, 10, 1), 1u);
    EXPECT_EQ(le(m, 11, 1), 0u);
    EXPECT_EQ(le(m, 12, 4), 1u);
    EXPECT_EQ(bank.height(0), 90);

    const Decoded d = decode(m);
    ASSERT_EQ(d.width, 160);
    ASSERT_EQ(d.height, 90);
    ASSERT_FALSE(d.rgb.empty());
    // Row 12 of 90 lies in the colour bars (top 38% of the pattern, inside the border): bar 1
    // is yellow, bar 2 cyan, bar 6 blue. The bottom band is the dark (12, 12, 20) background.
    const struct { int x, y, r, g, b; } probes[] = {
        {34, 12, 255, 255, 0}, {57, 12, 0, 255, 255}, {148, 12, 0, 0, 255}, {20, 80, 12, 12, 20},
    };
    for (const auto& p : probes) {
        const uint8_t* c = d.px(p.x, p.y);
        EXPECT_NEAR(c[0], p.r, 40) << p.x << "," << p.y;
        EXPECT_NEAR(c[1], p.g, 40) << p.x << "," << p.y;
        EXPECT_NEAR(c[2], p.b, 40) << p.x << "," << p.y;
    }
}

TEST_F(MirrorGpu, PacingAndSequenceCarryOnForANewViewer) {
    bank.setCurrentClient(1);
    bank.setWidth(0, 160);
    bank.setFps(0, 10);
    bank.watch(0, true);
    // 60 Hz frames for a tenth of a second and a bit: captures at 0 and 0.1 s only.
    for (int i = 0; i <= 7; ++i) frame(2.0 + i / 60.0);
    bank.worker().sync();  // the viewer list is read when a picture is encoded
    bank.setCurrentClient(2);
    bank.watch(0, true);
    frame(2.2);
    settle();
    ASSERT_EQ(rec.size(), 4u);
    EXPECT_EQ(le(rec.sent[0].second, 12, 4), 1u);
    EXPECT_EQ(le(rec.sent[1].second, 12, 4), 2u);
    // The new viewer's first picture carries the stream's next number, not 1.
    EXPECT_EQ(rec.sent[2].first, 1);
    EXPECT_EQ(rec.sent[3].first, 2);
    EXPECT_EQ(le(rec.sent[3].second, 12, 4), 3u);
}

TEST_F(MirrorGpu, ABlockedWorkerTurnsCapturesIntoDroppedFrames) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    bank.worker().post([&] {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return release; });
    });
    bank.setCurrentClient(9);
    bank.setWidth(0, 160);
    bank.setFps(0, 30);
    bank.watch(0, true);
    // Three slots fill and stay busy behind the blocked worker; every later due frame is dropped.
    for (int i = 0; i < 12; ++i) frame(3.0 + i / 30.0);
    EXPECT_EQ(bank.stream(0).inFlight(), 3);
    EXPECT_EQ(bank.dropped(0), 9u);
    EXPECT_EQ(rec.size(), 0u);
    const size_t storeSize = gpu->textures().size();
    for (int i = 12; i < 40; ++i) frame(3.0 + i / 30.0);
    EXPECT_EQ(gpu->textures().size(), storeSize);  // no new targets
    EXPECT_EQ(bank.stream(0).inFlight(), 3);
    EXPECT_EQ(bank.dropped(0), 37u);
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_one();
    bank.worker().sync();
    EXPECT_EQ(rec.size(), 3u);
    EXPECT_EQ(bank.stream(0).inFlight(), 0);
    // The slots come back: the next due frame is sent again.
    frame(5.0);
    settle();
    EXPECT_EQ(rec.size(), 4u);
}

TEST_F(MirrorGpu, ShutdownRunsTheCompletionsOfCapturesInFlight) {
    bank.setCurrentClient(3);
    bank.setWidth(1, 160);
    bank.watch(1, true);
    auto cb = gpu->commandBuffer();
    bank.offer(0, cb.get(), source, 1.0);
    cb->commit();  // nobody polls: only shutdown can finish it
    EXPECT_EQ(bank.stream(1).inFlight(), 1);
    bank.shutdown();
    EXPECT_EQ(bank.stream(1).inFlight(), 0);
    EXPECT_EQ(bank.viewers(1), 0);
    EXPECT_EQ(rec.size(), 0u);  // viewers were cleared first: nothing is sent into a closing server
}

TEST_F(MirrorGpu, ANewWidthTakesEffectOnceNothingIsInFlight) {
    // Asked for while a 160-wide picture is on its way: that one goes out at 160, the next
    // capture at 320.
    bank.setCurrentClient(1);
    bank.setWidth(2, 160);
    bank.setFps(2, 30);
    bank.watch(2, true);
    auto cb = gpu->commandBuffer();
    bank.offer(1, cb.get(), source, 1.0);
    bank.setWidth(2, 320);
    cb->commit();
    cb->waitUntilCompleted();
    settle();
    frame(1.5, 1);
    settle();
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_EQ(le(rec.sent[0].second, 6, 2), 160u);
    EXPECT_EQ(le(rec.sent[1].second, 6, 2), 320u);
    EXPECT_EQ(le(rec.sent[1].second, 8, 2), 180u);
    EXPECT_EQ(le(rec.sent[1].second, 11, 1), 2u);
}

}  // namespace
