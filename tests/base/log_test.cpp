// The log writer against a pipe that the test reads, or does not.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <chrono>
#include <string>
#include <thread>

#include "base/log.h"

namespace virel {
namespace {

bool eventually(const std::function<bool()>& cond) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::string readAvailable(int fd) {
    std::string all;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 50) > 0) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        all.append(buf, static_cast<size_t>(n));
    }
    return all;
}

// Nobody reads the pipe: writers never wait, the lines that do not fit are counted, and when
// the reader comes back the stream holds whole lines in order and says how many went missing.
TEST(LogWriter, ABlockedOutputDropsAndCountsInsteadOfWaiting) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    {
        LogWriter writer(fds[1], fds[1], 2048);
        std::atomic<bool> finished{false};
        std::thread producer([&] {
            for (int i = 0; i < 5000; ++i) writer.write(LogStream::Out, "line " + std::to_string(i) + "\n");
            finished.store(true);
        });
        const bool returned = eventually([&] { return finished.load(); });
        EXPECT_TRUE(returned) << "a log line waited for the reader";
        if (!returned) readAvailable(fds[0]);  // let the producer go before the join
        producer.join();
        const uint64_t dropped = writer.dropped();
        EXPECT_GT(dropped, 0u);

        std::string text;
        std::atomic<bool> stopReading{false}, sawAfter{false};
        std::thread reader([&] {
            while (!stopReading.load() && !sawAfter.load()) {
                text += readAvailable(fds[0]);
                sawAfter.store(text.size() >= 6 && text.compare(text.size() - 6, 6, "after\n") == 0);
            }
        });
        EXPECT_TRUE(writer.flush(10000));  // what was queued while blocked goes out first
        writer.write(LogStream::Out, "after\n");
        EXPECT_TRUE(writer.flush(10000));
        EXPECT_TRUE(eventually([&] { return sawAfter.load(); }));
        stopReading.store(true);
        reader.join();
        // Whole lines only, in order; each gap is marked where it happened with its size, and
        // the marks add up to what was counted.
        ASSERT_GE(text.size(), 6u);
        ASSERT_EQ(text.substr(text.size() - 6), "after\n");
        int last = -1;
        uint64_t lines = 0, marked = 0;
        bool markLast = false;
        for (size_t at = 0; at < text.size() - 6;) {
            const size_t end = text.find('\n', at);
            ASSERT_NE(end, std::string::npos);
            const std::string line = text.substr(at, end - at);
            at = end + 1;
            unsigned long long k = 0;
            char tail[64] = {};
            if (std::sscanf(line.c_str(), "virel: %llu log lines dropped %63[^\n]", &k, tail) == 2) {
                EXPECT_STREQ(tail, "(output blocked)");
                EXPECT_FALSE(markLast) << "two marks for one gap";
                marked += k;
                markLast = true;
                continue;
            }
            ASSERT_EQ(line.rfind("line ", 0), 0u) << line;
            const int n = std::stoi(line.substr(5));
            EXPECT_GT(n, last);
            if (!markLast) {
                EXPECT_EQ(n, last + 1) << "a gap without a mark";
            }
            last = n;
            markLast = false;
            ++lines;
        }
        EXPECT_TRUE(markLast) << "the last gap was not marked";
        EXPECT_EQ(marked, dropped);
        EXPECT_EQ(lines + dropped, 5000u);
    }
    close(fds[0]);
    close(fds[1]);
}

// Both streams keep the order in which lines were queued; an overlong line is cut and still
// ends in a newline.
TEST(LogWriter, OrderAcrossStreamsAndCutLines) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    {
        LogWriter writer(fds[1], fds[1], 65536);
        writer.write(LogStream::Out, "1 out\n");
        writer.write(LogStream::Err, "2 err\n");
        writer.write(LogStream::Out, "3 out\n");
        EXPECT_TRUE(writer.flush(10000));
        EXPECT_EQ(readAvailable(fds[0]), "1 out\n2 err\n3 out\n");
    }
    close(fds[0]);
    close(fds[1]);

    testing::internal::CaptureStdout();
    logLine(LogStream::Out, "%s\n", std::string(3000, 'x').c_str());
    EXPECT_TRUE(logFlush(10000));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(kLogLineMax - 2, 'x') + "\n");
}

}  // namespace
}  // namespace virel
