// The per-frame steps: drawing passes, ingest, the modulation tick, one whole frame, dumps.
#include "host/frame_steps.h"

#include "audiolink/onka_fx.h"

#include <time.h>

#include <cstring>
#include <limits>
#include <vector>

#include "host/feed_channels.h"
#include "host/fit.h"
#include "host/ppm.h"
#include "rack/exact_copy.h"
#include "scope/tick_scope.h"

namespace virel {

Renderer::~Renderer() {
    mirrors.reset();
    // The pool gives its targets back to the texture store while the GPU still exists.
    pool.destroyAll();
    frameCommands.reset();
}

uint32_t poolAlloc(int32_t width, int32_t height, TexFormat format, void* user) {
    auto* r = static_cast<Renderer*>(user);
    return r->gpu ? r->gpu->textures().make(width, height, format) : 0;
}

// The store never hands a released handle out again, so a Frame still holding it (last frame's
// output, a pass already encoded) reads nothing rather than another target's picture.
void poolFree(uint32_t handle, void* user) {
    auto* r = static_cast<Renderer*>(user);
    if (r->gpu) r->gpu->textures().release(handle);
}

uint64_t hostNowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

double hostNowSeconds() { return static_cast<double>(hostNowNs()) * 1e-9; }

namespace {

float secondsFromFrame(uint64_t frame) { return static_cast<float>(frame % 36000) / 60.0f; }

// Fills `bytes` with the uniform block of an effect pass; returns its size (0: no uniforms).
// The largest block (the scope's) bounds every pass's uniform bytes.
using UniformBytes = unsigned char[sizeof(Scope)];

size_t effectUniforms(const Renderer& r, const Pass& pass, UniformBytes& bytes) {
    const ParamState& p = r.live[pass.chain][pass.slot];
    auto put = [&bytes](const auto& block) {
        static_assert(sizeof block <= sizeof(UniformBytes));
        std::memcpy(bytes, &block, sizeof block);
        return sizeof block;
    };
    switch (pass.effect) {
    case EffectId::Colour:
        return put(p.colour);
    case EffectId::Feedback:
        return put(p.feedback);
    case EffectId::Transform:
        return put(p.transform);
    case EffectId::RGBShift:
        return put(p.rgbshift);
    case EffectId::Mirror:
        return put(p.mirror);
    case EffectId::Threshold:
        return put(p.threshold);
    case EffectId::Text:
        return put(p.text);
    case EffectId::Gradient:
        return put(p.gradient);
    case EffectId::Displace: {
        Displace d = p.displace;
        d.uTime = secondsFromFrame(pass.frame);
        return put(d);
    }
    case EffectId::Lut: {
        Lut l = p.lut;
        l.uTableSize = static_cast<float>(r.graph.lutSize[pass.chain][pass.slot]);
        return put(l);
    }
    case EffectId::Echo: {
        Echo e = p.echo;
        e.uPass = static_cast<int32_t>(pass.echoPass);
        return put(e);
    }
    case EffectId::Scope: {
        // Without feed data the trace stays off, and with no scroll step the trails are read
        // from the pixel's own column.
        Scope s = p.scope;
        s.uTime = secondsFromFrame(pass.frame);
        s.uActive = 0;
        s.uGrainAge.w = 0.0f;
        if (const ScopeBlock* b = r.graph.scope; b && b->active) {
            std::memcpy(s.uWave, b->wave, sizeof s.uWave);
            std::memcpy(s.uGrain, b->grain, sizeof s.uGrain);
            s.uGrainAge = {b->grainAge[0], b->grainAge[1], b->grainAge[2], b->scrollStep};
            std::memcpy(s.uSpectrum, b->spectrum, sizeof s.uSpectrum);
            s.uSweep = b->sweep;
            s.uBurst = b->burst;
            s.uActive = 1;
        }
        return put(s);
    }
    case EffectId::Shake: {
        Shake s = p.shake;
        s.uTime = secondsFromFrame(pass.frame);
        s.uActive = 0;
        if (const ScopeBlock* b = r.graph.scope; b && b->active) {
            std::memcpy(s.uWave, b->wave, sizeof s.uWave);
            std::memcpy(s.uSpectrum, b->spectrum, sizeof s.uSpectrum);
            s.uActive = 1;
        }
        return put(s);
    }
    case EffectId::Off:
        break;
    }
    return 0;
}

constexpr int kEchoFusedToned = 4;  // echo passes 0 and 1 in one draw, with the tone filter
constexpr int kEchoFusedFlat = 5;   // the same for uTone 0
constexpr int kEchoFusedPlain = 6;  // the same in the plain case below
constexpr int kFeedbackPlain = 2;

// The plain case the history kernels have a variant for (see common.glsl): no rotation, Wrap
// bounds, Mix blend, no hue shift or desaturation. Modes outside the named ones act as Wrap and
// Mix in the kernels, so they count as plain too; NaN settings never do. The zoom must lie in
// the range its parameter allows: far below it the reads run thousands of pictures wide, where
// the ordinary build's filtering was not shown to match.
bool plainHistory(float rotate, float zoom, int bound, int blend, float hue, float desaturate) {
    return rotate == 0.0f && zoom >= 0.25f && zoom <= 1.75f && (bound < 1 || bound > 3) &&
           (blend < 1 || blend > 5) && hue == 0.0f && !(desaturate > 0.0f) && desaturate == desaturate;
}

int echoFusedVariant(const Echo& e) {
    if (e.uTone != 0.0f) return kEchoFusedToned;
    const bool plain = plainHistory(e.uRotate, e.uZoom, e.uBoundMode, e.uBlend, e.uHueShift, e.uDesaturate);
    return plain ? kEchoFusedPlain : kEchoFusedFlat;
}

// The specialised build of a kernel that covers this pass, or 0 for the ordinary one. Each
// variant does the ordinary kernel's arithmetic for the cases it is chosen for (the kernel tests
// compare them), so this only saves the work of branches the pass does not take.
int kernelVariant(const Renderer& r, const Pass& pass) {
    const ParamState& p = r.live[pass.chain][pass.slot];
    switch (pass.effect) {
    case EffectId::Echo:
        if ((pass.echoPass & 7) >= 2) return 2;
        return p.echo.uTone == 0.0f ? 3 : 1;
    case EffectId::Feedback: {
        const Feedback& f = p.feedback;
        if (f.uTone != 0.0f) return 0;
        return plainHistory(f.uRotate, f.uZoom, f.uBoundMode, f.uBlend, f.uHueShift, f.uDesaturate) ? kFeedbackPlain : 1;
    }
    case EffectId::Colour: {
        const Colour& c = p.colour;
        return c.uHue == 0.0f && c.uGamma.x == 1.0f && c.uGamma.y == 1.0f && c.uGamma.z == 1.0f ? 1 : 0;
    }
    case EffectId::Threshold:
        return p.threshold.uMode == 1 ? 1 : p.threshold.uMode == 2 ? 3 : 2;
    case EffectId::Mirror:
        return p.mirror.uMode == 3 ? 1 : 2;
    case EffectId::Transform: {
        const int bound = p.transform.uBoundMode;
        return bound >= 1 && bound <= 3 ? bound + 1 : 1;
    }
    case EffectId::Scope:
        // The trace and scatter only cost when the feed has something to draw.
        return (r.graph.scope && r.graph.scope->active) ? 0 : 1;
    case EffectId::Displace:
        return (p.displace.uType >= 0 && p.displace.uType <= 3) ? p.displace.uType + 1 : 0;
    default:
        return 0;
    }
}

// Graph::passIsCopy for the engine: the live settings of the pass's slot, the atlas it would
// read, the slot's table size, and no audio for shake (there is no scope feed in this build).
bool passIsCopy(const Pass& pass, void* user) {
    const auto& r = *static_cast<const Renderer*>(user);
    if (pass.kind != kPassEffect || pass.chain < 0 || pass.chain >= kChainCount || pass.slot < 0 ||
        pass.slot >= kSlotsPerChain)
        return false;
    CopyInputs in;
    in.atlas = r.gpu->textures().get(pass.input2.handle) != nullptr;
    in.lutSize = r.graph.lutSize[pass.chain][pass.slot];
    in.audio = false;
    return effectIsExactCopy(pass.effect, r.live[pass.chain][pass.slot], in);
}

// Encodes one pass; with `write`, also the echo write pass drawn by the same fused kernel into
// the second target. Counts every planned pass it draws.
void encodePass(Renderer& r, const Pass& pass, const Pass* write) {
    Gpu& gpu = *r.gpu;
    const GpuTexture* target = gpu.textures().get(pass.output.handle);
    if (!target) return;

    alignas(16) UniformBytes bytes;
    FullscreenPass fp;
    fp.target = pass.output.handle;
    fp.input0 = pass.input.handle;
    fp.input1 = pass.input2.handle;
    fp.uniforms = bytes;
    if (pass.kind == kPassEffect) {
        fp.pipeline = gpu.effectPassPipeline(pass.effect, target->format());
        if (pass.chain >= 0 && pass.chain < kChainCount && pass.slot >= 0 && pass.slot < kSlotsPerChain) {
            fp.uniformBytes = effectUniforms(r, pass, bytes);
            if (const PipelineId v = gpu.effectVariantPipeline(pass.effect, kernelVariant(r, pass))) fp.pipeline = v;
        }
        // Text without its atlas draws nothing: a copy, where the planner could not hand the
        // input on (a picture in another format than the target's).
        if (pass.effect == EffectId::Text && !gpu.textures().get(pass.input2.handle)) fp.pipeline = gpu.blitPipeline();
        if (write) {
            fp.target2 = write->output.handle;
            fp.pipeline = gpu.effectVariantPipeline(EffectId::Echo, echoFusedVariant(r.live[pass.chain][pass.slot].echo));
        }
    } else {
        fp.pipeline = gpu.stagePassPipeline(pass.stage, target->format());
        if (pass.stage == kStageCrossfade) {
            Xfade x;
            x.uMix = r.graph.crossfade;
            x.uCurve = r.graph.curve;
            x.uBlend = static_cast<int32_t>(r.graph.blend);
            x.uLevelA = r.graph.levelA * r.graph.followGain[0];
            x.uLevelB = r.graph.levelB * r.graph.followGain[1];
            std::memcpy(bytes, &x, sizeof x);
            fp.uniformBytes = sizeof x;
        }
    }
    if (gpu.draw(fp)) r.passes += write ? 2 : 1;
}

// An echo's write and output passes (codes 0 and 1) read the same inputs and the same repeat:
// drawn together when the second target can be written alongside the first.
bool fusesWith(const Renderer& r, const Pass& write, const Pass& out) {
    if (out.kind != kPassEffect || out.effect != EffectId::Echo || (out.echoPass & 7) != kEchoOutput) return false;
    if (out.chain != write.chain || out.slot != write.slot || out.input.handle != write.input.handle ||
        out.input2.handle != write.input2.handle || (out.echoPass & kEchoNoHistory) != (write.echoPass & kEchoNoHistory))
        return false;
    const GpuTexture* a = r.gpu->textures().get(out.output.handle);
    const GpuTexture* b = r.gpu->textures().get(write.output.handle);
    return a && b && a->width() == b->width() && a->height() == b->height() &&
           r.gpu->effectVariantPipeline(EffectId::Echo, kEchoFusedPlain) != 0;
}

void flushEchoWrite(Renderer& r) {
    if (!r.echoWritePending) return;
    r.echoWritePending = false;
    encodePass(r, r.pendingEchoWrite, nullptr);
}

}  // namespace

void drawPass(const Pass& pass, void* user) {
    auto& r = *static_cast<Renderer*>(user);
    if (r.echoWritePending) {
        if (fusesWith(r, r.pendingEchoWrite, pass)) {
            r.echoWritePending = false;
            encodePass(r, pass, &r.pendingEchoWrite);
            return;
        }
        flushEchoWrite(r);
    }
    if (pass.elided) {
        // Planned but handed on: the frame's pass count is that of the plan.
        r.passes += 1;
        return;
    }
    const bool echoWrite = pass.kind == kPassEffect && pass.effect == EffectId::Echo &&
                           (pass.echoPass & 7) == kEchoWrite && pass.chain >= 0 && pass.chain < kChainCount &&
                           pass.slot >= 0 && pass.slot < kSlotsPerChain;
    if (echoWrite) {
        // Held until the next pass shows whether it is this write's output pass.
        r.pendingEchoWrite = pass;
        r.echoWritePending = true;
        return;
    }
    encodePass(r, pass, nullptr);
}

bool ingestPicture(Renderer& r, int channel, uint32_t sourceHandle, double displayAspect, FitMode fit) {
    if (channel < 0 || channel >= kChannels || !r.gpu->textures().get(sourceHandle)) return false;
    const Frame target = r.pool.findPersistent(kIngestKeyA + static_cast<uint32_t>(channel));
    if (!r.gpu->textures().get(target.handle)) return false;
    const IngestParams fitParams = computeFit(displayAspect, fit, target.width, target.height);
    FullscreenPass fp;
    fp.pipeline = r.gpu->ingestPipeline();
    fp.target = target.handle;
    fp.input0 = sourceHandle;
    fp.uniforms = &fitParams;
    fp.uniformBytes = sizeof fitParams;
    if (!r.gpu->draw(fp)) return false;
    r.passes += 1;
    r.graph.chain[channel].input = target;
    return true;
}

void ingestSources(Renderer& r, double now) {
    const uint64_t nowNs = now > 0 ? static_cast<uint64_t>(now * 1e9) : 0;
    for (int c = 0; c < kChannels; ++c) {
        ClipSource* clip = r.clips[c].get();
        SourceControl* source = r.activeSource[c].load();
        if (!source) source = clip;
        FeedSource* feed = r.feeds[c].source.get();
        if (feed && source == feed) {
            bool fresh = false, changed = false;
            double barStamp = 0;
            const uint32_t texture = acquireFeed(r, c, fresh, changed, barStamp);
            // Only a peer on the instrument's own machine draws against the same clock.
            AudioClockSnapshot clock;
            double lagMs = 0;
            if (fresh && feed->sameHost() && r.audioLink.core.tryClockSnapshot(clock) &&
                feedLagSample(clock, barStamp, nowNs, lagMs))
                r.feedLagRings[c].add(lagMs, nowNs);
            if (texture == 0 || !(changed || fresh || source != r.lastIngested[c])) continue;
            r.lastIngested[c] = source;
            ingestPicture(r, c, texture, feed->displayAspect(), feed->fit());
            continue;
        }
        if (!source || source != clip) continue;
        bool fresh = false;
        const uint32_t texture = clip->acquire(now, fresh);
        const bool changed = clip->takeIngestChanged();
        if (texture == 0 || !(changed || fresh || source != r.lastIngested[c])) continue;
        r.lastIngested[c] = source;
        ingestPicture(r, c, texture, clip->displayAspect(), clip->fit());
    }
    for (int c = 0; c < kChannels; ++c) {
        const SourceControl* feed = r.feeds[c].source.get();
        const bool showingFeed = feed && r.activeSource[c].load() == feed;
        r.feedLag[c].store(showingFeed ? r.feedLagRings[c].mean(nowNs) : std::numeric_limits<double>::quiet_NaN(),
                           std::memory_order_relaxed);
    }
}

unsigned switchSources(Renderer& r) {
    unsigned switched = 0;
    for (int c = 0; c < kChannels; ++c) {
        SourceControl* next = r.pendingSource[c].exchange(nullptr);
        if (next && next != r.activeSource[c].load()) {
            r.activeSource[c].store(next);
            switched |= 1u << c;
        }
    }
    return switched;
}

void sourcesFrameCommitted(Renderer& r, CommandBuffer* commands) {
    for (auto& clip : r.clips)
        if (clip) clip->frameCommitted(commands);
}

namespace {
double baseFromFrameGrid(int chain, int slot, const ParamInfo& info, const void* grid) {
    return modBaseFromSlotGrid(chain, slot, info, static_cast<const ParamState(*)[kSlotsPerChain]>(grid));
}
}  // namespace

void tickModulation(Renderer& r, uint64_t nowNs) {
    const double dt = r.lastTickNs == 0 ? 1.0 / 60.0 : (static_cast<double>(nowNs) - static_cast<double>(r.lastTickNs)) * 1e-9;
    r.lastTickNs = nowNs;
    const ParamSnapshot& snap = r.bus.beginFrame(dt, nowNs, baseFromFrameGrid, r.base);

    for (int c = 0; c < kChainCount; ++c)
        for (int s = 0; s < kSlotsPerChain; ++s) r.live[c][s] = r.base[c][s];
    const int count = snap.count.load(std::memory_order_relaxed);
    for (int i = 0; i < count && i < kModRows; ++i) {
        const ParamSnapshot::Entry e = snap.entry(i);
        // A slot holding another effect keeps the field it never reads; the write is harmless.
        if (e.param < kParamCount && e.chain < kChainCount && e.slot < kSlotsPerChain)
            r.live[e.chain][e.slot].writeRow(e.param, e.value);
    }

    const LaneFrame& lanes = r.bus.publishedLanes();
    const double barPosition =
        static_cast<double>(r.bus.bars()) + (r.bus.barWrapped() ? 1.0 : 0.0) + lanes.at(kLaneBarPhase);
    r.feedbackStepper.tick(r.graph, r.live, kChainCount, barPosition);
    r.echoStepper.tick(r.graph, r.live, kChainCount, static_cast<double>(nowNs) * 1e-9,
                       r.bus.clock.bpm.load(std::memory_order_relaxed));
    followInstrument(r, nowNs, dt, 60.0 + 140.0 * lanes.at(kLaneBpm), lanes.at(kLaneBarPhase));
    r.sampleDecoder.collect(r.scopeFeed);
    tickScope(r.scopeFeed, r.graph, r.live, r.bus, dt, nowNs);
}

void followInstrument(Renderer& r, uint64_t nowNs, double dt, double bpm, double barPhase) {
    r.follower.tickAt(r.graph, r.bus, r.followedClips, dt, nowNs, bpm, barPhase);
    bool changed = false;
    {
        // The anchors the follower wrote and the mapping's slots, grid values and cells belong
        // to the command-written rack: written there under the rack lock, so the next frame's
        // copy (and every snapshot) sees them, and a command never sees half of a load.
        std::lock_guard<std::mutex> lock(r.rackMutex);
        for (int i = 0; i < kChannels; ++i) {
            // Only an anchor still waiting for one is filled: a command's newer anchor stays.
            if (r.follower.anchorWrites[i] && r.rackGraph.follow[i].anchor < 0)
                r.rackGraph.follow[i].anchor = r.graph.follow[i].anchor;
        }
        // The frame's own copy picks the change up with the next frame's sync, slots and grid
        // together: copying only the slots now would draw one frame of shifted slots with
        // unshifted values.
        if (r.onkaFx) changed = r.onkaFx->tick(r.rackGraph, r.bus, r.rackBase, dt);
    }
    if (changed && r.onkaFxChanged) r.onkaFxChanged();
}

void syncRack(Renderer& r) {
    std::lock_guard<std::mutex> lock(r.rackMutex);
    for (int c = 0; c < kChainCount; ++c) {
        for (int s = 0; s < kSlotsPerChain; ++s) {
            r.graph.chain[c].slot[s] = r.rackGraph.chain[c].slot[s];
            r.base[c][s] = r.rackBase[c][s];
        }
        r.graph.chain[c].enabled = r.rackGraph.chain[c].enabled;
    }
    r.graph.crossfade = r.rackGraph.crossfade;
    r.graph.levelA = r.rackGraph.levelA;
    r.graph.levelB = r.rackGraph.levelB;
    r.graph.curve = r.rackGraph.curve;
    r.graph.blend = r.rackGraph.blend;
    for (int ch = 0; ch < kChannels; ++ch) r.graph.follow[ch] = r.rackGraph.follow[ch];
    if (r.rackGraph.lutNames) r.rackGraph.lutNames->copyAll(r.lutSlots.requested);
}

void channelOutCaptured(int channel, Frame frame, void* renderer) {
    auto* r = static_cast<Renderer*>(renderer);
    if (!r || !r->mirrors || !r->frameCommands) return;
    r->mirrors->offer(channel, r->frameCommands.get(), frame.handle, r->frameTime);
}

Frame renderFrame(Renderer& r, double now) {
    r.frameTime = now;
    r.gpu->pollCompleted();
    syncRack(r);
    r.frameCommands = r.gpu->commandBuffer();
    if (r.mirrors) r.mirrors->frameStarted(r.frameCommands.get());
    r.passes = 0;
    const uint64_t nowNs = now > 0 ? static_cast<uint64_t>(now * 1e9) : 0;
    r.clockNs.store(nowNs, std::memory_order_relaxed);
    ingestSources(r, now);
    syncLuts(r);
    tickModulation(r, nowNs);
    // Set every frame: the hook belongs with drawPass, and a caller may replace the Graph.
    r.graph.passIsCopy = passIsCopy;
    // Graph::render ends with the pool's balance check.
    const Frame out = r.graph.render(r.pool, drawPass, &r);
    flushEchoWrite(r);
    return out;
}

bool dumpFrame(Renderer& r, uint32_t handle, const std::string& path) {
    const GpuTexture* t = r.gpu->textures().get(handle);
    if (!t) return false;
    std::vector<uint8_t> pixels;
    if (!r.gpu->textures().readRGBA8(handle, pixels)) return false;
    return writePpm(pixels.data(), t->width(), t->height(), path);
}

}  // namespace virel
