// The running engine against a WebSocket client we did not write (Debian's python3-websocket):
// the snapshot first, commands from one client broadcast to all, reads that see every change,
// malformed messages answered without dropping the connection; and start-up failing cleanly
// when its port is taken.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include "common/child.h"
#include "common/engine_output.h"
#include "common/ports.h"
#include "common/process.h"

namespace {

using virel::test::Child;
using virel::test::freePort;
using virel::test::runProcess;

TEST(EngineControl, AnIndependentClientDrivesTheRack) {
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    const std::string port = freePort();
    Child engine({VIREL_ENGINE_BIN, "--width", "32", "--height", "18", "--port", port}, {}, {"DISPLAY", "WAYLAND_DISPLAY"});
    ASSERT_TRUE(engine.waitFor("  port:    " + port + " listening\n", 20000)) << engine.out << engine.err;
    const auto client = runProcess({"/usr/bin/python3", VIREL_SOURCE_DIR "/tests/e2e/control_client.py", port});
    EXPECT_EQ(client.status, 0) << client.out << client.err;
    EXPECT_EQ(client.out, "ok\n");
    engine.signal(SIGTERM);
    EXPECT_EQ(engine.wait(10000), 0) << engine.err;
    EXPECT_EQ(virel::test::withoutMidiLines(engine.err), "");
}

TEST(EngineControl, APortInUseStopsStartUp) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string port = std::to_string(ntohs(addr.sin_port));

    Child engine({VIREL_ENGINE_BIN, "--width", "32", "--height", "18", "--port", port}, {}, {"DISPLAY", "WAYLAND_DISPLAY"});
    EXPECT_EQ(engine.wait(20000), 1);
    EXPECT_EQ(engine.err, "virel: could not listen on " + port + "\n");
    // The report up to that point, and nothing after it.
    EXPECT_NE(engine.out.find("  pool:    32x18, 6 scratch\n"), std::string::npos) << engine.out;
    EXPECT_NE(engine.out.find("  atlas:   "), std::string::npos) << engine.out;
    EXPECT_EQ(engine.out.find("  port:"), std::string::npos) << engine.out;
    close(fd);
}

}  // namespace
