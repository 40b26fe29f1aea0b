#include "net/ws_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <climits>
#include <ctime>

#include "base/log.h"

namespace virel {

namespace {

constexpr size_t kReadChunk = 16384;
constexpr size_t kMaxRequestHeader = 16384;
// Out of descriptors, the listener is tried again this often (or as soon as a client goes).
constexpr int64_t kAcceptRetryMs = 250;

// The server whose onConnect runs on this thread; enqueue() uses it to put the greeting of
// the connecting client ahead of every broadcast.
thread_local const WsServer* tGreetingServer = nullptr;

const char kResponse431[] =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n\r\n";
const char kResponse400[] =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\nVirel engine: WebSocket only.\n";
const char kResponse403[] = "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n";

int64_t monotonicUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool equalsNoCase(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return i == a.size() && b[i] == '\0';
}


}  // namespace

WsServer::~WsServer() { stop(); }

bool WsServer::start(int port) {
    WsServerConfig config;
    config.port = port;
    return start(config);
}

bool WsServer::start(const WsServerConfig& config) {
    if (running_.load()) return false;

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(config.port));
    if (config.bindAddress) {
        if (inet_pton(AF_INET, config.bindAddress, &addr.sin_addr) != 1) return false;
    } else {
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
    }
    if (config.port < 0 || config.port > 65535) return false;

    wsIgnoreSigpipe();
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // The kernel caps the backlog at the system maximum (net.core.somaxconn); a small one
    // makes a burst of connects wait for SYN retries.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, INT_MAX) != 0) {
        close(fd);
        return false;
    }
    sockaddr_in bound{};
    socklen_t boundLen = sizeof(bound);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen) != 0) {
        close(fd);
        return false;
    }
    listenFd_ = fd;
    port_.store(ntohs(bound.sin_port));

    int pipeFds[2];
    {
        // enqueue() reads maxQueued under the mutex, so the copy is made under it too.
        std::lock_guard<std::mutex> lock(queueMutex_);
        config_ = config;
        config_.bindAddress = nullptr;  // read above only; the caller's string may not outlive us
        queue_.clear();                 // nothing queued while stopped belongs to this run
        eventsLost_ = false;
        if (pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) == 0) {
            wakeRead_ = pipeFds[0];
            wakeWrite_ = pipeFds[1];
        } else {
            wakeRead_ = wakeWrite_ = -1;  // the loop still wakes every pollMs
        }
    }

    stopRequested_.store(false);
    running_.store(true);
    thread_ = std::thread([this] { loop(); });
    return true;
}

void WsServer::stop() {
    if (thread_.joinable() && std::this_thread::get_id() == thread_.get_id()) return;  // contract
    bool expected = true;
    if (!running_.compare_exchange_strong(expected, false)) return;
    stopRequested_.store(true);
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        wake();
    }
    thread_.join();
    {
        // Under the mutex, so that an enqueue racing with stop never writes to a closed
        // (and possibly reused) descriptor.
        std::lock_guard<std::mutex> lock(queueMutex_);
        if (wakeRead_ >= 0) close(wakeRead_);
        if (wakeWrite_ >= 0) close(wakeWrite_);
        wakeRead_ = wakeWrite_ = -1;
        queue_.clear();
    }
    close(listenFd_);
    listenFd_ = -1;
}

void WsServer::wake() {
    if (wakeWrite_ < 0) return;
    const char byte = 1;
    // A full pipe already guarantees a wake-up; the result does not matter.
    [[maybe_unused]] ssize_t n = write(wakeWrite_, &byte, 1);
}

