// The client against our server and against scripted raw servers on 127.0.0.1.
#include "net/ws_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>

#include "net/ws_server.h"
#include "ws_test_util.h"

namespace virel {
namespace {

using test::eventually;
using test::RawPeer;
using test::ServerRecorder;

// Everything a client reports, in order.
struct ClientRecorder {
    WsClient client;
    // Guards every recorded field below, because the callbacks run on the client's thread while
    // the test reads from its own.
    std::mutex mutex;
    std::vector<std::pair<WsConnectFail, std::string>> fails;
    std::vector<WsCloseInfo> closes;
    std::vector<std::string> texts;
    std::vector<std::string> binaries;
    // Each value passed to `onState`, in the order the client reported it.
    std::vector<int> states;
    // The retry flag of each `onAttempt` call: false for the first attempt, true for later ones.
    std::vector<bool> attempts;
    std::vector<std::string> events;  // "attempt", "connected", "fail", "closed", "tick" for waits
    // Number of `onConnected` calls, i.e. sessions that completed the upgrade.
    int connected = 0;
    // Number of endpoints tried, one per `onTry` call.
    int tries = 0;

    // Installs every callback. `targets` returns the same fixed list on each attempt, and each
    // callback takes `mutex` before it writes.
    explicit ClientRecorder(std::vector<WsTarget> endpoints) {
        client.targets = [endpoints] { return endpoints; };
        client.onAttempt = [this](bool retry) {
            std::lock_guard<std::mutex> l(mutex);
            attempts.push_back(retry);
            events.push_back("attempt");
        };
        client.onTry = [this](const WsTarget&) {
            std::lock_guard<std::mutex> l(mutex);
            ++tries;
        };
        client.onConnectFail = [this](WsConnectFail kind, const std::string& message) {
            std::lock_guard<std::mutex> l(mutex);
            fails.emplace_back(kind, message);
            events.push_back("fail");
        };
        client.onConnected = [this](const WsTarget&) {
            std::lock_guard<std::mutex> l(mutex);
            ++connected;
            events.push_back("connected");
        };
        client.onText = [this](const char* d, size_t n) {
            std::lock_guard<std::mutex> l(mutex);
            texts.emplace_back(d, n);
        };
        client.onBinary = [this](const char* d, size_t n) {
            std::lock_guard<std::mutex> l(mutex);
            binaries.emplace_back(d, n);
        };
        // The returned value is the delay before the next attempt. It is read when the session
        // ends, so tests set `closedDelayMs` before starting the client.
        client.onClosed = [this](const WsCloseInfo& info) -> unsigned {
            std::lock_guard<std::mutex> l(mutex);
            closes.push_back(info);
            events.push_back("closed");
            return closedDelayMs;
        };
        client.onState = [this](int s) {
            std::lock_guard<std::mutex> l(mutex);
            states.push_back(s);
        };
    }
    // Stops the client in the destructor body, while the fields the callbacks write to are still
    // alive.
    ~ClientRecorder() { client.stop(); }
    // With 0, the wait after a session is the configured initial back-off; with 80 it is 80 ms
    // (see the back-off test).
    unsigned closedDelayMs = 0;

    // Copies a field under the mutex, so the caller gets a snapshot rather than a vector the
    // client thread may be growing.
    template <typename T>
    T locked(const T& field) {
        std::lock_guard<std::mutex> l(mutex);
        return field;
    }
};

// The 60 s back-off means a failed attempt is not retried within a test. The 300 ms connect and
// handshake timeouts make `NoAnswer` failures arrive quickly, and `idleTimeoutMs` 0 is the value
// the session tests use whenever they do not expect `Idle`.
WsClient::Config quickConfig() {
    WsClient::Config c;
    c.initialBackoffMs = 60000;  // one attempt per test unless a test says otherwise
    c.maxBackoffMs = 60000;
    c.idleTimeoutMs = 0;
    c.connectTimeoutMs = 300;
    c.handshakeTimeoutMs = 300;
    c.pollUs = 2000;
    return c;
}

// A listening socket on 127.0.0.1 whose connections are handled by a script, one at a time.
class ScriptServer {
public:
    using Script = std::function<void(int fd, const std::string& request)>;
    // Binds port 0 on loopback so the kernel picks a free port, then reads it back with
    // `getsockname`. Without a script no thread starts and no connection is ever accepted, leaving
    // a listener that nobody serves.
    explicit ScriptServer(Script script, int backlog = 16) : script_(std::move(script)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        listen(fd_, backlog);
        socklen_t len = sizeof(addr);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        if (script_) thread_ = std::thread([this] { serve(); });
    }
    // `serve` polls in 20 ms steps, so it sees `stop_` soon after it is set. A script that is
    // still running must finish before the join returns.
    ~ScriptServer() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    int listenFd() const { return fd_; }
    std::string lastRequest() {
        std::lock_guard<std::mutex> l(mutex_);
        return request_;
    }
    bool stopping() const { return stop_.load(); }

