// The feed's decode side, each beside its floor in the same run, on the same 1280x720 JPEG:
//   - FeedDecode (the decode thread's work per frame: header limits, a pooled buffer, the
//     decode, the picture handed back) beside BareDecode (TurboJPEG into one preallocated
//     buffer);
//   - ArrivalToReady: a peer on this machine sends the JPEG at 30 fps; the time from a frame's
//     arrival on the client thread to its decoded picture being available to the frame thread
//     (polled every 0.2 ms), beside BareDecode: the target is decode time plus hand-off, well
//     inside one frame interval;
//   - FeedViewShow (the frame thread's upload of a decoded picture) beside BareUpload (the
//     texture store's upload of the same bytes into a texture of that size), on the software
//     rasteriser's context.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "gpu/gpu.h"
#include "host/feed_view.h"
#include "net/ws_server.h"
#include "sources/feed_jpeg.h"
#include "sources/feed_source.h"

namespace {

using namespace virel;

// A camera-like picture: a gradient with noise, so the entropy decoder has real work.
const std::string& frameJpeg() {
    static const std::string jpeg = [] {
        const int w = 1280, h = 720;
        std::vector<uint8_t> rgb(size_t(w) * h * 3);
        std::mt19937 rng(7);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
                const int n = int(rng() % 24);
                p[0] = uint8_t((x * 200) / w + n);
                p[1] = uint8_t((y * 200) / h + n);
                p[2] = uint8_t(((x + y) * 100) / (w + h) + n);
            }
        tjhandle t = tjInitCompress();
        unsigned char* out = nullptr;
        unsigned long size = 0;
        tjCompress2(t, rgb.data(), w, w * 3, h, TJPF_RGB, &out, &size, TJSAMP_420, 75, 0);
        std::string s(reinterpret_cast<const char*>(out), size);
        tjFree(out);
        tjDestroy(t);
        return s;
    }();
    return jpeg;
}

void BareDecode(benchmark::State& state) {
    const std::string& jpeg = frameJpeg();
    tjhandle t = tjInitDecompress();
    std::vector<uint8_t> pixels(1280 * 720 * 4);
    const int flags = static_cast<int>(state.range(0));
    for (auto _ : state) {
        tjDecompress2(t, reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size(), pixels.data(), 1280, 1280 * 4, 720,
                      TJPF_RGBA, flags);
        benchmark::DoNotOptimize(pixels.data());
    }
    tjDestroy(t);
}
// Without flags, and with the two the feed sets (stop on warnings, limit progressive scans).
BENCHMARK(BareDecode)->Arg(0)->Arg(TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS)->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()->UseRealTime();

void FeedDecode(benchmark::State& state) {
    const std::string& jpeg = frameJpeg();
    FeedJpegDecoder decoder;
    std::string error;
    for (auto _ : state) {
        auto image = std::make_unique<FeedImage>();
        if (!decoder.decode(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size(), *image, error))
            state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(image->pixels.get());
    }
}
BENCHMARK(FeedDecode)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

std::string onkvFrame(uint32_t tag) {
    std::string f = "ONKV";
    const uint8_t fields[8] = {1, 0, 0x00, 0x05, 0xD0, 0x02, 1, 0};  // v1, 1280, 720, JPEG, stream 0
    f.append(reinterpret_cast<const char*>(fields), 8);
    for (int i = 0; i < 4; ++i) f.push_back(char((tag >> (8 * i)) & 0xFF));
    f.append(8, '\0');
    return f + frameJpeg();
}

void ArrivalToReady(benchmark::State& state) {
    WsServer peer;
    std::atomic<int> subscriber{-1};
    peer.onMessage = [&](int fd, const char*, size_t) { subscriber.store(fd); };
    WsServerConfig config;
    config.pollMs = 1;
    if (!peer.start(config)) {
        state.SkipWithError("no peer socket");
        return;
    }
    FeedJpegDecoder decoder;
    FeedSource feed(0);
    FeedEnv env;
    env.decode = [&decoder](const uint8_t* b, size_t n, FeedImage& out, std::string& error) {
        return decoder.decode(b, n, out, error);
    };
    feed.setEnv(env);
    LiveRequest request;
    request.endpoint = "127.0.0.1:" + std::to_string(peer.port());
    std::string error;
    feed.choose(request, error);
    while (subscriber.load() < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::atomic<bool> sending{true};
    std::thread sender([&] {
        uint32_t tag = 0;
        auto next = std::chrono::steady_clock::now();
        while (sending.load()) {
            peer.enqueue(subscriber.load(), onkvFrame(tag++), false, true);
            next += std::chrono::microseconds(33333);
            std::this_thread::sleep_until(next);
        }
    });
    for (auto _ : state) {
        std::unique_ptr<FeedImage> img;
        while (!(img = feed.takeNewest())) std::this_thread::sleep_for(std::chrono::microseconds(200));
        const uint64_t now = wsClientNowNs();
        state.SetIterationTime(double(now - img->receivedNs) / 1e9);
    }
    sending.store(false);
    sender.join();
    feed.release();
    peer.stop();
}
BENCHMARK(ArrivalToReady)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(60);

Gpu* benchGpu() {
    static std::unique_ptr<Gpu> gpu = [] {
        std::string error;
        return Gpu::createSurfaceless(error);
    }();
    return gpu.get();
}

FeedImage decodedFrame() {
    FeedJpegDecoder decoder;
    FeedImage img;
    std::string error;
    decoder.decode(reinterpret_cast<const uint8_t*>(frameJpeg().data()), frameJpeg().size(), img, error);
    return img;
}

void BareUpload(benchmark::State& state) {
    Gpu* gpu = benchGpu();
    if (!gpu) return state.SkipWithError("no GPU context");
    const FeedImage img = decodedFrame();
    const uint32_t handle = gpu->textures().make(1280, 720, TexFormat::RGBA8);
    for (auto _ : state) gpu->textures().upload(handle, img.pixels->bytes.get(), size_t(1280) * 720 * 4);
}
BENCHMARK(BareUpload)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void FeedViewShow(benchmark::State& state) {
    Gpu* gpu = benchGpu();
    if (!gpu) return state.SkipWithError("no GPU context");
    const FeedImage img = decodedFrame();
    FeedView view(gpu->textures());
    view.show(img);
    for (auto _ : state) view.show(img);
}
BENCHMARK(FeedViewShow)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
