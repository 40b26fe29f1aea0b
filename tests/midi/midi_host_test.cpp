// The engine's MIDI assembly without a sequencer: a scripted port behind the real start-up code,
// the real control server and an engine WebSocket client. The start-up lines name the port; a
// learn armed by the client completes from the port's bytes; a fast control reaches the client
// folded, ending on its final value.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "host/midi_start.h"
#include "net/json.h"
#include "net/ws_client.h"
#include "protocol/control.h"
#include "protocol/encode.h"

namespace virel {
namespace {

struct OnePort : MidiPortBackend {
    void** user;
    explicit OnePort(void** u) : user(u) {}
    bool available(std::string&) override { return true; }
    bool ports(std::vector<std::string>& names, std::string&) override {
        names = {"Knobs 20:0", "Through 14:0"};
        return true;
    }
    std::unique_ptr<MidiOpenPort> open(unsigned, const std::string&, void* u, std::string&) override {
        *user = u;
        return std::make_unique<MidiOpenPort>();
    }
};

struct Inbox {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> texts;
    // Waits for a message satisfying pred; true when one arrived.
    template <typename Pred>
    bool waitFor(Pred pred) {
        std::unique_lock<std::mutex> lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(10), [&] {
            for (const auto& t : texts)
                if (pred(JsonObject(t))) return true;
            return false;
        });
    }
};

TEST(MidiHost, PortsLearnAndFoldedMovesThroughTheServer) {
    auto renderer = std::make_unique<Renderer>();
    WsServer server;
    ProtocolCtx ctx;
    ctx.rackMutex = &renderer->rackMutex;
    ctx.paramGrid = renderer->rackBase;
    ctx.graph = &renderer->rackGraph;
    int current = -1;
    ctx.reply = [&](const std::string& t) { server.enqueue(current, t, false, false); };
    ctx.broadcast = [&](const std::string& t) { server.enqueue(-1, t, false, false); };
    server.onMessage = [&](int fd, const char* d, size_t n) {
        current = fd;
        handleControl(ctx, d, n);
    };
    server.onLog = [](const char*) {};
    WsServerConfig config;
    config.bindAddress = "127.0.0.1";
    ASSERT_TRUE(server.start(config));

    MidiRig midi;
    attachMidiBindings(*renderer, ctx, midi);
    Options o;
    o.midiFilter = "KNOBS";
    void* user = nullptr;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    startMidi(o, ctx, server, midi, std::make_unique<OnePort>(&user));
    logFlush(10000);  // log lines go out on the writer's thread
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "  midi:    1 input open matching \"KNOBS\"\n           Knobs 20:0\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[midi] input open: Knobs 20:0\n[midi] skip (not --midi \"KNOBS\"): Through 14:0\n");
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(midi.bindings.inputs(), std::vector<std::string>{"Knobs 20:0"});

    Inbox inbox;
    WsClient client;
    client.targets = [&] { return std::vector<WsTarget>{{"127.0.0.1", server.port(), "/"}}; };
    client.onText = [&](const char* d, size_t n) {
        std::lock_guard<std::mutex> lock(inbox.mutex);
        inbox.texts.emplace_back(d, n);
        inbox.arrived.notify_all();
    };
    std::atomic<bool> open{false};
    client.onConnected = [&](const WsTarget&) { open.store(true); };
    client.start(WsClient::Config{});
    for (int i = 0; i < 1000 && !open.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(open.load());

    ASSERT_TRUE(client.sendText(R"({"event":"midiLearn","key":"colour.hue","at":{"channel":2,"slot":1}})"));
    ASSERT_TRUE(inbox.waitFor([](const JsonObject& m) { return m.str("event") == "midiBindings"; }));
    std::vector<unsigned char> bytes{0xB3, 21, 0};
    MidiInput::onMessage(0, &bytes, user);
    ASSERT_TRUE(inbox.waitFor([](const JsonObject& m) {
        return m.str("event") == "midiLearned" && m.str("binding") == "CC 21 ch 4 \xE2\x80\x94 Knobs 20:0";
    }));

    // The hue sits at 0, the middle of its range: a learned binding picks it up at the middle,
    // then the control runs to the top in a burst of 64 steps.
    for (int v = 64; v <= 127; ++v) {
        bytes = {0xB3, 21, static_cast<unsigned char>(v)};
        MidiInput::onMessage(0, &bytes, user);
    }
    const std::string top = encodeParamValueOf(paramIndex("colour.hue"), 2, 1, 180);
    ASSERT_TRUE(inbox.waitFor([&](const JsonObject& m) { return m.str("event") == "paramValue" && m.num("value", 0) == 180; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    client.stop();
    std::lock_guard<std::mutex> lock(inbox.mutex);
    int values = 0;
    for (const auto& t : inbox.texts) values += JsonObject(t).str("event") == "paramValue";
    EXPECT_LT(values, 16) << "64 moves in a burst reach the client folded";
    EXPECT_EQ(inbox.texts.back(), top);
    stopMidi(midi);
    server.stop();
}

}  // namespace
}  // namespace virel
