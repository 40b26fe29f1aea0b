#pragma once
// The feed-peer simulator (tools/feed-sim) as a child process on a free port, driven through
// its standard input.
#include <string>

#include "common/child.h"

namespace virel::test {

class FeedSimPeer {
public:
    explicit FeedSimPeer(const std::vector<std::string>& extra = {})
        : child_(args(extra), {}, {}, true) {
        if (child_.waitFor("listening ", 10000)) {
            const size_t at = child_.out.find("listening ") + 10;
            port_ = std::atoi(child_.out.c_str() + at);
        }
    }
    ~FeedSimPeer() {
        child_.send("quit");
        child_.signal(SIGTERM);
        child_.wait(2000);
    }

    int port() const { return port_; }
    // Everything the simulator printed so far, for failure messages.
    const std::string& output() {
        child_.collect();
        return child_.out;
    }
    // Sends a command and waits for its acknowledgement.
    bool command(const std::string& line) {
        const std::string ack = "ok " + line.substr(0, line.find(' ')) + "\n";
        const size_t seen = count(ack);
        return child_.send(line) && waitCount(ack, seen + 1, 5000);
    }
    // Occurrences of text in the simulator's output so far.
    size_t count(const std::string& text) {
        child_.collect();
        size_t n = 0;
        for (size_t at = child_.out.find(text); at != std::string::npos; at = child_.out.find(text, at + 1)) ++n;
        return n;
    }
    bool waitCount(const std::string& text, size_t n, int timeoutMs) {
        for (int waited = 0; waited <= timeoutMs; waited += 10) {
            if (count(text) >= n) return true;
            child_.waitFor("\x01", 10);
        }
        return false;
    }
    // The subscription lines received, in order.
    std::vector<std::string> subscriptions() {
        child_.collect();
        std::vector<std::string> lines;
        for (size_t at = child_.out.find("subscribe "); at != std::string::npos;
             at = child_.out.find("subscribe ", at + 1)) {
            const size_t end = child_.out.find('\n', at);
            if (end == std::string::npos) break;
            lines.push_back(child_.out.substr(at + 10, end - at - 10));
        }
        return lines;
    }

private:
    static std::vector<std::string> args(const std::vector<std::string>& extra) {
        std::vector<std::string> a = {"/usr/bin/python3", VIREL_SOURCE_DIR "/tools/feed-sim/feed_sim.py", "--port", "0"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    Child child_;
    int port_ = 0;
};

}  // namespace virel::test
