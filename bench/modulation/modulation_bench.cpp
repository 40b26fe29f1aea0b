// Cost of one frame's modulation with a full matrix: tickModulation with all 256 rows occupied
// (lane, envelope, sample-and-hold and instrument sources on 256 distinct destinations) and 64
// triggers queued every frame, beside the plain base-to-live grid copy it always makes; and
// encodeTelemetry with 256 modulated values beside a copy of the same bytes. Heap allocations
// inside the measured calls are counted.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "common/alloc_count.h"
#include "host/frame_steps.h"
#include "protocol/encode.h"

using namespace virel;
using namespace virel::bench;

namespace {
// Written each frame from the copied grid, so the baseline copy has an observable result.
volatile unsigned char gSink;
}  // namespace

int main() {
    auto r = std::make_unique<Renderer>();
    ModBus& bus = r->bus;

    // 256 distinct destinations over the modulatable parameters of every slot.
    std::vector<uint32_t> dests;
    // Every third parameter index is visited across chains and slots, keeping only modulatable
    // ones. The loops stop as soon as kModRows destinations are collected.
    for (int c = 0; c < kChainCount && dests.size() < kModRows; ++c)
        for (int s = 0; s < kSlotsPerChain && dests.size() < kModRows; ++s)
            for (int p = 0; p < kParamCount && dests.size() < kModRows; p += 3)
                if (VIREL_PARAMS[p].modulatable()) dests.push_back(packModDest(p, c, s));
    // The interned key gets a global value of 0.4, which the instrument-source rows (row % 4 == 3)
    // read.
    const uint16_t key = bus.internOnkaKey("delay.mix");
    bus.keys.setValue(key, kOnkaGlobal, 0.4f);
    bus.onkaChannel[0] = 2;
    bus.onkaChannel[1] = 5;
    for (int row = 0; row < kModRows; ++row) {
        ModCell cell;
        cell.enabled = true;
        cell.dest = dests[static_cast<size_t>(row)];
        cell.depth = 0.5f;
        // The mode cycles with row % 3; the sample-and-hold rows override it in the switch below.
        cell.mode = static_cast<uint8_t>(row % 3);  // add, mul, replace
        cell.curve = static_cast<uint8_t>(row % kModCurves);
        // row % 4 picks the source. 0 takes a lane, 1 a triggered envelope, 2 sample-and-hold of
        // the random lane on a manual trigger, and 3 the interned key. For example, row 6 is a
        // sample-and-hold row.
        switch (row % 4) {
            case 0: cell.source = kModSourceLane; cell.lane = static_cast<uint8_t>(row % kLaneCount); break;
            case 1: cell.source = kModSourceEnvelope; cell.trigger = static_cast<uint8_t>(row % 4); cell.band = -1;
                    cell.attackMs = 10; cell.holdMs = 50; break;
            case 2: cell.mode = kModSampleHold; cell.source = kModSourceLane; cell.lane = kLaneRandom;
                    cell.trigger = kTriggerManual; cell.band = -1; break;
            default: cell.source = kModSourceOnka; cell.onkaKey = key; break;
        }
        bus.storeCell(cell, row);
    }
    bus.setManualLane(kLaneManual0, 0.3f);

    const int kFrames = 5000;
    std::vector<double> tick, copy;
    tick.reserve(kFrames);
    copy.reserve(kFrames);
    // Time is in nanoseconds and advances 16,666,667 per frame, a 60 Hz frame.
    uint64_t now = 1'000'000'000ull;
    uint64_t tickAllocations = 0;
    int entries = 0;
    for (int f = 0; f < kFrames; ++f) {
        // The ring is filled each frame with triggers stamped 1 µs apart, counting back from the
        // current time.
        for (int t = 0; t < TriggerRing::kSlots; ++t)
            bus.pushTrigger(Trigger{static_cast<uint8_t>(t % 4), static_cast<uint8_t>(t % 3), 0.8f, now - 1000u * t});
        now += 16'666'667;
        // The allocation count is taken right around tickModulation, so the grid copy and the
        // trigger pushes are not counted.
        const uint64_t before = gAllocations.load();
        auto t0 = Clock::now();
        tickModulation(*r, now);
        tick.push_back(since(t0));
        tickAllocations += gAllocations.load() - before;
        // Read after every tick; the value from the last frame is reported as the number of
        // destinations.
        entries = bus.publishedSnapshot().count.load();

        // Baseline: the same base-to-live copy, element by element over every chain and slot.
        t0 = Clock::now();
        for (int c = 0; c < kChainCount; ++c)
            for (int s = 0; s < kSlotsPerChain; ++s) r->live[c][s] = r->base[c][s];
        copy.push_back(since(t0));
        gSink = static_cast<unsigned char>(r->live[2][7].colour.uHue);
    }
    const Stats t = stats(tick), c = stats(copy);
    std::printf("modulation tickModulation, 256 rows, 64 triggers/frame, %d destinations: median %.1f us, p99 %.1f us\n",
                entries, t.median / 1e3, t.p99 / 1e3);
    std::printf("  base-to-live grid copy alone:  median %.1f us  ratio %.1fx;  %.2f%% of a 60 Hz frame\n",
                c.median / 1e3, t.median / std::max(c.median, 1.0), t.median / 16'666'667.0 * 100);
    std::printf("  heap allocations in %d ticks: %llu\n", kFrames, static_cast<unsigned long long>(tickAllocations));

    ProtocolCtx ctx;
    ctx.bus = &bus;
    std::atomic<double> fps{60}, gpu{2};
    ctx.fps = &fps;
    ctx.gpuMs = &gpu;
    // The telemetry text is built 2000 times from the bus as the ticks left it; timeTextBuild
    // reports build and copy timings side by side.
    const bench::TextTiming tel = bench::timeTextBuild(2000, [&] { return encodeTelemetry(ctx); });
    std::printf("modulation encodeTelemetry, %d mods: %zu bytes, median %.1f us, p99 %.1f us\n", entries, tel.bytes,
                tel.build.median / 1e3, tel.build.p99 / 1e3);
    std::printf("  memcpy of the same bytes: median %.2f us  ratio %.0fx\n", tel.copy.median / 1e3,
                tel.build.median / std::max(tel.copy.median, 1.0));
    return 0;
}