    // Derives the accept value from the request's own key header, so the response satisfies the
    // client. `ConnectFailures` passes a fake request with key `x` to get a mismatch.
    static std::string acceptFor(const std::string& request) {
        return wsAcceptKey(wsFindHeader(request.data(), request.size(), "Sec-WebSocket-Key"));
    }
    // `extra` goes between the fixed headers and the blank line, so each header in it must end in
    // CRLF.
    static std::string upgradeResponse(const std::string& request, const std::string& extra = "") {
        return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: " + acceptFor(request) + "\r\n" + extra + "\r\n";
    }
    // Loops over partial sends. `MSG_NOSIGNAL` makes a closed peer return an error instead of
    // raising `SIGPIPE`, and any error simply ends the loop.
    static void sendAll(int fd, const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
    }
    // Reads frames from the client until a close frame or the end; returns them.
    static std::vector<WsMessage> readFrames(int fd, int deadlineMs = test::kDeadlineMs) {
        // Complete messages already buffered are drained before each read, so nothing appended
        // earlier is missed; the function returns at a close frame (opcode 8), after `deadlineMs`
        // of silence, or at end or error on the socket.
        WsAssembler a(true, 1 << 20);
        std::vector<WsMessage> got;
        for (;;) {
            WsMessage m;
            while (a.next(m) == WsAssembler::Message) {
                got.push_back(m);
                if (m.opcode == 8) return got;
            }
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, deadlineMs) <= 0) return got;
            char buf[4096];
            const ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) return got;
            a.append(buf, static_cast<size_t>(n));
        }
    }

private:
    // Handles one connection at a time: the next accept waits until the current script has
    // returned and its socket is closed.
    void serve() {
        while (!stop_.load()) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string request;
            char buf[4096];
            // Headers end at the first blank line. Bytes read past it stay in the request string
            // that is given to the script.
            while (request.find("\r\n\r\n") == std::string::npos) {
                pollfd q{c, POLLIN, 0};
                if (poll(&q, 1, test::kDeadlineMs) <= 0) break;
                const ssize_t n = recv(c, buf, sizeof(buf), 0);
                if (n <= 0) break;
                request.append(buf, static_cast<size_t>(n));
            }
            {
                std::lock_guard<std::mutex> l(mutex_);
                // Stored under the mutex because `lastRequest` is called from the test thread.
                request_ = request;
            }
            script_(c, request);
            close(c);
        }
    }
    Script script_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string request_;
};

// A port nothing listens on.
int closedPort() {
    // The listener closes when `s` is destroyed on return, so the returned port has nothing
    // listening.
    ScriptServer s(nullptr);
    return s.port();
}