void WsServer::enqueue(int fd, std::string payload, bool close, bool binary) {
    if (tGreetingServer == this && greeting_ && greeting_->fd == fd && !close) {
        // Loop thread, inside onConnect: nothing queued for this client may precede this.
        Client& c = *greeting_;
        queueRaw(c, wsEncodeFrame(binary ? 2 : 1, payload.data(), payload.size(), nullptr), binary);
        return;
    }
    std::lock_guard<std::mutex> lock(queueMutex_);
    const bool wasEmpty = queue_.empty();
    if (config_.maxQueued > 0 && queue_.size() >= config_.maxQueued) {
        // Only a stalled loop gets here. Pictures are the cheapest loss; a broadcast that does
        // not fit leaves every view stale, so every client will be told to resync.
        auto picture = queue_.begin();
        while (picture != queue_.end() && !picture->binary) ++picture;
        if (picture != queue_.end()) {
            queue_.erase(picture);
        } else if (binary) {
            return;
        } else if (fd == -1 && !close) {
            eventsLost_ = true;
            return;
        }
    }
    queue_.push_back(Outbound{fd, std::move(payload), close, binary, nextSeq_++});
    // Written under the mutex so that stop() cannot close the pipe in between.
    if (wasEmpty) wake();
}

void WsServer::log(const char* fmt, ...) {
    char line[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(line, sizeof(line), fmt, args);
    va_end(args);
    if (onLog) {
        onLog(line);
    } else {
        logText(LogStream::Out, line);
    }
}

// ---- loop thread

bool WsServer::mayHoldMore(const Client& c, int biggest) {
    return c.fd == biggest || !c.open || c.assembler.buffered() == 0;
}

bool WsServer::wantsInput(const Client& c) const {
    // A client with unhandled input, or with more queued for it than it has taken, is not read:
    // its socket fills and TCP holds the sender back.
    return !c.dead && !c.closing && !c.backlog && !(c.open && overBound(c));
}

void WsServer::loop() {
    log("[ws] listening on port %d\n", port_.load());
    const size_t inputBudget = config_.inputBudget ? config_.inputBudget : 4 * config_.maxMessage;
    std::vector<pollfd> fds;
    while (!stopRequested_.load()) {
        turns_.fetch_add(1, std::memory_order_relaxed);
        int64_t now = monotonicMs();
        // Input held across all clients: past the budget, of the clients in the middle of a
        // large message only the biggest holder, the one nearest to completing it, reads on;
        // memory stays bounded, nobody waits on a cycle, and small messages and handshakes
        // still get through.
        size_t held = 0, biggestHeld = 0;
        int biggest = -1;  // the client's fd (clients_ may grow during the turn)
        for (const Client& c : clients_) {
            const size_t h = c.assembler.buffered() + c.handshake.size();
            held += h;
            if (biggest < 0 || h > biggestHeld) {
                biggest = c.fd;
                biggestHeld = h;
            }
        }
        const bool overBudget = held > inputBudget;

        const bool acceptPaused = now < acceptPausedUntilMs_;
        int timeoutMs = config_.pollMs;
        if (acceptPaused && acceptPausedUntilMs_ - now < timeoutMs)
            timeoutMs = static_cast<int>(acceptPausedUntilMs_ - now);
        fds.clear();
        fds.push_back(pollfd{acceptPaused ? -1 : listenFd_, POLLIN, 0});
        fds.push_back(pollfd{wakeRead_, POLLIN, 0});  // a negative fd is ignored by poll
        const size_t polled = clients_.size();
        for (const Client& c : clients_) {
            const bool in = wantsInput(c) && (!overBudget || mayHoldMore(c, biggest));
            if (c.backlog && !c.dead && !(c.open && overBound(c))) timeoutMs = 0;  // more to handle now
            const short events = static_cast<short>((in ? POLLIN : 0) | (c.outbox.empty() ? 0 : POLLOUT));
            fds.push_back(pollfd{c.fd, events, 0});
        }
        const int ready = poll(fds.data(), fds.size(), timeoutMs);
        if (ready < 0) {
            if (errno != EINTR) usleep(1000);
            continue;
        }
        if (ready > 0) {
            if (fds[1].revents & POLLIN) {
                char sink[256];
                while (read(wakeRead_, sink, sizeof(sink)) > 0) {
                }
            }
            if (fds[0].revents & POLLIN) acceptClients();
        }
        for (size_t i = 0; i < polled; ++i) {
            Client& c = clients_[i];
            if (c.dead) continue;
            const size_t before = c.assembler.buffered() + c.handshake.size();
            if (c.backlog) {
                if (!overBound(c)) pump(c);
            } else if (fds[2 + i].revents & (POLLIN | POLLHUP | POLLERR)) {
                if (held <= inputBudget || c.fd == biggest) {
                    readClient(c, config_.readPerTurn);
                } else if (mayHoldMore(c, biggest)) {
                    readClient(c, kReadChunk);  // enough for small messages and handshakes
                }
            }
            held = held - before + c.assembler.buffered() + c.handshake.size();
        }
        inputHeld_.store(held, std::memory_order_relaxed);
        drain();
        now = monotonicMs();
        for (Client& c : clients_) {
            if (!c.dead && !c.outbox.empty()) writeClient(c);
            // A close entry can reach a client whose outbox is already empty.
            if (!c.dead && c.closing && c.outbox.empty()) c.dead = true;
            if (!c.dead && c.open && !c.closing && c.eventBytes > config_.outboxBytes &&
                (now - c.waitingSinceMs > config_.stallMs || c.eventBytes > 4 * config_.outboxBytes))
                resetLagging(c);
            if (!c.open && !c.dead && now - c.acceptedMs > config_.handshakeTimeoutMs) {
                log("[ws] handshake timeout (fd %d)\n", c.fd);
                c.dead = true;
            }
            if (!c.dead && c.closing) {
                if (c.closingSinceMs == 0) c.closingSinceMs = now;
                if (now - c.closingSinceMs > config_.closeTimeoutMs) {
                    log("[ws] client fd %d not draining (%zu bytes queued) \xE2\x80\x94 dropping\n", c.fd,
                        c.queuedBytes);
                    c.dead = true;
                }
            }
        }
        reap();
    }
    for (Client& c : clients_) {
        if (c.open && onDisconnect) onDisconnect(c.fd);
        close(c.fd);
    }
    clients_.clear();
    clientCount_.store(0);
    log("[ws] stopped\n");
}

void WsServer::acceptClients() {
    for (;;) {
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The connection stays queued and the listener stays readable: polling it now
                // would spin. Rest it until a client goes or the retry time comes.
                acceptPausedUntilMs_ = monotonicMs() + kAcceptRetryMs;
                if (!descriptorsOut_) log("[ws] out of descriptors: new connections wait until one frees\n");
                descriptorsOut_ = true;
            }
            return;
        }
        descriptorsOut_ = false;
        if (config_.noDelay) {
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        }
        Client& c = clients_.emplace_back();
        c.fd = fd;
        c.acceptedMs = monotonicMs();
        c.assembler = WsAssembler(true, config_.maxMessage);
    }
}

