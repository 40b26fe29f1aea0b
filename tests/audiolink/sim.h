#pragma once
// The instrument simulator as a child process of a test, and what it recorded.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/child.h"
#include "net/json.h"

namespace virel::test {

inline std::string simPath() { return std::string(VIREL_SOURCE_DIR) + "/tools/instrument-sim/instrument-sim"; }

// A fresh folder for one test's files, removed with everything in it at the end.
struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/virel-audiolink-XXXXXX";
        const char* p = mkdtemp(tmpl);
        path = p ? p : "";
    }
    ~TempDir() {
        if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
};

class Sim {
public:
    // args after the program name; --record goes to `record` when it is not empty.
    Sim(std::vector<std::string> args, const std::string& record = "") {
        args.insert(args.begin(), simPath());
        if (!record.empty()) {
            args.push_back("--record");
            args.push_back(record);
        }
        child_ = std::make_unique<Child>(args);
        if (child_->waitFor("instrument-sim: listening on ", 10000) && child_->waitFor(")\n", 2000)) {
            const std::string& out = child_->out;
            const size_t at = out.find("listening on ");
            const size_t colon = out.find(':', at + 13);
            port = std::atoi(out.c_str() + colon + 1);
        }
    }
    ~Sim() { stop(); }
    void stop() {
        if (!child_) return;
        child_->signal(SIGTERM);
        child_->wait(5000);
        child_.reset();
    }
    int port = 0;

private:
    std::unique_ptr<Child> child_;
};

struct Record {
    std::string dir;  // "in" from the engine, "out" to it, "open" for a new connection
    JsonObject msg;
    std::string raw;
};

inline std::vector<Record> readRecord(const std::string& path) {
    std::vector<Record> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        JsonObject o(line);
        if (o.empty()) continue;  // a line still being written
        out.push_back(Record{o.str("dir"), JsonObject(o.raw("msg")), o.raw("msg")});
    }
    return out;
}

inline int countRecords(const std::string& path, const std::function<bool(const Record&)>& pred) {
    int n = 0;
    for (const Record& r : readRecord(path)) n += pred(r) ? 1 : 0;
    return n;
}

// Polls until pred holds; false when the deadline passes first (a deadline, not a measurement).
inline bool eventually(const std::function<bool()>& pred, int timeoutMs = 8000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace virel::test