// Each row runs a scripted server, or none, and checks the kind and message of the first
// `onConnectFail`; no session may open.
TEST(WsClient, ConnectFailures) {
    struct Case {
        const char* name;
        ScriptServer::Script script;  // null: no server
        WsConnectFail kind;
        std::string message;  // "$" stands for host:port
    };
    // Sends fixed text, after which `serve` closes the connection.
    auto respond = [](std::string text) {
        return [text](int fd, const std::string&) { ScriptServer::sendAll(fd, text); };
    };
    // Sends nothing and waits up to 1 s, longer than the 300 ms handshake timeout, so the client
    // gives up first.
    auto silent = [](int fd, const std::string&) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 1000);
    };
    // Keeps the connection open afterwards by reading frames, so the client's verdict comes from
    // the response and not from a hang-up.
    auto upgradeWith = [](std::string extra, bool badKey) {
        return [extra, badKey](int fd, const std::string& request) {
            std::string r = ScriptServer::upgradeResponse(badKey ? "Sec-WebSocket-Key: x\r\n\r\n" : request, extra);
            ScriptServer::sendAll(fd, r);
            ScriptServer::readFrames(fd, 1000);
        };
    };
    // In the `no accept` row, lower-case header names, `WebSocket`, and `UPGRADE` inside a comma
    // list all pass the Upgrade and Connection checks, so the failure reported is the missing
    // accept header. The `headers too long` row never sends a blank line.
    const Case cases[] = {
        {"refused", nullptr, WsConnectFail::Refused, "nothing listening on $"},
        {"no upgrade answer", silent, WsConnectFail::NoAnswer, "no upgrade inside the handshake timeout"},
        {"plain HTTP", respond("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), WsConnectFail::Upgrade,
         "server did not upgrade: HTTP/1.1 200 OK"},
        {"not HTTP", respond("SSH-2.0-x\r\n\r\n"), WsConnectFail::Upgrade, "not an HTTP response"},
        {"short status", respond("HTTP/1.1 10\r\n\r\n"), WsConnectFail::Upgrade, "not an HTTP response"},
        {"hang up", respond(""), WsConnectFail::Upgrade, "hung up before upgrading"},
        {"upgrade header",
         respond("HTTP/1.1 101 Switching\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n"),
         WsConnectFail::Upgrade, "Upgrade header is not websocket"},
        {"connection header",
         respond("HTTP/1.1 101 Switching\r\nUpgrade: websocket\r\nConnection: keep-alive\r\n\r\n"),
         WsConnectFail::Upgrade, "Connection header is not Upgrade"},
        {"no accept",
         respond("HTTP/1.1 101 Switching\r\nupgrade: WebSocket\r\nconnection: keep-alive, UPGRADE\r\n\r\n"),
         WsConnectFail::Upgrade, "no Sec-WebSocket-Accept"},
        {"wrong accept", upgradeWith("", true), WsConnectFail::Upgrade,
         "Sec-WebSocket-Accept does not match the key sent"},
        {"extension", upgradeWith("Sec-WebSocket-Extensions: permessage-deflate\r\n", false),
         WsConnectFail::Upgrade, "server selected an extension we did not offer"},
        {"headers too long", respond("HTTP/1.1 101 Switching\r\nX: " + std::string(17000, 'x')),
         WsConnectFail::Upgrade, "response headers absurdly long"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<ScriptServer> server;
        // A closed port is taken for every row; only the `refused` row, which has no script, keeps
        // it.
        int port = closedPort();
        if (c.script) {
            server = std::make_unique<ScriptServer>(c.script);
            port = server->port();
        }
        ClientRecorder rec({{"127.0.0.1", port, "/"}});
        rec.client.start(quickConfig());
        ASSERT_TRUE(eventually([&] { return !rec.locked(rec.fails).empty(); })) << c.name;
        const auto fail = rec.locked(rec.fails)[0];
        std::string expected = c.message;
        if (expected.find('$') != std::string::npos) {
            expected.replace(expected.find('$'), 1, "127.0.0.1:" + std::to_string(port));
        }
        EXPECT_EQ(fail.first, c.kind) << c.name;
        EXPECT_EQ(fail.second, expected) << c.name;
        EXPECT_EQ(rec.locked(rec.connected), 0) << c.name;
    }
}

// An empty target list fails as `Other` without trying anything. An unresolvable name fails as
// `Unresolved`. With two endpoints both are tried, and the failure reported is the last one's:
// `Refused`.
TEST(WsClient, UnresolvableAndNowhere) {
    struct Case {
        std::vector<WsTarget> targets;
        WsConnectFail kind;
        std::string message;
    };
    const Case cases[] = {
        {{}, WsConnectFail::Other, "nowhere to connect"},
        {{{"no-such-host.invalid", 80, "/"}}, WsConnectFail::Unresolved,
         "could not resolve no-such-host.invalid"},
        // The last endpoint's failure is the attempt's.
        {{{"no-such-host.invalid", 80, "/"}, {"127.0.0.1", closedPort(), "/"}}, WsConnectFail::Refused, ""},
    };
    for (const Case& c : cases) {
        ClientRecorder rec(c.targets);
        rec.client.start(quickConfig());
        ASSERT_TRUE(eventually([&] { return !rec.locked(rec.fails).empty(); }));
        EXPECT_EQ(rec.locked(rec.fails)[0].first, c.kind);
        if (!c.message.empty()) {
            EXPECT_EQ(rec.locked(rec.fails)[0].second, c.message);
        }
        // One try per endpoint, so zero for the empty list.
        EXPECT_EQ(rec.locked(rec.tries), static_cast<int>(c.targets.size()));
    }
}

// Fills a listener's accept queue so that a further SYN is dropped: a connect that never
// completes, on loopback. Returns false when the kernel does not behave so.
bool fillBacklog(int port, std::vector<int>& fillers) {
    // Opens up to 8 non-blocking connects; the first that is not writable within 200 ms is taken
    // as a dropped SYN. The caller keeps `fillers` open so the queue stays full, and closes them
    // afterwards.
    for (int i = 0; i < 8; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        fillers.push_back(fd);
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 200) == 0) return true;
    }
    return false;
}

