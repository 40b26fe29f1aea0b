// Interoperability with WebSocket code we did not write: Debian's python3-websocket as a client
// of our server and python3-websockets as a server for our client.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>

#include "common/process.h"
#include "net/ws_client.h"
#include "net/ws_server.h"
#include "ws_test_util.h"

namespace virel {
namespace {

using test::eventually;
using test::ServerRecorder;

const std::string kPython = "/usr/bin/python3";
const std::string kScripts = VIREL_SOURCE_DIR "/tests/net/";

// Runs python3 -c "import <module>" and treats exit status 0 as the module being available; the
// tests skip otherwise.
bool pythonHas(const char* module) {
    return test::runProcess({kPython, "-c", std::string("import ") + module}).status == 0;
}

// A child process with its standard input and output on pipes.
class Child {
public:
    // The child gets the read end of one pipe as stdin and the write end of the other as stdout.
    // O_CLOEXEC closes the original descriptors at exec, so only 0 and 1 stay open in it. If execv
    // fails, the child exits with 127.
    explicit Child(const std::vector<std::string>& argv) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        // The parent closes the ends the child uses, so a read sees end of file once the child is
        // gone.
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    // stdin is closed first, then the child is sent SIGTERM and reaped, and only then is stdout
    // closed.
    ~Child() {
        if (stdin_ >= 0) close(stdin_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (stdout_ >= 0) close(stdout_);
    }
    void say(const std::string& line) {
        // The line goes out with a line feed in one write, and the count written is not checked.
        const std::string l = line + "\n";
        [[maybe_unused]] ssize_t n = write(stdin_, l.data(), l.size());
    }
    // Next line of output, or empty at the end or after the deadline.
    std::string readLine() {
        for (;;) {
            const size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            // Each wait for more output is bounded by kDeadlineMs. Bytes are appended in reads of
            // up to 256 until a line feed turns up.
            pollfd p{stdout_, POLLIN, 0};
            if (poll(&p, 1, test::kDeadlineMs) <= 0) return {};
            char buf[256];
            const ssize_t n = read(stdout_, buf, sizeof(buf));
            if (n <= 0) return {};
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }

private:
    // pid_ stays -1 if a pipe could not be made. The descriptors stay -1 until set, and the
    // destructor skips any that are still -1.
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    // Holds output already read but past the last line returned.
    std::string buffer_;
};

// The Python client sends five texts to the recorder, which echoes each one. The last text arrives
// fragmented and must be recorded reassembled as "frag-ment-ed", followed by one disconnect.
TEST(Interop, PythonWebsocketClientAgainstOurServer) {
    if (!pythonHas("websocket")) GTEST_SKIP() << "python3-websocket is not installed";
    ServerRecorder rec;
    ASSERT_TRUE(rec.started);
    // Each received text is enqueued back on the same connection.
    rec.reply = [&](int fd, const std::string& text) { rec.server.enqueue(fd, text, false, false); };
    const test::ProcessResult r =
        test::runProcess({kPython, kScripts + "interop_client.py", std::to_string(rec.port())});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ok   close echoed"), std::string::npos) << r.out;
    const auto messages = rec.locked(rec.messages);
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_EQ(messages[0], "hello");
    EXPECT_EQ(messages[4], "frag-ment-ed");
    EXPECT_TRUE(eventually([&] { return rec.locked(rec.disconnects).size() == 1; }));
}

TEST(Interop, OurClientAgainstPythonWebsocketsServer) {
    if (!pythonHas("websockets")) GTEST_SKIP() << "python3-websockets is not installed";
    Child server({kPython, kScripts + "interop_server.py"});
    const std::string portLine = server.readLine();
    // The server script first prints "PORT n"; rfind at position 0 checks the prefix, and
    // substr(5) skips "PORT ".
    ASSERT_EQ(portLine.rfind("PORT ", 0), 0u) << portLine;
    const int port = std::stoi(portLine.substr(5));

    WsClient client;
    std::mutex mutex;
    std::vector<std::string> texts, binaries, events;
    std::vector<WsCloseInfo> closes;
    std::vector<WsConnectFail> fails;
    int connected = 0;
    // Back-off is counted in 16 ms steps of a clock that the waits themselves advance.
    std::atomic<uint64_t> clock{1};
    client.targets = [port] { return std::vector<WsTarget>{{"127.0.0.1", port, "/"}}; };
    client.onAttempt = [&](bool) {
        std::lock_guard<std::mutex> l(mutex);
        events.push_back("attempt");
    };
    client.onConnected = [&](const WsTarget&) {
        std::lock_guard<std::mutex> l(mutex);
        ++connected;
    };
    client.onConnectFail = [&](WsConnectFail kind, const std::string&) {
        std::lock_guard<std::mutex> l(mutex);
        fails.push_back(kind);
    };
    client.onText = [&](const char* d, size_t n) {
        std::lock_guard<std::mutex> l(mutex);
        texts.emplace_back(d, n);
    };
    client.onBinary = [&](const char* d, size_t n) {
        std::lock_guard<std::mutex> l(mutex);
        binaries.emplace_back(d, n);
    };
    client.onClosed = [&](const WsCloseInfo& info) -> unsigned {
        std::lock_guard<std::mutex> l(mutex);
        closes.push_back(info);
        events.push_back("closed");
        return 0;
    };
    // Only while disconnected, each tick moves the injected clock by 16,000,000 ns (16 ms) and
    // logs a "tick". Back-off waits therefore show up as counts of ticks.
    client.onTick = [&](bool isConnected) {
        if (isConnected) return;
        clock.fetch_add(16000000);
        std::lock_guard<std::mutex> l(mutex);
        events.push_back("tick");
    };
    auto locked = [&](auto& field) {
        std::lock_guard<std::mutex> l(mutex);
        return field;
    };
    WsClient::Config config;
    // 48 ms is three 16 ms ticks, which is the first step expected after the server goes down.
    config.initialBackoffMs = 48;
    config.maxBackoffMs = 150;
    config.idleTimeoutMs = 0;
    config.connectTimeoutMs = 2000;
    config.handshakeTimeoutMs = 3000;
    config.pollUs = 2000;
    // The client reads time only from this clock, so back-off advances only as ticks add to it.
    config.nowNs = [&] { return clock.load(); };
    client.start(config);

    ASSERT_TRUE(eventually([&] { return client.state() == WsOpen; }));
    EXPECT_TRUE(client.sendText("hello \xC3\xA9"));
    // A 300,000-byte text checks that a large message is sent and echoed whole.
    EXPECT_TRUE(client.sendText(std::string(300000, 'L')));
    EXPECT_TRUE(client.sendText("binary-please"));
    EXPECT_TRUE(client.sendText("ping-me"));
    // Three texts come back: two echoes and "pong-ok". "binary-please" is answered with the one
    // binary message checked below.
    ASSERT_TRUE(eventually([&] { return locked(texts).size() == 3; }));
    EXPECT_EQ(locked(texts)[0], "hello \xC3\xA9");
    EXPECT_EQ(locked(texts)[1], std::string(300000, 'L'));
    EXPECT_EQ(locked(texts)[2], "pong-ok");  // our pong reached the server
    EXPECT_EQ(locked(binaries), std::vector<std::string>{std::string("\x00\x01\x02", 3)});

    // A close from the server ends the session with its code and reason, then we reconnect.
    EXPECT_TRUE(client.sendText("close-me"));
    // A second connection means the client reconnected by itself after the server's close.
    ASSERT_TRUE(eventually([&] { return locked(connected) == 2; }));
    ASSERT_FALSE(locked(closes).empty());
    EXPECT_EQ(locked(closes)[0].kind, WsCloseInfo::PeerClose);
    EXPECT_EQ(locked(closes)[0].code, 4010);
    EXPECT_EQ(locked(closes)[0].reason, "no");

    // The server goes away: refused attempts back off 48, 96, 192 ms; it comes back and the
    // client reconnects by itself.
    server.say("down");
    ASSERT_EQ(server.readLine(), "DOWN");
    // Waits for at least three failed attempts while the server is down.
    ASSERT_TRUE(eventually([&] { return locked(fails).size() >= 3; }));
    server.say("up");
    ASSERT_EQ(server.readLine(), "UP");
    ASSERT_TRUE(eventually([&] { return locked(connected) == 3; }));
    ASSERT_TRUE(client.sendText("back again"));
    ASSERT_TRUE(eventually([&] { return locked(texts).size() == 4; }));
    EXPECT_EQ(locked(texts)[3], "back again");
    client.stop();

    EXPECT_EQ(locked(closes).at(1).kind, WsCloseInfo::PeerClose);
    // Closing the server's listener during "down" ends the second session with code 1001.
    EXPECT_EQ(locked(closes).at(1).code, 1001);  // going away
    EXPECT_EQ(locked(fails)[0], WsConnectFail::Refused);
    // Steps of 16 ms before each attempt after the server went away (the second session end).
    std::vector<int> steps;
    int closed = 0, ticks = 0;
    // Events before the second "closed" are skipped. After it, ticks are counted up to each
    // attempt, so "closed, tick, tick, tick, attempt" records a step of 3.
    for (const std::string& e : locked(events)) {
        if (e == "closed") ++closed;
        if (closed < 2) continue;
        if (e == "tick") ++ticks;
        if (e == "attempt") {
            steps.push_back(ticks);
            ticks = 0;
        }
    }
    ASSERT_GE(steps.size(), 4u);
    // The first three steps must be 3, 6 and 12 ticks, that is 48, 96 and 192 ms.
    EXPECT_EQ(std::vector<int>(steps.begin(), steps.begin() + 3), (std::vector<int>{3, 6, 12}));
}

}  // namespace
}  // namespace virel
