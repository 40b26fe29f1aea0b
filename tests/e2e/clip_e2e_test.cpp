// Clips in the running engine: an independent client lists, probes and thumbnails the media
// root, loads, plays, pauses, seeks, rescales and pauses clips on both channels, and the engine
// ends cleanly with nothing on standard error.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/child.h"
#include "common/engine_output.h"
#include "common/ports.h"
#include "common/process.h"
#include "common/temp_dir.h"
#include "sources/clip_fixtures.h"

namespace {

using virel::test::Child;
using virel::test::freePort;
using virel::test::runProcess;
using virel::test::TempDir;

TEST(EngineClips, AClientPlaysClipsOnBothChannels) {
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    auto& clips = virel::test::ClipFixtures::get();
    TempDir media("virel-e2e-media");
    ASSERT_FALSE(media.path().empty());
    std::filesystem::copy_file(clips.path("red_h264.mp4"), media.file("red.mp4"));
    std::filesystem::copy_file(clips.path("rgb_timeline.mp4"), media.file("timeline.mp4"));

    const std::string port = freePort();
    Child engine({VIREL_ENGINE_BIN, "--width", "32", "--height", "18", "--port", port, "--media-root", media.path()},
                 {}, {"DISPLAY", "WAYLAND_DISPLAY"});
    ASSERT_TRUE(engine.waitFor("  port:    " + port + " listening\n", 20000)) << engine.out << engine.err;
    EXPECT_NE(engine.out.find("  clips:   " + media.path() + "\n"), std::string::npos) << engine.out;

    const auto client = runProcess({"/usr/bin/python3", VIREL_SOURCE_DIR "/tests/e2e/clip_client.py", port});
    EXPECT_EQ(client.status, 0) << client.out << client.err;
    EXPECT_EQ(client.out, "ok\n");
    engine.signal(SIGTERM);
    EXPECT_EQ(engine.wait(10000), 0) << engine.err;
    EXPECT_EQ(virel::test::withoutMidiLines(engine.err), "");
}

}  // namespace
