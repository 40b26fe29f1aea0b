// The headless run as the command line starts it: the report, the dumps, feedback over several
// frames, and the start-up failures that must stop it with status 1.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "common/process.h"
#include "sources/clip_fixtures.h"
#include "host/test_pattern.h"

namespace {

namespace fs = std::filesystem;
using virel::test::runProcess;

// A file that cannot be opened reads as an empty vector, so a missing dump shows up as a size
// mismatch rather than an exception.
std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test works in a directory of its own under the test temp dir, and TearDown deletes it with
// every dump and copy made inside it.
class HeadlessRun : public testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps test processes that run at the same time out of each
        // other's files.
        dir_ = fs::path(testing::TempDir()) / ("virel_headless_" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    fs::path dir_;
};

TEST_F(HeadlessRun, DumpIsTheFullFrameAndTheSourceIsTheTestPattern) {
    const std::string dump = path("out.ppm");
    // Only a dump is asked for, so the run keeps its default 1280x720 size and renders one frame.
    const auto r = runProcess({VIREL_ENGINE_BIN, "--dump", dump});
    ASSERT_EQ(r.status, 0) << r.err;
    // Report lines are matched whole, with their two-space indent and trailing newline, so a
    // change of spacing in the report fails these checks.
    EXPECT_NE(r.out.find("  pool:    1280x720, 6 scratch\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  headless: 6 passes, out handle "), std::string::npos) << r.out;  // colour + 5 stages
    EXPECT_NE(r.out.find(", pool balanced\n"), std::string::npos);
    EXPECT_NE(r.out.find("  dump:    " + dump + " written\n"), std::string::npos);
    EXPECT_NE(r.out.find("  source:  " + dump + ".source.ppm written (compare against the dump)\n"), std::string::npos);
    EXPECT_NE(r.out.find("  port:    9997 (not yet listening)\n"), std::string::npos);
    // With the default single frame there must be no frame-count line.
    EXPECT_EQ(r.out.find("  rendered:"), std::string::npos);  // only for more than one frame

    // 16 header bytes ("P6\n1280 720\n255\n") plus 1280 * 720 * 3 = 2764800 RGB bytes gives
    // 2764816.
    EXPECT_EQ(readFile(dump).size(), 2764816u);
    const std::vector<uint8_t> source = readFile(dump + ".source.ppm");
    const std::string header = "P6\n1280 720\n255\n";
    ASSERT_EQ(source.size(), header.size() + 1280u * 720u * 3u);
    std::vector<uint8_t> pattern(1280 * 720 * 4);
    // The source dump is compared with the pattern drawn with flip set, so rows appear in the
    // order the source dump stores them.
    virel::testPatternPixels(pattern.data(), 1280, 720, true);
    size_t mismatches = 0;
    // Pixel i sits at i * 3 in the PPM but at i * 4 in the RGBA pattern; only the three colour
    // bytes are compared, so alpha is ignored.
    for (size_t i = 0; i < 1280u * 720u; ++i)
        for (size_t c = 0; c < 3; ++c) mismatches += source[header.size() + i * 3 + c] != pattern[i * 4 + c];
    EXPECT_EQ(mismatches, 0u);
}

TEST_F(HeadlessRun, FeedbackFromTheCommandLineChangesThePicture) {
    // Both runs share size, frame count and dump format, so any difference between the two dumps
    // comes from the two feedback options.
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
    // The directory is never created, so the write fails; the failure appears on stdout as well as
    // in the exit status.
    const std::string dump = path("no-such-dir/out.ppm");
    const auto r = runProcess({VIREL_ENGINE_BIN, "--width", "32", "--height", "18", "--dump", dump});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("  dump:    " + dump + " FAILED\n"), std::string::npos) << r.out;
}

