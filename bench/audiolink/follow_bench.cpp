// Cost per frame of following the instrument: AudioFollower::tickAt and OnkaFx::tick with all
// nine links mapped on both follow slots (each with a plain and a following row; the filter
// and reverb links stay silent, their gates closed), the stutter
// engaged on both channels, and a key table filled to its 512 entries, beside the same frame
// with a key table holding only the keys the work reads (what the cached indices make the
// table size irrelevant to). And ranking a 5,000-clip match table beside a stable sort of the
// same number of scores.
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "audiolink/audio_follower.h"
#include "audiolink/onka_fx.h"
#include "bench_stats.h"
#include "matching/clip_match_table.h"
#include "modulation/mod_bus.h"

using namespace virel;
using namespace virel::bench;

namespace {

// A 32 s file clip that is never live and always loaded, starting at 5 s at rate 1. setRate and
// seek only store the value, so the follower's calls on it cost no more than the call itself.
struct LoopClip : FollowedClip {
    double pos = 5.0;
    float r = 1.0f;
    bool live() const override { return false; }
    bool loaded() const override { return true; }
    double duration() const override { return 32.0; }
    double position() const override { return pos; }
    float rate() const override { return r; }
    void setRate(float v) override { r = v; }
    void seek(double s) override { pos = s; }
};

// These targets are indexed by link number in the loops below, one per link. Any entry that is not
// a modulatable parameter falls back to colour.saturation.
const char* const kRowTargets[] = {"colour.hue", "transform.rotate", "mirror.segments", "rgbshift.amount",
                                   "shake.amount", "feedback.blend", "displace.amount", "threshold.level",
                                   "echo.blend"};

// Builds the rows and key values, pads the key table to kOnkaKeyCapacity when fillTable is set,
// then simulates 4000 frames at 60 Hz. Only tickAt plus tick is timed, and the stats cover frames
// 2 to 3999, which is 3998 samples.
Stats frameCost(bool fillTable) {
    auto bus = std::make_unique<ModBus>();
    Graph graph;
    struct GridBox { OnkaFx::Grid g; };
    auto grid = std::make_unique<GridBox>();
    OnkaFx fx;
    AudioFollower follower;
    LoopClip clips[2];
    FollowedClip* sources[2] = {&clips[0], &clips[1]};

    for (int i = 0; i < kOnkaFxLinks; ++i) {
        const std::string id = kOnkaFxIds[i];
        const char* target = kRowTargets[i];
        if (!findParam(target) || !findParam(target)->modulatable()) target = "colour.saturation";
        // Each link gets two rows on the same target: its .mix row, whose last field is 0, and its
        // .rate row, whose last field is 1.
        fx.setRow(id, -1, {id + ".mix", target, 0.5f, 0, 0.0f});
        fx.setRow(id, -1, {id + ".rate", target, 0.5f, 0, 1.0f});
    }
    for (int ch = 0; ch < 2; ++ch) {
        for (int i = 0; i < kOnkaFxLinks; ++i) {
            const std::string id = kOnkaFxIds[i];
            // Each link's presence key is set to 1 on both channels. filter and reverb read theirs
            // from filter.lowpassHz and send.reverb rather than an .engaged key.
            const std::string presence = id == "filter" ? "filter.lowpassHz" : id == "reverb" ? "send.reverb" : id + ".engaged";
            bus->keys.setValue(bus->internOnkaKey(presence), ch, 1.0f);
            bus->keys.setValue(bus->internOnkaKey(id + ".mix"), ch, 0.5f);
            bus->keys.setValue(bus->internOnkaKey(id + ".rate"), ch, 0.3f);
        }
        bus->keys.setValue(bus->internOnkaKey("stutter.division"), ch, 1.0f);
        bus->keys.setValue(bus->internOnkaKey("stutter.feedback"), ch, 0.7f);
        bus->keys.setValue(bus->internOnkaKey("stutter.halve"), ch, 0.0f);
    }
    // Interns filler keys until the table reaches capacity. It stops early if interning returns
    // kNoOnkaKey, so a table that refuses keys cannot loop forever. With fillTable false the loop
    // never runs.
    for (int k = 0; fillTable && bus->keys.count() < kOnkaKeyCapacity; ++k) {
        if (bus->internOnkaKey("pad" + std::to_string(k) + ".x") == kNoOnkaKey) break;
    }
    graph.follow[0].audio = 0;
    graph.follow[1].audio = 1;
    OnkaChannelTable& t = bus->onkaChannels;
    // Two channels are reported, matching the two follow slots bound to audio channels 0 and 1.
    t.count.store(2);

    std::vector<double> ns;
    uint64_t now = 1'000'000'000ull;
    double phase = 0;
    // Each frame advances 16,666,667 ns. The phase steps 1/120 and wraps at 1, which is one cycle
    // per 120 frames (2 s). Peak cycles through seven values, from 0.3 to about 0.471.
    for (int f = 0; f < 4000; ++f) {
        now += 16'666'667;
        phase += 1.0 / 120;
        if (phase >= 1) phase -= 1;
        t.timeNs.store(now);
        for (int ch = 0; ch < 2; ++ch) {
            t.peak[ch].store(0.3f + 0.2f * static_cast<float>(f % 7) / 7);
            t.readHead[ch].store(static_cast<float>(phase));
            t.playHead[ch].store(static_cast<float>(phase));
        }
        const auto t0 = Clock::now();
        follower.tickAt(graph, *bus, sources, 1.0 / 60, now, 120, phase);
        fx.tick(graph, *bus, grid->g, 1.0 / 60);
        if (f >= 2) ns.push_back(since(t0));  // the first frames load the links
    }
    // Counts loaded links over both slots. The count is printed only for the full-table run.
    int loaded = 0;
    for (int f = 0; f < 2; ++f)
        for (int i = 0; i < kOnkaFxLinks; ++i) loaded += fx.loaded(f, i) ? 1 : 0;
    if (fillTable) std::printf("  (%d of 18 links loaded, stutter %s)\n", loaded, follower.state[0].stuttering ? "engaged" : "idle");
    return stats(ns);
}

}  // namespace

