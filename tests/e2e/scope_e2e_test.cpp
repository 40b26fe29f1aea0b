// The running engine following the instrument simulator with a generated sample: the decoder
// finds it under SAMPLES_ROOT, a scope on the master chain draws a trace that moves with the
// play head, and a sample that is not there gives its stderr line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "audiolink/sim.h"
#include "common/child.h"
#include "common/engine_output.h"
#include "common/jpeg_image.h"
#include "common/ports.h"
#include "common/process.h"

namespace {

using virel::test::Child;
using virel::test::Image;
using virel::test::Sim;
using virel::test::TempDir;

int litPixels(const Image& img) {
    int lit = 0;
    for (size_t i = 0; i + 2 < img.rgb.size(); i += 3) lit += std::max({img.rgb[i], img.rgb[i + 1], img.rgb[i + 2]}) > 100;
    return lit;
}

TEST(EngineScope, DrawsTheInstrumentsSampleInTimeWithItsPlayHead) {
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    TempDir dir;
    Sim sim({"--kind", "onka2", "--port", "0", "--rate", "60", "--no-params", "--make-sample", "0:loop.wav",
             "--sample-dir", dir.path, "--sample", "1:/samples/missing.wav", "--streams"});
    ASSERT_GT(sim.port, 0);
    const std::string port = virel::test::freePort();
    const std::string endpoint = "ws://127.0.0.1:" + std::to_string(sim.port) + "/";
    Child engine({VIREL_ENGINE_BIN, "--width", "64", "--height", "36", "--port", port, "--audio", endpoint},
                 {{"SAMPLES_ROOT", dir.path}, {"HOME", dir.path}}, {"DISPLAY", "WAYLAND_DISPLAY", "VIREL_TRUST_SAMPLE_PATHS"});
    ASSERT_TRUE(engine.waitFor("  port:    " + port + " listening\n", 20000)) << engine.out << engine.err;
    const std::string missing =
        "virel: scope cannot read onka channel 2's sample /samples/missing.wav: not found under onka's samples root\n";
    EXPECT_TRUE(engine.waitFor(missing, 10000, true)) << engine.err;

    const auto client = virel::test::runProcess(
        {"/usr/bin/python3", VIREL_SOURCE_DIR "/tests/e2e/scope_client.py", port, dir.path});
    EXPECT_EQ(client.status, 0) << client.out << client.err;
    EXPECT_EQ(client.out, "ok\n");
    const Image early = virel::test::decodeJpegFile(dir.file("early.jpg"));
    const Image late = virel::test::decodeJpegFile(dir.file("late.jpg"));
    ASSERT_FALSE(early.rgb.empty());
    ASSERT_EQ(early.rgb.size(), late.rgb.size());
    // A trace is drawn, and it has moved: the play head moved half a second through the sample.
    EXPECT_GT(litPixels(early), 40);
    EXPECT_GT(litPixels(late), 40);
    int changed = 0;
    for (size_t i = 0; i < early.rgb.size(); ++i) changed += std::abs(early.rgb[i] - late.rgb[i]) > 60;
    EXPECT_GT(changed, 40);

    engine.signal(SIGTERM);
    EXPECT_EQ(engine.wait(10000), 0) << engine.err;
    EXPECT_EQ(virel::test::withoutMidiLines(engine.err), missing);  // nothing else, and the generated sample decoded silently
}

}  // namespace
