// The audio link's session against the instrument simulator on free ports: endpoint forms, the
// onset request and pings per dialect, restarts, switching instruments, refusals, and the
// link's settings and rooms. The automatic choice between the fixed default ports is in
// auto_test.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>

#include "audiolink/audio_link.h"
#include "audiolink/recording_bus.h"
#include "audiolink/sim.h"
#include "common/ports.h"

namespace {

using virel::AudioLink;
using virel::test::countRecords;
using virel::test::eventually;
using virel::test::Record;
using virel::test::RecordingBus;
using virel::test::Sim;
using virel::test::TempDir;

constexpr uint64_t kMs = 1000000ull;

// Parses endpoint text into a config, failing the test if the text is refused.
AudioLink::Config endpointConfig(const std::string& text) {
    AudioLink::Config cfg;
    EXPECT_TRUE(AudioLink::parseEndpoint(text, cfg)) << text;
    return cfg;
}

bool isUp(const AudioLink& link) { return link.core.linkState.load() == virel::kLinkUp; }

// A bare port reaches onka2 at "/" and never asks for onsets. host:port reaches mivra and asks
// with a "type" member. A ws URL reaches onka, keeps its path and asks with "event". Each
// connection must ask exactly once, with enabled set and no threshold.
TEST(LinkSession, EndpointFormsReachEachKindAndAskForOnsetsInItsDialect) {
    struct Case {
        const char* kind;
        const char* endpoint;  // %d takes the port
        int engine;
        const char* path;
        const char* onsetKey;  // "type" or "event"; null: never asked
    };
    const Case cases[] = {
        {"onka2", "%d", virel::kEngineOnka2, "/", nullptr},
        {"mivra", "127.0.0.1:%d", virel::kEngineMivra, "/", "type"},
        {"onka", "ws://127.0.0.1:%d/link/deeper", virel::kEngineOnka, "/link/deeper", "event"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string record = dir.file("record.jsonl");
        Sim sim({"--kind", c.kind, "--port", "0", "--rate", "50"}, record);
        ASSERT_GT(sim.port, 0);
        char text[128];
        // The %d in the endpoint form takes the simulator's port.
        std::snprintf(text, sizeof text, c.endpoint, sim.port);
        RecordingBus bus;
        AudioLink link;
        link.start(&bus, endpointConfig(text), nullptr);
        ASSERT_TRUE(eventually([&] { return isUp(link) && link.core.engineKind.load() == c.engine; })) << c.kind;
        EXPECT_TRUE(eventually([&] { return bus.lane(virel::kLaneLevel).writes > 0; })) << c.kind;
        auto onsetRequests = [&] {
            return countRecords(record, [&](const Record& r) {
                return r.dir == "in" && c.onsetKey && r.msg.str(c.onsetKey) == "setOnsets" && r.msg.flag("enabled", false) &&
                       !r.msg.find("threshold");
            });
        };
        if (c.onsetKey) {
            EXPECT_TRUE(eventually([&] { return onsetRequests() == 1; })) << c.kind;
        }
        link.stop();
        const std::vector<Record> seen = virel::test::readRecord(record);
        int opens = 0, requests = 0;
        for (const Record& r : seen) {
            if (r.dir == "open") {
                ++opens;
                EXPECT_EQ(r.msg.str("path"), c.path) << c.kind;
            }
            // setOnsets requests are counted under whichever member names the message.
            if (r.dir == "in" && r.msg.str(r.msg.find("type") ? "type" : "event") == "setOnsets") ++requests;
        }
        EXPECT_EQ(opens, 1) << c.kind;
        EXPECT_EQ(requests, c.onsetKey ? 1 : 0) << c.kind << ": once per connection, never to an onka v2";
        // After stop the link reports itself off, both in its state and in its encoded event.
        EXPECT_EQ(link.core.linkState.load(), virel::kLinkOff);
        EXPECT_EQ(link.encode().find(R"("mode":"off")") != std::string::npos, true);
    }
}

// The link's clock, moved by hand so that ping intervals are exact.
std::atomic<uint64_t> gFakeNow{1000 * 1000 * kMs};
uint64_t fakeNow() { return gFakeNow.load(); }

// Each step of 2001 ms past the 2000 ms interval must yield exactly one ping in the instrument's
// dialect. Passing a null bus is allowed here.
TEST(LinkSession, PingsFollowTheIntervalInTheInstrumentsDialect) {
    struct Case {
        const char* kind;
        const char* key;  // the member naming the message
    };
    for (const Case& c : {Case{"onka2", "type"}, Case{"onka", "event"}}) {
        TempDir dir;
        const std::string record = dir.file("record.jsonl");
        Sim sim({"--kind", c.kind, "--port", "0", "--rate", "50"}, record);
        AudioLink link;
        AudioLink::Config cfg = endpointConfig(std::to_string(sim.port));
        cfg.pingMs = 2000;  // below the silence timeout, which runs on the same clock
        link.start(nullptr, cfg, fakeNow);
        ASSERT_TRUE(eventually([&] { return link.core.messages.load() > 3; })) << c.kind;
        auto pings = [&] {
            return countRecords(record, [&](const Record& r) { return r.dir == "in" && r.msg.str(c.key) == "ping"; });
        };
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(pings(), 0) << c.kind << ": no ping before the interval";
        for (int n = 1; n <= 2; ++n) {
            gFakeNow.fetch_add(2001 * kMs);
            EXPECT_TRUE(eventually([&] { return pings() == n; })) << c.kind << " ping " << n;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(pings(), 2) << c.kind << ": one ping per interval";
        link.stop();
    }
}

// The port is fixed up front so that the restarted simulator listens where the link keeps trying.
// On the disconnect the key table is emptied; after the reconnect, params and state refill it.
TEST(LinkSession, ReconnectsAfterTheInstrumentRestarts) {
    const std::string port = virel::test::freePort();
    RecordingBus bus;
    AudioLink link;
    auto sim = std::make_unique<Sim>(std::vector<std::string>{"--kind", "onka2", "--port", port, "--rate", "50"});
    link.start(&bus, endpointConfig(port), nullptr);
    ASSERT_TRUE(eventually([&] { return isUp(link); }));
    sim->stop();
    ASSERT_TRUE(eventually([&] {
        const int state = link.core.linkState.load();
        return state == virel::kLinkWaiting || state == virel::kLinkConnecting;  // after the disconnect
    }));
    EXPECT_TRUE(std::isnan(bus.key("mix", virel::kOnkaGlobal))) << "the instrument's values are forgotten";
    const uint64_t before = link.core.messages.load();
    sim = std::make_unique<Sim>(std::vector<std::string>{"--kind", "onka2", "--port", port, "--rate", "50"});
    ASSERT_TRUE(eventually([&] { return isUp(link) && link.core.messages.load() > before; }));
    EXPECT_GT(link.core.reconnects.load(), 0u);
    // Telemetry may come before the parameters on the new connection: wait for them.
    EXPECT_TRUE(eventually([&] { return bus.key("mix", virel::kOnkaGlobal) == 0.5f; })) << "params and state arrive anew";
    link.stop();
}

// The script makes the simulator send five onsets at 0.1 s intervals, with no periodic telemetry
// and no beat onsets. Each trigger must fall between 30 ms (the trim) and 280 ms after its stamp,
// and carry strength tanh(1).
TEST(LinkSession, OnsetsFireAtTheInstrumentsStamp) {
    TempDir dir;
    const std::string record = dir.file("record.jsonl");
    const std::string script = dir.file("script.jsonl");
    {
        std::ofstream s(script);
        for (int i = 0; i < 5; ++i) s << R"({"delay":0.1,"onset":7})" << "\n";
    }
    Sim sim({"--kind", "onka2", "--port", "0", "--rate", "0", "--no-beat-onsets", "--script", script}, record);
    RecordingBus bus;
    AudioLink link;
    AudioLink::Config cfg = endpointConfig(std::to_string(sim.port));
    cfg.trimMs = 30;
    link.start(&bus, cfg, nullptr);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(bus.mutex);
        return bus.triggers.size() == 5;
    }));
    link.stop();
    const std::vector<virel::Trigger> fired = bus.takeTriggers();
    std::vector<double> stamps;
    for (const Record& r : virel::test::readRecord(record)) {
        if (r.dir == "out" && r.msg.str("type") == "onsets") stamps.push_back(r.msg.num("tHost", 0));
    }
    ASSERT_EQ(fired.size(), 5u);
    ASSERT_EQ(stamps.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        // Due at the stamp plus the trim plus the clock map's offset, which on one machine is
        // the fastest delivery seen: well under the trim.
        const double lead = static_cast<double>(fired[i].timeNs) - stamps[i];
        EXPECT_GE(lead, 30e6) << i;
        EXPECT_LT(lead, 30e6 + 250e6) << i;  // not from a later arrival, nor hours off
        EXPECT_NEAR(fired[i].strength, std::tanh(1.0), 1e-6);
    }
}

