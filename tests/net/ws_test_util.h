#pragma once
// Helpers for the transport tests: a raw TCP peer that speaks just enough WebSocket by hand,
// a recorder of server callbacks, and a wait with a generous deadline (a safety net against a
// hung test, never a performance check).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/ws_frame.h"
#include "net/ws_server.h"

namespace virel::test {

constexpr int kDeadlineMs = 10000;

// Polls cond every few ms until it holds or the deadline passes.
inline bool eventually(const std::function<bool()>& cond, int deadlineMs = kDeadlineMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline std::set<int> openDescriptors() {
    std::set<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return fds;
    const int own = dirfd(dir);
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const int fd = atoi(e->d_name);
        if (fd != own) fds.insert(fd);
    }
    closedir(dir);
    return fds;
}

// A blocking TCP peer on 127.0.0.1.
class RawPeer {
public:
    RawPeer() = default;
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;
    ~RawPeer() { closeNow(); }

    // rcvbuf > 0 shrinks the receive buffer before connecting (a slow reader).
    bool connectTo(int port, const char* address = "127.0.0.1", int rcvbuf = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        const int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address, &addr.sin_addr);
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    int fd() const { return fd_; }

    bool sendAll(const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // Reads what is available within waitMs; false on EOF, error or nothing arriving.
    bool readSome(std::string& into, int waitMs = kDeadlineMs) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, waitMs) <= 0) return false;
        char buf[65536];
        const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        into.append(buf, static_cast<size_t>(n));
        return true;
    }

    // The HTTP response head (through the blank line); bytes after it stay buffered.
    std::string readResponseHead() {
        for (;;) {
            const size_t blank = buffer_.find("\r\n\r\n");
            if (blank != std::string::npos) {
                std::string head = buffer_.substr(0, blank + 4);
                frames_.append(buffer_.data() + blank + 4, buffer_.size() - blank - 4);
                buffer_.clear();
                return head;
            }
            if (!readSome(buffer_)) return buffer_;
        }
    }

    // Everything until the server closes the connection.
    std::string readToEof() {
        std::string all = buffer_;
        buffer_.clear();
        while (readSome(all)) {
        }
        return all;
    }

    static std::string request(const std::string& extraHeaders = "",
                               const char* key = "dGhlIHNhbXBsZSBub25jZQ==") {
        std::string r = "GET /control HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n";
        if (key) r += std::string("Sec-WebSocket-Key: ") + key + "\r\n";
        return r + extraHeaders + "\r\n";
    }

    // Connects and upgrades; true when the 101 response came.
    bool open(int port, int rcvbuf = 0) {
        if (!connectTo(port, "127.0.0.1", rcvbuf) || !sendAll(request())) return false;
        return readResponseHead().rfind("HTTP/1.1 101 ", 0) == 0;
    }

    // Next frame from the server (no mask allowed); false on EOF or error.
    bool readFrame(WsMessage& out) {
        for (;;) {
            const WsAssembler::Result r = assembler_.next(out);
            if (r == WsAssembler::Message) return true;
            if (r == WsAssembler::Error) return false;
            std::string more = std::move(frames_);
            frames_.clear();
            if (more.empty() && !readSome(more)) return false;
            assembler_.append(more.data(), more.size());
        }
    }

    static std::string masked(int opcode, const std::string& payload, bool fin = true) {
        const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
        std::string f = wsEncodeFrame(opcode, payload.data(), payload.size(), key);
        if (!fin) f[0] = static_cast<char>(f[0] & 0x7f);
        return f;
    }

    void closeNow() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Closes with SO_LINGER 0: the server sees a reset instead of an orderly shutdown.
    void resetNow() {
        linger l{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        closeNow();
    }

private:
    int fd_ = -1;
    bool eof_ = false;
    std::string buffer_;
    std::string frames_;
    WsAssembler assembler_{false, 1u << 30};
};

// Records a server's callbacks; starts it on 127.0.0.1 with a free port.
struct ServerRecorder {
    WsServer server;
    std::mutex mutex;
    std::vector<int> connects;
    std::vector<int> disconnects;
    std::vector<std::string> messages;
    std::vector<std::string> logLines;
    // Runs on the loop thread for each text message; may be set while the server runs.
    struct Reply {
        std::mutex mutex;
        std::function<void(int, const std::string&)> fn;
        Reply& operator=(std::function<void(int, const std::string&)> f) {
            std::lock_guard<std::mutex> l(mutex);
            fn = std::move(f);
            return *this;
        }
        void operator()(int fd, const std::string& text) {
            std::function<void(int, const std::string&)> copy;
            {
                std::lock_guard<std::mutex> l(mutex);
                copy = fn;
            }
            if (copy) copy(fd, text);
        }
    } reply;

    explicit ServerRecorder(WsServerConfig config = {}) {
        server.onConnect = [this](int fd) {
            std::lock_guard<std::mutex> l(mutex);
            connects.push_back(fd);
        };
        server.onDisconnect = [this](int fd) {
            std::lock_guard<std::mutex> l(mutex);
            disconnects.push_back(fd);
        };
        server.onMessage = [this](int fd, const char* data, size_t len) {
            std::string text(data, len);
            {
                std::lock_guard<std::mutex> l(mutex);
                messages.push_back(text);
            }
            reply(fd, text);
        };
        server.onLog = [this](const char* line) {
            std::lock_guard<std::mutex> l(mutex);
            logLines.emplace_back(line);
        };
        if (!config.bindAddress) config.bindAddress = "127.0.0.1";
        started = server.start(config);
    }
    // The loop thread uses the members below; it must be gone before they are.
    ~ServerRecorder() { server.stop(); }
    bool started = false;
    int port() const { return server.port(); }

    template <typename T>
    T locked(const T& field) {
        std::lock_guard<std::mutex> l(mutex);
        return field;
    }
    bool waitMessages(size_t n) {
        return eventually([&] { return locked(messages).size() >= n; });
    }
    bool hasLog(const std::string& line) {
        std::lock_guard<std::mutex> l(mutex);
        for (const auto& s : logLines) {
            if (s == line) return true;
        }
        return false;
    }
};

}  // namespace virel::test
