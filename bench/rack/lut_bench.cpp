// The LUT library's costs, each beside its floor in the same run:
//   - parseCube of a 33³ and a 65³ file beside strtof over the same numbers;
//   - the per-frame syncLuts with 24 unchanged names beside 24 plain string comparisons, and
//     the whole per-frame LUT cost (copying the 24 names under one lock, then syncLuts).
// "allocs" counts heap allocations per iteration (the frame's steady state must make none).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>

#include "common/alloc_count.h"
#include "host/lut_sync.h"
#include "host/renderer.h"
#include "rack/lut_library.h"

namespace {

using namespace virel;

const std::string& cubeText(int n) {
    static std::string texts[129];
    std::string& text = texts[n];
    if (text.empty()) {
        std::mt19937 rng(static_cast<unsigned>(n));
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        text = "TITLE \"bench\"\nLUT_3D_SIZE " + std::to_string(n) + "\n";
        char line[64];
        for (int i = 0; i < n * n * n; ++i) {
            std::snprintf(line, sizeof line, "%.6f %.6f %.6f\n", unit(rng), unit(rng), unit(rng));
            text += line;
        }
    }
    return text;
}

void allocsPerIteration(benchmark::State& state, long before) {
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(gAllocations.load() - before),
                                                  benchmark::Counter::kAvgIterations);
}

void BM_ParseCube(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::string& text = cubeText(n);
    LutTable table;
    std::string error;
    for (auto _ : state) {
        if (!parseCube(text, table, &error)) state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(table.data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

// The floor: the C library's conversion of exactly the numbers parseCube reads.
void BM_StrtofSameNumbers(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::string& text = cubeText(n);
    const char* first = text.c_str() + text.find("\n", text.find("LUT_3D_SIZE")) + 1;
    for (auto _ : state) {
        float sum = 0;
        const char* p = first;
        for (;;) {
            char* end = nullptr;
            const float v = std::strtof(p, &end);
            if (end == p) break;
            sum += v;
            p = end;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

std::string slotName(int c, int s) { return "graded film look " + std::to_string(c) + "-" + std::to_string(s) + ".cube"; }

// Every slot has a table and asks for the same one again: the steady state of a show.
void BM_SyncLutsUnchanged(benchmark::State& state) {
    static Renderer r;
    for (int c = 0; c < kChainCount; ++c)
        for (int s = 0; s < kSlotsPerChain; ++s) r.lutSlots.requested[c][s] = r.lutSlots.synced[c][s] = slotName(c, s);
    const long before = gAllocations.load();
    for (auto _ : state) {
        syncLuts(r);
        benchmark::ClobberMemory();
    }
    allocsPerIteration(state, before);
}

void BM_CompareNames(benchmark::State& state) {
    std::string a[kChainCount][kSlotsPerChain], b[kChainCount][kSlotsPerChain];
    for (int c = 0; c < kChainCount; ++c)
        for (int s = 0; s < kSlotsPerChain; ++s) a[c][s] = b[c][s] = slotName(c, s);
    for (auto _ : state) {
        int same = 0;
        for (int c = 0; c < kChainCount; ++c)
            for (int s = 0; s < kSlotsPerChain; ++s) same += a[c][s] == b[c][s];
        benchmark::DoNotOptimize(same);
        benchmark::ClobberMemory();
    }
}

// What a frame pays in all: the names copied under one lock with the rack, then syncLuts.
void BM_CopyNamesAndSync(benchmark::State& state) {
    static Renderer r;
    static LutNames names;
    for (int c = 0; c < kChainCount; ++c) {
        for (int s = 0; s < kSlotsPerChain; ++s) {
            names.set(c, s, slotName(c, s));
            r.lutSlots.synced[c][s] = slotName(c, s);
        }
    }
    names.copyAll(r.lutSlots.requested);
    const long before = gAllocations.load();
    for (auto _ : state) {
        names.copyAll(r.lutSlots.requested);
        syncLuts(r);
        benchmark::ClobberMemory();
    }
    allocsPerIteration(state, before);
}

BENCHMARK(BM_ParseCube)->Arg(33)->Arg(65)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrtofSameNumbers)->Arg(33)->Arg(65)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyncLutsUnchanged);
BENCHMARK(BM_CompareNames);
BENCHMARK(BM_CopyNamesAndSync);

}  // namespace

BENCHMARK_MAIN();