// The second simulator's clock runs 500 ms ahead. After switching, the map must restart near -500
// ms rather than slew from the first instrument's offset.
TEST(LinkSession, SwitchingInstrumentsStartsTheClockMapAfresh) {
    Sim first({"--kind", "onka2", "--port", "0", "--rate", "100"});
    // Half a second ahead: below the jump threshold, so only the switch can reset the map.
    Sim second({"--kind", "mivra", "--port", "0", "--rate", "100", "--clock-offset-ms", "500"});
    AudioLink link;
    link.start(nullptr, endpointConfig(std::to_string(first.port)), nullptr);
    ASSERT_TRUE(eventually([&] { return link.core.offsetSamples.load() > 10; }));
    // The first stamp's delivery time, slewed toward the fastest: a few ms on one machine, more
    // under a sanitizer; far from the half second that tells the two instruments apart.
    EXPECT_LT(std::fabs(link.core.offsetNs.load() / 1e6), 200);
    std::string error;
    const std::string endpoint = std::to_string(second.port);
    ASSERT_TRUE(link.apply(nullptr, &endpoint, nullptr, error));
    ASSERT_TRUE(eventually([&] { return link.core.engineKind.load() == virel::kEngineMivra; }));
    ASSERT_TRUE(eventually([&] { return link.core.offsetSamples.load() > 0; }));
    EXPECT_NEAR(link.core.offsetNs.load() / 1e6, -500, 200);
    link.stop();
}

