// The headless run as the command line starts it: the report, the dumps, feedback over several
// frames, and the start-up failures that must stop it with status 1.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "common/process.h"
#include "host/test_pattern.h"

namespace {

namespace fs = std::filesystem;
using virel::test::runProcess;

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class HeadlessRun : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(testing::TempDir()) / ("virel_headless_" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    fs::path dir_;
};

TEST_F(HeadlessRun, DumpIsTheFullFrameAndTheSourceIsTheTestPattern) {
    const std::string dump = path("out.ppm");
    const auto r = runProcess({VIREL_ENGINE_BIN, "--dump", dump});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  pool:    1280x720, 6 scratch\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  headless: 6 passes, out handle "), std::string::npos) << r.out;  // colour + 5 stages
    EXPECT_NE(r.out.find(", pool balanced\n"), std::string::npos);
    EXPECT_NE(r.out.find("  dump:    " + dump + " written\n"), std::string::npos);
    EXPECT_NE(r.out.find("  source:  " + dump + ".source.ppm written (compare against the dump)\n"), std::string::npos);
    EXPECT_NE(r.out.find("  port:    9997 (not yet listening)\n"), std::string::npos);
    EXPECT_EQ(r.out.find("  rendered:"), std::string::npos);  // only for more than one frame

    EXPECT_EQ(readFile(dump).size(), 2764816u);
    const std::vector<uint8_t> source = readFile(dump + ".source.ppm");
    const std::string header = "P6\n1280 720\n255\n";
    ASSERT_EQ(source.size(), header.size() + 1280u * 720u * 3u);
    std::vector<uint8_t> pattern(1280 * 720 * 4);
    virel::testPatternPixels(pattern.data(), 1280, 720, true);
    size_t mismatches = 0;
    for (size_t i = 0; i < 1280u * 720u; ++i)
        for (size_t c = 0; c < 3; ++c) mismatches += source[header.size() + i * 3 + c] != pattern[i * 4 + c];
    EXPECT_EQ(mismatches, 0u);
}

TEST_F(HeadlessRun, FeedbackFromTheCommandLineChangesThePicture) {
    const auto plain = runProcess({VIREL_ENGINE_BIN, "--width", "64", "--height", "36", "--frames", "8", "--dump",
                                   path("plain.ppm")});
    const auto spiral = runProcess({VIREL_ENGINE_BIN, "--width", "64", "--height", "36", "--frames", "8", "--dump",
                                    path("spiral.ppm"), "--fb-rotate", "3", "--fb-amount", "0.9"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(spiral.status, 0) << spiral.err;
    EXPECT_NE(spiral.out.find("  history: RGBA16F\n"), std::string::npos);
    EXPECT_NE(spiral.out.find("  rendered: 8 frames\n"), std::string::npos);
    EXPECT_NE(readFile(path("plain.ppm")), readFile(path("spiral.ppm")));
}

TEST_F(HeadlessRun, AnUnwritableDumpFails) {
    const std::string dump = path("no-such-dir/out.ppm");
    const auto r = runProcess({VIREL_ENGINE_BIN, "--width", "32", "--height", "18", "--dump", dump});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("  dump:    " + dump + " FAILED\n"), std::string::npos) << r.out;
}

TEST_F(HeadlessRun, AKernelThatFailsToCompileStopsStartUp) {
    // A copy of the engine in an install layout of its own, with one kernel broken.
    fs::create_directories(dir_ / "engine" / "host");
    fs::copy(fs::path(VIREL_SOURCE_DIR) / "engine" / "kernels", dir_ / "engine" / "kernels");
    fs::copy_file(VIREL_ENGINE_BIN, dir_ / "engine" / "host" / "virel-engine");
    std::ofstream(dir_ / "engine" / "kernels" / "colour.glsl", std::ios::app) << "\nthis is not GLSL;\n";

    const auto r = runProcess({(dir_ / "engine" / "host" / "virel-engine").string(), "--headless"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("virel: 'colour' failed to compile:\n", 0), 0u) << r.err;
    EXPECT_EQ(r.out.find("  shaders:"), std::string::npos);
}

TEST_F(HeadlessRun, AClipWithoutClipPlaybackStopsStartUp) {
    const auto r = runProcess({VIREL_ENGINE_BIN, "--width", "32", "--height", "18", "--headless", "--clip", "x.mov"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "virel: --clip x.mov: clip playback is not available in this build\n");
}

}  // namespace
