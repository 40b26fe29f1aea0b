// Mirror streams without a GPU: the header layout, the width, rate and height rules, the pacing
// of captures over injected frame times, viewer lists and disconnect masks, and the worker's
// encode-and-send path with a recording sender.
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <cmath>
#include <limits>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "mirror/jpeg_encoder.h"
#include "mirror/mirror_bank.h"
#include "mirror/mirror_frame.h"
#include "mirror/serial_queue.h"

namespace {

using namespace virel;

struct Sent {
    int client;
    std::string bytes;
};

struct Recorder {
    std::mutex mutex;
    std::vector<Sent> sent;
    MirrorSendFn fn() {
        return [this](int client, std::string bytes) {
            std::lock_guard<std::mutex> lock(mutex);
            sent.push_back({client, std::move(bytes)});
        };
    }
};

uint32_t le(const std::string& b, size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
    return v;
}

TEST(MirrorHeader, FieldsAreLittleEndianAtTheirOffsets) {
    uint8_t h[kMirrorHeaderBytes];
    writeMirrorHeader(h, 480, 270, 2, 0x01020304u);
    const std::string b(reinterpret_cast<char*>(h), sizeof h);
    EXPECT_EQ(b.substr(0, 4), "VRLM");
    EXPECT_EQ(le(b, 4, 2), 2u);
    EXPECT_EQ(le(b, 6, 2), 480u);
    EXPECT_EQ(le(b, 8, 2), 270u);
    EXPECT_EQ(le(b, 10, 1), 1u);
    EXPECT_EQ(le(b, 11, 1), 2u);
    EXPECT_EQ(le(b, 12, 4), 0x01020304u);
}

TEST(MirrorRules, WidthClamps) {
    const struct { int in, out; } cases[] = {
        {100, 160}, {160, 160}, {0, 160}, {-5, 160}, {161, 160}, {333, 332}, {480, 480}, {961, 960}, {2000, 960},
        {std::numeric_limits<int>::max(), 960},
    };
    for (const auto& c : cases) EXPECT_EQ(clampMirrorWidth(c.in), c.out) << c.in;
}

TEST(MirrorRules, FpsClamps) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct { double in, previous, out; } cases[] = {
        {0.2, 12, 1}, {0, 12, 1}, {-3, 12, 1}, {12.5, 12, 12.5}, {30, 12, 30}, {31, 12, 30},
        {inf, 12, 30}, {-inf, 12, 1}, {nan, 7, 7},
    };
    for (const auto& c : cases) EXPECT_EQ(clampMirrorFps(c.in, c.previous), c.out) << c.in;
}

TEST(MirrorRules, HeightFollowsTheSourceAspect) {
    const struct { int width, sw, sh, out; } cases[] = {
        {320, 1920, 1080, 180},  // 16:9
        {320, 1000, 1000, 320},  // square
        {480, 0, 0, 270},        // nothing offered yet: 16:9
        {480, 640, 0, 270},
        {160, 1280, 720, 90},
        {332, 1280, 720, 186},   // 186.75 rounds to 187, then down to even
        {160, 16000, 10, 2},     // below 3
        {960, 10, 1000, 96000},  // tall source, even
    };
    for (const auto& c : cases) EXPECT_EQ(mirrorHeight(c.width, c.sw, c.sh), c.out) << c.width << " " << c.sw << "x" << c.sh;
}

// Frames offered at `hz` for `seconds` to a stream paced at `fps`: the indices captured.
std::vector<int> paced(double fps, double hz, int frames, double start = 10.0) {
    MirrorPacer p;
    std::vector<int> taken;
    for (int i = 0; i < frames; ++i) {
        const double now = start + i / hz;
        if (!p.due(now)) continue;
        p.taken(now, fps);
        taken.push_back(i);
    }
    return taken;
}

