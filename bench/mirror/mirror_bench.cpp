// Mirror streams at a 1280x720 output and a 480x270 stream, each figure beside its baseline in
// the same run (medians, interleaved so both see the same machine load):
//  1. the frame thread's cost of one capture (recording the downscale and the read-back, then
//     mapping the finished slot and queuing it) beside one passthrough pass into a 480x270
//     target; and the time spent inside the read-back call when it is issued in the frame that
//     drew the picture beside issuing it one frame later, once that frame has completed;
//  2. the worker's encode (JPEG, header, one copy to a viewer) beside TurboJPEG alone on the
//     same pixels;
//  3. the whole frame with three streams watched at 30 fps beside the same frame with none.
//
//   mirror_bench [iterations]
#include <turbojpeg.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "host/frame_steps.h"
#include "host/options.h"
#include "host/startup.h"
#include "mirror/mirror_bank.h"

namespace {

using namespace virel;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void row(const char* what, double value, const char* base, double baseValue) {
    std::printf("  %-44s %9.3f ms   %-30s %9.3f ms   ratio %6.2f\n", what, value, base, baseValue,
                baseValue > 0 ? value / baseValue : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    const int iterations = argc > 1 ? std::max(5, std::atoi(argv[1])) : 30;
    Options o;
    o.width = 1280;
    o.height = 720;
    o.headless = true;
    static Renderer r;
    if (startCore(o, r, VIREL_SOURCE_DIR "/engine/kernels") >= 0) return 1;
    Gpu& gpu = *r.gpu;
    const uint32_t source = r.testPattern;

    uint64_t sentBytes = 0;
    r.mirrors = std::make_unique<MirrorBank>();
    r.mirrors->setSend([&sentBytes](int, std::string bytes) { sentBytes += bytes.size(); });
    if (!r.mirrors->init(&gpu, gpu.blitPipeline())) return 1;
    MirrorBank& bank = *r.mirrors;
    bank.setCurrentClient(1);

    // ---- 1. frame-thread cost of a capture beside one passthrough pass
    const uint32_t small = gpu.textures().make(480, 270, TexFormat::RGBA8);
    const uint32_t big = gpu.textures().make(1280, 720, TexFormat::RGBA8);
    GpuReadback pbo = GpuReadback::create(static_cast<size_t>(2048) * 270);
    bank.setWidth(0, 480);
    bank.setFps(0, 30);
    bank.watch(0, true);
    FullscreenPass frameWork;  // stands for the frame's own passes before the capture
    frameWork.pipeline = gpu.blitPipeline();
    frameWork.target = big;
    frameWork.input0 = source;
    FullscreenPass down = frameWork;
    down.target = small;

    std::vector<double> captureMs, passMs, passGpuMs, readNowMs, readLaterMs, mapMs;
    double now = 10.0;
    for (int i = 0; i < iterations + 3; ++i) {
        const bool measured = i >= 3;  // the first draws compile the pipeline
        // Capture: offer() on the frame thread, then the slot's completion handler (timed by
        // handlers of our own around it, which run in order on the same buffer).
        // In steady state each frame pays for one capture in three places: the read-back of the
        // last frame's picture at its start, the downscale pass, and mapping the read-back slot
        // in its completion handler (timed by handlers of our own around it, which run in order).
        auto cb = gpu.commandBuffer();
        double handlerStart = 0, handlerEnd = 0;
        cb->addCompletedHandler([&](const CommandBuffer&) { handlerStart = hostNowSeconds(); });
        double t0 = hostNowSeconds();
        bank.frameStarted(cb.get());
        double spent = hostNowSeconds() - t0;
        cb->addCompletedHandler([&](const CommandBuffer&) { handlerEnd = hostNowSeconds(); });
        gpu.draw(frameWork);
        t0 = hostNowSeconds();
        bank.offer(-1, cb.get(), source, now);
        spent += hostNowSeconds() - t0;
        cb->commit();
        cb->waitUntilCompleted();
        bank.worker().sync();
        now += 1.0;
        if (measured) captureMs.push_back((spent + handlerEnd - handlerStart) * 1000);

        // One passthrough pass into a 480x270 target, the same picture.
        cb = gpu.commandBuffer();
        gpu.draw(frameWork);
        t0 = hostNowSeconds();
        gpu.draw(down);
        const double drawMs = (hostNowSeconds() - t0) * 1000;
        // The read-back issued in the same frame, behind the frame's own work...
        t0 = hostNowSeconds();
        gpu.readInto(small, pbo, 2048);
        const double sameFrame = (hostNowSeconds() - t0) * 1000;
        cb->commit();
        cb->waitUntilCompleted();
        t0 = hostNowSeconds();
        pbo.map();
        const double map = (hostNowSeconds() - t0) * 1000;
        pbo.unmap();
        // ...and one frame later, once the picture is finished, before the next frame's work.
        cb = gpu.commandBuffer();
        t0 = hostNowSeconds();
        gpu.readInto(small, pbo, 2048);
        const double nextFrame = (hostNowSeconds() - t0) * 1000;
        gpu.draw(frameWork);
        cb->commit();
        cb->waitUntilCompleted();
        // The pass alone in a buffer of its own, for its GPU time.
        cb = gpu.commandBuffer();
        gpu.draw(down);
        cb->commit();
        cb->waitUntilCompleted();
        if (measured) {
            passGpuMs.push_back(static_cast<double>(cb->gpuTimeNs()) / 1e6);
            passMs.push_back(drawMs);
            readNowMs.push_back(sameFrame);
            readLaterMs.push_back(nextFrame);
            mapMs.push_back(map);
        }
    }
    bank.watch(0, false);

    // ---- 2. the worker's encode beside TurboJPEG alone, on the read-back pixels
    std::vector<uint8_t> pixels;
    gpu.textures().readRGBA8(bank.stream(0).targetHandle(0), pixels);
    const int w = 480, h = 270;
    MirrorStreamCapture solo;
    JpegEncoder encoder;
    solo.configure(nullptr, 0, nullptr, &encoder, 0, w, [&sentBytes](int, std::string b) { sentBytes += b.size(); });
    solo.watch(1, true);
    tjhandle tj = tjInitCompress();
    std::vector<unsigned char> out(tjBufSize(w, h, TJSAMP_420));
    std::vector<double> encodeMs, turboMs;
    for (int i = 0; i < iterations * 10; ++i) {
        double t0 = hostNowSeconds();
        solo.encodeAndSend(pixels.data(), w, h, w * 4, static_cast<uint32_t>(i + 1));
        encodeMs.push_back((hostNowSeconds() - t0) * 1000);
        t0 = hostNowSeconds();
        unsigned char* p = out.data();
        unsigned long size = out.size();
        tjCompress2(tj, pixels.data(), w, w * 4, h, TJPF_RGBX, &p, &size, TJSAMP_420, 60, TJFLAG_NOREALLOC);
        turboMs.push_back((hostNowSeconds() - t0) * 1000);
    }
    tjDestroy(tj);

    // ---- 3. the whole frame, three streams watched at 30 fps beside none
    r.graph.channelOut = channelOutCaptured;
    for (int s = 0; s < 3; ++s) bank.setFps(s, 30);
    bank.setWidth(0, 480);
    auto wholeFrame = [&](double t) {
        const double t0 = hostNowSeconds();
        const Frame outFrame = renderFrame(r, t);
        channelOutCaptured(-1, outFrame, &r);
        r.frameCommands->commit();
        r.frameCommands->waitUntilCompleted();
        r.frameCommands.reset();
        return (hostNowSeconds() - t0) * 1000;
    };
    std::vector<double> watchedMs, idleMs;
    double t = 100.0;
    for (int i = 0; i < iterations + 3; ++i) {
        for (int s = 0; s < 3; ++s) bank.watch(s, true);
        // Frame times 1/30 s apart: every frame is due on all three streams.
        const double a = wholeFrame(t += 1.0 / 30);
        for (int s = 0; s < 3; ++s) bank.watch(s, false);
        const double b = wholeFrame(t += 1.0 / 30);
        if (i >= 3) {
            watchedMs.push_back(a);
            idleMs.push_back(b);
        }
    }
    bank.worker().sync();

    std::printf("\nmirror streams, 1280x720 output, 480x270 stream, %d iterations (medians)\n", iterations);
    row("capture on the frame thread", median(captureMs), "passthrough pass 480x270", median(passMs));
    row("capture on the frame thread", median(captureMs), "the same pass, GPU time", median(passGpuMs));
    row("read-back call, same frame", median(readNowMs), "read-back call, next frame", median(readLaterMs));
    row("map of a finished slot", median(mapMs), "passthrough pass 480x270", median(passMs));
    row("worker encode and send", median(encodeMs), "TurboJPEG alone", median(turboMs));
    row("whole frame, three streams at 30 fps", median(watchedMs), "whole frame, no viewers", median(idleMs));
    std::printf("  dropped: %llu %llu %llu, bytes sent: %llu\n", static_cast<unsigned long long>(bank.dropped(0)),
                static_cast<unsigned long long>(bank.dropped(1)), static_cast<unsigned long long>(bank.dropped(2)),
                static_cast<unsigned long long>(sentBytes));

    r.graph.channelOut = nullptr;
    pbo = GpuReadback();
    r.mirrors.reset();
    r.frameCommands.reset();
    r.pool.destroyAll();
    r.gpu.reset();
    return 0;
}
