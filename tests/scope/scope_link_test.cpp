// The audio link's messages reaching the scope feed through the host's callbacks: grains with
// their delay and direction, and output frames by channel position.
#include "host/scope_link.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace virel {
namespace {

constexpr uint64_t kSecond = 1'000'000'000ull;
constexpr uint64_t kT0 = 50 * kSecond;

// Wires the link's grain and output callbacks into the feed, stamping all output with kT0.
// Channels 0 and 1 share one rising ramp, running from -1 to nearly 1.
struct LinkedFeed {
    LinkedFeed() : feed(std::make_unique<ScopeFeed>()), core(std::make_unique<AudioLinkCore>()) {
        core->onGrains = [this](const AudioLinkCore::Grain* g, int n) { pushLinkGrains(*feed, g, n); };
        // The master record and its argument are ignored, so only per-channel records reach the
        // feed.
        core->onOutput = [this](const AudioLinkCore::Output* c, int n, const AudioLinkCore::Output&, double rate, int frames) {
            pushLinkOutput(*feed, c, n, rate, frames, kT0);
        };
        auto s = std::make_shared<MonoSample>();
        s->sampleRate = 48000;
        s->samples.resize(48000);
        for (size_t i = 0; i < s->samples.size(); ++i) s->samples[i] = 2.0f * static_cast<float>(i) / 48000 - 1.0f;
        feed->swapSample(0, s);
        feed->swapSample(1, s);
    }
    // Every message arrives at time kT0, so grain delays count from there.
    void send(const std::string& text) { core->onMessage(text.data(), text.size(), kT0); }
    void tick(int channel, uint64_t now, double dt) {
        table.count.store(12);
        table.timeNs.store(now);
        // Uses window 1 and scroll mode with a count of 12, so any channel below 12 can be drawn.
        feed->tickWith(table, 0.5f, 0.0f, channel, 1, dt, now, true);
    }
    std::unique_ptr<ScopeFeed> feed;
    std::unique_ptr<AudioLinkCore> core;
    OnkaChannelTable table;
};

TEST(ScopeLink, GrainsArriveWithTheirDelayAndDirection) {
    LinkedFeed l;
    // Delay 12000 samples at 48 kHz: a quarter second. Reverse, so the shape falls.
    l.send(R"({"type":"grains","sampleRate":48000,"g":[[0,12000,0.6,0.1,-1,0,0.1]]})");
    l.tick(0, kT0, 1.0 / 60);
    EXPECT_GT(l.feed->block().grainAge[0], 0.0f);
    l.tick(0, kT0 + kSecond / 4, 0.25);
    EXPECT_EQ(l.feed->block().grainAge[0], 0.0f);
    // Read in reverse over the rising ramp, the drawn shape starts high and ends low.
    EXPECT_GT(l.feed->block().grain[0][0], l.feed->block().grain[0][127]);
}

TEST(ScopeLink, OutputRecordsGoToTheirChannelByPosition) {
    LinkedFeed l;
    l.send(R"({"type":"output","sampleRate":48000,"frames":480,"channels":[{"level":0.1},)"
           R"({"level":0.5,"bands":[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]}],"master":{"level":1}})");
    // The second record in "channels" is channel 1. Its 32 bands of 1 drive the top of the 64-bin
    // spectrum, and the first record has no bands.
    l.tick(1, kT0, 0.2);
    EXPECT_EQ(l.feed->block().spectrum[63], 1.0f);  // channel 1's bands
}

}  // namespace
}  // namespace virel