// An offset below -3500 s shows the map followed the one-hour jump. Onsets arriving after that
// must be due within 1.5 s, not held back.
TEST(LinkSession, AClockJumpOfTheInstrumentNeverHoldsOnsetsBack) {
    // An hour ahead after half a second, as a rebooted instrument's clock might be.
    Sim sim({"--kind", "onka2", "--port", "0", "--rate", "50", "--bpm", "240", "--clock-jump-after", "0.5",
             "--clock-jump-ms", "3600000"});
    RecordingBus bus;
    AudioLink link;
    link.start(&bus, endpointConfig(std::to_string(sim.port)), nullptr);
    ASSERT_TRUE(eventually([&] { return link.core.offsetNs.load() < -3500e9; }));
    bus.takeTriggers();
    const uint64_t after = virel::audioLinkNowNs();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(bus.mutex);
        return bus.triggers.size() >= 2;
    }));
    for (const virel::Trigger& t : bus.takeTriggers()) {
        // Due at the stamp in engine time: about when it arrived, not an hour (or the bound) later.
        EXPECT_LT(static_cast<double>(t.timeNs) - static_cast<double>(after), 1.5e9);
    }
    link.stop();
}

// Refused endpoints: a wss scheme, an empty port, a port above 65535 and a bare path. Each gets
// the same error and leaves the running link as it was. A trim of 500 clamps to 200 and NaN gives
// 0. "off" stops the link and leaves the level lane released at time 1.
TEST(LinkSession, ApplyStopsRetimesAndRefusesBadEndpoints) {
    Sim sim({"--kind", "onka2", "--port", "0", "--rate", "50"});
    RecordingBus bus;
    AudioLink link;
    link.start(&bus, endpointConfig(std::to_string(sim.port)), nullptr);
    ASSERT_TRUE(eventually([&] { return isUp(link) && bus.lane(virel::kLaneLevel).writes > 0; }));

    std::string error;
    for (const char* bad : {"wss://h:1", "h:", "70000", "/x"}) {
        const std::string text = bad;
        EXPECT_FALSE(link.apply(&bus, &text, nullptr, error)) << bad;
        EXPECT_EQ(error, "an audio endpoint is off, auto, a port, host:port or ws://host:port/path");
    }
    EXPECT_TRUE(link.running()) << "a bad endpoint changes nothing";

    const float trim = 500;
    ASSERT_TRUE(link.apply(&bus, nullptr, &trim, error));
    EXPECT_EQ(link.core.trimMs.load(), 200);
    const float nan = NAN;
    ASSERT_TRUE(link.apply(&bus, nullptr, &nan, error));
    EXPECT_EQ(link.core.trimMs.load(), 0);

    const std::string off = "off";
    ASSERT_TRUE(link.apply(&bus, &off, nullptr, error));
    const std::string state = link.encode();
    EXPECT_NE(state.find(R"("mode":"off")"), std::string::npos) << state;
    EXPECT_NE(state.find(R"("state":"off")"), std::string::npos) << state;
    EXPECT_EQ(bus.lane(virel::kLaneLevel).timeNs, 1u) << "the level lanes are already released";
}

