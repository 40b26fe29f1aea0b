#include "base/log.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace virel {

namespace {

// Enough for the start-up report and minutes of frame-rate lines; a pipe itself holds 64 KiB.
constexpr size_t kGlobalCapacity = 64 * 1024;
constexpr int kExitFlushMs = 500;

void writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Someone made the descriptor non-blocking; this thread is the one allowed to wait.
            pollfd p1{fd, POLLOUT, 0};
            poll(&p1, 1, 100);
        } else {
            return;  // closed or broken output: the rest of this text is lost
        }
    }
}

}  // namespace

struct LogWriter::State {
    struct Entry {
        LogStream stream;
        std::string text;
    };

    int fds[2];
    size_t capacity;

    std::mutex mutex;
    std::condition_variable wake;     // the writer waits for lines or stop
    std::condition_variable written;  // flush waits for progress
    // ---- guarded by mutex
    std::deque<Entry> queue;
    size_t queuedBytes = 0;
    uint64_t droppedPending[2] = {0, 0};  // dropped since the last line of that stream got through
    uint64_t queuedCount = 0;
    uint64_t writtenCount = 0;
    bool stop = false;
    // ---- atomics, any thread
    std::atomic<uint64_t> droppedTotal{0};

    std::thread thread;

    void run() {
        // Signals belong to whoever handles them (the engine's main loop); never to this thread.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        std::deque<Entry> batch;
        std::string joined;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait(lock, [&] { return stop || !queue.empty(); });
                if (queue.empty()) return;
                batch.swap(queue);
                queuedBytes = 0;
            }
            // Neighbouring lines of one stream go out in one write.
            size_t i = 0;
            while (i < batch.size()) {
                const LogStream s = batch[i].stream;
                joined.clear();
                for (; i < batch.size() && batch[i].stream == s; ++i) joined += batch[i].text;
                writeAll(fds[s == LogStream::Err ? 1 : 0], joined.data(), joined.size());
            }
            const uint64_t n = batch.size();
            batch.clear();
            if (joined.capacity() > 4 * capacity) std::string().swap(joined);
            {
                std::lock_guard<std::mutex> lock(mutex);
                writtenCount += n;
            }
            written.notify_all();
        }
    }
};

LogWriter::LogWriter(int outFd, int errFd, size_t capacityBytes) : state_(new State) {
    state_->fds[0] = outFd;
    state_->fds[1] = errFd;
    state_->capacity = capacityBytes;
    state_->thread = std::thread([s = state_] { s->run(); });
}

LogWriter::~LogWriter() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stop = true;
    }
    state_->wake.notify_all();
    state_->thread.join();  // waits for the queued lines to be written
    delete state_;
}

void LogWriter::write(LogStream stream, std::string_view text) {
    if (text.empty()) return;
    State& s = *state_;
    const int k = stream == LogStream::Err ? 1 : 0;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        size_t need = text.size();
        char notice[96];
        int noticeLen = 0;
        if (s.droppedPending[k] > 0) {
            noticeLen = std::snprintf(notice, sizeof notice, "virel: %llu log lines dropped (output blocked)\n",
                                      static_cast<unsigned long long>(s.droppedPending[k]));
            need += static_cast<size_t>(noticeLen);
        }
        if (s.queuedBytes + need > s.capacity) {
            ++s.droppedPending[k];
            s.droppedTotal.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        if (noticeLen > 0) {
            s.queue.push_back(State::Entry{stream, std::string(notice, static_cast<size_t>(noticeLen))});
            ++s.queuedCount;
            s.droppedPending[k] = 0;
        }
        s.queue.push_back(State::Entry{stream, std::string(text)});
        ++s.queuedCount;
        s.queuedBytes += need;
    }
    s.wake.notify_one();
}

bool LogWriter::flush(int timeoutMs) {
    State& s = *state_;
    std::unique_lock<std::mutex> lock(s.mutex);
    const uint64_t target = s.queuedCount;
    return s.written.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return s.writtenCount >= target; });
}

uint64_t LogWriter::dropped() const { return state_->droppedTotal.load(std::memory_order_relaxed); }

namespace {

// Created on first use and never destroyed: its thread may be blocked on a pipe at exit, and
// lines may still be logged by static destructors.
LogWriter& globalWriter() {
    static LogWriter* writer = [] {
        auto* w = new LogWriter(STDOUT_FILENO, STDERR_FILENO, kGlobalCapacity);
        std::atexit([] { logFlush(kExitFlushMs); });
        return w;
    }();
    return *writer;
}

}  // namespace

void logText(LogStream stream, std::string_view text) { globalWriter().write(stream, text); }

void logLine(LogStream stream, const char* fmt, ...) {
    char line[kLogLineMax];
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    if (n < 0) return;
    size_t len = static_cast<size_t>(n);
    if (len >= sizeof line) {
        len = sizeof line - 1;
        line[len - 1] = '\n';  // a cut line still ends where a reader expects
    }
    globalWriter().write(stream, std::string_view(line, len));
}

bool logFlush(int timeoutMs) { return globalWriter().flush(timeoutMs); }

uint64_t logDroppedLines() { return globalWriter().dropped(); }

}  // namespace virel