TEST(MirrorPacing, RatesOverInjectedFrameTimes) {
    // 12 fps against 60 Hz: every fifth frame, starting with the first.
    EXPECT_EQ(paced(12, 60, 21), (std::vector<int>{0, 5, 10, 15, 20}));
    // 12 fps against 10 Hz: every frame.
    EXPECT_EQ(paced(12, 10, 6), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    // 30 fps against 60 Hz: every other frame, with no drift over a long run.
    const std::vector<int> thirty = paced(30, 60, 600);
    EXPECT_EQ(thirty.size(), 300u);
}

TEST(MirrorPacing, NoBurstAfterAStall) {
    MirrorPacer p;
    p.taken(1.0, 10);  // due at 1.1
    // The frame thread stalls for half a second: one capture, then the cadence restarts from
    // there instead of catching up on the five it missed.
    ASSERT_TRUE(p.due(1.6));
    p.taken(1.6, 10);
    EXPECT_DOUBLE_EQ(p.nextDue(), 1.7);
    EXPECT_FALSE(p.due(1.6 + 1.0 / 60));
    // Within one interval late: the steady cadence keeps its phase.
    p.taken(1.75, 10);
    EXPECT_DOUBLE_EQ(p.nextDue(), 1.8);
    p.reset();
    EXPECT_TRUE(p.due(0.5));
}

TEST(MirrorBankViewers, WatchFollowsTheCurrentClientAndDisconnectReportsAMask) {
    MirrorBank bank;  // no GPU: viewer lists and settings only
    bank.watch(0, true);  // no current client yet: nothing
    EXPECT_EQ(bank.viewers(0), 0);

    bank.setCurrentClient(5);
    bank.watch(0, true);
    bank.watch(2, true);
    bank.watch(2, true);  // twice is still one viewer
    bank.watch(3, true);  // out of range
    bank.watch(-1, true);
    bank.setCurrentClient(6);
    bank.watch(2, true);
    EXPECT_EQ(bank.viewers(0), 1);
    EXPECT_EQ(bank.viewers(1), 0);
    EXPECT_EQ(bank.viewers(2), 2);
    EXPECT_EQ(bank.viewers(3), 0);

    EXPECT_EQ(bank.dropClient(5), 5u);  // streams 0 and 2
    EXPECT_EQ(bank.dropClient(5), 0u);
    EXPECT_EQ(bank.viewers(2), 1);
    EXPECT_EQ(bank.dropClient(6), 4u);
}

TEST(MirrorBankViewers, SettingsAndDefaults) {
    MirrorBank bank;
    EXPECT_EQ(bank.width(0), 480);
    EXPECT_EQ(bank.width(1), 320);
    EXPECT_EQ(bank.height(0), 270);
    EXPECT_EQ(bank.fps(2), 12);
    EXPECT_EQ(bank.format(0), "jpeg");
    bank.setWidth(0, 100);
    bank.setWidth(1, 333);
    bank.setFps(2, 0.2);
    bank.setFps(1, std::numeric_limits<double>::quiet_NaN());
    bank.setWidth(7, 500);
    EXPECT_EQ(bank.width(0), 160);
    EXPECT_EQ(bank.width(1), 332);
    EXPECT_EQ(bank.fps(2), 1);
    EXPECT_EQ(bank.fps(1), 12);
    EXPECT_EQ(bank.width(7), 0);
    EXPECT_EQ(bank.dropped(7), 0u);
}

TEST(MirrorBankViewers, ShutdownClearsViewersAndRefusesNewOnes) {
    MirrorBank bank;
    bank.setCurrentClient(3);
    bank.watch(1, true);
    bank.shutdown();
    EXPECT_EQ(bank.viewers(1), 0);
    bank.watch(1, true);
    EXPECT_EQ(bank.viewers(1), 0);
}

// The worker's half of a stream on CPU pixels: one JPEG per frame, one copy per viewer, the
// header naming the stream and the sequence it was given; a failed encode counts as dropped.
TEST(MirrorEncode, OneCopyPerViewerWithTheGivenSequence) {
    Recorder rec;
    SerialQueue queue;
    JpegEncoder encoder;
    MirrorStreamCapture s;
    s.configure(nullptr, 0, &queue, &encoder, 1, 160, rec.fn());
    const int w = 16, h = 8, stride = 256;
    std::vector<uint8_t> px(static_cast<size_t>(stride) * h, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) px[static_cast<size_t>(y * stride + x * 4)] = 255;  // red, X bytes zero

    s.encodeAndSend(px.data(), w, h, stride, 9);  // no viewers: nothing
    EXPECT_TRUE(rec.sent.empty());
    s.watch(11, true);
    s.watch(12, true);
    s.encodeAndSend(px.data(), w, h, stride, 9);
    ASSERT_EQ(rec.sent.size(), 2u);
    EXPECT_EQ(rec.sent[0].client, 11);
    EXPECT_EQ(rec.sent[1].client, 12);
    EXPECT_EQ(rec.sent[0].bytes, rec.sent[1].bytes);
    const std::string& m = rec.sent[0].bytes;
    EXPECT_EQ(m.substr(0, 4), "VRLM");
    EXPECT_EQ(le(m, 11, 1), 1u);
    EXPECT_EQ(le(m, 12, 4), 9u);
    EXPECT_EQ(s.sent(), 1u);

    tjhandle d = tjInitDecompress();
    int jw = 0, jh = 0, sub = 0, cs = 0;
    ASSERT_EQ(tjDecompressHeader3(d, reinterpret_cast<const unsigned char*>(m.data()) + kMirrorHeaderBytes,
                                  m.size() - kMirrorHeaderBytes, &jw, &jh, &sub, &cs), 0);
    EXPECT_EQ(jw, w);
    EXPECT_EQ(jh, h);
    EXPECT_EQ(sub, TJSAMP_420);
    tjDestroy(d);

    s.encodeAndSend(px.data(), w, h, 8, 10);  // stride too short for the width: encode fails
    EXPECT_EQ(s.dropped(), 1u);
    EXPECT_EQ(rec.sent.size(), 2u);
}

TEST(MirrorWorker, RunsTasksInOrderAndSyncWaitsForThem) {
    SerialQueue q;
    std::vector<int> order;
    EXPECT_FALSE(q.post([&] { order.push_back(0); }));  // not started
    ASSERT_TRUE(q.start());
    for (int i = 1; i <= 50; ++i) q.post([&order, i] { order.push_back(i); });
    q.sync();
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i + 1);
    q.stop();
    EXPECT_FALSE(q.post([] {}));
}

}  // namespace