TEST(LinkSession, RoomsKeepOnlyDottedQuadsOnHighPorts) {
    AudioLink link;
    link.setRooms({"10.0.0.5:9998", "10.0.0.5:80", "myhost:9998", "1.2.3:9998", ":9998", "10.0.0.6:99999",
                   "10.0.0.7:1e3", "10.0.0.8:99999999999999999999", "1.1.1.1:2000x", "1.1.1.2:2000", "1.1.1.3:2000", "1.1.1.4:2000", "1.1.1.5:2000",
                   "1.1.1.6:2000", "1.1.1.7:2000", "1.1.1.8:2000"});
    const std::vector<std::string> want = {"10.0.0.5:9998", "1.1.1.1:2000", "1.1.1.2:2000", "1.1.1.3:2000",
                                           "1.1.1.4:2000",  "1.1.1.5:2000", "1.1.1.6:2000", "1.1.1.7:2000"};
    EXPECT_EQ(link.rooms(), want);
}

// A fixed host that refuses shows the state refused and the refusal text. It is opened again
// within 10 s.
TEST(LinkSession, ARefusingFixedHostShowsTheRefusalAndIsRetried) {
    TempDir dir;
    const std::string record = dir.file("record.jsonl");
    Sim sim({"--kind", "onka2", "--host", "127.0.0.2", "--port", "0", "--refuse"}, record);
    AudioLink link;
    link.start(nullptr, endpointConfig("127.0.0.2:" + std::to_string(sim.port)), nullptr);
    ASSERT_TRUE(eventually([&] { return link.core.linkState.load() == virel::kLinkRefused; }));
    const std::string state = link.encode();
    EXPECT_NE(state.find(R"("refusal":"the host is not sharing")"), std::string::npos) << state;
    // A fixed endpoint has no cooldown: it is tried again after the refusal's pause.
    EXPECT_TRUE(eventually([&] { return countRecords(record, [](const Record& r) { return r.dir == "open"; }) >= 2; },
                           10000));
    link.stop();
}

}  // namespace
