// Clip playback's hot path measured beside the decoder's own command line, in one run:
//
// 1. CPU per frame of a 1080p30 H.264 clip: the command line decoding alone, and decoding
//    plus conversion to RGBA, with the same thread count; beside the engine's decode thread
//    (demux, decode, convert into the frames it hands the frame thread).
// 2. The frame thread's cost of taking and uploading a new picture, beside a bare upload of
//    the same picture into a texture of its own, timed right after it under the same load.
// 3. Over the clip at 60 Hz on the real clock: the share of the clip's frames shown.
// 4. An uncached thumbnail beside the command line making the same one.
//
//   clip_bench [seconds threads]   (defaults: 10 4)
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/common/process.h"
#include "gpu/gpu.h"
#include "sources/clip_decoder.h"
#include "sources/clip_source.h"
#include "sources/media_library.h"

namespace {

using namespace virel;
using test::runProcess;

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// "bench: utime=1.234s stime=0.056s rtime=..." from ffmpeg -benchmark: user plus system.
double ffmpegCpu(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-benchmark"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = runProcess(argv);
    const std::string text = r.out + r.err;
    const size_t u = text.find("utime="), s = text.find("stime=");
    if (r.status != 0 || u == std::string::npos || s == std::string::npos) {
        std::fprintf(stderr, "ffmpeg gave no benchmark line:\n%s", text.c_str());
        return -1;
    }
    return std::atof(text.c_str() + u + 6) + std::atof(text.c_str() + s + 6);
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
    char tmpl[] = "/tmp/virel_clip_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    const std::string clip = dir + "/clip_1080p30.mp4";
    std::printf("making a %d s 1080p30 H.264 clip...\n", seconds);
    const auto made = runProcess({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                  "testsrc2=s=1920x1080:r=30:d=" + std::to_string(seconds), "-c:v", "libx264",
                                  "-preset", "veryfast", "-pix_fmt", "yuv420p", clip});
    if (made.status != 0) {
        std::fprintf(stderr, "%s", made.err.c_str());
        return 1;
    }
    const int frames = seconds * 30;
    const std::string t = std::to_string(threads);

    // 1. decode CPU per frame
    const double cliDecode = ffmpegCpu({"-threads", t, "-i", clip, "-f", "null", "-"}) / frames;
    const double cliConvert = ffmpegCpu({"-threads", t, "-i", clip, "-pix_fmt", "rgba", "-f", "null", "-"}) / frames;
    double engine = 0;
    int decoded = 0;
    {
        std::string error;
        ClipDecoderOptions options;
        options.threads = threads;
        const double before = cpuSeconds();
        auto d = ClipDecoder::open(clip, options, error);
        if (!d) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        while (!d->drained()) {
            if (auto f = d->pop()) {
                ++decoded;
                d->pool().give(std::move(f));
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        engine = (cpuSeconds() - before) / decoded;
    }
    std::printf("\ndecode CPU per frame, %d threads (%d frames)\n", threads, frames);
    std::printf("  command line, decode alone        %7.2f ms   1.00x\n", cliDecode * 1e3);
    std::printf("  command line, decode + RGBA       %7.2f ms   %.2fx\n", cliConvert * 1e3, cliConvert / cliDecode);
    std::printf("  engine decode thread (+ RGBA)     %7.2f ms   %.2fx   (%d frames)\n", engine * 1e3, engine / cliDecode,
                decoded);
    std::fflush(stdout);

    // 2. upload on the frame thread
    std::string error;
    auto gpu = Gpu::createSurfaceless(error);
    if (!gpu) {
        std::fprintf(stderr, "no GPU: %s\n", error.c_str());
        return 1;
    }
    TextureStore& store = gpu->textures();
    std::vector<uint8_t> bytes(1920u * 1080u * 4u, 128);
    const uint32_t bare = store.make(1920, 1080, TexFormat::RGBA8);
    std::vector<uint8_t> back;
    for (int i = 0; i < 5; ++i) store.upload(bare, bytes.data(), bytes.size());
    const int uploads = 60;
    double bareSeconds = 0;
    double start = 0;
    ClipSource source;
    source.init(&store, error);
    if (!source.load(clip, error)) return 1;
    double acquireSeconds = 0;
    int fresh = 0;
    double now = 1000.0;
    source.play();
    // A stepped clock one frame of the clip per step: every step takes and uploads a picture.
    ClipSource stepped([&now] { return now; });
    stepped.init(&store, error);
    stepped.load(clip, error);
    stepped.play();
    uint32_t shown = 0;
    for (int i = 0; i < uploads + 5; ++i) {
        now += 1.0 / 30;
        // Each step takes the picture due; the decoder is given the time to deliver it.
        for (int tries = 0; tries < 20000; ++tries) {
            bool isFresh = false;
            const double a = wallSeconds();
            const uint32_t handle = stepped.acquire(now, isFresh);
            const double b = wallSeconds();
            if (isFresh) {
                shown = handle;
                if (i >= 5) {
                    acquireSeconds += b - a;
                    ++fresh;
                    // The same picture uploaded bare into a texture of its own, right after,
                    // under the same load.
                    const auto picture = stepped.currentFrame();
                    const double c = wallSeconds();
                    store.upload(bare, picture->rgba.data(), picture->rgba.size());
                    bareSeconds += wallSeconds() - c;
                }
            }
            if (stepped.caughtUp()) break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        stepped.frameCommitted(nullptr);
    }
    store.readRGBA8(shown, back);
    const double engineUploadMs = acquireSeconds / (fresh > 0 ? fresh : 1) * 1e3;
    const double bareMs = bareSeconds / (fresh > 0 ? fresh : 1) * 1e3;
    std::printf("\nframe thread per new 1080p picture (%d pictures)\n", fresh);
    std::printf("  bare RGBA upload                  %7.2f ms   1.00x\n", bareMs);
    std::printf("  engine acquire (take + upload)    %7.2f ms   %.2fx\n", engineUploadMs, engineUploadMs / bareMs);

    // 3. frames shown at 60 Hz on the real clock
    std::set<double> seen;
    const double begin = wallSeconds();
    double tick = begin;
    while (wallSeconds() - begin < seconds - 0.2) {
        bool isFresh = false;
        source.acquire(wallSeconds(), isFresh);
        source.frameCommitted(nullptr);
        if (auto f = source.currentFrame()) seen.insert(f->pts);
        tick += 1.0 / 60;
        const double wait = tick - wallSeconds();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    }
    const int expected = static_cast<int>((seconds - 0.2) * 30);
    std::printf("\nat 60 Hz for %.1f s: %zu of %d frames shown (%.1f%%)\n", seconds - 0.2, seen.size(), expected,
                100.0 * static_cast<double>(seen.size()) / expected);

    // 4. uncached thumbnail
    start = wallSeconds();
    const std::string jpeg = virelClipThumbnail(clip, 320);
    const double ours = wallSeconds() - start;
    start = wallSeconds();
    const auto cli = runProcess({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-ss",
                                 std::to_string(0.1 * seconds), "-i", clip, "-frames:v", "1", "-vf", "scale=320:-1",
                                 "-q:v", "5", dir + "/thumb.jpg"});
    const double theirs = wallSeconds() - start;
    std::printf("\nuncached thumbnail (%zu bytes)\n", jpeg.size());
    std::printf("  command line                      %7.1f ms   1.00x\n", theirs * 1e3);
    std::printf("  engine                            %7.1f ms   %.2fx\n", ours * 1e3, ours / theirs);
    (void)cli;

    std::filesystem::remove_all(dir);
    return 0;
}
