#pragma once
// Log lines that never block the thread that writes them.
//
// Any thread may call logLine: the line is formatted on the caller's stack and copied into a
// bounded in-memory queue; one writer thread of its own moves the queue to standard output or
// standard error. When nobody reads those (a parent that stopped reading a pipe), the queue
// fills and further lines are dropped and counted instead of stalling the frame or the server
// thread; once the output moves again, a line "virel: N log lines dropped (output blocked)"
// marks the gap in the stream that lost them.
//
//     logLine(LogStream::Out, "  port:    %d listening\n", port);
//     logLine(LogStream::Err, "virel: could not listen on %d\n", port);
//
// Lines keep the order in which they were queued, across both streams. Lines longer than
// kLogLineMax bytes are cut (and still end in a newline). The process-wide writer is created
// on first use and flushed for at most half a second at exit.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace virel {

enum class LogStream { Out, Err };

constexpr size_t kLogLineMax = 1024;

// Any thread. Formats one line and queues it for the stream; never waits for the output.
void logLine(LogStream stream, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Any thread. Queues text that is already formatted (one or more whole lines).
void logText(LogStream stream, std::string_view text);
// Waits until everything queued so far has been written, or timeoutMs passed; true when all
// of it went out. For exit paths and tests; never call it from the frame or server thread.
bool logFlush(int timeoutMs);
// Lines dropped since start-up because the output was not being read.
uint64_t logDroppedLines();

// The machinery behind the functions above, with its descriptors and bound chosen by the
// owner (tests use a pipe they control). The destructor waits for the writer thread, so a
// writer must not be destroyed while its descriptor is blocked.
class LogWriter {
public:
    LogWriter(int outFd, int errFd, size_t capacityBytes);
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    void write(LogStream stream, std::string_view text);
    bool flush(int timeoutMs);
    uint64_t dropped() const;

    struct State;

private:
    State* state_;  // shared with the writer thread
};

}  // namespace virel