int main() {
    const Stats full = frameCost(true);
    const Stats small = frameCost(false);
    std::printf("follow  tickAt + OnkaFx::tick, 9 links mapped on 2 slots, stutter on, 512 keys: median %.2f us, p99 %.2f us\n",
                full.median / 1e3, full.p99 / 1e3);
    std::printf("  same frame with only the keys it reads (%s): median %.2f us  ratio %.2fx\n", "~60 keys",
                small.median / 1e3, full.median / std::max(small.median, 1.0));

    ClipMatchTable table;
    std::string text = R"({"version":2,"vocab":"w","sentenceModel":"m","samples":{},"clips":[)";
    // The fixed seed gives the same 5000-clip table on every run. Series numbers repeat every 900
    // clips.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1, 1);
    for (int i = 0; i < 5000; ++i) {
        char clip[512];
        std::snprintf(clip, sizeof clip,
                      R"(%s{"path":"c%d.mp4","name":"c%d","series":"s%d","vector":[%.4f,%.4f,%.4f,%.4f],)"
                      R"("sentence":{"model":"m","scale":0.01,"q":"AQIDBAUGBwg="},"busy":%.3f,"bright":%.3f,)"
                      R"("words":{"pace":"fast","mood":["dark","calm"]}})",
                      i ? "," : "", i, i, i % 900, u(rng), u(rng), u(rng), u(rng), (u(rng) + 1) / 2, (u(rng) + 1) / 2);
        text += clip;
    }
    text += "]}";
    std::string error;
    if (!table.loadText(text, error)) {
        std::printf("match table did not load: %s\n", error.c_str());
        return 1;
    }
    const std::string meaning = R"({"heard":{"pace":"fast","mood":["dark"]},"measured":{"busy":0.4,"bright":0.6},)"
                                R"("vectors":{"vocab":"w","words":[0.5,0.5,0.5,0.5],"sentence":{"model":"m","scale":0.01,"q":"AQIDBAUGBwg="}}})";
    std::vector<double> ranked, sorted;
    std::vector<double> scores(5000);
    // Each of the 200 runs times one rank, then a descending stable sort of 5000 freshly drawn
    // scores. Redrawing means the sort never meets input it has already ordered.
    for (int run = 0; run < 200; ++run) {
        auto t0 = Clock::now();
        auto r = table.rank(meaning, "/s/kick.wav");
        ranked.push_back(since(t0));
        // A failed or empty ranking ends the program with status 1 instead of reporting a time.
        if (!r || r->matches.empty()) return 1;
        for (double& s : scores) s = u(rng);
        t0 = Clock::now();
        std::stable_sort(scores.begin(), scores.end(), [](double a, double b) { return a > b; });
        sorted.push_back(since(t0));
    }
    const Stats r = stats(ranked), s = stats(sorted);
    std::printf("matching rank over 5000 clips: median %.1f us, p99 %.1f us\n", r.median / 1e3, r.p99 / 1e3);
    // The 1 ns floor on the divisor keeps the ratio finite if the sort's median comes out below 1
    // ns, as it also does for the frame ratio above.
    std::printf("  stable sort of 5000 scores alone: median %.1f us  ratio %.1fx\n", s.median / 1e3,
                r.median / std::max(s.median, 1.0));
    return 0;
}
