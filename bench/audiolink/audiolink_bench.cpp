// The audio link's costs and latencies, each beside its reference measured in the same run:
//  - the core's cost per telemetry message beside parsing the same text with the engine's JSON
//    reader alone;
//  - from an onset's due time to the start of the frame that drains it, and from a telemetry
//    message leaving the instrument to the frame that sees its lane value, beside one frame
//    interval (60 Hz). The instrument is an in-process WebSocket server on a free port; the
//    frame thread is modelled by a 60 Hz loop running the bus's beginFrame.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audiolink/audio_link.h"
#include "modulation/mod_bus.h"
#include "net/json.h"
#include "net/ws_server.h"

using namespace virel;

namespace {

// Every timestamp in this file comes from this one function, so the feeder's send times, the
// TimingBus stamps and the frame starts can be subtracted from one another.
uint64_t nowNs() { return audioLinkNowNs(); }

struct Stats {
    double median, p99;
};

// Takes the samples by value and sorts the copy. The median is the element at size/2, the upper
// one for even counts, and p99 is the element at index size*99/100, capped at the last index. For
// 250 samples these are indices 125 and 247. An empty vector gives zeros, so the report still
// prints when nothing was measured.
Stats stats(std::vector<double> v) {
    if (v.empty()) return {0, 0};
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// The same bytes feed both the core and the bare parse below, so the ratio compares the core's
// whole handling with the parse of exactly what it received.
const std::string kTelemetry =
    R"({"type":"telemetry","tHost":1000000000,"meters":{"output":0.52,"low":0.41,"mid":0.26,"high":0.15},)"
    R"("channels":[{"playHead":0.25,"readHead":0.25,"peak":0.5},{"playHead":0.5,"readHead":0.5,"peak":0.4}],)"
    R"("tempo":120,"position":3.25})";

// Times 200000 onMessage calls on a core wired through makeModBusLink to a fresh ModBus and marked
// connected. It then times 200000 parses of the same text with JsonObject alone and prints both
// per-message costs and their ratio.
void costPerMessage() {
    constexpr int kRuns = 200000;
    ModBus bus;
    std::unique_ptr<LinkBus> link = makeModBusLink(bus);
    AudioLinkCore core;
    core.bus = link.get();
    core.connected(1);
    // The receive time passed to each message rises by 1 ms, so the first is 1.001 s and
    // successive messages are never stamped alike.
    uint64_t t = 1000000000;
    const auto c0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRuns; ++i) core.onMessage(kTelemetry.data(), kTelemetry.size(), t += 1000000);
    const double coreNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - c0).count() / kRuns;
    // Summing the member counts reads each parse's result. The total divided by kRuns is the
    // per-message member count in the report.
    size_t members = 0;
    const auto p0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRuns; ++i) {
        JsonObject o;
        o.parse(kTelemetry.data(), kTelemetry.size());
        members += o.members().size();
    }
    const double parseNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - p0).count() / kRuns;
    std::printf("audiolink: telemetry message (%zu bytes): core %.0f ns, JSON parse alone %.0f ns (%zu members): "
                "core = %.2fx the parse\n",
                kTelemetry.size(), coreNs, parseNs, members / kRuns, coreNs / parseNs);
}

// Records when the link thread pushed each trigger and wrote each level value.
class TimingBus final : public LinkBus {
public:
    // Owns its own ModBus link and forwards every LinkBus call to it. It appends records only for
    // level-lane writes and onset triggers, under `mutex`, which the frame loop in latencies()
    // also holds while reading `pushes` and `levels`.
    explicit TimingBus(ModBus& bus) : inner_(makeModBusLink(bus)) {}
    struct Push {
        // at is the clock when the link thread pushed; due is the trigger's own timeNs.
        uint64_t at, due;
    };
    struct LevelWrite {
        uint64_t at;
        float value;
    };
    std::mutex mutex;
    std::vector<Push> pushes;
    std::vector<LevelWrite> levels;

