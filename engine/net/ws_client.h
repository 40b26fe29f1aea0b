#pragma once
// WsClient: the engine's outgoing WebSocket connection. A self-reconnecting RFC 6455 client on a
// thread of its own: it tries its owner's endpoints in order, upgrades, keeps the session (text
// and binary messages, ping answers, the close handshake, an idle timeout) and after any end of
// session or failed attempt waits a back-off delay and starts over, until it is stopped.
//
// All callbacks run on the client's thread. Nothing is thrown and nothing is logged here; the
// owner reports what it needs from onConnectFail and onClosed.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace virel {

struct WsTarget {
    std::string host;  // a name or a numeric address
    int port = 0;
    std::string path;  // "/" when empty; a leading "/" is added when missing
};

// Why an attempt failed.
enum class WsConnectFail : int {
    Unresolved = 0,  // the host did not resolve
    Refused = 1,     // connection refused
    Other = 2,       // any other connection failure, also "nowhere to connect"
    NoAnswer = 3,    // the connect or the upgrade timed out
    Upgrade = 4,     // the upgrade failed
    Stopping = 5,    // the client was being stopped
};

// How a session ended.
struct WsCloseInfo {
    enum Kind : int {
        PeerClose = 0,  // the peer sent a close frame: code and reason from its payload
        Lost = 1,       // connection lost or socket error
        Idle = 2,       // no text or binary message within idleTimeoutMs
        Protocol = 3,   // protocol error in the peer's frames
        Stopped = 4,    // the client was stopped
        Requested = 5,  // the owner asked to close
    };
    int kind = Lost;
    int code = 0;  // the peer's close code, or 0
    std::string reason;
};

// Connection states reported through onState.
enum WsClientState : int { WsStopped = 0, WsConnecting = 1, WsOpen = 2, WsClosed = 3 };

// The monotonic steady clock in nanoseconds.
uint64_t wsClientNowNs();

class WsClient {
public:
    struct Config {
        unsigned initialBackoffMs = 250;  // delay after a failed attempt and after a session
        unsigned maxBackoffMs = 4000;     // limit of the doubling delay (may be passed once)
        unsigned idleTimeoutMs = 10000;   // 0 disables
        unsigned connectTimeoutMs = 2000;
        unsigned handshakeTimeoutMs = 3000;
        unsigned pollUs = 16000;            // longest wait of one session iteration
        std::function<uint64_t()> nowNs;  // clock of back-off, idle timeout and nextWakeNs
    };

    // ---- callbacks, all optional; set before start(), run on the client's thread
    std::function<std::vector<WsTarget>()> targets;      // endpoints, asked at every attempt
    std::function<void(bool retry)> onAttempt;           // false on the first attempt only
    std::function<void(const WsTarget&)> onTry;          // before each endpoint
    std::function<void(WsConnectFail, const std::string& message)> onConnectFail;
    std::function<void(const WsTarget&)> onConnected;    // after the upgrade
    std::function<void(const char*, size_t)> onText;
    std::function<void(const char*, size_t)> onBinary;
    // After a session ended and its socket closed; non-zero milliseconds replace the delay.
    std::function<unsigned(const WsCloseInfo&)> onClosed;
    std::function<void(int state)> onState;  // WsClientState
    // After every session iteration (true) and every 16 ms of a back-off wait (false).
    std::function<void(bool connected)> onTick;
    // Before each session wait: a clock time at which the owner wants to run, 0 for none.
    std::function<uint64_t()> nextWakeNs;

    WsClient() = default;
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;
    // Stops: clears running, joins the thread, reports state 0.
    ~WsClient();

    // Owner thread. Stops a running thread first, then starts connecting at once.
    void start(const Config& config);
    // Owner thread. What the destructor does; no-op when not started.
    void stop();
    // Any thread. Queues one text frame, masked with a fresh key, if a session is open.
    bool sendText(const std::string& text);
    // Any thread. Ends the current session with a close frame (kind Requested); the client
    // reconnects after the usual delay.
    void requestClose() { closeRequested_.store(true); }

    int state() const { return state_.load(); }

private:
    void run();
    uint64_t now() const;
    void setState(int s);
    int connectAndUpgrade(const WsTarget& target, WsConnectFail& kind, std::string& message);
    bool upgrade(int fd, const WsTarget& target, WsConnectFail& kind, std::string& message);
    WsCloseInfo session(int fd);

    // ---- fixed while the thread runs
    Config config_;
    std::thread thread_;

    // ---- atomics, any thread
    std::atomic<bool> running_{false};
    std::atomic<bool> closeRequested_{false};
    std::atomic<int> state_{WsStopped};

    // ---- guarded by outMutex_
    std::mutex outMutex_;
    std::string outgoing_;  // encoded frames not yet taken by the session
    bool open_ = false;

    // ---- client thread only
    std::string afterUpgrade_;  // bytes that followed the upgrade response
};

}  // namespace virel
