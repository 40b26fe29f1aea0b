// The per-frame steps: drawing passes, ingest, the modulation tick, one whole frame, dumps.
#include "host/frame_steps.h"

#include <time.h>

#include <cstring>
#include <vector>

#include "host/fit.h"
#include "host/ppm.h"

namespace virel {

Renderer::~Renderer() {
    mirrors.reset();
    // Scratch and persistent targets live in the texture store; the pool only forgets them.
    pool.destroyAll();
    frameCommands.reset();
}

uint32_t poolAlloc(int32_t width, int32_t height, TexFormat format, void* user) {
    auto* r = static_cast<Renderer*>(user);
    return r->gpu ? r->gpu->textures().make(width, height, format) : 0;
}

// Handles are never reused, so the texture behind a freed one simply stays in the store.
void poolFree(uint32_t, void*) {}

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
        // The scope feed that fills the audio fields does not exist yet: the trace stays off.
        Scope s = p.scope;
        s.uTime = secondsFromFrame(pass.frame);
        s.uActive = 0;
        return put(s);
    }
    case EffectId::Shake: {
        Shake s = p.shake;
        s.uTime = secondsFromFrame(pass.frame);
        s.uActive = 0;
        return put(s);
    }
    case EffectId::Off:
        break;
    }
    return 0;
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
    case EffectId::Feedback:
        return p.feedback.uTone == 0.0f ? 1 : 0;
    case EffectId::Scope:
        return 1;  // no scope feed yet, so the trace is never active
    case EffectId::Displace:
        return (p.displace.uType >= 0 && p.displace.uType <= 3) ? p.displace.uType + 1 : 0;
    default:
        return 0;
    }
}

}  // namespace

void drawPass(const Pass& pass, void* user) {
    auto& r = *static_cast<Renderer*>(user);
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
    if (gpu.draw(fp)) r.passes += 1;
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

void ingestSources(Renderer&, double) {
    // No channel source exists in this build: both chains keep the test pattern as input.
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
    // Graph::render ends with the pool's balance check.
    return r.graph.render(r.pool, drawPass, &r);
}

bool dumpFrame(Renderer& r, uint32_t handle, const std::string& path) {
    const GpuTexture* t = r.gpu->textures().get(handle);
    if (!t) return false;
    std::vector<uint8_t> pixels;
    if (!r.gpu->textures().readRGBA8(handle, pixels)) return false;
    return writePpm(pixels.data(), t->width(), t->height(), path);
}

}  // namespace virel
