// Audio input: the cost of the whole analysis (level, bands, onsets, tempo) per second of
// audio beside the onset detector of the analysis library alone on the same signal, and the
// latency from a click's sample time to the frame whose modulation fires on it.
#include <aubio/aubio.h>

#include <cstdio>
#include <vector>

#include "audioin/analysis.h"
#include "audioin/bus_output.h"
#include "audioin/signals.h"
#include "bench_stats.h"
#include "modulation/bus_fixture.h"

using namespace virel;
using bench::Clock;
using bench::since;
using bench::stats;

namespace {

struct Discard : AnalysisOutput {
    uint64_t n = 0;
    void levels(float, float, float, float, float, uint64_t) override { ++n; }
    void onset(float, uint64_t) override { ++n; }
    void tempo(double, uint64_t) override { ++n; }
};

// Clicks at 120 bpm over a bed of band-limited noise and a bass line: busy enough that every
// stage does its full work.
std::vector<float> material(double seconds, double bpm, std::vector<uint64_t>* clickAt = nullptr) {
    auto s = test::clicks(bpm, 0.6, seconds, 0.1, clickAt);
    const auto bed = test::bandNoise(200, 12000, 0.05, seconds);
    const auto bass = test::sine(55, 0.2, seconds);
    for (size_t i = 0; i < s.size(); ++i) s[i] += bed[i] + bass[i];
    return s;
}

double timeAnalysis(const std::vector<float>& s) {
    Discard out;
    Analyzer a(test::kRate);
    const auto t0 = Clock::now();
    for (size_t at = 0; at + 480 <= s.size(); at += 480) a.process(s.data() + at, 480, 1 + at, 1, 3, out);
    return since(t0);
}

double timeLibraryOnsets(const std::vector<float>& s) {
    aubio_onset_t* o = new_aubio_onset("hfc", Analyzer::kWindow, Analyzer::kHop, test::kRate);
    fvec_t* in = new_fvec(Analyzer::kHop);
    fvec_t* out = new_fvec(1);
    const auto t0 = Clock::now();
    for (size_t at = 0; at + Analyzer::kHop <= s.size(); at += Analyzer::kHop) {
        for (int i = 0; i < Analyzer::kHop; ++i) in->data[i] = s[at + i];
        aubio_onset_do(o, in, out);
    }
    const double ns = since(t0);
    del_fvec(out);
    del_fvec(in);
    del_aubio_onset(o);
    return ns;
}

void latency(int block) {
    const double frameMs = 1000.0 / 60, hopMs = 1000.0 * Analyzer::kHop / test::kRate, blockMs = 1000.0 * block / test::kRate;
    // Latency on a simulated timeline: the sound server hands over blocks once their last
    // sample is captured; frames begin every 1/60 s; each frame the bus drains its triggers.
    // Measured: from each click's first sample to the start of the first frame whose snapshot
    // shows the onset envelope lifting its parameter.
    // 117 bpm walks the clicks across the frame grid, so every phase between them is sampled.
    std::vector<uint64_t> clickAt;
    const auto clicks = material(20, 117, &clickAt);
    test::BusRig rig;
    rig.nowNs = 0;
    rig.bus.storeCell(test::BusRig::envelopeCell("colour.saturation", kTriggerOnset, 0, 60, 10));
    BusOutput out(rig.bus, [&rig] { return rig.nowNs; });
    Analyzer a(test::kRate);
    const int kBlock = block;
    const auto sampleNs = [](uint64_t sample) { return static_cast<uint64_t>(static_cast<double>(sample) * 1e9 / test::kRate); };
    const uint64_t startNs = 1'000'000'000;
    size_t delivered = 0;
    size_t nextClick = 0;
    bool wasLifted = false;
    std::vector<double> latencies;
    std::vector<double> blockCost;
    for (uint64_t frame = 0; delivered + kBlock <= clicks.size(); ++frame) {
        const uint64_t frameNs = startNs + frame * 1'000'000'000ull / 60;
        while (delivered + kBlock <= clicks.size() && startNs + sampleNs(delivered + kBlock) <= frameNs) {
            const auto t0 = Clock::now();
            a.process(clicks.data() + delivered, kBlock, startNs + sampleNs(delivered), 1, 3, out);
            blockCost.push_back(since(t0));
            delivered += kBlock;
        }
        const double dt = 1.0 / 60;
        rig.nowNs = frameNs;
        const ParamSnapshot& snap = rig.bus.beginFrame(dt, frameNs, nullptr, nullptr);
        const bool lifted = test::BusRig::valueOf(snap, "colour.saturation") > 1.5f;
        if (lifted && !wasLifted && nextClick < clickAt.size()) {
            // The newest click at or before this frame is the one that fired.
            while (nextClick + 1 < clickAt.size() && startNs + sampleNs(clickAt[nextClick + 1]) <= frameNs) ++nextClick;
            latencies.push_back(static_cast<double>(frameNs - (startNs + sampleNs(clickAt[nextClick]))) / 1e6);
            ++nextClick;
        }
        wasLifted = lifted;
    }
    const double cost = stats(blockCost).median / 1e6;
    const auto l = stats(latencies);
    std::printf("click to firing frame (%zu clicks, %.1f ms capture blocks, 60 fps): median %.1f ms, p99 %.1f ms,"
                " plus %.3f ms analysis per block\n", latencies.size(), blockMs, l.median, l.p99, cost);
    std::printf("  one frame + one analysis hop = %.1f ms; + one capture block = %.1f ms;"
                " ratio to frame + block: median %.2f, p99 %.2f\n",
                frameMs + hopMs, frameMs + blockMs, (l.median + cost) / (frameMs + blockMs), (l.p99 + cost) / (frameMs + blockMs));
}

}  // namespace

int main() {
    constexpr double kSeconds = 10;
    const auto s = material(kSeconds, 120);
    // Side by side, run after run, so a busy machine slows both of a pair alike; the ratio is
    // the median of the pairs' ratios.
    std::vector<double> whole, library, ratios;
    for (int run = 0; run < 11; ++run) {
        whole.push_back(timeAnalysis(s));
        library.push_back(timeLibraryOnsets(s));
        ratios.push_back(whole.back() / library.back());
    }
    const double wholeNs = stats(whole).median / kSeconds;
    const double libraryNs = stats(library).median / kSeconds;
    std::printf("audio input analysis, per second of 48 kHz audio (median of 11 runs of %.0f s):\n", kSeconds);
    std::printf("  whole analysis (level, 3 bands, onsets, tempo): %8.3f ms  = %.2f%% of one core\n", wholeNs / 1e6,
                wholeNs / 1e7);
    std::printf("  library onset detector alone, same hop:         %8.3f ms  = %.2f%% of one core\n", libraryNs / 1e6,
                libraryNs / 1e7);
    std::printf("  ratio whole / onset detector: %.2fx (median of the runs' ratios)\n", stats(ratios).median);

    // The sound server's default quantum, and the one the capture stream asks for.
    for (int block : {480, 256}) latency(block);
    return 0;
}
