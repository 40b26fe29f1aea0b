// The server through real sockets on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <fcntl.h>

#include "base/log.h"
#include "net/ws_server.h"
#include "ws_test_util.h"

namespace virel {
namespace {

using test::eventually;
using test::RawPeer;
using test::ServerRecorder;

// The accept value matches the one the frame tests derive from the same sample key, so a request
// with that key must get exactly this head.
const char k101[] =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
// The answer to anything that is not a WebSocket upgrade; it carries a short plain-text body.
const char k400[] =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\nVirel engine: WebSocket only.\n";
// 403 answers a foreign origin; 431 answers a head with no blank line within 16 KiB.
const char k403[] = "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n";
const char k431[] = "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n\r\n";

// Reads the first two payload bytes as a big-endian close code; -1 when there are fewer, as with
// an empty close.
int closeCode(const WsMessage& m) {
    if (m.payload.size() < 2) return -1;
    return (static_cast<uint8_t>(m.payload[0]) << 8) | static_cast<uint8_t>(m.payload[1]);
}

TEST(WsServer, HandshakeInPiecesWithAFrameInTheLastPacket) {
    ServerRecorder rec;
    ASSERT_TRUE(rec.started);
    RawPeer peer;
    ASSERT_TRUE(peer.connectTo(rec.port()));
    const std::string request = RawPeer::request();
    // The blank line itself is split, so a search only in new bytes would miss it.
    const size_t cut1 = 20;
    // Only the final "\n" is left for the last packet, so the "\r\n\r\n" terminator straddles two
    // reads.
    const size_t cut2 = request.size() - 1;
    ASSERT_TRUE(peer.sendAll(request.substr(0, cut1)));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));  // let the server read apart
    ASSERT_TRUE(peer.sendAll(request.substr(cut1, cut2 - cut1)));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    // Bytes after the blank line in the same packet must be kept as frame input, not dropped with
    // the head.
    ASSERT_TRUE(peer.sendAll(request.substr(cut2) + RawPeer::masked(1, "first")));
    EXPECT_EQ(peer.readResponseHead(), k101);
    ASSERT_TRUE(rec.waitMessages(1));
    EXPECT_EQ(rec.locked(rec.messages)[0], "first");
    EXPECT_TRUE(eventually([&] { return rec.server.clientCount() == 1; }));
    const int fd = rec.locked(rec.connects).at(0);
    // The connect log line names the descriptor and the running total.
    EXPECT_TRUE(rec.hasLog("[ws] client connected (fd " + std::to_string(fd) + ", 1 total)\n"));
}

TEST(WsServer, HandshakeResponses) {
    struct Case {
        const char* name;
        std::string request;
        std::string response;
    };
    // One line past 16 KiB with no blank line gets 431.
    const std::string longLine = "X-Filler: " + std::string(17000, 'a') + "\r\n";
    // Upgrades also pass for HTTP/1.0, lower-case names and a WebSocket value; a missing or
    // all-space key, another upgrade value, Upgrade only inside a longer name, or plain HTTP give
    // 400.
    const Case cases[] = {
        {"header names and values in any case",
         "GET / HTTP/1.0\r\nupgrade: WebSocket\r\nsec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
         k101},
        {"key trimmed of spaces",
         "GET / HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key:   abc  \r\n\r\n",
         std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                     "Upgrade\r\nSec-WebSocket-Accept: ") +
             wsAcceptKey("abc") + "\r\n\r\n"},
        {"local origin", RawPeer::request("Origin: http://localhost:5173\r\n"), k101},
        {"null origin", RawPeer::request("Origin: null\r\n"), k101},
        {"file origin", RawPeer::request("Origin: file://\r\n"), k101},
        {"no key", RawPeer::request("", nullptr), k400},
        {"empty key", RawPeer::request("", "  "), k400},
        {"upgrade to something else",
         "GET / HTTP/1.1\r\nUpgrade: h2c\r\nSec-WebSocket-Key: abc\r\n\r\n", k400},
        {"upgrade only in a longer header name",
         "GET / HTTP/1.1\r\nX-Upgrade: websocket\r\nSec-WebSocket-Key: abc\r\n\r\n", k400},
        {"plain HTTP", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", k400},
        {"foreign origin", RawPeer::request("Origin: https://example.com\r\n"), k403},
        {"look-alike origin", RawPeer::request("Origin: http://localhost.example.com\r\n"), k403},
        {"no blank line within 16 KiB", "GET / HTTP/1.1\r\n" + longLine, k431},
    };
    ServerRecorder rec;
    ASSERT_TRUE(rec.started);
    size_t upgrades = 0;
    for (const Case& c : cases) {
        RawPeer peer;
        ASSERT_TRUE(peer.connectTo(rec.port())) << c.name;
        ASSERT_TRUE(peer.sendAll(c.request)) << c.name;
        // An upgrade case is known by its 101 status, and only those may reach onConnect.
        if (c.response == k101 || c.response.rfind("HTTP/1.1 101", 0) == 0) {
            ++upgrades;
            EXPECT_EQ(peer.readResponseHead(), c.response) << c.name;
        } else {
            // Refusals are the whole answer and the server hangs up.
            EXPECT_EQ(peer.readToEof(), c.response) << c.name;
        }
    }
    // Refused clients never reach onConnect.
    EXPECT_TRUE(eventually([&] { return rec.locked(rec.connects).size() == upgrades; }));
    // Checked again after eventually so the count cannot overshoot.
    EXPECT_EQ(rec.locked(rec.connects).size(), upgrades);
}

