// A 500-messages-a-second controller against a control client that reads slowly, through the
// real server: once with one "paramValue" per controller message, once folded by MidiEcho.
// Reports what the client lost, whether its own ping replies got through, whether the server
// dropped it, and how long after the last move the client saw the final value.
// Usage: midi_flood [seconds of flood, default 10] [client read rate in bytes/s, default 16384]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <algorithm>
#include <string>
#include <thread>

#include "midi/midi_bindings.h"
#include "midi/midi_echo.h"
#include "midi/midi_ingest.h"
#include "net/json.h"
#include "net/ws_frame.h"
#include "net/ws_server.h"
#include "protocol/control.h"
#include "protocol/encode.h"

using namespace virel;
using Clock = std::chrono::steady_clock;

namespace {

// Result of one flood run: flood() fills moves and pingsSent, and the client's reader thread fills
// the rest under its mutex.
struct Outcome {
    long moves = 0, received = 0, pingsSent = 0, pongs = 0;
    bool closed = false;
    double finalSeenAfter = -1;  // seconds; -1 when never within the wait
};

// A client that reads at most `rate` bytes a second after its snapshot, with a small receive
// buffer so that the backlog stays in the engine where its bounds apply.
class SlowClient {
public:
    // Connects over loopback and sends the upgrade request. It then reads the reply up to its
    // blank line before the reader thread starts, so run() only ever sees frames. Any connect
    // failure aborts the benchmark.
    SlowClient(int port, long rate) : rate_(rate) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int small = 4096;
        // The receive buffer is set before connect() so the shrunken size applies to the
        // connection from the start.
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
        const std::string hello =
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        (void)!write(fd_, hello.data(), hello.size());
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && read(fd_, &c, 1) == 1) head += c;
        thread_ = std::thread([this] { run(); });
    }
    // run() checks stop_ on every pass and never blocks in recv (MSG_DONTWAIT), so join() returns
    // within about one 50 ms sleep. The socket is closed only after the thread has finished with
    // it.
    ~SlowClient() {
        stop_.store(true);
        thread_.join();
        close(fd_);
    }
    // Sends a masked text frame carrying a JSON "ping" event rather than a WebSocket ping. Its
    // answer counts only when a "pong" event comes back through the same throttled reader.
    void ping() {
        const std::string text = "{\"event\":\"ping\"}";
        const uint8_t mask[4] = {1, 2, 3, 4};
        const std::string frame = wsEncodeFrame(1, text.data(), text.size(), mask);
        (void)!send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL);
    }
    // From here on, the first "paramValue" whose value equals this one sets finalSeenAfter,
    // measured from this call.
    void expectFinal(double value) {
        std::lock_guard<std::mutex> lock(mutex_);
        final_ = value;
        finalAt_ = Clock::now();
    }
    // Returns a copy taken under the lock, so the caller can poll while run() keeps updating.
    Outcome outcome() {
        std::lock_guard<std::mutex> lock(mutex_);
        return out_;
    }

private:
    // Before the snapshot arrives it reads up to 64 KiB per pass without sleeping. Afterwards it
    // reads rate/20 bytes and sleeps 50 ms, about 20 passes a second. For example, 16384 bytes/s
    // gives 819 bytes per pass. Both a zero-length recv and a close frame (opcode 8) mark the
    // client as dropped and end the thread.
    void run() {
        WsAssembler frames(false, 16 << 20);
        bool snapshot = false;
        char buf[65536];
        while (!stop_.load()) {
            const long budget = snapshot ? rate_ / 20 : static_cast<long>(sizeof buf);
            const ssize_t n = recv(fd_, buf, static_cast<size_t>(std::min<long>(budget, sizeof buf)), MSG_DONTWAIT);
            if (n == 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                out_.closed = true;
                return;
            }
            // A negative n (nothing to read yet) skips the append, but messages already buffered
            // are still drained below.
            if (n > 0) frames.append(buf, static_cast<size_t>(n));
            WsMessage m;
            // Drains every complete message in the buffer, since one read can finish several
            // frames.
            while (frames.next(m) == WsAssembler::Message) {
                if (m.opcode == 8) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    out_.closed = true;
                    return;
                }
                // The payload is parsed outside the lock; only the counters and final_ need it.
                const JsonObject o(m.payload);
                const std::string event = o.str("event");
                std::lock_guard<std::mutex> lock(mutex_);
                // Once the snapshot is seen, the budget and the sleep above switch to the slow
                // rate.
                if (event == "stateSnapshot") snapshot = true;
                if (event == "pong") ++out_.pongs;
                if (event == "paramValue") {
                    ++out_.received;
                    // The comparison is exact. The `finalSeenAfter < 0` check keeps the first
                    // arrival, and nothing counts before expectFinal() has set final_.
                    if (final_ && o.num("value", 0) == *final_ && out_.finalSeenAfter < 0)
                        out_.finalSeenAfter = std::chrono::duration<double>(Clock::now() - finalAt_).count();
                }
            }
            if (snapshot) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    int fd_ = -1;
    long rate_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    Outcome out_;
    // Empty until expectFinal(); guarded by mutex_ together with finalAt_ and out_.
    std::optional<double> final_;
    Clock::time_point finalAt_;
    std::thread thread_;
};

