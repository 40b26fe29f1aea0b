// The running engine following the instrument simulator: `--audio auto` finds the Onka on its
// default port, and an independent control client watches the link's state, the lanes and
// envelopes it drives, learns a lane, switches to a Mivra and stops the link. Binds the
// instrument's default port, so it holds the suite's lock on those ports.
#include <gtest/gtest.h>

#include <fstream>

#include "audiolink/sim.h"
#include "common/child.h"
#include "common/engine_output.h"
#include "common/ports.h"
#include "common/process.h"

namespace {

using virel::test::Child;
using virel::test::Sim;
using virel::test::TempDir;

TEST(EngineAudioLink, FollowsTheInstrumentAndAnswersTheLinkCommands) {
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    TempDir dir;
    const std::string script = dir.file("values.jsonl");
    {
        std::ofstream s(script);
        for (int i = 0; i < 80; ++i) s << R"({"delay":0.25,"send":{"type":"value","key":"mix","channel":0,"value":75}})" << "\n";
    }
    Sim onka({"--kind", "onka2", "--rate", "60", "--bpm", "150", "--strength", "100", "--sample", "1:/samples/kick.wav",
              "--script", script});
    ASSERT_EQ(onka.port, 9998);
    Sim mivra({"--kind", "mivra", "--port", "0", "--rate", "60"});
    ASSERT_GT(mivra.port, 0);

    const std::string port = virel::test::freePort();
    // The announced sample is looked for under this test's own (empty) folders only.
    Child engine({VIREL_ENGINE_BIN, "--width", "32", "--height", "18", "--port", port, "--audio", "auto"},
                 {{"SAMPLES_ROOT", dir.path}, {"HOME", dir.path}}, {"DISPLAY", "WAYLAND_DISPLAY", "VIREL_TRUST_SAMPLE_PATHS"});
    ASSERT_TRUE(engine.waitFor("  port:    " + port + " listening\n", 20000)) << engine.out << engine.err;
    ASSERT_TRUE(engine.waitFor("  audio:   ws://127.0.0.1:9998/ (trim 0 ms, onsets asked for once the far end is known)\n", 5000))
        << engine.out;
    const auto client = virel::test::runProcess(
        {"/usr/bin/python3", VIREL_SOURCE_DIR "/tests/e2e/audio_link_client.py", port, std::to_string(mivra.port)});
    EXPECT_EQ(client.status, 0) << client.out << client.err;
    EXPECT_EQ(client.out, "ok\n");
    engine.signal(SIGTERM);
    EXPECT_EQ(engine.wait(10000), 0) << engine.err;
    EXPECT_EQ(virel::test::withoutMidiLines(engine.err),
              "virel: scope cannot read onka channel 2's sample /samples/kick.wav: not found under onka's samples root\n");
}

}  // namespace
