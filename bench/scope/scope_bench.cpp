// Scope data costs, each beside its floor in the same run:
//  - decoding a long stereo sample to mono beside reading the same file with sf_readf_float
//    into a buffer sized up front (target within 1.2x);
//  - tickScope per frame with the grain ring filled every frame, beside copying the scope
//    uniform block the planner copies anyway;
//  - collect() handing over a large replacement sample on the frame thread (target under
//    50 us), beside freeing a sample of that size where it stands.
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "common/temp_dir.h"
#include "modulation/mod_bus.h"
#include "params/uniforms.h"
#include "scope/sample_decoder.h"
#include "scope/scope_feed.h"
#include "scope/tick_scope.h"

using namespace virel;
using namespace virel::bench;

namespace {
// The timed loops store a value read from their output here, so the decode, the read and the
// copies cannot be dropped.
volatile float gSink;

// Writes a 48 kHz, 16-bit stereo WAV with the same sine in both channels, 4096 frames at a time.
// For 5,760,000 frames that is 1,406 full blocks and a last block of 1,024.
bool writeLong(const std::string& path, int frames) {
    SF_INFO info{};
    info.channels = 2;
    info.samplerate = 48000;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) return false;
    std::vector<float> block(2 * 4096);
    for (int done = 0; done < frames;) {
        const int n = std::min(4096, frames - done);
        // The phase advances 0.01 radians per frame, and amplitude 0.5 stays well inside the
        // 16-bit range.
        for (int i = 0; i < n; ++i) block[2 * i] = block[2 * i + 1] = static_cast<float>(std::sin((done + i) * 0.01) * 0.5);
        sf_writef_float(f, block.data(), n);
        done += n;
    }
    sf_close(f);
    return true;
}

// The floor for decoding: it opens the file, sizes one buffer from the frame and channel counts,
// reads everything and closes. The returned time is in nanoseconds.
double plainRead(const std::string& path) {
    auto t0 = Clock::now();
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    std::vector<float> all(static_cast<size_t>(info.frames) * info.channels);
    sf_readf_float(f, all.data(), info.frames);
    sf_close(f);
    const double ns = since(t0);
    // Read after the clock stops, so keeping the buffer alive costs nothing in the figure.
    gSink = all[all.size() / 2];
    return ns;
}
}  // namespace

