// The running engine following the instrument simulator on a free port: engaging the
// instrument's flanger on its channel 0 brings the mapped effect into chain A and releasing it
// takes the effect out a moment later; channel A follows the instrument's level in telemetry; and
// a sample the instrument loads is ranked against a clip-matches file, announced, and puts one
// of the ranked clips up on channel A, which follows that instrument channel.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "audiolink/sim.h"
#include "common/child.h"
#include "common/engine_output.h"
#include "common/ports.h"
#include "common/process.h"
#include "sources/clip_fixtures.h"

namespace {

using virel::test::Child;
using virel::test::Sim;
using virel::test::TempDir;

TEST(EngineFollow, TheInstrumentsEffectsLevelAndSamplesReachTheRack) {
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    TempDir dir;
    const std::string mapping = dir.file("onka-fx.json");
    std::ofstream(mapping) << R"({"links":[{"id":"flanger","rows":[{"onka":"mix","key":"colour.hue","depth":0.5}]}]})";
    const std::string matches = dir.file("clip-matches.json");
    std::ofstream(matches) << R"({"version":2,"vocab":"w","samples":{},"clips":[{"path":"a/rain.mp4","name":"Rain","vector":[1,0]},{"path":"b/fire.mp4","name":"Fire","vector":[0,1]}]})";
    // The ranked clips exist in the media root; anything else it names would be passed over.
    auto& fixtures = virel::test::ClipFixtures::get();
    std::filesystem::create_directories(dir.file("media/a"));
    std::filesystem::create_directories(dir.file("media/b"));
    std::filesystem::copy_file(fixtures.path("red_h264.mp4"), dir.file("media/a/rain.mp4"));
    std::filesystem::copy_file(fixtures.path("rgb_timeline.mp4"), dir.file("media/b/fire.mp4"));
    const std::string script = dir.file("script.jsonl");
    std::ofstream(script)
        << R"({"delay":1.0,"send":{"type":"value","key":"flanger.engaged","channel":0,"value":1}})" << "\n"
        << R"({"delay":3.0,"send":{"type":"loaded","channel":0,"path":"/samples/Hat 2.wav","uid":"h2","meaning":{"vectors":{"vocab":"w","words":[0,1]}}}})"
        << "\n"
        << R"({"delay":2.0,"send":{"type":"value","key":"flanger.engaged","channel":0,"value":0}})" << "\n";
    Sim onka({"--kind", "onka2", "--port", "0", "--rate", "60", "--script", script});
    ASSERT_GT(onka.port, 0);

    const std::string port = virel::test::freePort();
    Child engine({VIREL_ENGINE_BIN, "--width", "32", "--height", "18", "--port", port, "--audio",
                  "127.0.0.1:" + std::to_string(onka.port), "--onka-fx", mapping, "--clip-matches", matches, "--media-root", dir.file("media")},
                 {}, {"DISPLAY", "WAYLAND_DISPLAY"});
    ASSERT_TRUE(engine.waitFor("  port:    " + port + " listening\n", 20000)) << engine.out << engine.err;
    EXPECT_NE(engine.out.find("  matches: " + matches + " (2 clips to rank, 0 samples ranked)\n"), std::string::npos)
        << engine.out;
    const auto client =
        virel::test::runProcess({"/usr/bin/python3", VIREL_SOURCE_DIR "/tests/e2e/follow_client.py", port});
    EXPECT_EQ(client.status, 0) << client.out << client.err;
    EXPECT_EQ(client.out, "ok\n");
    engine.signal(SIGTERM);
    EXPECT_EQ(engine.wait(10000), 0) << engine.err;
    // The scope's decoder looks for the simulated sample on disk, where it does not exist.
    std::string err = virel::test::withoutMidiLines(engine.err);
    const std::string scopeLine = "virel: scope cannot read onka channel";
    for (size_t at = err.find(scopeLine); at != std::string::npos; at = err.find(scopeLine))
        err.erase(at, err.find('\n', at) + 1 - at);
    EXPECT_EQ(err, "");
}

}  // namespace
