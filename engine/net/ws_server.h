#pragma once
// WsServer: the control endpoint. A small RFC 6455 server (no extensions, no subprotocols) on
// one TCP port, run by one thread around a poll() loop. Clients are known to the rest of the
// engine only by an int id (the socket descriptor); any thread queues messages with enqueue()
// and the loop thread frames and sends them.
//
// Every client has a bounded outbox. Binary frames (mirror pictures) are sheddable and go first
// when a client falls behind, so a slow viewer neither blocks the engine nor loses control
// replies before it loses pictures.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/ws_frame.h"

namespace virel {

struct WsServerConfig {
    int port = 0;                      // 0 asks the system for a free port
    size_t outboxBytes = 1048576;      // byte bound of one client's outbox; twice this drops it
    size_t maxMessage = 4194304;       // largest frame payload and reassembled message
    int handshakeTimeoutMs = 5000;     // an accepted client must upgrade within this
    int pollMs = 16;                   // longest wait of one loop iteration
    bool noDelay = true;               // TCP_NODELAY on accepted sockets
    size_t maxQueued = 8192;           // capacity of the cross-thread queue
    size_t maxSheddable = 2;           // most sheddable frames one outbox may hold
    // Dotted IPv4 address to bind, or null for all interfaces. The start-up code passes the
    // --bind address (127.0.0.1 unless asked otherwise). Read only during start().
    const char* bindAddress = nullptr;
};

class WsServer {
public:
    // ---- callbacks: set before start(); all run on the loop thread
    std::function<void(int fd, const char* data, size_t len)> onMessage;  // each text message
    std::function<void(int fd)> onConnect;     // after a successful upgrade
    std::function<void(int fd)> onDisconnect;  // when an upgraded client is removed
    // Receives each formatted log line (ending in '\n'); without it lines go to stdout.
    std::function<void(const char* line)> onLog;

    // One queued message, before framing.
    struct Outbound {
        int fd = -1;          // -1: every open client
        uint64_t seq = 0;     // order of enqueue
        std::string payload;  // message body
        bool close = false;   // no message: close this fd once its outbox has drained
        bool binary = false;  // binary frame, sheddable
    };
    // One entry of a client's outbox.
    struct Pending {
        std::string bytes;  // a complete encoded frame, or the raw HTTP upgrade response
        bool sheddable = false;
    };
    struct Client {
        int fd = -1;
        bool open = false;  // upgrade response queued
        std::string handshake;
        int64_t acceptedMs = 0;
        WsAssembler assembler;
        std::deque<Pending> outbox;  // oldest first
        size_t headOffset = 0;       // bytes of outbox.front() already sent
        size_t queuedBytes = 0;      // outbox bytes not yet sent
        size_t sheddableCount = 0;
        bool closing = false;  // close once the outbox has drained
        bool dead = false;     // removed at the end of this iteration
        // Broadcasts queued before this number (while onConnect built the client's welcome)
        // are not sent to it: its first message is what onConnect queued for it.
        uint64_t broadcastsFrom = ~uint64_t{0};
    };

    WsServer() = default;
    WsServer(const WsServer&) = delete;
    WsServer& operator=(const WsServer&) = delete;
    // Stops and joins the loop thread.
    ~WsServer();

    // Defaults of WsServerConfig with this port.
    bool start(int port);
    // Opens the listening socket and starts the loop thread; false if already running or on
    // any socket failure (including a bind address that is not dotted IPv4), leaving nothing
    // open. Ignores SIGPIPE for the process.
    bool start(const WsServerConfig& config);
    // Stops and joins the loop thread, which calls onDisconnect for every open client and closes
    // every socket. Any thread except the loop thread (never from a callback). No-op when idle.
    void stop();

    // Any thread. Queues a message for one client (fd) or every open client (-1); close asks
    // that the client be closed once its outbox has drained; binary frames are sheddable.
    void enqueue(int fd, std::string payload, bool close, bool binary);

    // Loop thread. Formats one line (at most 511 characters) for the log sink or stdout.
    void log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    // The bound port, valid after a successful start().
    int port() const { return port_.load(); }
    // Upgraded clients connected now.
    int clientCount() const { return clientCount_.load(); }
    bool running() const { return running_.load(); }

private:
    void loop();
    void acceptClients();
    void readClient(Client& c);
    bool advanceHandshake(Client& c);
    void failHandshake(Client& c, const char* response);
    void pump(Client& c);
    void drain();
    void queueRaw(Client& c, std::string bytes, bool sheddable);
    bool dropOldestSheddable(Client& c);
    void writeClient(Client& c);
    void reap();
    void wake();

    // ---- fixed while the loop runs
    WsServerConfig config_;
    int listenFd_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::thread thread_;

    // ---- atomics, any thread
    std::atomic<bool> running_{false};
    std::atomic<bool> stopRequested_{false};
    std::atomic<int> port_{0};
    std::atomic<int> clientCount_{0};

    // ---- guarded by queueMutex_
    std::mutex queueMutex_;
    std::vector<Outbound> queue_;
    uint64_t enqueued_ = 0;  // messages ever queued; numbers each Outbound

    // ---- loop thread only
    std::vector<Client> clients_;
};

}  // namespace virel