void WsServer::readClient(Client& c, size_t most) {
    char buf[kReadChunk];
    for (size_t taken = 0; taken < most;) {
        const ssize_t n = recv(c.fd, buf, sizeof(buf), 0);
        if (n == 0) {
            c.dead = true;
            return;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) c.dead = true;
            return;
        }
        taken += static_cast<size_t>(n);
        if (!c.open) {
            c.handshake.append(buf, static_cast<size_t>(n));
            if (!advanceHandshake(c)) return;
            pump(c);  // a first frame may have come in the same packet
        } else if (!c.closing) {
            // Parsing after every chunk keeps the input buffer near one message, however
            // fast the peer sends. Bytes after a close or a protocol error are discarded.
            c.assembler.append(buf, static_cast<size_t>(n));
            pump(c);
        }
        if (c.dead || c.backlog) return;  // its turn is used up; the rest waits in the socket
        if (static_cast<size_t>(n) < sizeof(buf)) return;
    }
}

bool WsServer::advanceHandshake(Client& c) {
    const size_t blank = c.handshake.find("\r\n\r\n");
    if (blank == std::string::npos) {
        if (c.handshake.size() > kMaxRequestHeader) {
            failHandshake(c, kResponse431);
            return false;
        }
        return true;
    }
    const std::string key = wsFindHeader(c.handshake.data(), blank, "Sec-WebSocket-Key");
    const std::string upgrade = wsFindHeader(c.handshake.data(), blank, "Upgrade");
    if (key.empty() || !equalsNoCase(upgrade, "websocket")) {
        failHandshake(c, kResponse400);
        return false;
    }
    // A page on another site must not drive the engine through the user's browser.
    if (!wsOriginIsLocal(wsFindHeader(c.handshake.data(), blank, "Origin"))) {
        failHandshake(c, kResponse403);
        return false;
    }
    std::string response =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: ";
    response += wsAcceptKey(key);
    response += "\r\n\r\n";
    queueRaw(c, std::move(response), false);
    c.open = true;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        c.openSeq = nextSeq_;
    }
    c.assembler.append(c.handshake.data() + blank + 4, c.handshake.size() - blank - 4);
    std::string().swap(c.handshake);
    const int total = clientCount_.fetch_add(1) + 1;
    log("[ws] client connected (fd %d, %d total)\n", c.fd, total);
    if (onConnect) {
        greeting_ = &c;
        tGreetingServer = this;
        onConnect(c.fd);
        tGreetingServer = nullptr;
        greeting_ = nullptr;
    }
    return true;
}