namespace {

// A departed viewer's descriptor may be handed to the next client at once. Once removing a
// viewer has returned, the worker must not queue one more picture for that id, even one whose
// delivery to the viewers had already begun when the removal was asked for.
TEST(MirrorEncode, NoPictureIsQueuedForAViewerAfterItsRemovalReturns) {
    JpegEncoder encoder;
    MirrorStreamCapture s;
    std::atomic<bool> removed{false};
    std::atomic<int> late{0};
    std::thread remover;
    std::mutex m;
    std::condition_variable cv;
    s.configure(nullptr, 0, nullptr, &encoder, 0, 160, [&](int client, std::string) {
        if (client == 9 && !remover.joinable()) {
            // Mid-delivery, the server thread removes viewer 5 ...
            remover = std::thread([&] {
                s.watch(5, false);
                std::lock_guard<std::mutex> lock(m);
                removed.store(true);
                cv.notify_all();
            });
            // ... and may get to return from that first (allowed a moment to do so).
            std::unique_lock<std::mutex> lock(m);
            cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return removed.load(); });
        }
        if (client == 5 && removed.load()) late.fetch_add(1);
    });
    s.watch(9, true);
    s.watch(5, true);
    const int w = 16, h = 8;
    std::vector<uint8_t> px(static_cast<size_t>(w * h * 4), 128);
    s.encodeAndSend(px.data(), w, h, w * 4, 1);
    remover.join();
    EXPECT_TRUE(removed.load());
    EXPECT_EQ(late.load(), 0);
    EXPECT_EQ(s.viewers(), 1);
}

}  // namespace
