// Transport benchmarks, each measured side by side with a reference in the same run:
//   1. round trip of a small text message through WsServer to an echoing onMessage and back,
//      with 1 and with 16 clients, against a plain TCP echo over the same loopback (the floor);
//   2. broadcast of a 2 KB event to 16 clients, messages per second;
//   3. JsonObject::parse of a typical control message against nlohmann::json;
//   4. a reading client's ping round trip while another client floods the server, against the
//      same round trip with no flood; and the delivery of a new client's snapshot during the
//      flood, against the same delivery without it.
// Usage: bench_net [--quick]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "net/json.h"
#include "net/ws_frame.h"
#include "net/ws_server.h"

using namespace virel;
using Clock = std::chrono::steady_clock;

namespace {

double nsSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

// TCP_NODELAY keeps small request and reply messages from being held back by Nagle's algorithm. On
// failure the socket is closed and -1 is returned.
int connectLoopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Loops over partial sends. It returns false on an error or a zero-byte send. MSG_NOSIGNAL turns a
// closed peer into an error instead of SIGPIPE.
bool sendAll(int fd, const std::string& s) {
    size_t sent = 0;
    while (sent < s.size()) {
        const ssize_t n = send(fd, s.data() + sent, s.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// ---- the floor: a plain TCP echo server on one poll() thread

class TcpEcho {
public:
    // Binds to port 0 (addr is zeroed), so the kernel picks a free port and getsockname() reads it
    // back. The listening socket is non-blocking, which lets the accept loop end on an empty
    // queue.
    TcpEcho() {
        listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        listen(listenFd_, 64);
        socklen_t len = sizeof(addr);
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    // The 16 ms poll timeout bounds how long join() waits for the loop to see stop_.
    ~TcpEcho() {
        stop_.store(true);
        thread_.join();
        for (int fd : clients_) close(fd);
        close(listenFd_);
    }
    int port() const { return port_; }

private:
    // Rebuilds the poll set on every pass with the listener at index 0. It accepts every pending
    // connection, then echoes whatever one recv() returned back with one send().
    void loop() {
        std::vector<pollfd> fds;
        char buf[16384];
        while (!stop_.load()) {
            fds.clear();
            fds.push_back({listenFd_, POLLIN, 0});
            for (int fd : clients_) fds.push_back({fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 16) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                int c;
                while ((c = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                    const int one = 1;
                    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                    clients_.push_back(c);
                }
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                const ssize_t n = recv(fds[i].fd, buf, sizeof(buf), 0);
                if (n > 0) send(fds[i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
            }
        }
    }
    int listenFd_ = -1;
    int port_ = 0;
    // Touched only by the loop thread until the destructor, which reads it after join().
    std::vector<int> clients_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

// ---- round-trip clients

struct Stats {
    double medianUs = 0;
    double p99Us = 0;
};

// Sorts the samples in place. The median is at index size/2 and the p99 at min(size-1,
// size*99/100); for example, 20000 samples give index 19800.
Stats stats(std::vector<double>& ns) {
    std::sort(ns.begin(), ns.end());
    Stats s;
    if (ns.empty()) return s;
    s.medianUs = ns[ns.size() / 2] / 1000.0;
    s.p99Us = ns[std::min(ns.size() - 1, ns.size() * 99 / 100)] / 1000.0;
    return s;
}

// Each client thread sends one message, waits for its echo, and records the time.
template <typename OneTrip>
Stats roundTrips(int clients, int tripsEach, OneTrip trip) {
    // Each thread records into its own vector, so no lock is needed; they are merged after join().
    std::vector<std::vector<double>> perClient(clients);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            // A start barrier: every thread spins until all have started, so the clients' trips
            // overlap.
            ++ready;
            while (ready.load() < clients) std::this_thread::yield();
            for (int i = 0; i < tripsEach; ++i) {
                const auto t0 = Clock::now();
                // A failed trip ends that client's loop early; the samples it already recorded are
                // still counted.
                if (!trip(c)) return;
                perClient[c].push_back(nsSince(t0));
            }
        });
    }
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (auto& v : perClient) all.insert(all.end(), v.begin(), v.end());
    return stats(all);
}

const std::string kSmall = "{\"event\":\"ping\",\"t\":12345}";

// The plain TCP floor: raw bytes go out, and reading continues until as many bytes have come back
// as were sent.
Stats tcpFloor(int clients, int trips) {
    TcpEcho echo;
    std::vector<int> fds;
    for (int c = 0; c < clients; ++c) fds.push_back(connectLoopback(echo.port()));
    Stats s = roundTrips(clients, trips, [&](int c) {
        if (!sendAll(fds[c], kSmall)) return false;
        size_t got = 0;
        char buf[256];
        while (got < kSmall.size()) {
            const ssize_t n = recv(fds[c], buf, sizeof(buf), 0);
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        }
        return true;
    });
    for (int fd : fds) close(fd);
    return s;
}

// Sends the same fixed upgrade request and reads the reply byte by byte to its blank line, so the
// first frame's bytes stay for the assembler. The reply's status is not checked.
int openWs(int port) {
    const int fd = connectLoopback(port);
    const std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    sendAll(fd, request);
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) head += c;
    return fd;
}

// Reads one complete server frame of a known small size (header + payload).
bool readFrame(int fd, WsAssembler& a, WsMessage& m) {
    char buf[16384];
    for (;;) {
        // The assembler is asked first because an earlier recv may already have delivered this
        // frame along with the previous one.
        const WsAssembler::Result r = a.next(m);
        if (r == WsAssembler::Message) return true;
        if (r == WsAssembler::Error) return false;
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) return false;
        a.append(buf, static_cast<size_t>(n));
    }
}

// The server echoes each text message back to its sender only. Timing starts once the server
// counts every client, so handshakes are excluded.
Stats wsRoundTrip(int clients, int trips) {
    WsServer server;
    server.onLog = [](const char*) {};
    server.onMessage = [&](int fd, const char* d, size_t n) { server.enqueue(fd, std::string(d, n), false, false); };
    WsServerConfig config;
    config.bindAddress = "127.0.0.1";
    server.start(config);
    std::vector<int> fds;
    std::vector<WsAssembler> assemblers(clients, WsAssembler(false, 1 << 20));
    for (int c = 0; c < clients; ++c) fds.push_back(openWs(server.port()));
    while (server.clientCount() < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const uint8_t key[4] = {1, 2, 3, 4};
    // A client frame must be masked; it is encoded once with a fixed key and reused for every
    // trip.
    const std::string frame = wsEncodeFrame(1, kSmall.data(), kSmall.size(), key);
    Stats s = roundTrips(clients, trips, [&](int c) {
        if (!sendAll(fds[c], frame)) return false;
        WsMessage m;
        // A trip counts only if the echoed payload matches the sent text exactly.
        return readFrame(fds[c], assemblers[c], m) && m.payload == kSmall;
    });
    for (int fd : fds) close(fd);
    server.stop();
    return s;
}

// ---- broadcast

double broadcastPerSecond(int clients, int messages) {
    // Returns broadcasts per second to every client, timed until all readers finish. It returns 0
    // if any reader stopped short of the full count.
    WsServer server;
    server.onLog = [](const char*) {};
    WsServerConfig config;
    config.bindAddress = "127.0.0.1";
    server.start(config);
    std::vector<int> fds;
    for (int c = 0; c < clients; ++c) fds.push_back(openWs(server.port()));
    while (server.clientCount() < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The padding makes the event exactly 2048 bytes: prefix plus (2048 - prefix - 2) 'x'
    // characters plus the closing two characters.
    std::string event = "{\"event\":\"telemetry\",\"pad\":\"";
    event += std::string(2048 - event.size() - 2, 'x');
    event += "\"}";
    // The producer keeps at most a window of messages ahead of the slowest reader, as the
    // engine's frame-paced broadcasts do; unpaced, the outbox bound would drop them.
    const int window = 128;
    // Written by each reader thread and read by the producer to find the slowest reader.
    std::vector<std::atomic<int>> received(clients);
    std::vector<std::thread> readers;
    for (int c = 0; c < clients; ++c) {
        readers.emplace_back([&, c] {
            WsAssembler a(false, 1 << 20);
            WsMessage m;
            while (received[c].load() < messages && readFrame(fds[c], a, m)) ++received[c];
        });
    }
    auto slowest = [&] {
        int low = messages;
        for (auto& r : received) low = std::min(low, r.load());
        return low;
    };
    const auto t0 = Clock::now();
    for (int i = 0; i < messages; ++i) {
        while (i - slowest() >= window) std::this_thread::yield();
        server.enqueue(-1, event, false, false);
    }
    for (auto& r : readers) r.join();
    const double seconds = nsSince(t0) / 1e9;
    const int low = slowest();
    for (int fd : fds) close(fd);
    server.stop();
    return low == messages ? messages / seconds : 0.0;
}

// ---- under a flood

// The engine's shape, without the engine: each command is answered by a broadcast (as
// "setParam" is by "paramValue"), "snapshot" and every new client get a large snapshot.
struct FloodRig {
    // The server's handlers capture this, so the rig must stay in place while the server runs.
    WsServer server;
    std::string snapshot = std::string(200000, 's');
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    int flooderFd = -1;

    FloodRig() {
        server.onLog = [](const char*) {};
        // Every new client is sent the 200,000-byte snapshot as soon as it connects.
        server.onConnect = [this](int fd) { server.enqueue(fd, snapshot, false, false); };
        server.onMessage = [this](int fd, const char* d, size_t n) {
            // Only the exact 20-byte snapshot request gets a snapshot back. Any other message
            // triggers one "paramValue" broadcast to every client (fd -1).
            if (n == 20 && std::memcmp(d, "{\"event\":\"snapshot\"}", 20) == 0) {
                server.enqueue(fd, snapshot, false, false);
            } else {
                server.enqueue(-1, "{\"event\":\"paramValue\",\"key\":\"colour.hue\",\"value\":30}", false, false);
            }
        };
        WsServerConfig config;
        config.bindAddress = "127.0.0.1";
        server.start(config);
    }
    // One client that sends a thousand snapshot requests in one write, then commands without
    // pause, and reads everything it is sent as fast as it can.
    void startFlood() {
        flooderFd = openWs(server.port());
        threads.emplace_back([this] {
            const uint8_t key[4] = {1, 2, 3, 4};
            const std::string req = "{\"event\":\"snapshot\"}";
            const std::string cmd = "{\"event\":\"setParam\",\"key\":\"colour.hue\",\"at\":{\"channel\":0,\"slot\":0},\"value\":30}";
            std::string burst;
            // A thousand masked snapshot requests are concatenated into a single write.
            for (int i = 0; i < 1000; ++i) burst += wsEncodeFrame(1, req.data(), req.size(), key);
            sendAll(flooderFd, burst);
            burst.clear();
            // Batches of 256 "setParam" frames are sent until stop is set or a send fails; each
            // frame makes the server broadcast to every client.
            for (int i = 0; i < 256; ++i) burst += wsEncodeFrame(1, cmd.data(), cmd.size(), key);
            while (!stop.load() && sendAll(flooderFd, burst)) {
            }
        });
        // Drains everything sent to the flooder so its own backlog does not hold the server back.
        threads.emplace_back([this] {
            char buf[65536];
            while (!stop.load() && recv(flooderFd, buf, sizeof buf, 0) > 0) {
            }
        });
    }
    // shutdown() wakes both flooder threads from blocking send and recv, so join() can return. The
    // fd is closed only after both have exited.
    ~FloodRig() {
        stop.store(true);
        if (flooderFd >= 0) shutdown(flooderFd, SHUT_RDWR);
        for (auto& t : threads) t.join();
        if (flooderFd >= 0) close(flooderFd);
        server.stop();
    }
};

// Ping frames from a client that reads everything (the flood's broadcasts included).
Stats pingRoundTrips(bool flood, int trips) {
    FloodRig rig;
    const int fd = openWs(rig.server.port());
    WsAssembler a(false, 1 << 24);
    WsMessage m;
    // The connect-time snapshot is consumed first so it does not land in the first timed trip.
    readFrame(fd, a, m);  // its snapshot
    if (flood) rig.startFlood();
    const uint8_t key[4] = {1, 2, 3, 4};
    // A WebSocket ping control frame (opcode 9). Frames before the pong (opcode 10), such as the
    // flood's broadcasts, are read and skipped.
    const std::string ping = wsEncodeFrame(9, "p", 1, key);
    std::vector<double> ns;
    for (int i = 0; i < trips; ++i) {
        const auto t0 = Clock::now();
        if (!sendAll(fd, ping)) break;
        bool pong = false;
        while (!pong && readFrame(fd, a, m)) pong = m.opcode == 10;
        // A failed send or read ends the series; stats cover only the trips completed.
        if (!pong) break;
        ns.push_back(nsSince(t0));
    }
    close(fd);
    return stats(ns);
}

// From connect() to the last byte of the new client's snapshot.
Stats snapshotDelivery(bool flood, int clients) {
    // Each newcomer opens a fresh connection. It is timed only when its first frame is the whole
    // snapshot, checked by size.
    FloodRig rig;
    if (flood) rig.startFlood();
    std::vector<double> ns;
    for (int i = 0; i < clients; ++i) {
        const auto t0 = Clock::now();
        const int fd = openWs(rig.server.port());
        WsAssembler a(false, 1 << 24);
        WsMessage m;
        if (readFrame(fd, a, m) && m.payload.size() == rig.snapshot.size()) ns.push_back(nsSince(t0));
        close(fd);
    }
    return stats(ns);
}

// The ratios are flooded over calm, so x2.00 means twice as slow under the flood.
void printBesideCalm(const char* title, const Stats& calm, const Stats& flooded) {
    std::printf("\n%s        median us    p99 us    vs no flood (median, p99)\n", title);
    std::printf("  no other traffic                     %8.1f  %8.1f\n", calm.medianUs, calm.p99Us);
    std::printf("  another client flooding              %8.1f  %8.1f    x%.2f  x%.2f\n", flooded.medianUs,
                flooded.p99Us, flooded.medianUs / calm.medianUs, flooded.p99Us / calm.p99Us);
}

// ---- JSON parse

const std::string kControl =
    "{\"event\":\"setParam\",\"at\":{\"channel\":0,\"slot\":2},\"key\":\"colour.hue\",\"value\":30.5,"
    "\"id\":17,\"ramp\":false}";

// Runs five rounds of calls and returns the lowest mean per call, the least disturbed round.
template <typename F>
double nsPerCall(F f, int calls) {
    double best = 1e300;
    for (int round = 0; round < 5; ++round) {
        const auto t0 = Clock::now();
        for (int i = 0; i < calls; ++i) f();
        best = std::min(best, nsSince(t0) / calls);
    }
    return best;
}

// Each timed call writes its result here, so the parse results are observably used.
volatile double gSink;

}  // namespace

// --quick cuts every count, for example round trips from 20000 to 2000.
int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const int trips = quick ? 2000 : 20000;

    std::printf("transport benchmarks (loopback, medians of round trips)\n\n");
    std::printf("round trip, small text            median us    p99 us    vs TCP echo (median, p99)\n");
    for (int clients : {1, 16}) {
        // With 16 clients each makes trips/8 round trips. For example, 20000 trips gives 2500 each
        // and 40000 in all.
        const int each = clients == 1 ? trips : trips / 8;
        const Stats tcp = tcpFloor(clients, each);
        const Stats ws = wsRoundTrip(clients, each);
        std::printf("  TCP echo floor, %2d client%s       %8.1f  %8.1f\n", clients, clients == 1 ? " " : "s",
                    tcp.medianUs, tcp.p99Us);
        std::printf("  WsServer echo,  %2d client%s       %8.1f  %8.1f    x%.2f  x%.2f\n", clients,
                    clients == 1 ? " " : "s", ws.medianUs, ws.p99Us, ws.medianUs / tcp.medianUs,
                    ws.p99Us / tcp.p99Us);
    }

    const int messages = quick ? 5000 : 50000;
    const double perSecond = broadcastPerSecond(16, messages);
    std::printf("\nbroadcast of a 2 KB event to 16 clients: %.0f broadcasts/s (%.0f frames/s delivered)\n",
                perSecond, perSecond * 16);

    const int pings = quick ? 500 : 5000;
    printBesideCalm("ping of a reading client        ", pingRoundTrips(false, pings), pingRoundTrips(true, pings));
    const int newcomers = quick ? 20 : 100;
    printBesideCalm("200 kB snapshot to a new client ", snapshotDelivery(false, newcomers),
                    snapshotDelivery(true, newcomers));

    const int calls = quick ? 20000 : 200000;
    // One object is parsed again and again in place. The read case below builds fresh objects,
    // including a nested one from the raw "at" text.
    JsonObject reused;
    const double oursParse = nsPerCall([&] {
        reused.parse(kControl.data(), kControl.size());
        gSink = static_cast<double>(reused.members().size());
    }, calls);
    const double refParse = nsPerCall([&] {
        auto j = nlohmann::json::parse(kControl);
        gSink = static_cast<double>(j.size());
    }, calls);
    const double oursRead = nsPerCall([&] {
        JsonObject o(kControl);
        JsonObject at(o.raw("at"));
        gSink = o.num("value", 0) + at.num("slot", 0) + static_cast<double>(o.str("key").size());
    }, calls);
    // The reference pays for a full parse plus three lookups, matching the read case above.
    const double refRead = nsPerCall([&] {
        auto j = nlohmann::json::parse(kControl);
        gSink = j["value"].get<double>() + j["at"]["slot"].get<double>() +
                static_cast<double>(j["key"].get<std::string>().size());
    }, calls);
    std::printf("\nJSON, a %zu-byte control message        ns/message   vs nlohmann-json\n", kControl.size());
    std::printf("  JsonObject::parse                      %8.0f      x%.2f (nlohmann %0.f ns)\n", oursParse,
                oursParse / refParse, refParse);
    std::printf("  parse + read value, at.slot, key       %8.0f      x%.2f (nlohmann %0.f ns)\n", oursRead,
                oursRead / refRead, refRead);
    return 0;
}