// Runs one flood through a fresh server. Controller number 7 is bound to "colour.hue" in row 0.
// Moves go out at 500 a second, with a ping every 500 moves. The function then waits up to 30 s
// for the final value and all pongs. With fold set, moves go through a MidiEcho.
Outcome flood(bool fold, double seconds, long rate) {
    std::mutex rackMutex;
    Graph graph;
    std::unique_ptr<ParamState[][kSlotsPerChain]> grid(new ParamState[kChainCount][kSlotsPerChain]);
    MidiBindings table;
    table.bindGrid(grid.get());
    MidiBinding b;
    b.number = 7;
    b.key = "colour.hue";
    b.takeover = kTakeoverJump;
    table.set(0, b);

    WsServer server;
    ProtocolCtx ctx;
    ctx.rackMutex = &rackMutex;
    ctx.graph = &graph;
    ctx.paramGrid = grid.get();
    ctx.midi = &table;
    // The fd of the client whose message is being handled. onMessage stores it before
    // handleControl, and ctx.reply sends to it.
    int current = -1;
    ctx.reply = [&](const std::string& t) { server.enqueue(current, t, false, false); };
    ctx.broadcast = [&](const std::string& t) { server.enqueue(-1, t, false, false); };
    server.onMessage = [&](int fd, const char* d, size_t n) {
        current = fd;
        handleControl(ctx, d, n);
    };
    // Every new connection is sent a snapshot first; the client's reader stays unthrottled until
    // it arrives.
    server.onConnect = [&](int fd) { server.enqueue(fd, lockedStateSnapshot(ctx), false, false); };
    server.onLog = [](const char*) {};
    WsServerConfig config;
    config.bindAddress = "127.0.0.1";
    if (!server.start(config)) std::abort();

    const SendFn send = [&](const std::string& t) { server.enqueue(-1, t, false, false); };
    std::unique_ptr<MidiEcho> echo;
    // Without fold, echo stays null and midiIngest() is passed a null echo.
    if (fold) echo = std::make_unique<MidiEcho>(ctx, send);

    Outcome result;
    {
        // The scope makes the client's destructor (join and close) run before echo.reset() and
        // server.stop().
        SlowClient client(server.port(), rate);
        while (server.clientCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the snapshot goes first
        MidiMessage m;
        m.status = 0xB0;
        m.data1 = 7;
        m.port = "Knobs";
        // For example, the default 10 s gives 5000 moves.
        const long moves = static_cast<long>(seconds * 500);
        auto next = Clock::now();
        long pings = 0;
        for (long i = 0; i < moves; ++i) {
            // This is a triangle over 254 moves. When i % 254 is below 127 the value rises as i %
            // 127, otherwise it falls as 126 - i % 127. For example, i = 130 gives 126 - 3 = 123,
            // and i = 253 gives 0. The ramp never exceeds 126.
            m.data2 = static_cast<int>(i % 254 < 127 ? i % 127 : 126 - i % 127);  // a fader going up and down
            // The last move sends 127, a value the ramp never reaches, so the client can tell the
            // final value apart from every earlier one.
            if (i == moves - 1) m.data2 = 127;
            midiIngest(ctx, m, send, echo.get());
            // This sends one ping per 500 moves, at i = 0, 500 and so on, which is about one a
            // second. Ten seconds gives 10 here plus the one after the flood.
            if (i % 500 == 0) {
                client.ping();
                ++pings;
            }
            // The schedule is absolute and uses sleep_until, so a late step does not delay the
            // rest; the following steps run without sleeping until they catch up.
            next += std::chrono::microseconds(2000);
            std::this_thread::sleep_until(next);
        }
        client.expectFinal(180);
        client.ping();
        ++pings;
        const auto waitEnd = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < waitEnd) {
            const Outcome o = client.outcome();
            // Stops early once the client is dropped, or once it has both seen the final value and
            // answered every ping sent.
            if (o.closed || (o.finalSeenAfter >= 0 && o.pongs == pings)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        result = client.outcome();
        result.moves = moves;
        result.pingsSent = pings;
    }
    // The echo is released before the server stops, while its send function's server is still
    // running.
    echo.reset();
    server.stop();
    return result;
}

// One row per run. finalSeenAfter stays negative when the value never arrived within the 30 s
// wait.
void report(const char* name, const Outcome& o) {
    std::printf("%-28s moves %6ld  paramValue received %6ld  pings answered %ld/%ld  dropped %s  final value seen ",
                name, o.moves, o.received, o.pongs, o.pingsSent, o.closed ? "yes" : "no");
    if (o.finalSeenAfter >= 0)
        std::printf("%.2f s after the last move\n", o.finalSeenAfter);
    else
        std::printf("not within 30 s\n");
}

}  // namespace

// Runs the unfolded case and then the folded one, each against its own server and client. atof and
// atol take the arguments without checks.
int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
    const long rate = argc > 2 ? std::atol(argv[2]) : 16384;
    std::printf("500 messages/s for %.0f s, one binding, client reading %ld bytes/s\n", seconds, rate);
    report("one paramValue per message", flood(false, seconds, rate));
    report("folded per parameter (echo)", flood(true, seconds, rate));
    return 0;
}
