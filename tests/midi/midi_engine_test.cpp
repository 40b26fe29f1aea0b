// The engine binary on a machine without a MIDI sequencer: the port listing, the start-up lines
// with and without a filter and with MIDI switched off, and the MIDI commands end to end
// through an independent WebSocket client.
#include <gtest/gtest.h>

#include <unistd.h>

#include "common/child.h"
#include "common/ports.h"
#include "common/process.h"

namespace {

using virel::test::Child;
using virel::test::freePort;
using virel::test::runProcess;

// Expected stderr when the sequencer device node is missing. The listing test and the two start-up
// cases that leave MIDI on all expect it, while --no-midi expects empty stderr.
const char* kNoSequencer = "[midi] no ALSA sequencer device (/dev/snd/seq): no MIDI input ports\n";

// This checks only that the device node exists (F_OK). The tests that pin exact no-sequencer
// output skip when it is present, because real ports would change their lines.
bool hasSequencer() { return access("/dev/snd/seq", F_OK) == 0; }

TEST(MidiEngine, ListingWithoutASequencer) {
    if (hasSequencer()) GTEST_SKIP() << "this machine has a MIDI sequencer";
    const auto r = runProcess({VIREL_ENGINE_BIN, "--midi-list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "MIDI input ports (0):\n  (none)\n");
    EXPECT_EQ(r.err, kNoSequencer);
}

TEST(MidiEngine, StartUpLines) {
    if (hasSequencer()) GTEST_SKIP() << "this machine has a MIDI sequencer";
    struct Case {
        std::vector<std::string> args;
        std::string line;
        std::string err;
    };
    // Each case appends its args to the same base command line. A filter is echoed in quotes
    // exactly as given, and --no-midi replaces the port count with "none".
    const Case cases[] = {
        {{}, "  midi:    0 inputs open\n", kNoSequencer},
        {{"--midi", "nano Kontrol"}, "  midi:    0 inputs open matching \"nano Kontrol\"\n", kNoSequencer},
        {{"--no-midi"}, "  midi:    none (--no-midi)\n", ""},
    };
    for (const Case& c : cases) {
        // --frames 3 makes the engine exit on its own, so wait returns its status. Each case gets
        // its own port from freePort.
        std::vector<std::string> argv{VIREL_ENGINE_BIN, "--width", "32", "--height", "18", "--frames", "3",
                                      "--port", freePort()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Child engine(argv, {}, {"DISPLAY", "WAYLAND_DISPLAY"});
        ASSERT_EQ(engine.wait(30000), 0) << engine.out << engine.err;
        const size_t at = engine.out.find("  midi:    ");
        ASSERT_NE(at, std::string::npos) << engine.out;
        // Only c.line.size() characters from the match are compared, so text after the midi line
        // is not checked.
        EXPECT_EQ(engine.out.substr(at, c.line.size()), c.line);
        // The line follows the listening port, as the report orders it.
        EXPECT_LT(engine.out.find("  port:    "), at);
        EXPECT_EQ(engine.err, c.err);
    }
}

TEST(MidiEngine, CommandsEndToEnd) {
    // The client script is run by this interpreter, so the test skips when it is absent.
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    const std::string port = freePort();
    Child engine({VIREL_ENGINE_BIN, "--width", "32", "--height", "18", "--port", port}, {}, {"DISPLAY", "WAYLAND_DISPLAY"});
    // Without --frames the engine keeps running, so the test waits for the midi start-up line and
    // later ends the engine with SIGTERM.
    ASSERT_TRUE(engine.waitFor("  midi:    ", 20000)) << engine.out << engine.err;
    // The script gets the engine's port and passes only if it exits 0 and prints exactly "ok\n".
    const auto client = runProcess({"/usr/bin/python3", VIREL_SOURCE_DIR "/tests/e2e/midi_client.py", port});
    EXPECT_EQ(client.status, 0) << client.out << client.err;
    EXPECT_EQ(client.out, "ok\n");
    engine.signal(SIGTERM);
    // A zero status after SIGTERM means the engine shut down cleanly rather than dying from the
    // signal.
    EXPECT_EQ(engine.wait(10000), 0) << engine.err;
}

}  // namespace
