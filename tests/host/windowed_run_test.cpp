// The windowed run as a performer starts it: under a private X display, with and without a
// window, as the child of a control application, and against the frame limit.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cstdint>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "common/child.h"
#include "common/ports.h"
#include "common/process.h"
#include "common/xvfb_suite.h"

namespace {

using virel::test::Child;
using virel::test::freePort;
using virel::test::runProcess;

// Adds nothing to the X display suite; only tests declared on it get that suite's setup, and the
// windowless and child tests below use plain TEST.
class WindowedRun : public virel::test::XvfbSuite {};

// Pixels as RGB bytes, three a pixel, row by row, so rgb.size() is width * height * 3.
struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
};

// Reads a binary P6 picture and accepts only a maximum value of 255, so each channel is one byte;
// returns false on a bad header or a file shorter than its pixels.
bool readPpm(const std::string& path, Picture& p) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int maxValue = 0;
    if (!(in >> magic >> p.width >> p.height >> maxValue) || magic != "P6" || maxValue != 255) return false;
    // Skips the single whitespace byte between the header and the pixels; without it every channel
    // would be read one byte late.
    in.get();
    p.rgb.resize(static_cast<size_t>(p.width) * p.height * 3);
    in.read(reinterpret_cast<char*>(p.rgb.data()), static_cast<std::streamsize>(p.rgb.size()));
    return static_cast<bool>(in);
}

// Big-endian 32-bit read: bytes 00 00 01 02 give 258.
uint32_t be32(const uint8_t* b) { return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3]; }

// An X window dump (ZPixmap, 32 bits a pixel, as xwd writes a 24-bit screen) as RGB.
bool readXwd(const std::string& path, Picture& p) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.size() < 100) return false;
    const uint8_t* h = file.data();
    // Header fields sit at fixed byte offsets and are always big-endian, whatever byte order the
    // pixels use.
    const uint32_t headerSize = be32(h), format = be32(h + 8), width = be32(h + 16), height = be32(h + 20);
    const uint32_t byteOrder = be32(h + 28), bitsPerPixel = be32(h + 44), bytesPerLine = be32(h + 48);
    const uint32_t redMask = be32(h + 56), greenMask = be32(h + 60), blueMask = be32(h + 64), ncolors = be32(h + 76);
    // Only ZPixmap (format 2) at 32 bits a pixel is decoded; anything else is refused rather than
    // misread.
    if (format != 2 || bitsPerPixel != 32) return false;
    // Pixels follow the header and ncolors colour entries of 12 bytes each: a 100-byte header with
    // 2 colours puts them at byte 124.
    const size_t start = headerSize + static_cast<size_t>(ncolors) * 12;
    if (file.size() < start + static_cast<size_t>(bytesPerLine) * height) return false;
    // Shifts the value right past the mask's trailing zero bits and keeps the low byte: mask
    // 0xff0000 gives a shift of 16, so 0x123456 yields 0x12.
    auto channel = [](uint32_t v, uint32_t mask) {
        int shift = 0;
        while (mask && !(mask & 1)) mask >>= 1, ++shift;
        return static_cast<uint8_t>((v >> shift) & 0xff);
    };
    p.width = static_cast<int>(width);
    p.height = static_cast<int>(height);
    p.rgb.resize(static_cast<size_t>(width) * height * 3);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            // Rows step by bytesPerLine, which may be wider than width * 4 when lines are padded.
            const uint8_t* q = file.data() + start + y * bytesPerLine + x * 4;
            // Byte order 0 stores the least significant byte first.
            const uint32_t v = byteOrder == 0 ? (q[0] | (q[1] << 8) | (q[2] << 16) | (uint32_t(q[3]) << 24)) : be32(q);
            uint8_t* o = &p.rgb[(y * width + x) * 3];
            o[0] = channel(v, redMask);
            o[1] = channel(v, greenMask);
            o[2] = channel(v, blueMask);
        }
    }
    return true;
}

// A 120-frame limit must end the run with status 0 after exactly two fps lines, one for each 60
// frames.
TEST_F(WindowedRun, FrameLimitEndsTheRunWithFpsLines) {
    const auto r = runProcess({VIREL_ENGINE_BIN, "--width", "64", "--height", "36", "--frames", "120", "--port", freePort()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  frame limit reached — exiting\n"), std::string::npos) << r.out;
    std::smatch m;
    std::regex fpsLine("  (\\d+) frames  ([0-9.]+) fps  (\\d+) passes/frame\n");
    std::vector<int> counts;
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), fpsLine); it != std::sregex_iterator(); ++it) {
        counts.push_back(std::stoi((*it)[1]));
        const double fps = std::stod((*it)[2]);
        // Only loose bounds on speed, since the display and machine set the real rate.
        EXPECT_GT(fps, 1.0);
        EXPECT_LT(fps, 1000.0);
        EXPECT_EQ((*it)[3], "5");  // the empty rack's five stage passes
    }
    EXPECT_EQ(counts, (std::vector<int>{60, 120})) << r.out;
}