    // The stamp is taken after the inner write, so a record stamped at or before a frame start
    // means the value was already on the bus when that frame began.
    void setLane(int lane, float v, uint64_t t) override {
        inner_->setLane(lane, v, t);
        if (lane == kLaneLevel) {
            std::lock_guard<std::mutex> lock(mutex);
            levels.push_back({nowNs(), v});
        }
    }
    // The stamp is taken before forwarding, and only onset triggers are kept; other trigger kinds
    // pass through unrecorded.
    void pushTrigger(const Trigger& tr) override {
        const uint64_t at = nowNs();
        inner_->pushTrigger(tr);
        std::lock_guard<std::mutex> lock(mutex);
        if (tr.kind == kTriggerOnset) pushes.push_back({at, tr.timeNs});
    }
    int beatsPerBar() const override { return inner_->beatsPerBar(); }
    void setTempo(double b) override { inner_->setTempo(b); }
    void setClockTriggers(bool e) override { inner_->setClockTriggers(e); }
    void handBackClock(double p, int b) override { inner_->handBackClock(p, b); }
    uint16_t internOnkaKey(std::string_view k) override { return inner_->internOnkaKey(k); }
    uint16_t findOnkaKey(std::string_view k) const override { return inner_->findOnkaKey(k); }
    void setOnkaValue(uint16_t k, int s, float v) override { inner_->setOnkaValue(k, s, v); }
    float onkaValue(uint16_t k, int s) const override { return inner_->onkaValue(k, s); }
    void setOnkaRange(uint16_t k, float a, float b, bool l) override { inner_->setOnkaRange(k, a, b, l); }
    void onkaRange(uint16_t k, float& a, float& b, bool& l) const override { inner_->onkaRange(k, a, b, l); }
    bool onkaGate(uint16_t k, int c) const override { return inner_->onkaGate(k, c); }
    void clearOnka() override { inner_->clearOnka(); }
    void setChannel(int i, float a, float b, float c) override { inner_->setChannel(i, a, b, c); }
    void setChannelReport(int n, uint64_t t) override { inner_->setChannelReport(n, t); }
    int channelCount(uint64_t& t) const override { return inner_->channelCount(t); }

private:
    std::unique_ptr<LinkBus> inner_;
};

