// Cost of a controller message: MidiBindings::ingest with 64 bindings all on one controller,
// rack lock included, beside 64 plain parameter writes under the same lock; and midiIngest with
// its 64 "paramValue" broadcasts beside 64 "paramValue" encodes. Each pair is timed
// interleaved in one run, so the ratio holds on a busy machine.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "midi/midi_bindings.h"
#include "midi/midi_ingest.h"
#include "protocol/encode.h"

using namespace virel;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t0) { return std::chrono::duration<double, std::nano>(Clock::now() - t0).count(); }

// Sorts in place and returns the upper median. It needs a non-empty vector, which the 20000 rounds
// guarantee.
double median(std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

constexpr const char* kKeys[] = {"colour.hue", "colour.saturation", "text.opacity", "transform.rotate",
                                 "mirror.angle", "scope.mix", "feedback.tone", "threshold.bias"};

}  // namespace

int main() {
    std::mutex rackMutex;
    Graph graph;
    // One heap grid of kChainCount by kSlotsPerChain parameter states is bound both to the table
    // and to ctx, so every timed path writes the same cells.
    std::unique_ptr<ParamState[][kSlotsPerChain]> grid(new ParamState[kChainCount][kSlotsPerChain]);
    MidiBindings table;
    table.bindGrid(grid.get());
    ProtocolCtx ctx;
    ctx.rackMutex = &rackMutex;
    ctx.graph = &graph;
    ctx.paramGrid = grid.get();
    ctx.midi = &table;

    struct Target {
        const char* key;
        int row, chain, slot;
    };
    std::vector<Target> targets;
    // All bindings answer controller 7. Binding i takes key i%8, channel (i/8)%kChainCount and
    // slot i%kSlotsPerChain, so i=13 gets scope.mix on channel 1. targets mirrors each binding for
    // the plain-write path.
    for (int i = 0; i < MidiBindings::kSlots; ++i) {
        MidiBinding b;
        b.number = 7;
        b.key = kKeys[i % 8];
        b.channel = (i / 8) % kChainCount;
        b.slot = i % kSlotsPerChain;
        b.takeover = kTakeoverJump;
        table.set(i, b);
        targets.push_back({kKeys[i % 8], paramIndex(kKeys[i % 8]), b.channel, b.slot});
    }

    MidiMessage m;
    // 0xB0 is a MIDI control change on channel 1, and data1 selects controller 7.
    m.status = 0xB0;
    m.data1 = 7;
    m.port = "Knobs";
    const int kRounds = 20000;
    std::vector<double> ingestNs, plainNs, glueNs, encodeNs;
    ingestNs.reserve(kRounds);
    plainNs.reserve(kRounds);
    glueNs.reserve(kRounds);
    encodeNs.reserve(kRounds);
    size_t sink = 0;
    std::vector<std::string> queue;
    queue.reserve(256);
    const SendFn send = [&](const std::string& t) { queue.push_back(t); };

    for (int i = 0; i < kRounds; ++i) {
        // The value cycles 0 to 127 across rounds, and v is the same value scaled to 0..1, so the
        // plain writes store what ingest would.
        m.data2 = i & 0x7F;
        const double v = (i & 0x7F) / 127.0;

        // Both this block and the plain writes take rackMutex inside the timed region, so the
        // lock's cost is in both sides of the ratio.
        auto t0 = Clock::now();
        {
            std::lock_guard<std::mutex> lock(rackMutex);
            sink += table.ingest(m).writes.size();
        }
        ingestNs.push_back(since(t0));

        t0 = Clock::now();
        {
            std::lock_guard<std::mutex> lock(rackMutex);
            for (const Target& t : targets) sink += grid[t.chain][t.slot].set(t.key, v);
        }
        plainNs.push_back(since(t0));

        // Clearing before timing keeps the reserved capacity, so the timed pushes do not include a
        // reallocation of the queue.
        queue.clear();
        t0 = Clock::now();
        midiIngest(ctx, m, send);
        glueNs.push_back(since(t0));
        sink += queue.size();

        queue.clear();
        t0 = Clock::now();
        for (const Target& t : targets) queue.push_back(encodeParamValue(ctx, t.row, t.chain, t.slot));
        encodeNs.push_back(since(t0));
        sink += queue.size();
    }

    const double ingest = median(ingestNs), plain = median(plainNs);
    const double glue = median(glueNs), encode = median(encodeNs);
    std::printf("midi ingest, 64 bindings on one control:   %8.0f ns   64 plain writes: %8.0f ns   ratio %.2f\n",
                ingest, plain, ingest / plain);
    std::printf("midiIngest with 64 paramValue broadcasts:  %8.0f ns   64 paramValue encodes: %8.0f ns   ratio %.2f\n",
                glue, encode, glue / encode);
    // The counts are summed into sink so the timed work has a read result. The program exits with
    // 1 if nothing was written or queued.
    return sink == 0 ? 1 : 0;
}