TEST(WsClient, NoAnswerToTheConnect) {
    // Backlog 0 and no script: nothing is ever accepted, so the queue fills after a few connects.
    ScriptServer blackhole(nullptr, 0);
    std::vector<int> fillers;
    const bool filled = fillBacklog(blackhole.port(), fillers);
    if (filled) {
        ClientRecorder rec({{"127.0.0.1", blackhole.port(), "/"}});
        rec.client.start(quickConfig());
        ASSERT_TRUE(eventually([&] { return !rec.locked(rec.fails).empty(); }));
        EXPECT_EQ(rec.locked(rec.fails)[0].first, WsConnectFail::NoAnswer);
        EXPECT_EQ(rec.locked(rec.fails)[0].second,
                  "no answer from 127.0.0.1:" + std::to_string(blackhole.port()));
    }
    for (int fd : fillers) close(fd);
    // Skipping after the fillers are closed means no socket is leaked when the kernel never drops
    // a SYN.
    if (!filled) GTEST_SKIP() << "the kernel completed every connection";
}

// Timeouts of 600 s mean only `stop` can end the wait. The sleep places the stop inside it, and
// the client must then report one failure of kind `Stopping` and the states `Connecting`,
// `Closed`, `Stopped`.
TEST(WsClient, DestructionWhileConnecting) {
    ScriptServer blackhole(nullptr, 0);
    std::vector<int> fillers;
    const bool filled = fillBacklog(blackhole.port(), fillers);
    ScriptServer silent([](int fd, const std::string&) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 2000);
    });
    struct Case {
        const char* name;
        int port;
        const char* message;
    };
    std::vector<Case> cases = {{"waiting for the upgrade", silent.port(), "no upgrade inside the handshake timeout"}};
    if (filled) cases.push_back({"waiting for the connect", blackhole.port(), nullptr});
    for (const Case& c : cases) {
        std::vector<std::pair<WsConnectFail, std::string>> fails;
        std::vector<int> states;
        {
            ClientRecorder rec({{"127.0.0.1", c.port, "/"}});
            WsClient::Config config = quickConfig();
            config.connectTimeoutMs = 600000;
            config.handshakeTimeoutMs = 600000;
            rec.client.start(config);
            ASSERT_TRUE(eventually([&] { return rec.locked(rec.tries) == 1; }));
            std::this_thread::sleep_for(std::chrono::milliseconds(150));  // inside the wait
            rec.client.stop();
            // Copied inside the block because `rec` is destroyed at its end; `stop` has already
            // returned by this point.
            fails = rec.fails;
            states = rec.states;
        }
        ASSERT_EQ(fails.size(), 1u) << c.name;
        EXPECT_EQ(fails[0].first, WsConnectFail::Stopping) << c.name;
        if (c.message) {
            EXPECT_EQ(fails[0].second, c.message) << c.name;
        }
        EXPECT_EQ(states, (std::vector<int>{WsConnecting, WsClosed, WsStopped})) << c.name;
    }
    for (int fd : fillers) close(fd);
}

