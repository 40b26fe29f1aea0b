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

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

struct Result {
    uint64_t frames = 0;
    double wallSeconds = 0;
    double windowedCpuPerFrame = 0;
    double headlessCpuPerFrame = 0;
    std::vector<double> intervalsMs;
};

Result measure(int width, int height, double seconds, MainLoop& loop) {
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

    const double cpu0 = cpuSeconds(), wall0 = hostNowSeconds();
    frames.run();
    res.wallSeconds = hostNowSeconds() - wall0;
    res.frames = r.frames.load();
    res.windowedCpuPerFrame = (cpuSeconds() - cpu0) / static_cast<double>(res.frames);
    for (size_t i = 1; i < starts.size(); ++i) res.intervalsMs.push_back((starts[i] - starts[i - 1]) * 1000);

    const double cpu1 = cpuSeconds();
    for (uint64_t i = 0; i < res.frames; ++i) {
        renderFrame(r, hostNowSeconds());
        r.frameCommands->waitUntilCompleted();
        r.frameCommands.reset();
    }
    res.headlessCpuPerFrame = (cpuSeconds() - cpu1) / static_cast<double>(res.frames);

    r.frameCommands.reset();
    r.pool.destroyAll();
    r.gpu.reset();
    return res;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    MainLoop loop;
    test::Xvfb xvfb;
    if (!xvfb.start()) {
        std::fprintf(stderr, "loop_bench: Xvfb is not available\n");
        return 1;
    }
    const int w = argc > 2 ? std::atoi(argv[1]) : 1280, h = argc > 2 ? std::atoi(argv[2]) : 720;
    const double seconds = argc > 3 ? std::atof(argv[3]) : 5.0;

    const Result big = measure(w, h, seconds, loop);
    std::printf("\nwindowed loop, empty rack, %dx%d: %llu frames in %.2f s (%.1f fps)\n", w, h,
                static_cast<unsigned long long>(big.frames), big.wallSeconds,
                big.wallSeconds > 0 ? static_cast<double>(big.frames) / big.wallSeconds : 0.0);
    std::printf("  CPU per frame: windowed %.3f ms, headless %.3f ms, ratio %.3f\n", big.windowedCpuPerFrame * 1000,
                big.headlessCpuPerFrame * 1000,
                big.headlessCpuPerFrame > 0 ? big.windowedCpuPerFrame / big.headlessCpuPerFrame : 0.0);

    const Result small = measure(320, 180, seconds, loop);
    const double interval = 1000.0 / 60.0;
    std::printf("windowed loop, empty rack, 320x180: %llu frames; interval median %.3f ms, p99 %.3f ms, "
                "max %.3f ms (display interval %.3f ms)\n",
                static_cast<unsigned long long>(small.frames), percentile(small.intervalsMs, 0.5),
                percentile(small.intervalsMs, 0.99), percentile(small.intervalsMs, 1.0), interval);
    std::printf("  CPU per frame: windowed %.3f ms, headless %.3f ms, ratio %.3f\n", small.windowedCpuPerFrame * 1000,
                small.headlessCpuPerFrame * 1000,
                small.headlessCpuPerFrame > 0 ? small.windowedCpuPerFrame / small.headlessCpuPerFrame : 0.0);
    return 0;
}