int main() {
    test::TempDir dir("virel-scope-bench");
    const std::string longFile = dir.file("long.wav");
    // 48,000 × 120 = 5,760,000 frames.
    const int kLongFrames = 48000 * 120;  // two minutes of stereo
    if (!writeLong(longFile, kLongFrames)) {
        std::fprintf(stderr, "scope bench: cannot write %s\n", longFile.c_str());
        return 1;
    }

    // 1. Decoding.
    std::vector<double> decoded, plain;
    // Seven rounds, each reading the file first plainly and then with the decoder, so both figures
    // see the same conditions.
    for (int i = 0; i < 7; ++i) {
        plain.push_back(plainRead(longFile));
        auto t0 = Clock::now();
        std::string error;
        auto s = SampleDecoder::read(longFile, error);
        decoded.push_back(since(t0));
        if (!s) return 1;
        gSink = s->samples[s->samples.size() / 2];
    }
    const Stats dec = stats(decoded), pl = stats(plain);
    std::printf("scope decode, %d stereo 16-bit frames to mono: median %.1f ms\n", kLongFrames, dec.median / 1e6);
    std::printf("  sf_readf_float of the same file into a sized buffer: median %.1f ms  ratio %.2fx\n",
                pl.median / 1e6, dec.median / pl.median);

    // 2. tickScope with a full grain ring each frame.
    auto feed = std::make_unique<ScopeFeed>();
    auto bus = std::make_unique<ModBus>();
    auto grid = std::make_unique<ParamState[][kSlotsPerChain]>(kChainCount);
    auto graph = std::make_unique<Graph>();
    // Scope sits in chain 0, slot 2. grid[0][2] is the slot whose mode switches halfway through
    // the loop.
    graph->chain[0].slot[2].effect = EffectId::Scope;
    {
        std::string error;
        auto s = SampleDecoder::read(longFile, error);
        // The sample goes to channel 0, the channel every grain below uses.
        feed->swapSample(0, s);
    }
    std::vector<ScopeGrain> grains(ScopeFeed::kGrainRing);
    // Positions are spread evenly over the ring: grain 512 of 1024 sits at 0.5. Delays cycle
    // through 0, 0.01, 0.02 and 0.03.
    for (int i = 0; i < ScopeFeed::kGrainRing; ++i) {
        grains[i].channel = 0;
        grains[i].position = static_cast<float>(i) / ScopeFeed::kGrainRing;
        grains[i].duration = 0.08f;
        grains[i].delay = (i % 4) * 0.01f;
    }
    const int kFrames = 600;
    std::vector<double> ticked, copied;
    // Time in nanoseconds, advanced by 16,666,667 each frame, about one 60 Hz frame, to match the
    // 1/60 s step passed to tickScope.
    uint64_t now = 1'000'000'000'000ull;
    Scope uniforms;
    alignas(16) unsigned char bytes[sizeof(Scope)];
    for (int f = 0; f < kFrames; ++f) {
        now += 16'666'667ull;
        auto& t = bus->onkaChannels;
        // Both heads move from 0 to 599/600 over the run, one sweep across 600 frames.
        t.playHead[0].store(static_cast<float>(f % 600) / 600);
        t.readHead[0].store(static_cast<float>(f % 600) / 600);
        t.count.store(1);
        t.timeNs.store(now);
        // Mode 0 for the first 300 frames and 1 for the rest, the "sweep then scroll" of the
        // printout.
        grid[0][2].scope.uMode = f < kFrames / 2 ? 0 : 1;
        // The ring is refilled before each tick, outside the timed span.
        feed->pushGrains(grains.data(), ScopeFeed::kGrainRing);
        auto t0 = Clock::now();
        tickScope(*feed, *graph, grid.get(), *bus, 1.0 / 60, now);
        ticked.push_back(since(t0));
        t0 = Clock::now();
        std::memcpy(bytes, &uniforms, sizeof uniforms);
        copied.push_back(since(t0));
        // Reads one byte of the copy and one value of the feed's wave, so neither the copy nor the
        // tick's output is dropped.
        gSink = bytes[f % sizeof bytes] + feed->block().wave[f % 512];
    }
    const Stats tk = stats(ticked), cp = stats(copied);
    std::printf("scope tickScope, 1024 grains a frame, sweep then scroll: median %.1f us, p99 %.1f us\n", tk.median / 1e3,
                tk.p99 / 1e3);
    // The share of a 60 Hz frame is the median over 16,666,667 ns: a 50,000 ns tick is 0.30%.
    std::printf("  copying the scope uniform block: median %.3f us  ratio %.0fx;  %.2f%% of a 60 Hz frame\n",
                cp.median / 1e3, tk.median / cp.median, tk.median / 16'666'667.0 * 100);

    // 3. collect() replacing a large sample.
    SampleDecoder decoder;
    decoder.start();
    setenv("VIREL_TRUST_SAMPLE_PATHS", "1", 1);
    std::vector<double> collected, freed;
    for (int i = 0; i < 5; ++i) {
        // Requests a decode, then polls until the finished count moves past its value from before,
        // so collect is timed only once a decoded sample is ready.
        decoder.sampleLoaded(0, longFile);
        const uint64_t before = decoder.decodesFinished();
        while (decoder.decodesFinished() == before) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        auto t0 = Clock::now();
        decoder.collect(*feed);
        collected.push_back(since(t0));
        // The floor: dropping a sample of the same size on the spot.
        auto same = std::make_shared<MonoSample>();
        // Holds as many floats as the decoded mono sample, so the two frees are of the same size.
        same->samples.assign(static_cast<size_t>(kLongFrames), 0.25f);
        t0 = Clock::now();
        same.reset();
        freed.push_back(since(t0));
        while (decoder.retiredWaiting() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Five rounds each, so the median is the third value and the p99 the largest.
    const Stats co = stats(collected), fr = stats(freed);
    std::printf("scope collect, replacing a %d-frame sample: median %.1f us, p99 %.1f us\n", kLongFrames, co.median / 1e3,
                co.p99 / 1e3);
    std::printf("  freeing that sample on the spot instead: median %.1f us  ratio %.2fx\n", fr.median / 1e3,
                co.median / fr.median);
    return 0;
}