// With a clock that moves 16 ms per back-off step, each wait is a known number of steps.
// The client connects once, then the server goes away: the session ends (Lost) and every later
// attempt is refused. Delays: the initial one after a session (or what onClosed returns), then
// doubling, which may pass the limit once, then the limit.
TEST(WsClient, BackoffDoublesPastTheLimitOnceAndOnClosedReplacesIt) {
    // Each `onTick` while not connected advances the fake clock by 16 ms, so a wait takes its
    // delay divided by 16, rounded up, in ticks. For example 32 ms gives 2, 128 ms gives 8 and 100
    // ms gives 7.
    struct Case {
        unsigned closedDelayMs;
        std::vector<int> steps;  // 16 ms steps before each attempt
    };
    const Case cases[] = {
        {0, {0, 2, 4, 8, 7, 7}},    // 0, 32, 64, 128, 100, 100 ms
        {80, {0, 5, 10, 7, 7, 7}},  // 0, 80, 160, 100, 100, 100 ms
    };
    for (const Case& c : cases) {
        ServerRecorder server;
        ASSERT_TRUE(server.started);
        std::atomic<uint64_t> clock{1};
        std::vector<std::string> events;
        {
            ClientRecorder rec({{"127.0.0.1", server.port(), "/"}});
            rec.closedDelayMs = c.closedDelayMs;
            // Ticks during the session are ignored, so only waits between attempts are counted.
            rec.client.onTick = [&](bool connected) {
                if (connected) return;
                clock.fetch_add(16000000);
                std::lock_guard<std::mutex> l(rec.mutex);
                rec.events.push_back("tick");
            };
            WsClient::Config config = quickConfig();
            config.initialBackoffMs = 32;
            config.maxBackoffMs = 100;
            config.nowNs = [&] { return clock.load(); };
            rec.client.start(config);
            ASSERT_TRUE(eventually([&] { return rec.locked(rec.connected) == 1; }));
            // Stopping the server ends the session as `Lost`, and every later connect is refused.
            server.server.stop();
            // The first entry of `steps` is the initial connect, which no failure precedes; hence
            // one fewer failure is needed.
            ASSERT_TRUE(eventually([&] { return rec.locked(rec.fails).size() >= c.steps.size() - 1; }));
            rec.client.stop();
            events = rec.locked(rec.events);
            const auto attempts = rec.locked(rec.attempts);
            EXPECT_EQ(attempts.at(0), false);
            EXPECT_EQ(attempts.at(1), true);
            ASSERT_FALSE(rec.locked(rec.closes).empty());
            EXPECT_EQ(rec.locked(rec.closes)[0].kind, WsCloseInfo::Lost);
            EXPECT_EQ(rec.locked(rec.fails)[0].first, WsConnectFail::Refused);
        }
        std::vector<int> steps;
        int ticks = 0;
        // Turns the event stream into the number of ticks seen before each attempt.
        for (const std::string& e : events) {
            if (e == "tick") ++ticks;
            if (e == "attempt") {
                steps.push_back(ticks);
                ticks = 0;
            }
        }
        ASSERT_GE(steps.size(), c.steps.size());
        // Extra attempts made before `stop` took effect are dropped before comparing.
        steps.resize(c.steps.size());
        EXPECT_EQ(steps, c.steps) << "onClosed delay " << c.closedDelayMs;
    }
}

// Each text from the client makes the server send an echo and a 3-byte message that arrives
// through `onBinary`, so two texts yield two of each.
TEST(WsClient, SessionWithOurServer) {
    ServerRecorder server;
    ASSERT_TRUE(server.started);
    server.reply = [&](int fd, const std::string& text) {
        server.server.enqueue(fd, "echo:" + text, false, false);
        server.server.enqueue(fd, std::string("\x00\x01\x02", 3), false, true);
    };
    ClientRecorder rec({{"127.0.0.1", server.port(), "control"}});
    // Sending before `start` is refused.
    EXPECT_FALSE(rec.client.sendText("before the session"));
    rec.client.start(quickConfig());
    ASSERT_TRUE(eventually([&] { return rec.client.state() == WsOpen; }));
    // 100000 bytes is more than 65535, past the 16-bit payload length form.
    const std::string big(100000, 'z');
    EXPECT_TRUE(rec.client.sendText("hi"));
    EXPECT_TRUE(rec.client.sendText(big));
    ASSERT_TRUE(eventually([&] { return rec.locked(rec.texts).size() == 2; }));
    EXPECT_EQ(rec.locked(rec.texts), (std::vector<std::string>{"echo:hi", "echo:" + big}));
    ASSERT_TRUE(eventually([&] { return rec.locked(rec.binaries).size() == 2; }));
    EXPECT_EQ(rec.locked(rec.binaries)[0], std::string("\x00\x01\x02", 3));
    EXPECT_EQ(server.locked(server.messages), (std::vector<std::string>{"hi", big}));

    // Asked to close: a close frame reaches the server, the session ends with kind 5 and the
    // client comes back after the delay.
    rec.client.requestClose();
    ASSERT_TRUE(eventually([&] { return rec.locked(rec.closes).size() == 1; }));
    EXPECT_EQ(rec.locked(rec.closes)[0].kind, WsCloseInfo::Requested);
    ASSERT_TRUE(eventually([&] { return server.locked(server.disconnects).size() == 1; }));
    // No protocol error in the server's log shows the client's close frame was well-formed.
    for (const std::string& line : server.locked(server.logLines)) {
        EXPECT_EQ(line.find("protocol error"), std::string::npos) << line;
    }

    rec.client.stop();
    const auto states = rec.locked(rec.states);
    // Only the first three states and the last are checked; states between them are not pinned
    // down.
    EXPECT_EQ(std::vector<int>(states.begin(), states.begin() + 3),
              (std::vector<int>{WsConnecting, WsOpen, WsClosed}));
    EXPECT_EQ(states.back(), WsStopped);
}

