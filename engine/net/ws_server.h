#pragma once
// WsServer: the control endpoint. A small RFC 6455 server (no extensions, no subprotocols) on
// one TCP port, run by one thread around a poll() loop. Clients are known to the rest of the
// engine only by an int id (the socket descriptor); any thread queues messages with enqueue()
// and the loop thread frames and sends them.
//
// Every client has a bounded outbox. Binary frames (mirror pictures) are sheddable and go first
// when a client falls behind, so a slow viewer neither blocks the engine nor loses control
// replies before it loses pictures. Replies are never dropped: a client whose outbox is full
// is simply not read until it has taken its answers. Events (broadcasts) that a client cannot
// keep up with are not dropped silently either: the client is closed with kWsCloseLagging and
// reconnects for a fresh snapshot.
//
// Clients are served in turns: each turn reads a bounded amount from each client and handles a
// bounded number of its messages, so no client, however fast, holds the loop; the stop request
// is checked every turn. A new client's first message is whatever onConnect queues for it (the
// snapshot), ahead of any broadcast.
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
    size_t readPerTurn = 65536;     // bytes read from one client in one turn of the loop
    size_t messagesPerTurn = 16;    // messages of one client handled in one turn
    int handleUsPerTurn = 100;      // ... and no longer than this (the first always runs)
    size_t writePerTurn = 131072;   // bytes written to one client in one turn
    // Bytes held in all clients' input buffers together; past it only the client nearest to a
    // complete message reads on. 0: four times maxMessage.
    size_t inputBudget = 0;
    int closeTimeoutMs = 5000;      // a closing client that does not take its last bytes goes
    // A client with more than outboxBytes of events queued is lagging once it has taken no
    // byte for this long, or at once past four times outboxBytes; a client that reads keeps up
    // with any burst below that.
    int stallMs = 1000;
};

// Close code sent to a client that fell so far behind on events that some had to be dropped;
// it reconnects and starts again from a fresh snapshot.
constexpr int kWsCloseLagging = 1013;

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
        std::string payload;  // message body
        bool close = false;   // no message: close this fd once its outbox has drained
        bool binary = false;  // binary frame, sheddable
        uint64_t seq = 0;     // order of enqueue, set by enqueue()
    };
    // One entry of a client's outbox.
    struct Pending {
        std::string bytes;  // a complete encoded frame, or the raw HTTP upgrade response
        bool sheddable = false;
        bool event = false;  // a broadcast: counted against how far the client lags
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
        size_t eventBytes = 0;  // queued broadcast bytes (an entry counts until fully sent)
        uint64_t openSeq = 0;   // broadcasts queued before the upgrade are in its snapshot
        bool backlog = false;   // its input may hold messages not yet handled
        bool closing = false;   // close once the outbox has drained
        bool closeQueued = false;   // a close frame is queued: nothing may follow it
        int pendingCloseCode = 0;   // a close frame to queue after this turn's replies
        std::string pendingCloseReason;
        int64_t closingSinceMs = 0;
        int64_t waitingSinceMs = 0;  // last time it took bytes, or its outbox started filling
        bool dead = false;      // removed at the end of this iteration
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
    // From onConnect, a message for the connecting client goes straight to its outbox, ahead
    // of every broadcast. When the cross-thread queue is full, the oldest picture makes room;
    // with none, a broadcast is dropped and every client is closed with kWsCloseLagging at the
    // next turn, while messages for one client are always kept.
    void enqueue(int fd, std::string payload, bool close, bool binary);

    // Loop thread. Formats one line (at most 511 characters) for the log sink or stdout.
    void log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    // The bound port, valid after a successful start().
    int port() const { return port_.load(); }
    // Upgraded clients connected now.
    int clientCount() const { return clientCount_.load(); }
    bool running() const { return running_.load(); }
    // Turns of the loop so far (for tests that check the loop idles).
    uint64_t turns() const { return turns_.load(std::memory_order_relaxed); }
    // Bytes held in all clients' input buffers at the end of the last turn.
    size_t inputHeld() const { return inputHeld_.load(std::memory_order_relaxed); }

private:
    void loop();
    void acceptClients();
    void readClient(Client& c, size_t most);
    bool advanceHandshake(Client& c);
    void failHandshake(Client& c, const char* response);
    void pump(Client& c);
    bool overBound(const Client& c) const { return c.queuedBytes > config_.outboxBytes; }
    bool wantsInput(const Client& c) const;
    static bool mayHoldMore(const Client& c, int biggestFd);
    void drain();
    void queueRaw(Client& c, std::string bytes, bool sheddable, bool event = false);
    void queueClose(Client& c, int code, std::string_view reason);
    void closeAfterReplies(Client& c, int code, std::string_view reason);
    void resetLagging(Client& c);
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
    std::atomic<uint64_t> turns_{0};
    std::atomic<size_t> inputHeld_{0};

    // ---- guarded by queueMutex_
    std::mutex queueMutex_;
    std::vector<Outbound> queue_;
    uint64_t nextSeq_ = 1;
    bool eventsLost_ = false;  // a broadcast found the queue full: every client must resync

    // ---- loop thread only
    std::vector<Client> clients_;
    Client* greeting_ = nullptr;      // the client whose onConnect is running
    int64_t acceptPausedUntilMs_ = 0;  // out of descriptors: the listener rests until then
    bool descriptorsOut_ = false;     // logged once per shortage
};

}  // namespace virel
