// The windowed frame loop's own cost and steadiness, under a private Xvfb display.
//
// 1. CPU time per frame of the windowed loop (pacing, polling, present and swap included) next
//    to the CPU time per frame of the same number of frames rendered back to back without a
//    window, at the same size, in the same process: the ratio is what the loop adds.
// 2. Frame-to-frame intervals of the windowed loop at a size this machine renders well inside
//    a display interval: median and 99th percentile against the display interval.
//
//   loop_bench [width height seconds]   (defaults: 1280 720 5, then 320 180 for the jitter)
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "../../tests/common/xvfb.h"
#include "host/frame_loop.h"
#include "host/frame_steps.h"
#include "host/main_loop.h"
#include "host/output_window.h"
#include "host/startup.h"

namespace {

using namespace virel;

// who: RUSAGE_SELF (every thread, the rasteriser's workers included) or RUSAGE_THREAD (the
// calling thread: the frame loop itself, its waits and polls, and the encoding of the frames).
double cpuSeconds(int who = RUSAGE_SELF) {
    rusage u{};
    getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

struct Result {
    uint64_t frames = 0;
    double wallSeconds = 0;
    double windowedCpuPerFrame = 0;
    double headlessCpuPerFrame = 0;
    double presentedCpuPerFrame = 0;  // the same frames back to back, presented and swapped
    double windowedMainPerFrame = 0;  // main thread only
    double presentedMainPerFrame = 0;
    std::vector<double> intervalsMs;
};

Result measure(int width, int height, double seconds) {
    MainLoop loop;  // its own: the frame limit quits the loop it runs on
    Result res;
    std::string why;
    auto window = OutputWindow::create(width, height, why);
    if (!window) {
        std::fprintf(stderr, "loop_bench: no window: %s\n", why.c_str());
        return res;
    }
    Renderer r;
    r.gpu = Gpu::createOnCurrentContext(why);
    Options o;
    o.width = static_cast<uint32_t>(width);
    o.height = static_cast<uint32_t>(height);
    if (!r.gpu || startCore(o, r, VIREL_SOURCE_DIR "/engine/kernels") >= 0) return res;
    window->show();

    const auto frameLimit = static_cast<uint64_t>(seconds * window->refreshRateHz());
    std::vector<double> starts;
    starts.reserve(frameLimit + 8);
    FrameLoop frames(r, window.get(), loop);
    frames.hooks.beginFrame = [&starts] { starts.push_back(hostNowSeconds()); };
    // Warm-up: every pipeline's first draw compiles it.
    for (int i = 0; i < 5; ++i) frames.renderOneFrame(true);
    starts.clear();
    r.frames.store(0);
    r.frameLimit = frameLimit;

    const double cpu0 = cpuSeconds(), main0 = cpuSeconds(RUSAGE_THREAD), wall0 = hostNowSeconds();
    frames.run();
    const double mainRun = cpuSeconds(RUSAGE_THREAD) - main0;
    res.wallSeconds = hostNowSeconds() - wall0;
    res.frames = r.frames.load();
    res.windowedCpuPerFrame = (cpuSeconds() - cpu0) / static_cast<double>(res.frames);
    res.windowedMainPerFrame = mainRun / static_cast<double>(res.frames);
    for (size_t i = 1; i < starts.size(); ++i) res.intervalsMs.push_back((starts[i] - starts[i - 1]) * 1000);

    const double cpu1 = cpuSeconds();
    for (uint64_t i = 0; i < res.frames; ++i) {
        renderFrame(r, hostNowSeconds());
        r.frameCommands->waitUntilCompleted();
        r.frameCommands.reset();
    }
    res.headlessCpuPerFrame = (cpuSeconds() - cpu1) / static_cast<double>(res.frames);

    // The frames' own work in the windowed run, without the loop: render, present, swap.
    int fbWidth = 0, fbHeight = 0;
    window->framebufferSize(fbWidth, fbHeight);
    const double cpu2 = cpuSeconds(), main2 = cpuSeconds(RUSAGE_THREAD);
    for (uint64_t i = 0; i < res.frames; ++i) {
        const Frame out = renderFrame(r, hostNowSeconds());
        r.gpu->present(out.handle, fbWidth, fbHeight);
        r.frameCommands->commit();
        r.frameCommands.reset();
        window->swapBuffers();
    }
    r.gpu->commandBuffer()->waitUntilCompleted();
    res.presentedCpuPerFrame = (cpuSeconds() - cpu2) / static_cast<double>(res.frames);
    res.presentedMainPerFrame = (cpuSeconds(RUSAGE_THREAD) - main2) / static_cast<double>(res.frames);

    r.frameCommands.reset();
    r.pool.destroyAll();
    r.gpu.reset();
    return res;
}

void report(const Result& r) {
    std::printf("  CPU per frame: windowed loop %.3f ms; the same frames back to back: presented %.3f ms "
                "(loop / presented %.3f), headless %.3f ms (loop / headless %.3f)\n",
                r.windowedCpuPerFrame * 1000, r.presentedCpuPerFrame * 1000,
                r.presentedCpuPerFrame > 0 ? r.windowedCpuPerFrame / r.presentedCpuPerFrame : 0.0,
                r.headlessCpuPerFrame * 1000, r.headlessCpuPerFrame > 0 ? r.windowedCpuPerFrame / r.headlessCpuPerFrame : 0.0);
    std::printf("  main thread only: windowed loop %.3f ms, presented back to back %.3f ms (ratio %.3f)\n",
                r.windowedMainPerFrame * 1000, r.presentedMainPerFrame * 1000,
                r.presentedMainPerFrame > 0 ? r.windowedMainPerFrame / r.presentedMainPerFrame : 0.0);
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    test::Xvfb xvfb;
    if (!xvfb.start()) {
        std::fprintf(stderr, "loop_bench: Xvfb is not available\n");
        return 1;
    }
    const int w = argc > 2 ? std::atoi(argv[1]) : 1280, h = argc > 2 ? std::atoi(argv[2]) : 720;
    const double seconds = argc > 3 ? std::atof(argv[3]) : 5.0;

    const Result big = measure(w, h, seconds);
    std::printf("\nwindowed loop, empty rack, %dx%d: %llu frames in %.2f s (%.1f fps)\n", w, h,
                static_cast<unsigned long long>(big.frames), big.wallSeconds,
                big.wallSeconds > 0 ? static_cast<double>(big.frames) / big.wallSeconds : 0.0);
    report(big);

    const Result small = measure(320, 180, seconds);
    const double interval = 1000.0 / 60.0;
    std::printf("windowed loop, empty rack, 320x180: %llu frames; interval median %.3f ms, p99 %.3f ms, "
                "max %.3f ms (display interval %.3f ms)\n",
                static_cast<unsigned long long>(small.frames), percentile(small.intervalsMs, 0.5),
                percentile(small.intervalsMs, 0.99), percentile(small.intervalsMs, 1.0), interval);
    report(small);
    return 0;
}