TEST(WsServer, HandshakeTimeoutDropsTheClient) {
    WsServerConfig config;
    // The timeout is 50 ms and the request line is never finished, so the server must give up.
    config.handshakeTimeoutMs = 50;
    ServerRecorder rec(config);
    ASSERT_TRUE(rec.started);
    RawPeer peer;
    ASSERT_TRUE(peer.connectTo(rec.port()));
    ASSERT_TRUE(peer.sendAll("GET / HTTP/1.1\r\n"));
    // The server hangs up without writing a byte.
    EXPECT_EQ(peer.readToEof(), "");
    EXPECT_TRUE(eventually([&] { return !rec.locked(rec.logLines).empty() &&
                                        rec.locked(rec.logLines).back().find("handshake timeout") !=
                                            std::string::npos; }));
    const auto lines = rec.locked(rec.logLines);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("[ws] handshake timeout (fd ", 0), 0u) << lines.back();
    // A client dropped before its upgrade never reached onConnect, so it is not reported as a
    // disconnect.
    EXPECT_TRUE(rec.locked(rec.disconnects).empty());
}

TEST(WsServer, FragmentsWithAnInterleavedPing) {
    ServerRecorder rec;
    ASSERT_TRUE(rec.started);
    RawPeer peer;
    ASSERT_TRUE(peer.open(rec.port()));
    // The pong comes back while the message is still incomplete, and the three fragments reach
    // onMessage as one text.
    ASSERT_TRUE(peer.sendAll(RawPeer::masked(1, "frag-", false) + RawPeer::masked(0, "ment-", false) +
                             RawPeer::masked(9, "are-you-there") + RawPeer::masked(0, "ed", true)));
    WsMessage m;
    ASSERT_TRUE(peer.readFrame(m));
    EXPECT_EQ(m.opcode, 10);
    EXPECT_EQ(m.payload, "are-you-there");
    ASSERT_TRUE(rec.waitMessages(1));
    EXPECT_EQ(rec.locked(rec.messages), std::vector<std::string>{"frag-ment-ed"});
}