// The --dump run gives the reference picture; the windowed run is then captured by name and
// compared, so an upside-down window would differ far beyond the tolerance of 2.
TEST_F(WindowedRun, WindowShowsTheRenderedOutputTheRightWayUp) {
    const std::string dump = testing::TempDir() + "virel_window_dump.ppm";
    const auto d = runProcess({VIREL_ENGINE_BIN, "--width", "96", "--height", "54", "--dump", dump});
    ASSERT_EQ(d.status, 0) << d.err;
    Picture expected;
    ASSERT_TRUE(readPpm(dump, expected));

    Child engine({VIREL_ENGINE_BIN, "--width", "96", "--height", "54", "--port", freePort()});
    // Waiting for the first fps line means the window has drawn frames before it is captured.
    ASSERT_TRUE(engine.waitFor("  60 frames", 20000)) << engine.out << engine.err;
    const std::string shot = testing::TempDir() + "virel_window.xwd";
    const auto x = runProcess({"/usr/bin/xwd", "-silent", "-name", "Virel", "-out", shot});
    ASSERT_EQ(x.status, 0) << x.err;
    engine.signal(SIGTERM);
    EXPECT_EQ(engine.wait(10000), 0) << engine.err;

    Picture seen;
    ASSERT_TRUE(readXwd(shot, seen));
    ASSERT_EQ(seen.width, expected.width);
    ASSERT_EQ(seen.height, expected.height);
    int worst = 0;
    // Largest difference over every RGB byte of the two pictures.
    for (size_t i = 0; i < seen.rgb.size(); ++i) worst = std::max(worst, std::abs(seen.rgb[i] - expected.rgb[i]));
    EXPECT_LE(worst, 2) << "the window differs from the dump";
    // Removes the dump, the .source.ppm beside it and the capture.
    std::remove(dump.c_str());
    std::remove((dump + ".source.ppm").c_str());
    std::remove(shot.c_str());
}

// Started with DISPLAY and WAYLAND_DISPLAY given in the third list; the engine must report no
// display yet keep rendering to its first fps line.
TEST(WindowlessRun, RendersOffscreenWithoutADisplay) {
    Child engine({VIREL_ENGINE_BIN, "--width", "32", "--height", "18", "--port", freePort()}, {}, {"DISPLAY", "WAYLAND_DISPLAY"});
    ASSERT_TRUE(engine.waitFor("  output:  none (no display) — rendering offscreen\n", 20000)) << engine.out << engine.err;
    ASSERT_TRUE(engine.waitFor("  60 frames", 20000)) << engine.out;
    // SIGINT must end the run as cleanly as SIGTERM, with status 0.
    engine.signal(SIGINT);
    EXPECT_EQ(engine.wait(10000), 0) << engine.err;
}

// The engine started with --child by a parent that goes away once the engine has printed
// `trigger`. This test process becomes a subreaper so the orphaned engine is reparented to it
// and can be reaped (and killed if it hangs). Returns the engine's exit status (-1: it did not
// exit within timeoutMs) and its stderr.
int runOrphanedChild(const std::string& trigger, int timeoutMs, std::string& err) {
    // -2 marks a failure to set the test up, kept apart from -1 for a timeout.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return -2;
    const std::string port = freePort();
    int outPipe[2], errPipe[2], pidPipe[2];
    // Engine stdout goes to the middle parent, engine stderr to this process, and the engine's pid
    // from the middle parent to this process.
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0 || pipe(pidPipe) != 0) return -2;
    const pid_t parent = fork();
    // The middle parent starts the engine, reports its pid, reads its stdout until the trigger,
    // then exits so the engine is orphaned.
    if (parent == 0) {
        const pid_t engine = fork();
        if (engine == 0) {
            dup2(outPipe[1], 1);
            dup2(errPipe[1], 2);
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            execl(VIREL_ENGINE_BIN, VIREL_ENGINE_BIN, "--child", "--width", "32", "--height", "18", "--port", port.c_str(),
                  static_cast<char*>(nullptr));
            // Reached only if execl fails.
            _exit(127);
        }
        // This process is not the engine's direct parent, so it learns the pid needed for waitpid
        // through the pipe.
        [[maybe_unused]] ssize_t w = write(pidPipe[1], &engine, sizeof engine);
        // With its own write end closed, the read below ends at end of file if the engine dies
        // before printing the trigger.
        close(outPipe[1]);
        std::string seen;
        char buf[256];
        ssize_t n;
        while (seen.find(trigger) == std::string::npos && (n = read(outPipe[0], buf, sizeof buf)) > 0)
            seen.append(buf, static_cast<size_t>(n));
        // _exit leaves the forked copy of the test process without running its exit handlers.
        _exit(0);
    }
    close(outPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    close(pidPipe[1]);
    pid_t engine = -1;
    [[maybe_unused]] ssize_t r = read(pidPipe[0], &engine, sizeof engine);
    close(pidPipe[0]);
    // Once the middle parent is reaped the engine has no parent but this subreaper.
    waitpid(parent, nullptr, 0);

    int status = -1;
    pid_t reaped = 0;
    // Polls every 20 ms, so a 30000 ms limit allows up to 1500 checks.
    for (int waited = 0; waited < timeoutMs && reaped <= 0; waited += 20) {
        reaped = waitpid(engine, &status, WNOHANG);
        if (reaped <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A hung engine is killed and reaped so it does not outlive the test.
    if (reaped <= 0) {
        kill(engine, SIGKILL);
        waitpid(engine, nullptr, 0);
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    char buf[4096];
    ssize_t got;
    while ((got = read(errPipe[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(got));
    close(errPipe[0]);
    if (reaped <= 0) return -1;
    // Death by signal maps to 128 plus the signal: SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ChildRun, ExitsWhenTheParentGoes) {
    std::string err;
    // By the first fps line the engine is watching its parent.
    EXPECT_EQ(runOrphanedChild("  60 frames", 30000, err), 0) << err;
    EXPECT_NE(err.find("virel: the app that started this engine has gone - exiting\n"), std::string::npos) << err;
}

TEST(ChildRun, ExitsAtOnceWhenThereIsNoParentLeft) {
    std::string err;
    // The parent leaves as soon as the engine has started, before it looks for its parent.
    EXPECT_EQ(runOrphanedChild("virel-engine ", 30000, err), 0) << err;
    EXPECT_NE(err.find("virel: started with --child but has no parent - exiting\n"), std::string::npos) << err;
}

}  // namespace
