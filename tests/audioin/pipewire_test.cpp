// The real capture path: a private sound server (its own runtime folder, a session manager
// and a null sink) plays a click track into the sink while the audio input captures the
// sink's monitor, as it does by default on a performer's desktop.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "audioin/audio_in.h"
#include "audioin/monotonic.h"
#include "audioin/pw_capture.h"
#include "audioin/signals.h"
#include "common/child.h"
#include "common/temp_dir.h"

namespace virel::test {
namespace {

std::string findProgram(const char* name) {
    for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
        const std::string p = std::string(dir) + name;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return {};
}

TEST(AudioCapturePipeWire, MonitorOfAPrivateNullSinkHearsTheClicks) {
    const std::string server = findProgram("pipewire"), session = findProgram("wireplumber"),
                      cli = findProgram("pw-cli"), cat = findProgram("pw-cat"), bus = findProgram("dbus-daemon");
    if (server.empty() || session.empty() || cli.empty() || cat.empty() || bus.empty())
        GTEST_SKIP() << "the sound server's programs are not installed (scripts/install-deps)";
    TempDir dir;
    // The session manager wants a message bus; a private one, run in the foreground so the
    // test can stop it.
    Child messageBus({bus, "--session", "--nofork", "--nopidfile", "--print-address=1"});
    ASSERT_TRUE(messageBus.waitFor("\n", 5000)) << messageBus.err;
    const std::string busAddress = messageBus.out.substr(0, messageBus.out.find('\n'));
    const std::vector<std::pair<std::string, std::string>> env = {
        {"XDG_RUNTIME_DIR", dir.path()}, {"PIPEWIRE_RUNTIME_DIR", dir.path()}, {"XDG_STATE_HOME", dir.path()},
        {"XDG_CONFIG_HOME", dir.path()}, {"DBUS_SESSION_BUS_ADDRESS", busAddress}};
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    unsetenv("PIPEWIRE_REMOTE");

    Child daemon({server}, env);
    // The socket appears once the server listens.
    for (int i = 0; i < 100 && access(dir.file("pipewire-0").c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(access(dir.file("pipewire-0").c_str(), F_OK), 0) << daemon.err;
    Child manager({session}, env);
    Child sink({cli, "create-node", "adapter",
                "{ factory.name=support.null-audio-sink node.name=virel-test-sink media.class=Audio/Sink "
                "object.linger=true audio.position=[FL FR] }"},
               env);
    ASSERT_EQ(sink.wait(5000), 0) << sink.err;

    std::vector<uint64_t> at;
    ASSERT_TRUE(writeWav(dir.file("clicks.wav"), clicks(120, 0.8, 3, 0.2, &at), kRate, 2));

    Recorded got;
    AudioIn in(&got);
    std::string why;
    // The session manager may need a moment to name the new sink the default output.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(in.start(std::make_unique<PwCapture>("monitor"), why)) << why;
    EXPECT_EQ(in.describe(), "monitor of the default output");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Child player({cat, "--playback", "--target", "virel-test-sink", dir.file("clicks.wav")}, env);
    EXPECT_EQ(player.wait(10000), 0) << player.err;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const uint64_t live = in.lastActivityNs();
    in.stop();
    manager.signal(SIGTERM);
    daemon.signal(SIGTERM);
    EXPECT_GE(manager.wait(5000), 0);
    EXPECT_GE(daemon.wait(5000), 0);

    EXPECT_NE(live, 0u) << "no block was captured";
    // The clicks played into the sink are heard through its monitor. How far apart they arrive
    // depends on the player keeping real time, which a loaded machine does not promise (the
    // player underruns and moves clicks), so spacing is left to the analysis tests, which feed
    // exact signals, and to the latency benchmark.
    EXPECT_GE(got.onsets.size(), 2u) << "captured " << got.hops.size() << " hops";
    EXPECT_LE(got.onsets.size(), at.size() + 2) << "more onsets than clicks";
}

}  // namespace
}  // namespace virel::test