void WsServer::failHandshake(Client& c, const char* response) {
    const size_t length = std::char_traits<char>::length(response);
    size_t sent = 0;
    while (sent < length) {
        const ssize_t n = send(c.fd, response + sent, length - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    c.dead = true;
}

void WsServer::pump(Client& c) {
    c.backlog = false;
    size_t budget = config_.messagesPerTurn;
    const int64_t startUs = monotonicUs();
    while (c.open && !c.closing && !c.dead) {
        if (budget == 0 || overBound(c) ||
            (budget < config_.messagesPerTurn && monotonicUs() - startUs > config_.handleUsPerTurn)) {
            c.backlog = true;  // handled on a later turn, once others had theirs
            return;
        }
        --budget;
        WsMessage m;
        const WsAssembler::Result r = c.assembler.next(m);
        if (r == WsAssembler::NeedMore) return;
        if (r == WsAssembler::Error) {
            log("[ws] client fd %d protocol error: %s\n", c.fd, c.assembler.error().c_str());
            closeAfterReplies(c, 1002, "");
            return;
        }
        switch (m.opcode) {
            case 9:
                queueRaw(c, wsEncodeFrame(10, m.payload.data(), m.payload.size(), nullptr), false);
                break;
            case 8: {
                int code = 1000;
                std::string_view reason;
                if (m.payload.size() >= 2) {
                    code = (static_cast<uint8_t>(m.payload[0]) << 8) | static_cast<uint8_t>(m.payload[1]);
                    reason = std::string_view(m.payload).substr(2);
                }
                closeAfterReplies(c, code, reason);
                return;
            }
            case 1:
                if (onMessage) onMessage(c.fd, m.payload.data(), m.payload.size());
                break;
            default:
                break;  // binary, pong and unknown opcodes are not for the control endpoint
        }
    }
}

void WsServer::drain() {
    std::vector<Outbound> batch;
    bool eventsLost = false;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        batch.swap(queue_);
        std::swap(eventsLost, eventsLost_);
    }
    if (eventsLost) {
        for (Client& c : clients_) {
            if (c.open && !c.dead && !c.closing) resetLagging(c);
        }
    }
    for (Outbound& e : batch) {
        if (e.close) {
            for (Client& c : clients_) {
                if (c.fd == e.fd) c.closing = true;
            }
            continue;
        }
        std::string frame = wsEncodeFrame(e.binary ? 2 : 1, e.payload.data(), e.payload.size(), nullptr);
        std::string().swap(e.payload);  // a snapshot is large; hold one copy at a time
        for (Client& c : clients_) {
            // Only after the upgrade, and only what was queued after it: a broadcast from
            // before is already in the client's snapshot, and a message for the fd from before
            // was meant for an earlier client with the same descriptor (it would corrupt the
            // new handshake or precede the snapshot).
            if (!c.open || c.dead || c.closeQueued || e.seq < c.openSeq) {
                if (c.fd == e.fd) break;
                continue;
            }
            if (e.fd == -1) {
                if (!c.closing) queueRaw(c, frame, e.binary, !e.binary);
            } else if (c.fd == e.fd) {
                queueRaw(c, std::move(frame), e.binary);
                break;
            }
        }
    }
    for (Client& c : clients_) {
        if (c.pendingCloseCode == 0 || c.dead) continue;
        queueClose(c, c.pendingCloseCode, c.pendingCloseReason);
        c.pendingCloseCode = 0;
        std::string().swap(c.pendingCloseReason);
    }
}

void WsServer::queueRaw(Client& c, std::string bytes, bool sheddable, bool event) {
    if (c.outbox.empty()) c.waitingSinceMs = monotonicMs();
    c.queuedBytes += bytes.size();
    if (sheddable) ++c.sheddableCount;
    if (event) c.eventBytes += bytes.size();
    c.outbox.push_back(Pending{std::move(bytes), sheddable, event});
    while (c.sheddableCount > config_.maxSheddable) {
        if (!dropOldestSheddable(c)) break;
    }
    // Past the bound pictures go; text never does. Replies stop growing because the client is
    // not read while it is over the bound; events are checked once the loop has written.
    while (overBound(c) && dropOldestSheddable(c)) {
    }
}

void WsServer::closeAfterReplies(Client& c, int code, std::string_view reason) {
    // The replies to messages handled before this one are still in the cross-thread queue;
    // drain() sends the close frame after them, and nothing after it.
    c.closing = true;
    c.pendingCloseCode = code;
    c.pendingCloseReason.assign(reason);
}

void WsServer::queueClose(Client& c, int code, std::string_view reason) {
    queueRaw(c, wsEncodeClose(code, reason), false);
    c.closing = true;
    c.closeQueued = true;
}

void WsServer::resetLagging(Client& c) {
    log("[ws] client fd %d cannot keep up (%zu bytes of events waiting) \xE2\x80\x94 closing\n", c.fd,
        c.eventBytes);
    // Events it has not started to receive are dropped (the head may be half sent); replies
    // already queued still go, then the close frame.
    for (size_t i = c.outbox.size(); i-- > 1;) {
        if (!c.outbox[i].event) continue;
        c.queuedBytes -= c.outbox[i].bytes.size();
        c.eventBytes -= c.outbox[i].bytes.size();
        c.outbox.erase(c.outbox.begin() + static_cast<std::ptrdiff_t>(i));
    }
    queueClose(c, kWsCloseLagging, "events were lost: reconnect for a fresh snapshot");
}

bool WsServer::dropOldestSheddable(Client& c) {
    for (size_t i = 1; i < c.outbox.size(); ++i) {
        if (!c.outbox[i].sheddable) continue;
        c.queuedBytes -= c.outbox[i].bytes.size();
        --c.sheddableCount;
        c.outbox.erase(c.outbox.begin() + static_cast<std::ptrdiff_t>(i));
        return true;
    }
    return false;
}

void WsServer::writeClient(Client& c) {
    // A fast reader of large replies must not hold the turn either; the rest goes next turn.
    size_t budget = config_.writePerTurn;
    while (!c.outbox.empty() && budget > 0) {
        Pending& head = c.outbox.front();
        const size_t chunk = std::min(head.bytes.size() - c.headOffset, budget);
        const ssize_t n = send(c.fd, head.bytes.data() + c.headOffset, chunk, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) c.dead = true;
            return;
        }
        if (n == 0) {
            c.dead = true;
            return;
        }
        c.waitingSinceMs = monotonicMs();
        budget -= static_cast<size_t>(n);
        c.headOffset += static_cast<size_t>(n);
        c.queuedBytes -= static_cast<size_t>(n);
        if (c.headOffset == head.bytes.size()) {
            if (head.sheddable) --c.sheddableCount;
            if (head.event) c.eventBytes -= head.bytes.size();
            c.outbox.pop_front();
            c.headOffset = 0;
        }
    }
    if (c.closing && c.outbox.empty()) c.dead = true;
}

void WsServer::reap() {
    for (size_t i = clients_.size(); i-- > 0;) {
        Client& c = clients_[i];
        if (!c.dead) continue;
        if (c.open) {
            const int remaining = clientCount_.fetch_sub(1) - 1;
            if (onDisconnect) onDisconnect(c.fd);
            log("[ws] client disconnected (fd %d, %d remaining)\n", c.fd, remaining);
        }
        close(c.fd);
        clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
        acceptPausedUntilMs_ = 0;  // a descriptor is free again
    }
}

}  // namespace virel
