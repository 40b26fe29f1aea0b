// Cost of the control path: one "setParam" from text to its queued broadcast, and one full
// state snapshot, each beside a plain memcpy of the same number of bytes measured in the same
// run as the floor.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "protocol/control.h"
#include "protocol/encode.h"

using namespace virel;
using bench::Clock;
using bench::since;
using bench::Stats;
using bench::stats;

namespace {

// Keeps the compiler from dropping a copy whose result is never read.
volatile unsigned char gSink;

}  // namespace

int main() {
    std::mutex rackMutex;
    Graph graph;
    LutNames lutNames;
    graph.lutNames = &lutNames;
    std::unique_ptr<ParamState[][kSlotsPerChain]> grid(new ParamState[kChainCount][kSlotsPerChain]);
    std::vector<std::string> queue;
    queue.reserve(1 << 17);

    ProtocolCtx ctx;
    ctx.rackMutex = &rackMutex;
    ctx.graph = &graph;
    ctx.paramGrid = grid.get();
    ctx.hostName = "bench";
    ctx.reply = [&](const std::string& t) { queue.push_back(t); };
    ctx.broadcast = [&](const std::string& t) { queue.push_back(t); };

    // ---- setParam ----
    char message[160];
    const int kCalls = 100000;
    std::vector<double> handle, copy;
    handle.reserve(kCalls);
    copy.reserve(kCalls);
    std::vector<char> src(4096, 'x'), dst(4096);
    for (int i = 0; i < kCalls; ++i) {
        const int len = std::snprintf(message, sizeof message,
                                      "{\"event\":\"setParam\",\"at\":{\"channel\":%d,\"slot\":%d},"
                                      "\"key\":\"colour.hue\",\"value\":%d}",
                                      i % 3, i % 8, i % 360 - 180);
        if (queue.size() == queue.capacity()) queue.clear();
        auto t0 = Clock::now();
        handleControl(ctx, message, static_cast<size_t>(len));
        handle.push_back(since(t0));
        // the floor: the bytes in (message) and out (the queued event) copied once
        const size_t bytes = static_cast<size_t>(len) + queue.back().size();
        t0 = Clock::now();
        std::memcpy(dst.data(), src.data(), bytes);
        gSink = dst[bytes - 1];
        copy.push_back(since(t0));
    }
    const Stats h = stats(handle), c = stats(copy);
    std::printf("protocol setParam text->queued broadcast: median %.0f ns, p99 %.0f ns (%d calls)\n", h.median,
                h.p99, kCalls);
    std::printf("  memcpy of the same bytes:               median %.0f ns, p99 %.0f ns  ratio %.1fx\n", c.median,
                c.p99, h.median / std::max(c.median, 1.0));

    // ---- snapshot ----
    // First with the grid as the setParam storm left it (mostly defaults, as a fresh engine),
    // then with every one of the 2,904 values different, which defeats any reuse of renderings.
    auto snapshotRun = [&](const char* label) {
        const int kSnapshots = 300;
        const bench::TextTiming t = bench::timeTextBuild(kSnapshots, [&] { return lockedStateSnapshot(ctx); });
        const Stats b = t.build, f = t.copy;
        const size_t size = t.bytes;
        std::printf("protocol snapshot (%s): %zu bytes, built in median %.3f ms, p99 %.3f ms (%d builds)\n", label,
                    size, b.median / 1e6, b.p99 / 1e6, kSnapshots);
        std::printf("  memcpy of the same bytes: median %.3f ms  ratio %.0fx\n", f.median / 1e6,
                    b.median / std::max(f.median, 1.0));
    };
    snapshotRun("defaults");
    int n = 0;
    for (int chain = 0; chain < kChainCount; ++chain)
        for (int slot = 0; slot < kSlotsPerChain; ++slot)
            for (int r = 0; r < kParamCount; ++r, ++n) {
                const ParamInfo& info = VIREL_PARAMS[r];
                grid[chain][slot].set(info.key, normToValue(info, (n % 997) / 997.0));
            }
    snapshotRun("all values distinct");
    return 0;
}
