// Start-up of the GPU side of the engine and the headless run.
#include "host/startup.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/log.h"
#include "host/frame_steps.h"
#include "host/paths.h"
#include "host/test_pattern.h"

namespace virel {

std::string defaultKernelDir() {
    const std::string root = virelInstallRoot();
    // An empty install root gives the relative path engine/kernels, otherwise root/engine/kernels.
    return (root.empty() ? std::string("engine") : root + "/engine") + "/kernels";
}

void raiseDescriptorLimit() {
    rlimit limit{};
    // Nothing changes when the limit cannot be read or the soft limit already reaches the hard
    // one.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);  // failing leaves the old limit, which still works
}

int startCore(const Options& o, Renderer& r, const std::string& kernelDir) {
    std::string error;
    // A GPU the caller already placed in r.gpu is kept; only a missing one is created surfaceless.
    if (!r.gpu) r.gpu = Gpu::createSurfaceless(error);
    if (!r.gpu) {
        logLine(LogStream::Err, "virel: no GPU device\n");
        return 1;
    }
    logLine(LogStream::Out, "  gpu:     %s\n", r.gpu->name().c_str());
    r.width = static_cast<int>(o.width);
    r.height = static_cast<int>(o.height);
    r.frameLimit = o.frames;

    // For 1920x1080 the aspect is 1.778, written into every slot of every chain of the base grid
    // along with the colour setting.
    const float aspect = static_cast<float>(o.width) / static_cast<float>(o.height);
    for (auto& chain : r.rackBase) {
        for (ParamState& slot : chain) {
            slot.colour = o.colour;
            // The feedback value is copied only when feedback is on; otherwise each slot keeps its
            // own.
            if (o.feedbackOn) slot.feedback = o.feedback;
            setAspect(slot, aspect);
        }
    }

    if (o.feedback8bit) r.graph.historyFormat = TexFormat::RGBA8;
    if (o.feedbackOn) logLine(LogStream::Out, "  history: %s\n", texFormatName(r.graph.historyFormat));

    if (!r.gpu->buildPipelines(kernelDir, error)) {
        logText(LogStream::Err, error);
        return 1;
    }
    logLine(LogStream::Out, "  shaders: compiled at runtime (no offline shader toolchain needed)\n");

    // The allocator callbacks get the renderer as context and must be set before resize, which
    // allocates the scratch targets.
    r.pool.setAllocator(poolAlloc, poolFree, &r);
    if (!r.pool.resize(r.width, r.height, kScratchTargets, TexFormat::RGBA8)) {
        logLine(LogStream::Err, "virel: pool alloc failed\n");
        return 1;
    }
    logLine(LogStream::Out, "  pool:    %dx%d, %d scratch\n", r.width, r.height, r.pool.scratchCount());

    // The boolean puts the colour bars at the top of the picture (memory row 0 is the top).
    std::vector<uint8_t> pattern(static_cast<size_t>(r.width) * r.height * 4);
    // The buffer holds width x height x 4 bytes, matching the RGBA8 texture the upload fills.
    testPatternPixels(pattern.data(), r.width, r.height, true);
    GpuTexture patternTexture = GpuTexture::create(r.width, r.height, TexFormat::RGBA8);
    r.testPattern = r.gpu->textures().adopt(std::move(patternTexture));
    // Handle 0 means adopt failed; the upload is also checked, since either failure leaves no
    // pattern to show.
    if (r.testPattern == 0 || !r.gpu->textures().upload(r.testPattern, pattern.data(), pattern.size())) {
        logLine(LogStream::Err, "virel: test pattern alloc failed\n");
        return 1;
    }
    const Frame patternFrame{r.testPattern, TexFormat::RGBA8, r.width, r.height};
    // Both graph chains start on the pattern, so something is drawn before any source is chosen.
    r.graph.chain[0].input = patternFrame;
    r.graph.chain[1].input = patternFrame;

    // Each channel's ClipSource is created only if missing, then initialised on the GPU texture
    // table, made the active source and bound as the clip the channel follows.
    for (int c = 0; c < kChannels; ++c) {
        if (!r.clips[c]) r.clips[c] = std::make_unique<ClipSource>();
        if (!r.clips[c]->init(&r.gpu->textures(), error)) {
            logLine(LogStream::Err, "virel: %s\n", error.c_str());
            return 1;
        }
        r.activeSource[c].store(r.clips[c].get());
        r.channelClips[c].bind(&r.activeSource[c], r.clips[c].get());
        r.followedClips[c] = &r.channelClips[c];
    }
    for (uint32_t c = 0; c < kChannels; ++c) {
        // One persistent ingest target per channel, keyed kIngestKeyA + c, so the keys run
        // consecutively from kIngestKeyA.
        if (!r.pool.acquirePersistent(kIngestKeyA + c, TexFormat::RGBA8).valid()) {
            logLine(LogStream::Err, "virel: ingest target alloc failed\n");
            return 1;
        }
    }

    if (o.clipPath) {
        // --clip always loads into channel 0.
        ClipSource& clip = *r.clips[0];
        if (!clip.load(*o.clipPath, error)) {
            logLine(LogStream::Err, "virel: --clip %s: %s\n", o.clipPath->c_str(), error.c_str());
            return 1;
        }
        clip.setFit(o.fit);
        clip.setLoop(o.loop);
        clip.setRate(o.rate);
        clip.play();
        logLine(LogStream::Out, "  clip:    %s\n", o.clipPath->c_str());
        logLine(LogStream::Out, "  fit:     %s into %dx%d\n", fitModeName(o.fit), r.width, r.height);
    }

    // The headless rack gets Colour in slot 0 of chain 0, and Feedback in slot 1 when feedback is
    // on.
    if (o.headless) r.rackGraph.chain[0].slot[0].effect = EffectId::Colour;
    if (o.feedbackOn) r.rackGraph.chain[0].slot[1].effect = EffectId::Feedback;
    return -1;
}

int runHeadless(const Options& o, Renderer& r) {
    // Zero requested frames still renders one.
    const uint64_t count = o.frames > 0 ? o.frames : 1;
    ClipSource* clip = o.clipPath ? r.clips[0].get() : nullptr;
    if (clip) {
        // The clock starts at the first presented picture, so waiting here costs no frames.
        const double start = hostNowSeconds();
        double waited = 0;
        bool fresh = false;
        // Polls acquire until the clip reports ready or about 2 s pass, sleeping 5 ms between
        // tries.
        while (!clip->ready() && waited < 2.0) {
            clip->acquire(hostNowSeconds(), fresh);
            if (clip->ready()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            waited = hostNowSeconds() - start;
        }
        // Recomputed after the loop so the log shows the full wait even when the loop left by
        // break.
        waited = hostNowSeconds() - start;
        logLine(LogStream::Out, "  clip:    %s after %.2fs\n", clip->ready() ? "first frame decoded" : "NOT READY", waited);
    }
    Frame out;
    uint64_t lastPasses = 0;
    for (uint64_t i = 0; i < count; ++i) {
        out = renderFrame(r, hostNowSeconds());
        lastPasses = r.passes;
        // Sources are told of the frame before its commands are committed; each frame is then
        // waited for and its command buffer reset, so frames never overlap.
        sourcesFrameCommitted(r, r.frameCommands.get());
        r.frameCommands->commit();
        r.frameCommands->waitUntilCompleted();
        r.frameCommands.reset();
        r.frames.fetch_add(1);
        // With a clip, a 16667 µs sleep paces the loop near 60 frames a second so the clip
        // advances in real time.
        if (clip) std::this_thread::sleep_for(std::chrono::microseconds(16667));
    }
    if (clip) {
        logLine(LogStream::Out, "  clip:    %dx%d px, display aspect %.3f, %s, pos %.2f/%.2fs\n", clip->width(), clip->height(),
                    clip->displayAspect(), fitModeName(clip->fit()), clip->position(), clip->duration());
        const std::string error = clip->error();
        if (!error.empty()) logLine(LogStream::Out, "  clip:    error: %s\n", error.c_str());
    }
    if (count > 1) logLine(LogStream::Out, "  rendered: %llu frames\n", static_cast<unsigned long long>(count));
    // The pool counts as balanced only when no target is still acquired after the last frame.
    logLine(LogStream::Out, "  headless: %llu passes, out handle %u, pool %s\n", static_cast<unsigned long long>(lastPasses),
                out.handle, r.pool.acquired() == 0 ? "balanced" : "UNBALANCED");

    if (o.dumpPath) {
        const bool ok = dumpFrame(r, out.handle, *o.dumpPath);
        logLine(LogStream::Out, "  dump:    %s %s\n", o.dumpPath->c_str(), ok ? "written" : "FAILED");
        if (!ok) return 1;
        char sourcePath[1024];
        // The source dump goes next to the main one with .source.ppm appended; snprintf truncates
        // an overlong path to 1023 characters.
        std::snprintf(sourcePath, sizeof sourcePath, "%s.source.ppm", o.dumpPath->c_str());
        const bool clipShown = r.clips[0] && r.clips[0]->loaded();
        const Frame ingest = r.pool.findPersistent(kIngestKeyA);
        // Shows the channel 0 ingest target when a clip is loaded there, otherwise the test
        // pattern; a failure here leaves the exit status at 0.
        if (dumpFrame(r, clipShown ? ingest.handle : r.testPattern, sourcePath))
            logLine(LogStream::Out, "  source:  %s written (compare against the dump)\n", sourcePath);
    }
    logLine(LogStream::Out, "  port:    %d (not yet listening)\n", static_cast<int>(o.port));
    return 0;
}

}  // namespace virel
