// libFuzzer target: any bytes as a clip file. The engine's own handling of what the demuxer
// and decoder report (sizes, times, rotation, the picture conversion, probes and thumbnails)
// must neither crash nor hang on it. Built and run by run_clip_fuzzer.sh.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "sources/clip_decoder.h"
#include "sources/media_library.h"

namespace {

// One scratch file for the whole run, removed at exit (a plain buffer: it outlives the
// statics that exit destroys before its handlers run).
char gScratch[] = "/tmp/virel_clip_fuzz_XXXXXX";

std::string scratchFile() {
    static const bool made = [] {
        const int fd = mkstemp(gScratch);
        if (fd < 0) return false;
        close(fd);
        std::atexit([] { unlink(gScratch); });
        return true;
    }();
    return made ? std::string(gScratch) : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = scratchFile();
    if (path.empty()) return 0;
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0) return 0;
    const bool written = write(fd, data, size) == static_cast<ssize_t>(size);
    close(fd);
    if (!written) return 0;

    virel::ClipInfo info;
    if (virel::virelProbeClip(path, info) && (info.width <= 0 || info.height <= 0)) __builtin_trap();
    virel::virelClipThumbnail(path, 32);
    std::string error;
    virel::ClipDecoderOptions options;
    options.threads = 1;
    auto d = virel::ClipDecoder::open(path, options, error);
    if (!d) {
        if (error.empty()) __builtin_trap();  // a refusal always says why
        return 0;
    }
    // A few pictures, a seek back and a few more; every picture is whole.
    for (int i = 0, got = 0; i < 400 && got < 6 && !d->drained() && !d->failed(nullptr); ++i) {
        if (auto f = d->pop()) {
            if (f->rgba.size() != static_cast<size_t>(f->width) * f->height * 4 || f->width <= 0) __builtin_trap();
            if (++got == 3) d->seek(0.05, 0);
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    return 0;
}