TEST(WsServer, BinaryFromAClientIsIgnoredAndRepliesGoToTheSender) {
    ServerRecorder rec;
    ASSERT_TRUE(rec.started);
    rec.reply = [&](int fd, const std::string& text) { rec.server.enqueue(fd, "re:" + text, false, false); };
    RawPeer a, b;
    ASSERT_TRUE(a.open(rec.port()));
    ASSERT_TRUE(b.open(rec.port()));
    // Binary (2) and pong (10) frames from a client never reach onMessage; only the text does, and
    // its reply goes to the sender alone.
    ASSERT_TRUE(a.sendAll(RawPeer::masked(2, "picture") + RawPeer::masked(10, "pong") +
                          RawPeer::masked(1, "hello")));
    WsMessage m;
    ASSERT_TRUE(a.readFrame(m));
    EXPECT_EQ(m.opcode, 1);
    EXPECT_EQ(m.payload, "re:hello");
    EXPECT_EQ(rec.locked(rec.messages), std::vector<std::string>{"hello"});
    // The other client got nothing; a broadcast reaches both.
    rec.server.enqueue(-1, "all", false, false);
    ASSERT_TRUE(b.readFrame(m));
    EXPECT_EQ(m.payload, "all");
    ASSERT_TRUE(a.readFrame(m));
    EXPECT_EQ(m.payload, "all");
}

TEST(WsServer, ANewClientHearsItsWelcomeBeforeAnyBroadcast) {
    // A broadcast queued while onConnect builds the welcome (periodic status from another
    // thread) must not overtake the welcome; it follows it (the change it reports may have
    // come too late for the welcome), and so do broadcasts queued afterwards.
    WsServer server;
    server.onLog = [](const char*) {};
    server.onConnect = [&server](int fd) {
        // This broadcast is queued before the welcome, yet the client reads the welcome first and
        // the broadcast right after.
        server.enqueue(-1, "periodic", false, false);
        server.enqueue(fd, "welcome", false, false);
    };
    WsServerConfig config;
    config.bindAddress = "127.0.0.1";
    ASSERT_TRUE(server.start(config));
    RawPeer a;
    ASSERT_TRUE(a.open(server.port()));
    WsMessage m;
    ASSERT_TRUE(a.readFrame(m));
    EXPECT_EQ(m.payload, "welcome");
    server.enqueue(-1, "later", false, false);
    ASSERT_TRUE(a.readFrame(m));
    EXPECT_EQ(m.payload, "periodic");
    ASSERT_TRUE(a.readFrame(m));
    EXPECT_EQ(m.payload, "later");
    server.stop();
}

TEST(WsServer, ProtocolErrorClosesWith1002Once) {
    ServerRecorder rec;
    ASSERT_TRUE(rec.started);
    RawPeer peer;
    ASSERT_TRUE(peer.open(rec.port()));
    const int fd = rec.locked(rec.connects).at(0);
    // An unmasked frame, then more frames that must not be answered any more.
    ASSERT_TRUE(peer.sendAll(wsEncodeFrame(1, "plain", 5, nullptr) + RawPeer::masked(9, "x") +
                             RawPeer::masked(8, "")));
    WsMessage m;
    ASSERT_TRUE(peer.readFrame(m));
    EXPECT_EQ(m.opcode, 8);
    // 0x03EA is 1002, with no reason text.
    EXPECT_EQ(m.payload, std::string("\x03\xea", 2));
    // The close is the last frame; then the connection ends.
    EXPECT_FALSE(peer.readFrame(m)) << "unexpected frame opcode " << m.opcode;
    EXPECT_TRUE(eventually([&] { return rec.locked(rec.disconnects).size() == 1; }));
    EXPECT_TRUE(rec.hasLog("[ws] client fd " + std::to_string(fd) +
                           " protocol error: client frame not masked\n"));
    // The count after the disconnect is 0.
    EXPECT_TRUE(rec.hasLog("[ws] client disconnected (fd " + std::to_string(fd) + ", 0 remaining)\n"));
    EXPECT_TRUE(rec.locked(rec.messages).empty());
}

