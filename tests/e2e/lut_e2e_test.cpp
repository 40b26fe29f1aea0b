// The LUT library in the running engine: the start-up line counts the folder's LUT names, and
// an independent client lists them, is refused bad names and files with their exact texts,
// and sees setLut, moveSlot and setSlot carry the names; the engine renders the tables asked
// for without complaint.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/child.h"
#include "common/engine_output.h"
#include "common/ports.h"
#include "common/process.h"
#include "common/temp_dir.h"

namespace {

using virel::test::Child;
using virel::test::freePort;
using virel::test::runProcess;
using virel::test::TempDir;

std::string zeros(int n) {
    std::string text = "LUT_3D_SIZE " + std::to_string(n) + "\n";
    for (int i = 0; i < n * n * n; ++i) text += "0.5 0.25 1\n";
    return text;
}

TEST(EngineLuts, ListsLoadsAndRefusesWhatThePresetFolderHolds) {
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    TempDir presets("virel-e2e-presets");
    ASSERT_FALSE(presets.path().empty());
    const std::string luts = presets.file("luts");
    std::filesystem::create_directory(luts);
    auto put = [&luts](const std::string& name, const std::string& text) {
        std::ofstream(luts + "/" + name, std::ios::binary) << text;
    };
    put("good.cube", zeros(2));
    put("warm.cube", "TITLE \"warm\"\n" + zeros(3));
    put("bad.cube", zeros(2).substr(0, zeros(2).rfind("0.5 0.25 1\n")));  // seven entries
    put(".hidden.cube", zeros(2));
    put("upper.CUBE", zeros(2));
    put("notes.txt", "not a table");

    const std::string port = freePort();
    Child engine({VIREL_ENGINE_BIN, "--width", "32", "--height", "18", "--port", port, "--presets", presets.path()}, {},
                 {"DISPLAY", "WAYLAND_DISPLAY"});
    ASSERT_TRUE(engine.waitFor("  port:    " + port + " listening\n", 20000)) << engine.out << engine.err;
    EXPECT_NE(engine.out.find("  luts:    " + luts + " (3)\n"), std::string::npos) << engine.out;

    const auto client = runProcess({"/usr/bin/python3", VIREL_SOURCE_DIR "/tests/e2e/lut_client.py", port, luts});
    EXPECT_EQ(client.status, 0) << client.out << client.err;
    EXPECT_EQ(client.out, "ok\n");
    engine.signal(SIGTERM);
    EXPECT_EQ(engine.wait(10000), 0) << engine.err;
    EXPECT_EQ(virel::test::withoutMidiLines(engine.err), "");
    EXPECT_EQ(engine.out.find("  lut:"), std::string::npos) << engine.out;
}

}  // namespace
