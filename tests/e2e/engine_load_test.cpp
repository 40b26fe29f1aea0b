// The running engine against clients that abuse it and a parent that stops reading its output:
// it keeps serving, keeps rendering, and ends on time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/child.h"
#include "common/ports.h"
#include "net/ws_test_util.h"

namespace virel {
namespace {

using test::Child;
using test::eventually;
using test::freePort;
using test::RawPeer;

// Opens a control connection once the engine listens, and reads past the snapshot.
bool openControl(RawPeer& peer, int port) {
    if (!eventually([&] { return peer.connectTo(port) || (peer.closeNow(), false); }, 20000)) return false;
    if (!peer.sendAll(RawPeer::request()) || peer.readResponseHead().rfind("HTTP/1.1 101 ", 0) != 0) return false;
    WsMessage m;
    return peer.readFrame(m) && m.payload.rfind("{\"event\":\"stateSnapshot\"", 0) == 0;
}

// A ping frame answered, and a "ping" command answered, on this connection.
bool answers(RawPeer& peer) {
    if (!peer.sendAll(RawPeer::masked(9, "p")) || !peer.sendAll(RawPeer::masked(1, "{\"event\":\"ping\"}"))) return false;
    bool pong = false, reply = false;
    WsMessage m;
    while (!(pong && reply) && peer.readFrame(m)) {
        if (m.opcode == 10) pong = m.payload == "p";
        if (m.opcode == 1 && m.payload == "{\"event\":\"pong\"}") reply = true;
    }
    return pong && reply;
}

std::string limitsLine(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("Max open files", 0) == 0) return line;
    }
    return {};
}

// Standard output into a small pipe that nobody reads, as when the parent stops reading. Its
// report and the lines of eighty clients fill it (checked below); the
// engine still answers, still renders up to its frame limit (printing a frame-rate line every
// 60 frames) and exits by itself. Started with a low soft descriptor limit, it raises it.
TEST(EngineUnderLoad, ABlockedStandardOutputStopsNothing) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const bool canLower = limit.rlim_max > 256;
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    fcntl(out[1], F_SETPIPE_SZ, 4096);
    // Most of the pipe is taken before the engine starts, so its own lines surely fill the rest
    // however few of them a run prints.
    const std::string filler(3000, '.');
    ASSERT_EQ(write(out[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
    const std::string port = freePort();
    char errPath[] = "/tmp/virel-load-err-XXXXXX";
    const int errFd = mkstemp(errPath);
    ASSERT_GE(errFd, 0);
    unlink(errPath);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(errFd, 2);
        if (canLower) {
            rlimit low = limit;
            low.rlim_cur = 256;
            setrlimit(RLIMIT_NOFILE, &low);
        }
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        execl(VIREL_ENGINE_BIN, VIREL_ENGINE_BIN, "--width", "32", "--height", "18", "--port", port.c_str(),
              "--frames", "300", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    close(out[1]);

    RawPeer control;
    ASSERT_TRUE(openControl(control, std::stoi(port)));
    if (canLower) {
        std::istringstream fields(limitsLine(pid).substr(std::string("Max open files").size()));
        std::string soft, hard;
        fields >> soft >> hard;
        EXPECT_EQ(soft, hard) << limitsLine(pid);
    }
    for (int i = 0; i < 80; ++i) {
        RawPeer visitor;
        ASSERT_TRUE(visitor.connectTo(std::stoi(port))) << i;
        ASSERT_TRUE(visitor.sendAll(RawPeer::request()));
        ASSERT_EQ(visitor.readResponseHead().rfind("HTTP/1.1 101 ", 0), 0u) << "visitor " << i;
    }
    // The filler and the start-up report alone come close to the pipe's 4096 bytes; the writer
    // never writes part of a line, so a full pipe stops short of it by up to a line.
    int unread = 0;
    eventually([&] {
        ioctl(out[0], FIONREAD, &unread);
        return unread >= 3500;
    }, 10000);
    EXPECT_GE(unread, 3500) << "the fixture did not fill the pipe";
    EXPECT_TRUE(answers(control));

    int status = -1;
    const bool exited = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60000);
    if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(exited) << "the engine stopped at a log line";
    std::string err(65536, '\0');
    err.resize(static_cast<size_t>(std::max<ssize_t>(0, pread(errFd, err.data(), err.size(), 0))));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << err;
    close(errFd);
    close(out[0]);
}

// One client floods (a thousand snapshot requests in one write, then commands without pause,
// reading everything it is sent); another still connects, gets its snapshot and is answered,
// and SIGTERM still ends the engine while the flood goes on.
TEST(EngineUnderLoad, AFloodingClientDelaysNeitherOthersNorTheExit) {
    const std::string port = freePort();
    Child engine({VIREL_ENGINE_BIN, "--width", "32", "--height", "18", "--port", port}, {}, {"DISPLAY", "WAYLAND_DISPLAY"});
    ASSERT_TRUE(engine.waitFor("  port:    " + port + " listening\n", 20000)) << engine.out << engine.err;

    RawPeer flooder;
    ASSERT_TRUE(openControl(flooder, std::stoi(port)));
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::string sink;
        while (!done.load() && flooder.readSome(sink, 100)) sink.clear();
    });
    std::thread writer([&] {
        std::string snapshots;
        for (int i = 0; i < 1000; ++i) snapshots += RawPeer::masked(1, "{\"event\":\"snapshot\"}");
        std::string commands;
        for (int i = 0; i < 200; ++i)
            commands += RawPeer::masked(1, "{\"event\":\"setParam\",\"key\":\"colour.hue\",\"at\":{\"channel\":0,"
                                           "\"slot\":0},\"value\":" + std::to_string(i % 90) + "}");
        if (!flooder.sendAll(snapshots)) return;
        while (!done.load() && flooder.sendAll(commands)) {
        }
    });

    for (int n = 0; n < 3; ++n) {
        RawPeer other;
        ASSERT_TRUE(openControl(other, std::stoi(port))) << "client " << n;
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(answers(other)) << "client " << n << " round " << i;
    }

    engine.signal(SIGTERM);
    const int status = engine.wait(20000);
    if (status < 0) {
        engine.signal(SIGKILL);
        engine.wait(20000);
    }
    done.store(true);
    writer.join();
    reader.join();
    EXPECT_EQ(status, 0) << "SIGTERM did not end the engine during the flood" << engine.err;
}

}  // namespace
}  // namespace virel