TEST(WsClient, ReconnectsAfterRequestedClose) {
    ServerRecorder server;
    ASSERT_TRUE(server.started);
    ClientRecorder rec({{"127.0.0.1", server.port(), "/"}});
    WsClient::Config config = quickConfig();
    // A 20 ms back-off makes the reconnect after the requested close come quickly, so `connected`
    // reaches 2.
    config.initialBackoffMs = 20;
    rec.client.start(config);
    ASSERT_TRUE(eventually([&] { return rec.locked(rec.connected) == 1; }));
    rec.client.requestClose();
    ASSERT_TRUE(eventually([&] { return rec.locked(rec.connected) == 2; }));
    EXPECT_EQ(rec.locked(rec.closes).at(0).kind, WsCloseInfo::Requested);
    // Stopped while open: the session ends with kind 4.
    rec.client.stop();
    EXPECT_EQ(rec.locked(rec.closes).back().kind, WsCloseInfo::Stopped);
    EXPECT_EQ(rec.locked(rec.states).back(), WsStopped);
}

TEST(WsClient, SessionEndings) {
    struct Case {
        const char* name;
        ScriptServer::Script script;
        unsigned idleTimeoutMs;
        int kind;
        int code;
        std::string reason;
        bool clientAnswersClose;
    };
    // The frames follow the 101 response in the same write. With `readCloseAnswer`, the script
    // waits the full deadline for the client's close reply and checks it.
    auto afterUpgrade = [](std::string frames, bool readCloseAnswer) {
        return [frames, readCloseAnswer](int fd, const std::string& request) {
            ScriptServer::sendAll(fd, ScriptServer::upgradeResponse(request) + frames);
            auto got = ScriptServer::readFrames(fd, readCloseAnswer ? test::kDeadlineMs : 1000);
            // The client's answer to a close is a masked close with code 1000.
            if (readCloseAnswer) {
                EXPECT_FALSE(got.empty());
                if (!got.empty()) {
                    EXPECT_EQ(got.back().opcode, 8);
                    EXPECT_EQ(got.back().payload, std::string("\x03\xe8", 2));
                }
            }
        };
    };
    // Used only to produce a masked frame, which a server must not send.
    const uint8_t key[4] = {1, 2, 3, 4};
    // An unmasked close frame with a 4-byte payload: the big-endian code 4010 followed by the
    // reason `no`.
    const std::string closeNo = std::string("\x88\x04\x0f\xaa", 4) + "no";
    // A close with an empty payload reports code 0 and no reason. A masked frame ends the session
    // as `Protocol`, a hang-up as `Lost`, and 3 s of silence with a 150 ms idle timeout as `Idle`.
    const Case cases[] = {
        {"peer close with code and reason", afterUpgrade(closeNo, true), 0, WsCloseInfo::PeerClose, 4010, "no", true},
        {"peer close without code", afterUpgrade(std::string("\x88\x00", 2), true), 0, WsCloseInfo::PeerClose, 0, "", true},
        {"masked server frame", afterUpgrade(wsEncodeFrame(1, "m", 1, key), false), 0, WsCloseInfo::Protocol, 0, "", false},
        {"server hangs up", afterUpgrade("", false), 0, WsCloseInfo::Lost, 0, "", false},
        {"idle", [](int fd, const std::string& request) {
             ScriptServer::sendAll(fd, ScriptServer::upgradeResponse(request));
             ScriptServer::readFrames(fd, 3000);
         }, 150, WsCloseInfo::Idle, 0, "", false},
    };
    for (const Case& c : cases) {
        ScriptServer server(c.script);
        ClientRecorder rec({{"127.0.0.1", server.port(), "/"}});
        WsClient::Config config = quickConfig();
        config.idleTimeoutMs = c.idleTimeoutMs;
        rec.client.start(config);
        ASSERT_TRUE(eventually([&] { return !rec.locked(rec.closes).empty(); })) << c.name;
        const WsCloseInfo info = rec.locked(rec.closes)[0];
        EXPECT_EQ(info.kind, c.kind) << c.name;
        EXPECT_EQ(info.code, c.code) << c.name;
        EXPECT_EQ(info.reason, c.reason) << c.name;
        rec.client.stop();
    }
}

