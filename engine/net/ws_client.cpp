/*
 * Runs one self-reconnecting WebSocket client on its own thread. run() asks the owner for
 * endpoints, connectAndUpgrade() opens a nonblocking TCP socket and upgrade() performs the HTTP
 * handshake; session() then pumps frames until the session ends, and run() waits a back-off delay
 * and starts over. Owner threads reach the loop only through running_, closeRequested_, and the
 * outgoing_ queue with its open_ flag under outMutex_. Frames sent from here are always masked
 * with a fresh random key, and received frames go through a WsAssembler that rejects masked ones.
 * Each wait is cut into polls of at most 100 ms, or pollUs in a session, so a cleared running_ is
 * noticed at the next check.
 */
#include "net/ws_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include "net/ws_frame.h"

namespace virel {

namespace {

constexpr int kStepMs = 100;           // connect and upgrade waits, so that stop is prompt
constexpr unsigned kBackoffStepMs = 16;
constexpr unsigned kSendUpgradeMs = 2000;
// Cap on the upgrade response read before its blank line appears. It is checked only between
// reads, so the buffer can pass it by up to one 2048-byte read.
constexpr size_t kMaxResponseHeader = 16384;
// Largest message, single or reassembled, that the assembler accepts from the server. A larger one
// makes next() fail, which ends the session as Protocol.
constexpr size_t kMaxClientMessage = 16777216;


// Waits up to ms for the events; 1 ready, 0 timed out, -1 failed (EINTR counts as timed out).
int waitFor(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    const int r = poll(&p, 1, ms);
    // Treating EINTR as a timeout lets callers simply loop and re-check running_.
    if (r < 0) return errno == EINTR ? 0 : -1;
    return r > 0 ? 1 : 0;
}

// Sends what the socket takes now; false when the connection failed.
bool sendSome(int fd, std::string& buffer) {
    while (!buffer.empty()) {
        // Loops until the buffer is empty or the socket would block, erasing the sent prefix each
        // time so the rest is retried later. MSG_NOSIGNAL turns a peer hang-up into an error
        // result instead of SIGPIPE.
        const ssize_t n = send(fd, buffer.data(), buffer.size(), MSG_NOSIGNAL);
        if (n > 0) {
            buffer.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A full socket buffer is not a failure: the rest stays in buffer for a later POLLOUT.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
    return true;
}

// Frames from a client must be masked, and each frame gets its own random 4-byte key.
std::string maskedFrame(int opcode, const char* data, size_t length) {
    uint8_t key[4];
    wsRandomBytes(key, sizeof(key));
    return wsEncodeFrame(opcode, data, length, key);
}

// ASCII-only lowering, used for the case-insensitive checks of the status line and header values.
std::string lowerCase(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

}  // namespace

// steady_clock does not go backward, so the differences taken for back-off and idle time do not
// wrap below zero.
uint64_t wsClientNowNs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

WsClient::~WsClient() { stop(); }

void WsClient::start(const Config& config) {
    // Joining any previous thread first means config_ is never rewritten while a thread reads it.
    // running_ is set before the thread exists so run() does not exit at once.
    stop();
    config_ = config;
    wsIgnoreSigpipe();
    running_.store(true);
    thread_ = std::thread([this] { run(); });
}

void WsClient::stop() {
    // Without a started thread there is nothing to join and no state is reported. WsStopped is
    // reported only after the join, so it follows every state the thread reported.
    if (!thread_.joinable()) return;
    running_.store(false);
    thread_.join();
    setState(WsStopped);
}

bool WsClient::sendText(const std::string& text) {
    // The frame is encoded before taking the lock so the lock covers only the append. Text sent
    // while no session is open is dropped and false returned; true means queued, not delivered.
    std::string frame = maskedFrame(1, text.data(), text.size());
    std::lock_guard<std::mutex> lock(outMutex_);
    if (!open_) return false;
    outgoing_ += frame;
    return true;
}

uint64_t WsClient::now() const { return config_.nowNs ? config_.nowNs() : wsClientNowNs(); }

void WsClient::setState(int s) {
    // The store comes before the callback, so state() already reads s inside onState.
    state_.store(s);
    if (onState) onState(s);
}

void WsClient::run() {
    // delayMs is the wait before the next attempt; 0 skips the wait, as on the first attempt.
    unsigned delayMs = 0;
    bool retry = false;
    while (running_.load()) {
        if (delayMs > 0) {
            const uint64_t begin = now();
            while (running_.load()) {
                // 16 ms sleeps keep the wait responsive to stop and drive onTick(false). The end
                // is measured with now(), so a clock given in Config.nowNs controls it.
                std::this_thread::sleep_for(std::chrono::milliseconds(kBackoffStepMs));
                if (onTick) onTick(false);
                if (now() - begin >= uint64_t(delayMs) * 1000000u) break;
            }
            if (!running_.load()) break;
        }
        setState(WsConnecting);
        if (onAttempt) onAttempt(retry);
        // Every later attempt reports retry true, including one after a session that succeeded.
        retry = true;

        std::vector<WsTarget> endpoints;
        // Endpoints are asked anew each attempt. With no callback or an empty list, the attempt
        // fails with kind Other and the message below.
        if (targets) endpoints = targets();
        WsConnectFail kind = WsConnectFail::Other;
        std::string message = "nowhere to connect";
        int fd = -1;
        const WsTarget* connected = nullptr;
        // Endpoints are tried in order and the first that upgrades is used; kind and message keep
        // the last endpoint's failure. connected points into endpoints, which lives until the end
        // of this loop pass.
        for (const WsTarget& target : endpoints) {
            if (!running_.load()) break;
            if (onTry) onTry(target);
            fd = connectAndUpgrade(target, kind, message);
            if (fd >= 0) {
                connected = &target;
                break;
            }
        }
        if (fd < 0) {
            // A stop during the attempt overrides whatever kind the endpoint failure left, e.g. a
            // connect wait cut short that would otherwise read NoAnswer.
            if (!running_.load()) kind = WsConnectFail::Stopping;
            if (onConnectFail) onConnectFail(kind, message);
            setState(WsClosed);
            // With the defaults, the waits after consecutive failures are 250, 500, 1000, 2000,
            // 4000, 4000 ms. With maxBackoffMs 3000 they go 250, 500, 1000, 2000, 4000, then 3000,
            // which is how the limit can be passed once.
            if (delayMs == 0) {
                delayMs = config_.initialBackoffMs;
            } else if (delayMs < config_.maxBackoffMs) {
                delayMs *= 2;
            } else {
                delayMs = config_.maxBackoffMs;
            }
            continue;
        }

        // A successful connect resets the delay, so a session that ends waits initialBackoffMs
        // unless onClosed replaces it.
        delayMs = config_.initialBackoffMs;
        {
            std::lock_guard<std::mutex> lock(outMutex_);
            // Clearing and opening together under the lock means only frames queued during this
            // session reach this socket.
            outgoing_.clear();
            open_ = true;
        }
        // A close request made while no session was open is discarded here.
        closeRequested_.store(false);
        setState(WsOpen);
        if (onConnected) onConnected(*connected);
        WsCloseInfo info = session(fd);
        {
            std::lock_guard<std::mutex> lock(outMutex_);
            // With open_ false before close(fd), sendText fails from here on, and frames still
            // queued are dropped.
            open_ = false;
            outgoing_.clear();
        }
        close(fd);
        if (onClosed) {
            // onClosed runs after the socket is closed and before WsClosed is reported; a non-zero
            // result overrides the delay set at connect.
            const unsigned replaced = onClosed(info);
            if (replaced != 0) delayMs = replaced;
        }
        setState(WsClosed);
    }
}

// Resolves the target for IPv4 and IPv6 and tries each address in order, returning the upgraded
// socket or -1 with kind and message from the last failure. An address that connects but fails the
// upgrade ends the search instead of trying the next address.
int WsClient::connectAndUpgrade(const WsTarget& target, WsConnectFail& kind, std::string& message) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string port = std::to_string(target.port);
    // A non-zero result and an empty list both count as unresolved. getaddrinfo blocks and does
    // not watch running_.
    if (getaddrinfo(target.host.c_str(), port.c_str(), &hints, &list) != 0 || !list) {
        if (list) freeaddrinfo(list);
        kind = WsConnectFail::Unresolved;
        message = "could not resolve " + target.host;
        return -1;
    }
    const std::string where = target.host + ":" + port;
    kind = WsConnectFail::Other;
    message = "could not connect";
    int result = -1;
    for (addrinfo* a = list; a && running_.load(); a = a->ai_next) {
        // Nonblocking from the start, so connect and the handshake are bounded by polling.
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            kind = WsConnectFail::Other;
            message = std::strerror(errno);
            continue;
        }
        const int one = 1;
        // Disables Nagle coalescing so small frames go out at once. A failure here is ignored.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        int err = 0;
        if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            err = errno;
            // err preset to ETIMEDOUT makes running out of time, or stopping mid-wait, report
            // NoAnswer; run() turns the latter into Stopping.
            if (err == EINPROGRESS || err == EINTR) {
                err = ETIMEDOUT;
                // The timeout counts 100 ms poll steps, not clock time: connectTimeoutMs 2000
                // allows 20 polls, and an interrupted poll still counts a full step.
                for (unsigned waited = 0; waited < config_.connectTimeoutMs && running_.load();
                     waited += kStepMs) {
                    const int r = waitFor(fd, POLLOUT, kStepMs);
                    if (r == 0) continue;
                    socklen_t len = sizeof(err);
                    // Once the socket is writable, SO_ERROR holds the connect result: 0 on
                    // success, or a code such as ECONNREFUSED.
                    if (r < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
                    break;
                }
            }
        }
        if (err == 0) {
            if (upgrade(fd, target, kind, message)) {
                result = fd;
            } else {
                close(fd);
            }
            break;  // an upgrade failure ends the attempt on this endpoint
        }
        close(fd);
        // The failure is classified for onConnectFail, and the loop goes on to the next address.
        if (err == ETIMEDOUT) {
            kind = WsConnectFail::NoAnswer;
            message = "no answer from " + where;
        } else if (err == ECONNREFUSED) {
            kind = WsConnectFail::Refused;
            message = "nothing listening on " + where;
        } else {
            kind = WsConnectFail::Other;
            message = std::strerror(err);
        }
    }
    freeaddrinfo(list);
    return result;
}

// Sends the HTTP/1.1 upgrade request with a random 16-byte key, then reads the response up to its
// blank line. It checks for status 101, the Upgrade and Connection headers, the absence of an
// extension, and the accept key. kind stays Upgrade for every failure except a timeout or a stop.
bool WsClient::upgrade(int fd, const WsTarget& target, WsConnectFail& kind, std::string& message) {
    kind = WsConnectFail::Upgrade;
    uint8_t nonce[16];
    wsRandomBytes(nonce, sizeof(nonce));
    const std::string key = wsBase64Encode(nonce, sizeof(nonce));
    std::string host = target.host;
    // The Host header carries the port only when it is not 80 or 443; a target on port 9001 gives
    // "host:9001".
    if (target.port != 80 && target.port != 443) {
        host += ':';
        host += std::to_string(target.port);
    }
    std::string path = target.path.empty() ? "/" : target.path;
    // A path such as "ws" is sent as "/ws".
    if (path[0] != '/') {
        std::string rooted(1, '/');
        rooted += path;
        path.swap(rooted);
    }
    std::string request = "GET ";
    request += path;
    request += " HTTP/1.1\r\nHost: ";
    request += host;
    request += "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
    request += key;
    request += "\r\nSec-WebSocket-Version: 13\r\nUser-Agent: virel-engine\r\n\r\n";

    // The request may go out in pieces. Like the connect wait, the 2000 ms limit counts poll
    // steps.
    for (unsigned waited = 0;; waited += kStepMs) {
        if (!sendSome(fd, request)) {
            message = "could not send the upgrade";
            return false;
        }
        if (request.empty()) break;
        if (waited >= kSendUpgradeMs || !running_.load()) {
            message = "could not send the upgrade";
            return false;
        }
        if (waitFor(fd, POLLOUT, kStepMs) < 0) {
            message = "could not send the upgrade";
            return false;
        }
    }

    std::string response;
    for (unsigned waited = 0;;) {
        // The server may send frames right behind the blank line in the same read, so only the
        // part before it is treated as headers.
        const size_t blank = response.find("\r\n\r\n");
        if (blank != std::string::npos) {
            const size_t eol = response.find_first_of("\r\n");
            const std::string status = response.substr(0, eol);
            // The status line must be longer than 11 bytes, start with "HTTP/1." in any case, and
            // contain " 101" somewhere, as in "HTTP/1.1 101 Switching Protocols".
            if (status.size() <= 11 || lowerCase(status.substr(0, 7)) != "http/1.") {
                message = "not an HTTP response";
                return false;
            }
            if (status.find(" 101") == std::string::npos) {
                message = "server did not upgrade: " + status;
                return false;
            }
            const char* head = response.data();
            // Only the bytes before the blank line are searched. Header names match in any case,
            // and values are lowered here before comparing.
            if (lowerCase(wsFindHeader(head, blank, "Upgrade")) != "websocket") {
                message = "Upgrade header is not websocket";
                return false;
            }
            if (lowerCase(wsFindHeader(head, blank, "Connection")).find("upgrade") == std::string::npos) {
                message = "Connection header is not Upgrade";
                return false;
            }
            // No extension was offered, so any extension the server names would change the frame
            // format the assembler expects.
            if (!wsFindHeader(head, blank, "Sec-WebSocket-Extensions").empty()) {
                message = "server selected an extension we did not offer";
                return false;
            }
            const std::string accept = wsFindHeader(head, blank, "Sec-WebSocket-Accept");
            if (accept.empty()) {
                message = "no Sec-WebSocket-Accept";
                return false;
            }
            if (accept != wsAcceptKey(key)) {
                message = "Sec-WebSocket-Accept does not match the key sent";
                return false;
            }
            message.clear();
            // Frame bytes that came with the response go to session() through afterUpgrade_, which
            // feeds them to the assembler before the first read.
            afterUpgrade_ = response.substr(blank + 4);
            return true;
        }
        if (response.size() > kMaxResponseHeader) {
            message = "response headers absurdly long";
            return false;
        }
        // Only poll timeouts advance waited, so reads that bring data do not count toward
        // handshakeTimeoutMs.
        if (waited >= config_.handshakeTimeoutMs || !running_.load()) {
            kind = running_.load() ? WsConnectFail::NoAnswer : WsConnectFail::Stopping;
            message = "no upgrade inside the handshake timeout";
            return false;
        }
        const int r = waitFor(fd, POLLIN, kStepMs);
        if (r < 0) {
            message = "select failed";
            return false;
        }
        if (r == 0) {
            waited += kStepMs;
            continue;
        }
        char buf[2048];
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n > 0) {
            response.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            message = "hung up before upgrading";
            return false;
        }
    }
}

// Runs one open connection until it ends and returns why. Each pass checks the idle timeout and
// the close request, moves queued frames into sendBuffer, and waits on the socket until pollUs or
// nextWakeNs. It then writes what the socket takes, reads what is available and hands complete
// messages to the callbacks.
WsCloseInfo WsClient::session(int fd) {
    // false: frames from the server must arrive unmasked.
    WsAssembler assembler(false, kMaxClientMessage);
    assembler.append(afterUpgrade_.data(), afterUpgrade_.size());
    afterUpgrade_.clear();
    // Only text and binary messages refresh this, so pings alone do not keep an idle session open.
    uint64_t lastDataNs = now();
    std::string sendBuffer;
    WsCloseInfo info;

    // Takes every complete message; true when the session has ended (info filled).
    auto handleMessages = [&]() -> bool {
        WsMessage m;
        for (;;) {
            const WsAssembler::Result r = assembler.next(m);
            if (r == WsAssembler::NeedMore) return false;
            if (r == WsAssembler::Error) {
                info.kind = WsCloseInfo::Protocol;
                return true;
            }
            switch (m.opcode) {
                case 1:
                    lastDataNs = now();
                    if (onText) onText(m.payload.data(), m.payload.size());
                    break;
                case 2:
                    lastDataNs = now();
                    if (onBinary) onBinary(m.payload.data(), m.payload.size());
                    break;
                case 9:
                    // A ping is answered with a pong carrying the same payload, queued behind
                    // frames already waiting.
                    sendBuffer += maskedFrame(10, m.payload.data(), m.payload.size());
                    break;
                case 8: {
                    {
                        // Frames the owner queued are flushed ahead of the close reply. The reply
                        // is sent once without waiting for POLLOUT, and whatever the socket does
                        // not take is dropped.
                        std::lock_guard<std::mutex> lock(outMutex_);
                        sendBuffer += outgoing_;
                        outgoing_.clear();
                    }
                    sendBuffer += wsEncodeCloseMasked();
                    sendSome(fd, sendBuffer);  // best effort
                    info.kind = WsCloseInfo::PeerClose;
                    // A close payload shorter than 2 bytes leaves code 0 and an empty reason.
                    // Payload bytes 0x03 0xE8 give code 1000.
                    if (m.payload.size() >= 2) {
                        info.code = (static_cast<uint8_t>(m.payload[0]) << 8) |
                                    static_cast<uint8_t>(m.payload[1]);
                        info.reason = m.payload.substr(2);
                    }
                    return true;
                }
                // Pongs and any other opcode are ignored.
                default:
                    break;
            }
        }
    };

    // Messages that arrived with the upgrade response are delivered before the first wait.
    if (handleMessages()) return info;
    while (running_.load()) {
        const uint64_t t = now();
        // With idleTimeoutMs 10000, the session ends once more than 10^10 ns have passed since the
        // last text or binary message.
        if (config_.idleTimeoutMs != 0 && t - lastDataNs > uint64_t(config_.idleTimeoutMs) * 1000000u) {
            info.kind = WsCloseInfo::Idle;
            return info;
        }
        // exchange clears the request, so it ends only this session.
        if (closeRequested_.exchange(false)) {
            std::string bye = wsEncodeCloseMasked();
            sendSome(fd, bye);  // best effort
            info.kind = WsCloseInfo::Requested;
            return info;
        }
        {
            std::lock_guard<std::mutex> lock(outMutex_);
            sendBuffer += outgoing_;
            outgoing_.clear();
        }
        // nextWakeNs can shorten the wait but never lengthen it. With pollUs 16000 and a wake time
        // 5 ms away, waitUs becomes 5000, a timespec of {0, 5000000}; a wake time already past
        // gives a zero wait.
        int64_t waitUs = config_.pollUs;
        if (nextWakeNs) {
            const uint64_t wake = nextWakeNs();
            if (wake != 0) {
                const int64_t untilUs = wake > t ? int64_t((wake - t) / 1000) : 0;
                if (untilUs < waitUs) waitUs = untilUs;
            }
        }
        // POLLOUT is asked for only while there is something to send, so an idle writable socket
        // does not wake the loop.
        pollfd p{fd, static_cast<short>(POLLIN | (sendBuffer.empty() ? 0 : POLLOUT)), 0};
        const timespec timeout{static_cast<time_t>(waitUs / 1000000), static_cast<long>(waitUs % 1000000) * 1000};
        const int ready = ppoll(&p, 1, &timeout, nullptr);
        if (ready < 0 && errno != EINTR) {
            info.kind = WsCloseInfo::Lost;
            return info;
        }
        bool lost = false;
        // Writing before reading lets a pong or the owner's frames go out in the same pass.
        if (ready > 0 && (p.revents & POLLOUT)) {
            if (!sendSome(fd, sendBuffer)) {
                info.kind = WsCloseInfo::Lost;
                return info;
            }
        }
        // POLLHUP and POLLERR also lead to recv, so the hang-up or error is read out as a 0 or
        // negative result.
        if (ready > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[16384];
            for (;;) {
                const ssize_t n = recv(fd, buf, sizeof(buf), 0);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                // recv 0 (peer closed) or a hard error marks the connection lost, but only after
                // buffered messages are handled below.
                if (n <= 0) {
                    lost = true;
                    break;
                }
                assembler.append(buf, static_cast<size_t>(n));
                // Taking messages after every chunk keeps the buffer near one message.
                if (handleMessages()) return info;
                // A short read means the socket is drained for now; a full 16 KiB read tries
                // again.
                if (static_cast<size_t>(n) < sizeof(buf)) break;
            }
        }
        // Taking messages here too delivers anything completed before a hang-up, and a close frame
        // then wins over Lost.
        if (handleMessages()) return info;
        if (lost) {
            info.kind = WsCloseInfo::Lost;
            return info;
        }
        if (onTick) onTick(true);
        // A stop noticed after the callbacks returns Stopped without another wait.
        if (!running_.load()) {
            info.kind = WsCloseInfo::Stopped;
            return info;
        }
    }
    info.kind = WsCloseInfo::Stopped;
    return info;
}

}  // namespace virel