// Starts a WsServer on port 0, reads back the port it got, and points an AudioLink at it with
// TimingBus as its bus. It waits for the link to connect, then runs the feeder thread and a 4 s
// frame loop side by side.
void latencies() {
    constexpr double kFrameNs = 1e9 / 60;
    constexpr int kSeconds = 4;
    ModBus bus;
    TimingBus timing(bus);
    WsServer instrument;
    std::atomic<int> clients{0};
    instrument.onConnect = [&](int) { clients.fetch_add(1); };
    if (!instrument.start(0)) {
        std::printf("audiolink: no instrument server\n");
        return;
    }
    AudioLink link;
    AudioLink::Config cfg;
    cfg.port = instrument.port();
    link.start(&timing, cfg, nullptr);
    while (clients.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // Instrument: a telemetry message every 10 ms carrying a marker level, an onset every 50 ms
    // stamped 20 ms ahead (the audio block's time).
    std::mutex sentMutex;
    // The marker is incremented before use, so marker m was sent at sentAt[m - 1].
    std::vector<uint64_t> sentAt;  // index = marker
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        int marker = 0;
        for (int tick = 0; !done.load(); ++tick) {
            const uint64_t t = nowNs();
            {
                std::lock_guard<std::mutex> lock(sentMutex);
                sentAt.push_back(t);
            }
            // The message's index is carried in its output meter: marker 42 becomes level 0.00042,
            // which the frame loop rounds back to 42.
            const float level = static_cast<float>(++marker) / 100000.0f;
            instrument.enqueue(-1,
                               R"({"type":"telemetry","tHost":)" + std::to_string(t) + R"(,"meters":{"output":)" +
                                   jsonNumberToString(level) + "}}",
                               false, false);
            // Every fifth tick, which is every 50 ms, an onsets message follows, stamped 20 ms
            // after the telemetry's send time.
            if (tick % 5 == 0)
                instrument.enqueue(-1,
                                   R"({"type":"onsets","tHost":)" + std::to_string(t + 20000000) +
                                       R"(,"sr":48000,"events":[{"strength":7}]})",
                                   false, false);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });

    // The frame thread: at each frame start, everything pushed or written before it is seen.
    std::vector<double> onsetToFrame, pushLate, laneToFrame;
    // These are cursors into TimingBus's vectors. Each record is counted once, at the first frame
    // whose start is not earlier than its stamp.
    size_t pushSeen = 0, levelSeen = 0;
    const uint64_t start = nowNs();
    uint64_t next = start;
    double prev = 0;
    while (nowNs() - start < static_cast<uint64_t>(kSeconds) * 1000000000ull) {
        while (nowNs() < next) std::this_thread::sleep_for(std::chrono::microseconds(200));
        const uint64_t frame = nowNs();
        // Frame starts are scheduled on a fixed 16.67 ms grid from `start`, so a frame that wakes
        // late does not push the later ones back.
        next += static_cast<uint64_t>(kFrameNs);
        // The first frame has no predecessor and uses 1/60 s. Later frames pass the measured gap,
        // so frames 17.1 ms apart give dt 0.0171.
        bus.beginFrame(prev == 0 ? 1.0 / 60 : (frame - prev) * 1e-9, frame, nullptr, nullptr);
        prev = static_cast<double>(frame);
        std::lock_guard<std::mutex> lock(timing.mutex);
        for (; pushSeen < timing.pushes.size(); ++pushSeen) {
            const TimingBus::Push& p = timing.pushes[pushSeen];
            // The scan stops at the first record stamped after this frame start. That record and
            // any after it wait for a later frame.
            if (p.at > frame) break;
            onsetToFrame.push_back(static_cast<double>(frame) - static_cast<double>(p.due));
            pushLate.push_back(static_cast<double>(p.at) - static_cast<double>(p.due));
        }
        for (; levelSeen < timing.levels.size(); ++levelSeen) {
            const TimingBus::LevelWrite& w = timing.levels[levelSeen];
            if (w.at > frame) break;
            // Adding 0.5 before truncating rounds to the nearest marker, so a float that reads
            // 41.9999 still maps to 42.
            const size_t marker = static_cast<size_t>(w.value * 100000.0f + 0.5f);
            std::lock_guard<std::mutex> sent(sentMutex);
            // A level outside 1..sentAt.size() has no send time and adds no sample. sentMutex is
            // held because the feeder is still appending.
            if (marker >= 1 && marker <= sentAt.size())
                laneToFrame.push_back(static_cast<double>(frame) - static_cast<double>(sentAt[marker - 1]));
        }
    }
    // The feeder is stopped and joined first, so its last enqueue happens while the link and the
    // server are still running.
    done.store(true);
    feeder.join();
    link.stop();
    instrument.stop();

    // Each figure is printed in ms and as a multiple of kFrameNs, the 16.67 ms frame interval.
    const Stats onset = stats(onsetToFrame), late = stats(pushLate), lane = stats(laneToFrame);
    std::printf("audiolink: frame interval %.2f ms (60 Hz)\n", kFrameNs / 1e6);
    std::printf("audiolink: onset due -> frame that drains it: median %.2f ms (%.2fx a frame), p99 %.2f ms "
                "(%.2fx) over %zu onsets\n",
                onset.median / 1e6, onset.median / kFrameNs, onset.p99 / 1e6, onset.p99 / kFrameNs, onsetToFrame.size());
    std::printf("audiolink: onset due -> pushed by the link thread: median %.3f ms, p99 %.3f ms (%.3fx a frame)\n",
                late.median / 1e6, late.p99 / 1e6, late.p99 / kFrameNs);
    std::printf("audiolink: telemetry sent -> frame that sees its level: median %.2f ms (%.2fx a frame), p99 %.2f ms "
                "(%.2fx) over %zu messages\n",
                lane.median / 1e6, lane.median / kFrameNs, lane.p99 / 1e6, lane.p99 / kFrameNs, laneToFrame.size());
}

}  // namespace

int main() {
    costPerMessage();
    latencies();
    return 0;
}