// Pings are answered with the same payload, masked, and do not count as data for the idle
// timeout; the request line carries the path and the port.
TEST(WsClient, PingsAreAnsweredButDoNotKeepTheSessionAlive) {
    std::vector<WsMessage> pongs;
    std::mutex pongMutex;
    ScriptServer server([&](int fd, const std::string& request) {
        ScriptServer::sendAll(fd, ScriptServer::upgradeResponse(request));
        WsAssembler a(true, 1 << 20);
        // Sends up to 100 pings, `p0`, `p1` and so on, 30 ms apart. It collects replies with
        // non-blocking reads and stops once the client has gone.
        for (int i = 0; i < 100; ++i) {
            const std::string payload = 'p' + std::to_string(i);
            ScriptServer::sendAll(fd, wsEncodeFrame(9, payload.data(), payload.size(), nullptr));
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            char buf[1024];
            const ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN)) break;  // the client has gone
            if (n > 0) a.append(buf, static_cast<size_t>(n));
            WsMessage m;
            while (a.next(m) == WsAssembler::Message) {
                std::lock_guard<std::mutex> l(pongMutex);
                pongs.push_back(m);
            }
        }
    });
    ClientRecorder rec({{"127.0.0.1", server.port(), "status"}});
    WsClient::Config config = quickConfig();
    // 300 ms of silence would be reached only without data; pings arrive every 30 ms, yet the
    // session still ends as `Idle`.
    config.idleTimeoutMs = 300;
    rec.client.start(config);
    ASSERT_TRUE(eventually([&] { return !rec.locked(rec.closes).empty(); }));
    EXPECT_EQ(rec.locked(rec.closes)[0].kind, WsCloseInfo::Idle);
    rec.client.stop();
    std::lock_guard<std::mutex> l(pongMutex);
    ASSERT_GE(pongs.size(), 2u);
    EXPECT_EQ(pongs[0].opcode, 10);
    EXPECT_EQ(pongs[0].payload, "p0");
    EXPECT_EQ(pongs[1].payload, "p1");
    const std::string request = server.lastRequest();
    // `rfind` at position 0 checks a prefix: the path `status` is sent as `/status`, and `Host`
    // carries the port.
    EXPECT_EQ(request.rfind("GET /status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ",
                            0),
              0u)
        << request;
    EXPECT_NE(request.find("\r\nSec-WebSocket-Version: 13\r\nUser-Agent: virel-engine\r\n\r\n"),
              std::string::npos);
}

// With `nextWakeNs` in the past, each session wait returns at once. More than 20 connected ticks
// before the deadline shows the 60 s `pollUs` is not being waited out.
TEST(WsClient, NextWakeShortensTheSessionWait) {
    ServerRecorder server;
    ASSERT_TRUE(server.started);
    ClientRecorder rec({{"127.0.0.1", server.port(), "/"}});
    std::atomic<int> ticks{0};
    rec.client.onTick = [&](bool connected) {
        if (connected) ++ticks;
    };
    // A wake time already past: every wait returns at once instead of after pollUs (a minute).
    rec.client.nextWakeNs = [] { return uint64_t(1); };
    WsClient::Config config = quickConfig();
    config.pollUs = 60u * 1000000u;
    rec.client.start(config);
    EXPECT_TRUE(eventually([&] { return ticks.load() > 20; }));
    rec.client.stop();
}

}  // namespace
}  // namespace virel
