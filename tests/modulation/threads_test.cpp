// The bus shared between threads, as in the engine: a control thread writes, rewrites and
// clears rows, moves routes, sets lanes and pushes triggers while the frame thread ticks. Run
// under ThreadSanitizer in CI; the checks here catch torn rows and torn triggers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "modulation/mod_bus.h"

namespace virel {
namespace {

// Every field of a cell written for value k carries k, so a mix of two writes shows.
ModCell cellFor(int k) {
    ModCell c;
    c.enabled = true;
    c.source = kModSourceLane;
    c.lane = static_cast<uint8_t>(k % kLaneCount);
    c.dest = modDest("colour.hue", k % 3, k % 8);
    c.depth = static_cast<float>(k);
    c.riseMs = static_cast<float>(k);
    c.fallMs = static_cast<float>(k);
    c.decayMs = static_cast<float>(k);
    return c;
}

bool whole(const ModCell& c) {
    if (!c.occupied()) return true;
    const int k = static_cast<int>(c.depth);
    return c.riseMs == c.depth && c.fallMs == c.depth && c.decayMs == c.depth && c.lane == k % kLaneCount;
}

TEST(ModThreads, FrameThreadNeverSeesATornRow) {
    ModBus bus;
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread frame([&] {
        uint64_t now = 1'000'000'000ull;
        while (!stop.load()) {
            now += 16'666'667;
            const ParamSnapshot& s = bus.beginFrame(1.0 / 60, now, nullptr, nullptr);
            for (int r = 0; r < kModRows; ++r) torn += !whole(bus.frameCell(r));
            if (s.count.load() > kModRows) torn += 1;
        }
    });
    std::thread control([&] {
        for (int k = 1; k < 20000; ++k) {
            const int row = k % 40;
            if (k % 7 == 0)
                bus.clearRow(row);
            else
                bus.storeCell(cellFor(k), k % 3 == 0 ? -1 : row);
            if (k % 11 == 0) bus.moveRoutes(k % 3, k % 8, (k + 3) % 8);
            bus.setManualLane(kLaneManual0, static_cast<float>(k % 100) / 100);
            bus.pushTrigger(Trigger{kTriggerManual, 0, 1, 0});
            if (k % 13 == 0) bus.releaseManualLane(kLaneManual0);
        }
        stop = true;
    });
    control.join();
    frame.join();
    EXPECT_EQ(torn.load(), 0);
}

// Producers on three threads; the drain checks every trigger it takes is one push, whole.
TEST(ModThreads, TriggerRingHandsOverWholeTriggers) {
    TriggerRing ring;
    std::atomic<int> running{3};
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p) {
        producers.emplace_back([&, p] {
            for (uint32_t i = 1; i <= 30000; ++i) {
                const uint32_t v = i * 3 + static_cast<uint32_t>(p);
                ring.push(Trigger{static_cast<uint8_t>(v % 4), static_cast<uint8_t>(v & 0xFF), static_cast<float>(v), v});
            }
            running -= 1;
        });
    }
    int bad = 0;
    uint64_t taken = 0;
    Trigger out[TriggerRing::kSlots];
    for (;;) {
        const bool last = running.load() == 0;
        const int n = ring.drain(out, TriggerRing::kSlots);
        for (int i = 0; i < n; ++i) {
            const uint64_t v = out[i].timeNs;
            bad += out[i].kind != v % 4 || out[i].band != (v & 0xFF) || out[i].strength != static_cast<float>(v);
        }
        taken += static_cast<uint64_t>(n);
        if (last && n == 0) break;
    }
    for (std::thread& t : producers) t.join();
    EXPECT_EQ(bad, 0);
    EXPECT_GT(taken, 0u);
    EXPECT_LE(taken, 90000u);
}

}  // namespace
}  // namespace virel
