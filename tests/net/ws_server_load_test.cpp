// The server under load and abuse, through real sockets on 127.0.0.1: clients that flood, that
// stop reading, that connect in the middle of a stream of broadcasts, that hold half-sent
// messages, and a process out of descriptors.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/ws_server.h"
#include "ws_test_util.h"

namespace virel {
namespace {

using test::eventually;
using test::RawPeer;
using test::ServerRecorder;

int closeCode(const WsMessage& m) {
    if (m.payload.size() < 2) return -1;
    return (static_cast<uint8_t>(m.payload[0]) << 8) | static_cast<uint8_t>(m.payload[1]);
}

std::string floodTag(int i) {
    std::string tag = "f";
    tag += std::to_string(i);
    return tag;
}

// Holds the loop thread inside a handler until released, so that a test can line up input.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    void wait() {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return open; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
};

// A client that pipelines a thousand requests in one go while the loop is held: once it runs
// again, another client's message is handled after a turn's worth of the flood, not after all
// of it; and every reply the flooder asked for reaches it, even when they far exceed its
// outbox bound and it reads only afterwards.
TEST(WsServerLoad, AFloodingClientDoesNotHoldTheLoopNorLoseReplies) {
    struct Case {
        const char* name;
        size_t replyBytes;  // 0: the flood's requests are answered with nothing
    };
    const Case cases[] = {{"pipelined commands", 0}, {"pipelined requests with large replies", 20000}};
    const int flood = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WsServerConfig config;
        config.outboxBytes = 262144;
        ServerRecorder rec(config);
        ASSERT_TRUE(rec.started);
        Gate gate;
        rec.reply = [&](int fd, const std::string& text) {
            if (text == "hold") gate.wait();
            if (text[0] == 'f' && c.replyBytes > 0) {
                std::string reply = text;
                reply.resize(c.replyBytes, '.');
                rec.server.enqueue(fd, std::move(reply), false, false);
            }
        };
        RawPeer flooder, other;
        ASSERT_TRUE(flooder.open(rec.port()));
        ASSERT_TRUE(other.open(rec.port()));
        ASSERT_TRUE(flooder.sendAll(RawPeer::masked(1, "hold")));
        ASSERT_TRUE(rec.waitMessages(1));
        std::string burst;
        for (int i = 0; i < flood; ++i) burst += RawPeer::masked(1, floodTag(i));
        ASSERT_TRUE(flooder.sendAll(burst));
        ASSERT_TRUE(other.sendAll(RawPeer::masked(1, "probe")));
        gate.release();

        // The flooder reads nothing yet: with large replies its outbox fills and it is simply
        // not read on, which must not keep the other client waiting either.
        auto probeAt = [&] {
            const auto messages = rec.locked(rec.messages);
            return std::find(messages.begin(), messages.end(), "probe") - messages.begin();
        };
        ASSERT_TRUE(eventually([&] { return probeAt() < static_cast<long>(rec.locked(rec.messages).size()); }));
        EXPECT_LT(probeAt(), 100) << "the other client waited for " << probeAt() - 1 << " flood messages";

        if (c.replyBytes > 0) {
            WsMessage m;
            for (int i = 0; i < flood; ++i) {
                ASSERT_TRUE(flooder.readFrame(m)) << "reply " << i;
                ASSERT_EQ(m.opcode, 1);
                ASSERT_EQ(m.payload.size(), c.replyBytes);
                ASSERT_EQ(m.payload.substr(0, m.payload.find('.')), floodTag(i));
            }
        }
        ASSERT_TRUE(rec.waitMessages(2 + flood));
        EXPECT_TRUE(rec.locked(rec.disconnects).empty());
    }
}

