// Frame cost of the rack on the GPU, headless at the render size, next to the cost of the same
// number of plain passthrough passes measured in the same run (the floor no planner can beat).
// Also counts heap allocations and new textures across steady-state frames: both must be 0.
//
//   render_bench [frames] [width height]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "host/frame_steps.h"
#include "host/options.h"
#include "host/startup.h"

namespace {

std::atomic<uint64_t> gAllocations{0};

}  // namespace

void* operator new(size_t n) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace virel;

struct Rack {
    const char* name;
    void (*fill)(Graph&);
};

void emptyRack(Graph&) {}

void fullRack(Graph& g) {
    const EffectId mix[] = {EffectId::Colour,   EffectId::Transform, EffectId::Mirror,   EffectId::RGBShift,
                            EffectId::Threshold, EffectId::Gradient,  EffectId::Displace, EffectId::Feedback,
                            EffectId::Text,      EffectId::Lut,       EffectId::Shake,    EffectId::Scope,
                            EffectId::Echo};
    int i = 0;
    for (auto& chain : g.chain)
        for (auto& slot : chain.slot) slot.effect = mix[i++ % 13];
}

void feedbackRack(Graph& g) {
    for (auto& chain : g.chain)
        for (int s = 0; s < kSlotsPerChain; ++s) chain.slot[s].effect = (s % 2 == 0) ? EffectId::Feedback : EffectId::Echo;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
    Options o;
    if (argc > 3) {
        o.width = static_cast<uint32_t>(std::atoi(argv[2]));
        o.height = static_cast<uint32_t>(std::atoi(argv[3]));
    }
    o.headless = true;
    static Renderer r;
    // VIREL_BENCH_KERNELS points at another kernel folder, to time a changed kernel side by side.
    const char* kernels = std::getenv("VIREL_BENCH_KERNELS");
    if (startCore(o, r, kernels ? kernels : VIREL_SOURCE_DIR "/engine/kernels") >= 0) return 1;

    std::vector<Rack> racks = {{"empty", emptyRack}, {"full (24 slots)", fullRack}, {"feedback-heavy", feedbackRack}};
    // With VIREL_BENCH_PER_EFFECT set, one rack per effect: eight slots of it in chain 0.
    static EffectId single = EffectId::Off;
    if (std::getenv("VIREL_BENCH_PER_EFFECT")) {
        racks.clear();
        for (int e = 1; e < kEffectCount; ++e)
            racks.push_back({effectName(static_cast<unsigned>(e)), [](Graph& g) {
                                 for (auto& slot : g.chain[0].slot) slot.effect = single;
                             }});
    }
    std::printf("\n%-18s %7s %12s %12s %8s %8s %9s\n", "rack", "passes", "engine ms", "floor ms", "ratio", "allocs",
                "textures");
    int effectIndex = 0;
    for (const Rack& rack : racks) {
        single = static_cast<EffectId>(++effectIndex);
        r.graph = Graph();
        r.graph.chain[0].input = r.graph.chain[1].input = Frame{r.testPattern, TexFormat::RGBA8, r.width, r.height};
        r.rackGraph = Graph();
        rack.fill(r.rackGraph);
        // Warm-up: the first draw of every pipeline compiles it, and history targets appear.
        for (int i = 0; i < 3; ++i) {
            renderFrame(r, hostNowSeconds());
            r.frameCommands->waitUntilCompleted();
            r.frameCommands.reset();
        }
        const uint64_t passes = r.passes;
        std::vector<double> engineMs, floorMs;
        engineMs.reserve(frames);
        floorMs.reserve(frames);
        // The floor draws between two targets of its own, made before the measurement; its
        // pipeline is warmed too, as the rack may no longer draw any copy pass of its own.
        const Frame x = r.pool.acquirePersistent(0xF00000u, TexFormat::RGBA8);
        const Frame y = r.pool.acquirePersistent(0xF00001u, TexFormat::RGBA8);
        {
            auto cb = r.gpu->commandBuffer();
            FullscreenPass fp;
            fp.pipeline = r.gpu->blitPipeline();
            fp.target = x.handle;
            fp.input0 = y.handle;
            r.gpu->draw(fp);
            cb->waitUntilCompleted();
        }
        const size_t texturesBefore = r.gpu->textures().size();
        const uint64_t allocsBefore = gAllocations.load();
        for (int i = 0; i < frames; ++i) {
            // Interleaved, so both figures see the same machine load.
            double t0 = hostNowSeconds();
            renderFrame(r, hostNowSeconds());
            r.frameCommands->waitUntilCompleted();
            r.frameCommands.reset();
            engineMs.push_back((hostNowSeconds() - t0) * 1000);
            t0 = hostNowSeconds();
            auto cb = r.gpu->commandBuffer();
            for (uint64_t p = 0; p < passes; ++p) {
                FullscreenPass fp;
                fp.pipeline = r.gpu->blitPipeline();
                fp.target = (p % 2) ? x.handle : y.handle;
                fp.input0 = (p % 2) ? y.handle : x.handle;
                r.gpu->draw(fp);
            }
            cb->waitUntilCompleted();
            floorMs.push_back((hostNowSeconds() - t0) * 1000);
        }
        const uint64_t allocs = gAllocations.load() - allocsBefore;
        const double e = median(engineMs), f = median(floorMs);
        std::printf("%-18s %7llu %12.2f %12.2f %8.3f %8llu %9zu\n", rack.name, static_cast<unsigned long long>(passes), e,
                    f, f > 0 ? e / f : 0.0, static_cast<unsigned long long>(allocs),
                    r.gpu->textures().size() - texturesBefore);
    }
    std::printf("\nengine = one whole frame (ingest, modulation copy, planning, every pass, GPU wait);\n"
                "floor = the same number of passthrough passes; allocs and textures are counted over the\n"
                "measured frames (the floor's own command buffers included) and should be 0.\n");
    r.frameCommands.reset();
    r.pool.destroyAll();
    r.gpu.reset();
    return 0;
}