// Requests handled before a close arrives in the same packet (a peer's close, or a protocol
// error) still get their replies, and the close frame is the last thing sent.
TEST(WsServer, RepliesBeforeACloseGoOutAheadOfIt) {
    struct Case {
        const char* name;
        std::string ending;
        int code;
    };
    const Case cases[] = {
        {"peer close", RawPeer::masked(8, std::string("\x03\xe8", 2)), 1000},
        {"protocol error", wsEncodeFrame(1, "plain", 5, nullptr), 1002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerRecorder rec;
        ASSERT_TRUE(rec.started);
        rec.reply = [&](int fd, const std::string& text) { rec.server.enqueue(fd, "re:" + text, false, false); };
        RawPeer peer;
        ASSERT_TRUE(peer.open(rec.port()));
        // Both requests and the ending go in one write, so the server is likely to see them in a
        // single read.
        ASSERT_TRUE(peer.sendAll(RawPeer::masked(1, "a") + RawPeer::masked(1, "b") + c.ending));
        WsMessage m;
        ASSERT_TRUE(peer.readFrame(m));
        EXPECT_EQ(m.payload, "re:a");
        ASSERT_TRUE(peer.readFrame(m));
        EXPECT_EQ(m.payload, "re:b");
        ASSERT_TRUE(peer.readFrame(m));
        EXPECT_EQ(m.opcode, 8);
        EXPECT_EQ(closeCode(m), c.code);
        EXPECT_FALSE(peer.readFrame(m)) << "a frame after the close";
    }
}

TEST(WsServer, CloseIsEchoed) {
    struct Case {
        std::string payload;
        int code;
        std::string reason;
    };
    const Case cases[] = {
        {"", 1000, ""},
        {"x", 1000, ""},
        {std::string("\x03\xe9", 2) + "bye", 1001, "bye"},
        {std::string("\x0f\xaa", 2), 4010, ""},
    };
    ServerRecorder rec;
    ASSERT_TRUE(rec.started);
    for (const Case& c : cases) {
        RawPeer peer;
        ASSERT_TRUE(peer.open(rec.port()));
        // Text after the close is not delivered.
        ASSERT_TRUE(peer.sendAll(RawPeer::masked(8, c.payload) + RawPeer::masked(1, "late")));
        WsMessage m;
        ASSERT_TRUE(peer.readFrame(m));
        EXPECT_EQ(m.opcode, 8);
        EXPECT_EQ(closeCode(m), c.code);
        EXPECT_EQ(m.payload.substr(2), c.reason);
        EXPECT_FALSE(peer.readFrame(m));  // and the server hangs up
    }
    EXPECT_TRUE(eventually([&] { return rec.locked(rec.disconnects).size() == std::size(cases); }));
    EXPECT_TRUE(rec.locked(rec.messages).empty());
}

TEST(WsServer, CloseRequestFromTheEngineAfterTheOutboxDrains) {
    ServerRecorder rec;
    ASSERT_TRUE(rec.started);
    RawPeer idle, busy;
    ASSERT_TRUE(idle.open(rec.port()));
    ASSERT_TRUE(busy.open(rec.port()));
    ASSERT_TRUE(eventually([&] { return rec.locked(rec.connects).size() == 2; }));
    const auto fds = rec.locked(rec.connects);
    // A client with an empty outbox is closed as well as one with pending replies.
    rec.server.enqueue(fds[0], "", true, false);
    rec.server.enqueue(fds[1], "last words", false, false);
    rec.server.enqueue(fds[1], "", true, false);
    // The idle client sees the connection end with no bytes at all.
    EXPECT_EQ(idle.readToEof(), "");
    WsMessage m;
    ASSERT_TRUE(busy.readFrame(m));
    EXPECT_EQ(m.payload, "last words");
    // The pending reply arrives first, then the connection ends.
    EXPECT_FALSE(busy.readFrame(m));
    EXPECT_TRUE(eventually([&] { return rec.locked(rec.disconnects).size() == 2; }));
}

// Client ids are descriptors, which the system reuses: a reply queued for a client that has
// gone must not land ahead of the upgrade response of a new connection on the same number.
TEST(WsServer, LateReplyDoesNotCorruptTheNextHandshake) {
    ServerRecorder rec;
    ASSERT_TRUE(rec.started);
    int oldFd = -1;
    {
        RawPeer first;
        ASSERT_TRUE(first.open(rec.port()));
        ASSERT_TRUE(eventually([&] { return rec.locked(rec.connects).size() == 1; }));
        oldFd = rec.locked(rec.connects)[0];
    }
    // Waiting for the disconnect frees the old descriptor so the next accept can reuse its number.
    ASSERT_TRUE(eventually([&] { return rec.locked(rec.disconnects).size() == 1; }));
    RawPeer second;
    ASSERT_TRUE(second.connectTo(rec.port()));
    ASSERT_TRUE(second.sendAll("GET / HTTP/1.1\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));  // accepted, not yet upgraded
    // The second client is accepted but mid-handshake when a reply to the old number is queued.
    rec.server.enqueue(oldFd, "stale reply", false, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    ASSERT_TRUE(second.sendAll("Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
    // The head must be exactly the 101 response, with no stale frame ahead of it.
    EXPECT_EQ(second.readResponseHead(), k101);
    ASSERT_TRUE(eventually([&] { return rec.locked(rec.connects).size() == 2; }));
    // Whether the number is reused is up to the system, so the test cannot insist on it.
    if (rec.locked(rec.connects)[1] != oldFd) GTEST_SKIP() << "the descriptor was not reused";
    // Once upgraded, the same number addresses the new client.
    rec.server.enqueue(oldFd, "fresh", false, false);
    WsMessage m;
    ASSERT_TRUE(second.readFrame(m));
    EXPECT_EQ(m.payload, "fresh");
}

// The outbox rules, made deterministic by queueing a whole batch from inside onMessage: the
// loop frames the batch before it writes anything, so the first entry is the head.
TEST(WsServer, OutboxShedsPicturesBeforeReplies) {
    WsServerConfig config;
    // Texts are replies and binaries are pictures; only pictures can be shed.
    config.outboxBytes = 100000;
    ServerRecorder rec(config);
    ASSERT_TRUE(rec.started);
    const std::string k40(40000, 'k');
    // Every enqueue here runs inside the message handler, so the whole batch is framed before
    // anything is written.
    rec.reply = [&](int fd, const std::string& text) {
        // Pads the two-character tag with dots to the given total size.
        auto send = [&](const std::string& tag, bool binary, size_t size) {
            rec.server.enqueue(fd, tag + std::string(size - tag.size(), '.'), false, binary);
        };
        if (text == "sheddable cap") {
            // After B3 there would be three pictures behind the head T0, so the oldest, B1, is
            // dropped.
            send("T0", false, 100);
            send("B1", true, 100);
            send("B2", true, 100);
            send("B3", true, 100);  // third sheddable: the oldest behind the head goes
            send("T4", false, 100);
        } else if (text == "byte bound") {
            // 10000 + 3 x 40000 = 130000 exceeds 100000, so B1 goes; T4 brings it to 130000 again
            // with nothing left to shed, and it stays.
            send("T0", false, 10000);
            send("B1", true, 40000);
            send("T2", false, 40000);
            send("T3", false, 40000);  // 130 kB: the picture goes, the text stays
            send("T4", false, 40000);  // 130 kB, nothing sheddable: replies are never dropped
        } else if (text == "hard bound") {
            // 210000 is more than twice the 100000 bound, yet it is still sent and the client
            // kept.
            send("T0", false, 210000);  // alone past twice the bound: still a reply
        }
    };
    // Reads up to count frames and keeps each frame's two-character tag.
    auto tags = [](RawPeer& peer, size_t count) {
        std::vector<std::string> got;
        WsMessage m;
        while (got.size() < count && peer.readFrame(m)) got.push_back(m.payload.substr(0, 2));
        return got;
    };
    RawPeer peer;
    ASSERT_TRUE(peer.open(rec.port()));
    ASSERT_TRUE(peer.sendAll(RawPeer::masked(1, "sheddable cap")));
    EXPECT_EQ(tags(peer, 4), (std::vector<std::string>{"T0", "B2", "B3", "T4"}));
    ASSERT_TRUE(peer.sendAll(RawPeer::masked(1, "byte bound")));
    EXPECT_EQ(tags(peer, 4), (std::vector<std::string>{"T0", "T2", "T3", "T4"}));

    ASSERT_TRUE(peer.sendAll(RawPeer::masked(1, "hard bound")));
    WsMessage m;
    ASSERT_TRUE(peer.readFrame(m));
    EXPECT_EQ(m.payload.size(), 210000u);
    EXPECT_TRUE(rec.locked(rec.disconnects).empty());
}

// A picture stuck half-sent at the head is never dropped; the cap of two counts it.
TEST(WsServer, PartlySentHeadSurvivesShedding) {
    WsServerConfig config;
    // A 64 MiB bound keeps the byte rule out of play, so only the two-picture cap applies.
    config.outboxBytes = 64u << 20;
    ServerRecorder rec(config);
    ASSERT_TRUE(rec.started);
    const size_t headSize = 24u << 20;  // far more than the socket buffers hold
    rec.reply = [&](int fd, const std::string& text) {
        if (text == "head") {
            rec.server.enqueue(fd, std::string(headSize, 'H'), false, true);
        } else if (text == "more") {
            rec.server.enqueue(fd, "B1", false, true);
            rec.server.enqueue(fd, "B2", false, true);
            rec.server.enqueue(fd, "T3", false, false);
        }
    };
    RawPeer peer;
    ASSERT_TRUE(peer.open(rec.port(), 4096));
    ASSERT_TRUE(peer.sendAll(RawPeer::masked(1, "head")));
    ASSERT_TRUE(rec.waitMessages(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the head start going out
    // B1 and B2 join a head that is already partly sent; with the head counted in the cap of two,
    // B1 is shed.
    ASSERT_TRUE(peer.sendAll(RawPeer::masked(1, "more")));
    ASSERT_TRUE(rec.waitMessages(2));
    WsMessage m;
    ASSERT_TRUE(peer.readFrame(m));
    EXPECT_EQ(m.payload.size(), headSize);
    EXPECT_EQ(m.payload.find_first_not_of('H'), std::string::npos);
    ASSERT_TRUE(peer.readFrame(m));
    EXPECT_EQ(m.payload, "B2");
    ASSERT_TRUE(peer.readFrame(m));
    EXPECT_EQ(m.payload, "T3");
}

// A viewer that never reads while pictures keep coming: its outbox stays at the head plus two
// pictures, replies all arrive, and the client is never dropped.
TEST(WsServer, NonReadingViewerStaysBounded) {
    ServerRecorder rec;
    ASSERT_TRUE(rec.started);
    RawPeer peer;
    ASSERT_TRUE(peer.open(rec.port(), 4096));
    ASSERT_TRUE(eventually([&] { return rec.server.clientCount() == 1; }));
    const int fd = rec.locked(rec.connects).at(0);
    // 600 pictures of 200000 bytes offer 120 MB.
    const int frames = 600;
    const std::string picture(200000, 'p');
    for (int i = 0; i < frames; ++i) {
        std::string bytes = picture;
        // The first four bytes carry the index in native byte order, read back with memcpy below.
        std::memcpy(bytes.data(), &i, sizeof(i));
        rec.server.enqueue(fd, std::move(bytes), false, true);
        // Replies follow pictures 99, 199 and so on up to 599: six, plus "end", give the seven
        // counted below.
        if (i % 100 == 99) rec.server.enqueue(fd, "reply " + std::to_string(i), false, false);
    }
    rec.server.enqueue(fd, "end", false, false);
    // 120 MB were offered; without shedding the server would hold them or drop the client.
    std::vector<std::string> replies;
    int pictures = 0;
    int lastPicture = -1;
    WsMessage m;
    while (peer.readFrame(m)) {
        if (m.opcode == 2) {
            ++pictures;
            std::memcpy(&lastPicture, m.payload.data(), sizeof(lastPicture));
        } else {
            replies.push_back(m.payload);
            if (m.payload == "end") break;
        }
    }
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies.back(), "end");
    EXPECT_EQ(replies.size(), 7u);
    // The last picture read is the newest one queued.
    EXPECT_EQ(lastPicture, frames - 1);  // the newest pictures are the ones kept
    EXPECT_LT(pictures, frames);
    EXPECT_TRUE(rec.locked(rec.disconnects).empty());
}

TEST(WsServer, StopDisconnectsEveryClientAndClosesEveryDescriptor) {
    const std::set<int> before = test::openDescriptors();
    std::set<int> peerFds;
    {
        ServerRecorder rec;
        ASSERT_TRUE(rec.started);
        RawPeer a, b, half;
        ASSERT_TRUE(a.open(rec.port()));
        ASSERT_TRUE(b.open(rec.port()));
        // This peer is connected but never finishes its handshake, so it counts as a client only
        // in the open-descriptor checks.
        ASSERT_TRUE(half.connectTo(rec.port()));
        ASSERT_TRUE(half.sendAll("GET / HTTP/1.1\r\n"));
        ASSERT_TRUE(eventually([&] { return rec.server.clientCount() == 2; }));
        const auto connects = rec.locked(rec.connects);
        rec.server.stop();
        // stop() returns only after the loop has ended and every upgraded client has had its
        // disconnect callback.
        EXPECT_FALSE(rec.server.running());
        auto disconnects = rec.locked(rec.disconnects);
        std::sort(disconnects.begin(), disconnects.end());
        EXPECT_EQ(disconnects, connects);
        EXPECT_EQ(rec.server.clientCount(), 0);
        EXPECT_TRUE(rec.hasLog("[ws] stopped\n"));
        // Every peer sees the connection end, without a close frame.
        EXPECT_EQ(a.readToEof(), "");
        EXPECT_EQ(half.readToEof(), "");
        peerFds = {a.fd(), b.fd(), half.fd()};
        std::set<int> now = test::openDescriptors();
        for (int fd : peerFds) now.erase(fd);
        // Beyond the starting set only the peers' own sockets remain, so the listener and all
        // server-side sockets are closed.
        EXPECT_EQ(now, before);

        // It starts again after a stop.
        ASSERT_TRUE(rec.server.start(0));
        EXPECT_FALSE(rec.server.start(0));
        rec.server.stop();
    }
    EXPECT_EQ(test::openDescriptors(), before);
}

// Descriptor numbers above 1023 must work: an fd_set would be overrun there.
TEST(WsServerSafeForms, DescriptorsAbove1023) {
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_max < 1200) GTEST_SKIP() << "descriptor limit " << lim.rlim_max;
    const rlimit saved = lim;
    // The soft limit is raised so that descriptors above 1023 can exist.
    lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, 1200);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    std::vector<int> filler;
    const int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(devnull, 0);
    // dup returns the lowest free number, so filling every slot below 1030 makes the sockets
    // opened next land above 1023.
    for (int fd = devnull; fd < 1030; fd = dup(devnull)) filler.push_back(fd);
    {
        ServerRecorder rec;
        ASSERT_TRUE(rec.started);
        rec.reply = [&](int fd, const std::string& text) { rec.server.enqueue(fd, text, false, false); };
        RawPeer peer;
        ASSERT_TRUE(peer.open(rec.port()));
        EXPECT_GT(peer.fd(), 1023);
        ASSERT_TRUE(eventually([&] { return rec.locked(rec.connects).size() == 1; }));
        EXPECT_GT(rec.locked(rec.connects)[0], 1023);
        ASSERT_TRUE(peer.sendAll(RawPeer::masked(1, "high")));
        WsMessage m;
        ASSERT_TRUE(peer.readFrame(m));
        EXPECT_EQ(m.payload, "high");
    }
    for (int fd : filler) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
}

// A peer that resets while the server writes must not kill the process with SIGPIPE.
TEST(WsServerSafeForms, ResetPeerDoesNotRaiseSigpipe) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    struct sigaction old {};
    // The default action makes SIGPIPE end the process, so a write to the reset peer would kill
    // the test run; the old action is put back afterwards.
    sigaction(SIGPIPE, &dfl, &old);
    {
        ServerRecorder rec;
        ASSERT_TRUE(rec.started);
        RawPeer peer;
        ASSERT_TRUE(peer.open(rec.port(), 4096));
        ASSERT_TRUE(eventually([&] { return rec.server.clientCount() == 1; }));
        const int fd = rec.locked(rec.connects).at(0);
        // 1.2 MB is queued to a peer that reads nothing, so the server is mid-write when the reset
        // comes.
        for (int i = 0; i < 4; ++i) rec.server.enqueue(fd, std::string(300000, 'x'), false, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        peer.resetNow();
        // More writes are queued after the reset; the server must just drop the client.
        for (int i = 0; i < 4; ++i) rec.server.enqueue(fd, std::string(1000, 'y'), false, false);
        EXPECT_TRUE(eventually([&] { return rec.locked(rec.disconnects).size() == 1; }));
    }
    sigaction(SIGPIPE, &old, nullptr);
}

TEST(WsServerSafeForms, BindAddress) {
    struct Case {
        const char* bind;
        bool starts;
        bool reachableOn127_0_0_2;
    };
    const Case cases[] = {
        {"127.0.0.1", true, false},
        {nullptr, true, true},  // null still means every interface
        {"localhost", false, false},
        {"127.1", false, false},
        {"::1", false, false},
        {"256.0.0.1", false, false},
        {"", false, false},
    };
    const std::set<int> before = test::openDescriptors();
    {
        // A port already taken fails too and leaves nothing open.
        WsServer first;
        first.onLog = [](const char*) {};
        ASSERT_TRUE(first.start(0));
        const std::set<int> running = test::openDescriptors();
        WsServer second;
        // The port is in use, so start fails and must leave no descriptor open.
        EXPECT_FALSE(second.start(first.port()));
        EXPECT_EQ(test::openDescriptors(), running);
    }
    for (const Case& c : cases) {
        WsServer server;
        server.onLog = [](const char*) {};
        WsServerConfig config;
        config.bindAddress = c.bind;
        EXPECT_EQ(server.start(config), c.starts) << (c.bind ? c.bind : "null");
        if (!c.starts) {
            EXPECT_EQ(test::openDescriptors(), before);
            continue;
        }
        RawPeer local, other;
        EXPECT_TRUE(local.connectTo(server.port(), "127.0.0.1"));
        EXPECT_EQ(other.connectTo(server.port(), "127.0.0.2"), c.reachableOn127_0_0_2)
            << (c.bind ? c.bind : "null");
    }
}

TEST(WsServer, LogLinesGoToStdoutWithoutASink) {
    testing::internal::CaptureStdout();
    {
        WsServer server;
        WsServerConfig config;
        config.bindAddress = "127.0.0.1";
        ASSERT_TRUE(server.start(config));
        const int port = server.port();
        EXPECT_GT(port, 0);
        server.stop();
        // Pending log output is flushed before the captured stdout is read.
        logFlush(test::kDeadlineMs);
        const std::string out = testing::internal::GetCapturedStdout();
        // With no onLog set, exactly these two lines reach stdout.
        EXPECT_EQ(out, "[ws] listening on port " + std::to_string(port) + "\n[ws] stopped\n");
    }
}

TEST(WsServer, EnqueueFromManyThreads) {
    ServerRecorder rec;
    ASSERT_TRUE(rec.started);
    RawPeer peer;
    ASSERT_TRUE(peer.open(rec.port()));
    ASSERT_TRUE(eventually([&] { return rec.server.clientCount() == 1; }));
    const int fd = rec.locked(rec.connects).at(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Values encode producer t times 1000 plus index i, so v / 1000 names the producer and
            // v % 1000 its sequence.
            for (int i = 0; i < 200; ++i) rec.server.enqueue(fd, std::to_string(t * 1000 + i), false, false);
        });
    }
    for (auto& th : threads) th.join();
    std::vector<int> last(4, -1);
    WsMessage m;
    for (int n = 0; n < 800; ++n) {
        ASSERT_TRUE(peer.readFrame(m));
        const int v = std::stoi(m.payload);
        // Producers interleave freely; within one producer the order must hold.
        EXPECT_GT(v % 1000, last[v / 1000]);  // each producer's order is kept
        last[v / 1000] = v % 1000;
    }
}

}  // namespace
}  // namespace virel