// A peer that writes without pause never keeps stop() from ending the loop.
TEST(WsServerLoad, StopEndsTheLoopWhileAClientFloods) {
    ServerRecorder rec;
    ASSERT_TRUE(rec.started);
    RawPeer flooder;
    ASSERT_TRUE(flooder.open(rec.port()));
    std::atomic<bool> done{false};
    std::thread writer([&] {
        std::string burst;
        for (int i = 0; i < 512; ++i) burst += RawPeer::masked(1, "{\"event\":\"setParam\"}");
        while (!done.load() && flooder.sendAll(burst)) {
        }
    });
    ASSERT_TRUE(rec.waitMessages(5000));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        rec.server.stop();
        stopped.store(true);
    });
    EXPECT_TRUE(eventually([&] { return stopped.load(); }, 5000)) << "stop() waited for the flood to end";
    done.store(true);
    stopper.join();
    writer.join();  // its sends fail once the server has closed the connection
}

// Broadcasts flow without pause while clients connect one after another; each one's first
// message is its greeting, however the broadcasts and the upgrade interleave.
TEST(WsServerLoad, TheGreetingComesFirstDuringBroadcasts) {
    WsServer server;
    server.onConnect = [&server](int fd) {
        // Building a snapshot takes a while; broadcasts keep being queued meanwhile.
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        server.enqueue(fd, "snapshot", false, false);
    };
    server.onLog = [](const char*) {};
    WsServerConfig config;
    config.bindAddress = "127.0.0.1";
    ASSERT_TRUE(server.start(config));
    std::atomic<bool> done{false};
    std::thread broadcaster([&] {
        for (int i = 0; !done.load(); ++i) {
            server.enqueue(-1, "event " + std::to_string(i), false, false);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    for (int n = 0; n < 100; ++n) {
        RawPeer peer;
        ASSERT_TRUE(peer.open(server.port()));
        WsMessage m;
        ASSERT_TRUE(peer.readFrame(m));
        ASSERT_EQ(m.payload, "snapshot") << "client " << n;
        ASSERT_TRUE(peer.readFrame(m));  // and the stream goes on after it
        EXPECT_EQ(m.payload.rfind("event ", 0), 0u);
    }
    done.store(true);
    broadcaster.join();
    server.stop();
}

// A client that stops reading while events flow is closed with a code that says why, after the
// events it did get, with no gap before the close; a client reading at full speed gets every
// event and stays.
TEST(WsServerLoad, ALaggingClientIsToldAndAReadingClientKeepsUp) {
    WsServerConfig config;
    config.outboxBytes = 262144;
    config.stallMs = 200;
    ServerRecorder rec(config);
    ASSERT_TRUE(rec.started);
    RawPeer reader, sleeper;
    ASSERT_TRUE(reader.open(rec.port()));
    ASSERT_TRUE(sleeper.open(rec.port(), 4096));
    ASSERT_TRUE(eventually([&] { return rec.server.clientCount() == 2; }));

    // Events come in bursts of up to 400 kB ahead of the reader, past the outbox bound but no
    // faster than a reader can take them (the engine's own events are paced by its frames).
    const int events = 300;
    const int window = 20;
    std::vector<int> got;
    std::atomic<int> taken{0};
    std::atomic<bool> readerDone{false};
    std::thread reading([&] {
        WsMessage m;
        while (static_cast<int>(got.size()) < events && reader.readFrame(m) && m.opcode == 1) {
            got.push_back(std::stoi(m.payload));
            taken.store(static_cast<int>(got.size()));
        }
        readerDone.store(true);
    });
    for (int i = 0; i < events; ++i) {
        while (i - taken.load() >= window && !readerDone.load()) std::this_thread::yield();
        std::string text = std::to_string(i) + " ";
        text.resize(20000, 'e');
        rec.server.enqueue(-1, std::move(text), false, false);
    }
    reading.join();
    ASSERT_EQ(static_cast<int>(got.size()), events);
    for (int i = 0; i < events; ++i) ASSERT_EQ(got[i], i);

    WsMessage m;
    int next = 0;
    while (sleeper.readFrame(m) && m.opcode == 1) {
        ASSERT_EQ(std::stoi(m.payload), next) << "an event went missing before the close";
        ++next;
    }
    EXPECT_LT(next, events);
    ASSERT_EQ(m.opcode, 8);
    EXPECT_EQ(closeCode(m), kWsCloseLagging);
    EXPECT_EQ(m.payload.substr(2), "events were lost: reconnect for a fresh snapshot");
    EXPECT_TRUE(eventually([&] { return rec.locked(rec.disconnects).size() == 1u; }));
    EXPECT_EQ(rec.server.clientCount(), 1);
}

// Half-sent messages of many clients: past the budget only the biggest holder reads on, so the
// memory held stays bounded, and every message still completes.
TEST(WsServerLoad, InputHeldAcrossClientsIsBounded) {
    WsServerConfig config;
    config.maxMessage = 65536;
    config.inputBudget = 65536;
    ServerRecorder rec(config);
    ASSERT_TRUE(rec.started);
    const int clients = 12;
    const std::string text(60000, 'm');
    std::vector<std::unique_ptr<RawPeer>> peers;
    std::vector<std::string> frames;
    for (int i = 0; i < clients; ++i) {
        peers.push_back(std::make_unique<RawPeer>());
        ASSERT_TRUE(peers.back()->open(rec.port()));
        frames.push_back(RawPeer::masked(1, text));
        ASSERT_TRUE(peers.back()->sendAll(frames.back().substr(0, 50000)));
    }
    const uint64_t turns = rec.server.turns();
    ASSERT_TRUE(eventually([&] { return rec.server.turns() > turns + 20; }));
    // Past the budget a client without a message in progress still reads one chunk (small
    // messages and handshakes get through); one with a message in progress waits its turn.
    // Without the budget all of it is held: 600 kB.
    EXPECT_LE(rec.server.inputHeld(), config.inputBudget + config.readPerTurn + clients * 16384);
    for (int i = 0; i < clients; ++i) ASSERT_TRUE(peers[i]->sendAll(frames[i].substr(50000)));
    ASSERT_TRUE(rec.waitMessages(clients));
    EXPECT_TRUE(eventually([&] { return rec.server.inputHeld() == 0; }));
}

// Out of descriptors, the pending connection stays queued and the loop rests instead of
// spinning on a listener that stays readable; once a descriptor frees, the client is served.
TEST(WsServerLoad, OutOfDescriptorsTheLoopRestsThenServes) {
    ServerRecorder rec;
    ASSERT_TRUE(rec.started);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const std::set<int> open = test::openDescriptors();
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(*open.rbegin() + 8);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> spare;
    for (int fd; (fd = dup(0)) >= 0;) spare.push_back(fd);
    ASSERT_FALSE(spare.empty());
    ::close(spare.back());  // room for the client's own socket, none for the server's end
    spare.pop_back();

    RawPeer peer;
    ASSERT_TRUE(peer.connectTo(rec.port()));
    ASSERT_TRUE(peer.sendAll(RawPeer::request()));
    EXPECT_TRUE(eventually([&] { return rec.hasLog("[ws] out of descriptors: new connections wait until one frees\n"); }));
    const uint64_t before = rec.server.turns();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Idle, the loop turns every pollMs (16 ms): about 20 times here. Spinning is thousands.
    EXPECT_LT(rec.server.turns() - before, 100u);

    ::close(spare.back());
    spare.pop_back();
    EXPECT_EQ(peer.readResponseHead().rfind("HTTP/1.1 101 ", 0), 0u);
    ASSERT_TRUE(peer.sendAll(RawPeer::masked(9, "still there")));
    WsMessage m;
    ASSERT_TRUE(peer.readFrame(m));
    EXPECT_EQ(m.opcode, 10);
    EXPECT_EQ(m.payload, "still there");

    for (int fd : spare) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace virel
