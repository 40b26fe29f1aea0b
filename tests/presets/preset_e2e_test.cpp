// Scene and chain presets through the running engine: the commands and their errors from an
// independent client, the recall's report lines, and --preset at start-up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "common/child.h"
#include "common/ports.h"
#include "common/process.h"

namespace {

using virel::test::Child;
using virel::test::freePort;
using virel::test::runProcess;

// Creates a uniquely named scratch folder from the mkdtemp template and removes it with rm -rf in
// the destructor, so each test gets a preset library that no other run has touched.
struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/virel-presets-e2e-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

// These are the arguments both tests share: a 32x18 frame, the given port, the preset folder and
// --no-midi. Callers append --preset when they need one.
std::vector<std::string> engineArgs(const std::string& port, const std::string& dir) {
    return {VIREL_ENGINE_BIN, "--width", "32", "--height", "18", "--port", port, "--presets", dir, "--no-midi"};
}

TEST(PresetsEndToEnd, SaveListRecallAndDeleteFromAClient) {
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    TempDir dir;
    const std::string port = freePort();
    Child engine(engineArgs(port, dir.path + "/lib"), {}, {"DISPLAY", "WAYLAND_DISPLAY"});
    // The engine prints the "listening" line once its port accepts clients, so the client runs
    // only after it appears. Engine output is printed if the wait fails.
    ASSERT_TRUE(engine.waitFor("  port:    " + port + " listening\n", 20000)) << engine.out << engine.err;
    EXPECT_NE(engine.out.find("  presets: " + dir.path + "/lib\n"), std::string::npos) << engine.out;
    // The Python client drives the commands against the port and must print exactly "ok". The
    // engine's report must then hold the recall line for "Look One" and no "virel: preset" message
    // on stderr.
    const auto client = runProcess({"/usr/bin/python3", VIREL_SOURCE_DIR "/tests/presets/preset_client.py", port});
    EXPECT_EQ(client.status, 0) << client.out << client.err;
    EXPECT_EQ(client.out, "ok\n");
    // Stopping with SIGTERM and expecting exit status 0 also checks that the engine shuts down
    // cleanly after the commands.
    engine.signal(SIGTERM);
    EXPECT_EQ(engine.wait(10000), 0) << engine.err;
    EXPECT_NE(engine.out.find("  preset:  \"Look One\" recalled\n"), std::string::npos) << engine.out;
    EXPECT_EQ(engine.err.find("virel: preset"), std::string::npos) << engine.err;
}

TEST(PresetsEndToEnd, PresetAtStartUpWithItsWarnings) {
    TempDir dir;
    // The file names an effect "sparkle" and a parameter "colour.glow" that the engine does not
    // know. The recall must still succeed, and stderr must hold exactly the two warnings, in this
    // order.
    std::ofstream(dir.path + "/odd.json") << "{\"name\":\"Odd\",\"assignments\":[{\"at\":{\"channel\":0,\"slot\":0},"
                                             "\"effect\":\"sparkle\"}],\"params\":[{\"key\":\"colour.glow\","
                                             "\"at\":{\"channel\":0,\"slot\":0},\"value\":1}]}\n";
    const std::string port = freePort();
    auto odd = engineArgs(port, dir.path);
    odd.insert(odd.end(), {"--preset", "odd"});
    Child engine(odd, {}, {"DISPLAY", "WAYLAND_DISPLAY"});
    ASSERT_TRUE(engine.waitFor("  preset:  \"Odd\" recalled\n", 20000)) << engine.out << engine.err;
    engine.signal(SIGTERM);
    EXPECT_EQ(engine.wait(10000), 0);
    EXPECT_EQ(engine.err,
              "virel: preset \"Odd\": unknown effect \"sparkle\" — slot left as it was\n"
              "virel: preset \"Odd\": this build has no parameter \"colour.glow\" — ignored\n");

    // An unknown id is reported and the engine runs on.
    const std::string port2 = freePort();
    // A second engine on a fresh port asks for an id that has no file. It must still reach
    // "listening" and then report the missing preset instead of exiting.
    auto args = engineArgs(port2, dir.path);
    args.insert(args.end(), {"--preset", "missing"});
    Child second(args, {}, {"DISPLAY", "WAYLAND_DISPLAY"});
    ASSERT_TRUE(second.waitFor("  port:    " + port2 + " listening\n", 20000)) << second.out << second.err;
    ASSERT_TRUE(second.waitFor("virel: --preset missing: no preset \"missing\"\n", 5000, true)) << second.err;
    second.signal(SIGTERM);
    EXPECT_EQ(second.wait(10000), 0);
}

}  // namespace