TEST_F(HeadlessRun, AKernelThatFailsToCompileStopsStartUp) {
    // A copy of the engine in an install layout of its own, with one kernel broken.
    fs::create_directories(dir_ / "engine" / "host");
    // Kernels sit beside the copied binary in the same engine/host and engine/kernels layout, so
    // the copy compiles the broken kernel and not the source tree's.
    fs::copy(fs::path(VIREL_SOURCE_DIR) / "engine" / "kernels", dir_ / "engine" / "kernels");
    fs::copy_file(VIREL_ENGINE_BIN, dir_ / "engine" / "host" / "virel-engine");
    // Opening in append mode keeps the kernel's own text and adds one line that cannot compile.
    std::ofstream(dir_ / "engine" / "kernels" / "colour.glsl", std::ios::app) << "\nthis is not GLSL;\n";

    const auto r = runProcess({(dir_ / "engine" / "host" / "virel-engine").string(), "--headless"});
    EXPECT_EQ(r.status, 1);
    // rfind with position 0 returning 0 means stderr begins with this line.
    EXPECT_EQ(r.err.rfind("virel: 'colour' failed to compile:\n", 0), 0u) << r.err;
    // Start-up stops before the shaders line is printed.
    EXPECT_EQ(r.out.find("  shaders:"), std::string::npos);
}

TEST_F(HeadlessRun, AClipThatCannotBePlayedStopsStartUp) {
    auto& clips = virel::test::ClipFixtures::get();
    // Each row pairs a clip path with the reason expected after "--clip <path>: ". The first path
    // does not exist in the test directory; the others come from the clip fixtures.
    const std::string cases[][2] = {
        {path("x.mov"), "cannot read " + path("x.mov")},
        {clips.path("folder.mp4"), "cannot read " + clips.path("folder.mp4")},
        {clips.path("fifo.mp4"), "cannot read " + clips.path("fifo.mp4")},
        {clips.path("text.mp4"), "cannot open " + clips.path("text.mp4") + ": Invalid data found when processing input"},
    };
    for (const auto& [clip, why] : cases) {
        const auto r = runProcess({VIREL_ENGINE_BIN, "--width", "32", "--height", "18", "--headless", "--clip", clip});
        EXPECT_EQ(r.status, 1);
        // All of stderr must equal this single line, so any extra output fails the case.
        EXPECT_EQ(r.err, "virel: --clip " + clip + ": " + why + "\n");
    }
}

TEST_F(HeadlessRun, ClipDumpShowsTheClipsFirstPicturePillarboxed) {
    const std::string clip = virel::test::ClipFixtures::get().path("red_640x480.mp4");
    const std::string dump = path("clip.ppm");
    const auto r = runProcess({VIREL_ENGINE_BIN, "--width", "64", "--height", "36", "--dump", dump, "--clip", clip});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  clip:    " + clip + "\n  fit:     fit into 64x36\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  clip:    first frame decoded after "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  clip:    640x480 px, display aspect 1.333, fit, pos 0.0"), std::string::npos) << r.out;
    // The end of the clip status line is matched on its own; whatever lies between "pos 0.0" and
    // it goes unchecked.
    EXPECT_NE(r.out.find("/0.50s\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("error:"), std::string::npos) << r.out;

    // A 4:3 picture fitted into 16:9 covers the middle 48 of 64 columns; black bars either side.
    const std::vector<uint8_t> source = readFile(dump + ".source.ppm");
    const std::string header = "P6\n64 36\n255\n";
    ASSERT_EQ(source.size(), header.size() + 64u * 36u * 3u);
    // Reads the RGB of pixel (x, y) from the row-major body that follows the header.
    auto px = [&](int x, int y) {
        const size_t i = header.size() + (static_cast<size_t>(y) * 64 + x) * 3;
        return std::array<int, 3>{source[i], source[i + 1], source[i + 2]};
    };
    // A 36-row-high 4:3 picture is 48 columns wide, leaving (64 - 48) / 2 = 8 black columns each
    // side. Columns 8..55 are red, so 10, 32 and 53 fall inside and 2 and 61 in the bars.
    for (const int x : {10, 32, 53}) {
        // The thresholds leave room for the decoded red not being exactly 255, 0, 0.
        EXPECT_GT(px(x, 18)[0], 230) << x;
        EXPECT_LT(px(x, 18)[1], 25) << x;
    }
    for (const int x : {2, 61}) EXPECT_EQ(px(x, 18), (std::array<int, 3>{0, 0, 0})) << x;
    const std::vector<uint8_t> out = readFile(dump);
    ASSERT_EQ(out.size(), source.size());
    // The processed frame's centre pixel must still be mostly red.
    EXPECT_GT(out[header.size() + (18 * 64 + 32) * 3], 230);
}

}  // namespace
