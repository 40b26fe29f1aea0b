// The running engine's mirror streams watched by a WebSocket client we did not write: the
// "mirror" events, clamps, two viewers and a disconnect (checked by the client), the JPEGs it
// received decoded here to the right size and picture, and a clean quit while a viewer is
// still attached.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/child.h"
#include "common/engine_output.h"
#include "common/jpeg_image.h"
#include "common/ports.h"

namespace {

using virel::test::Child;
using virel::test::freePort;
using virel::test::Image;
using virel::test::decodeJpegFile;

// The test pattern scaled to the stream: colour bars across the top, the dark field below.
void expectTestPattern(const Image& img, const char* what) {
    ASSERT_FALSE(img.rgb.empty()) << what;
    const struct { double fx, fy; int r, g, b; } probes[] = {
        {0.21, 0.12, 255, 255, 0}, {0.36, 0.12, 0, 255, 255}, {0.93, 0.12, 0, 0, 255}, {0.06, 0.88, 12, 12, 20},
    };
    for (const auto& p : probes) {
        const int x = static_cast<int>(p.fx * img.width), y = static_cast<int>(p.fy * img.height);
        const uint8_t* c = img.px(x, y);
        EXPECT_NEAR(c[0], p.r, 40) << what << " at " << x << "," << y;
        EXPECT_NEAR(c[1], p.g, 40) << what << " at " << x << "," << y;
        EXPECT_NEAR(c[2], p.b, 40) << what << " at " << x << "," << y;
    }
}

TEST(EngineMirrors, AnIndependentClientWatchesTheOutputAndChannelB) {
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    char tmpl[] = "/tmp/virel-mirror-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string port = freePort();
    Child engine({VIREL_ENGINE_BIN, "--width", "64", "--height", "36", "--port", port}, {}, {"DISPLAY", "WAYLAND_DISPLAY"});
    ASSERT_TRUE(engine.waitFor("  port:    " + port + " listening\n", 20000)) << engine.out << engine.err;

    Child client({"/usr/bin/python3", VIREL_SOURCE_DIR "/tests/e2e/mirror_client.py", port, dir});
    const bool ok = client.waitFor("ok\n", 60000);
    EXPECT_TRUE(ok) << client.out << client.err;
    if (ok) {
        const Image out = decodeJpegFile(dir + "/stream0.jpg");
        EXPECT_EQ(out.width, 320);
        EXPECT_EQ(out.height, 180);
        expectTestPattern(out, "output");
        const Image b = decodeJpegFile(dir + "/stream2.jpg");
        EXPECT_EQ(b.width, 160);
        EXPECT_EQ(b.height, 90);
        expectTestPattern(b, "channel B");
    }

    // Quitting with a viewer attached is clean: status 0, nothing on standard error.
    engine.signal(SIGTERM);
    EXPECT_EQ(engine.wait(10000), 0) << engine.err;
    EXPECT_EQ(virel::test::withoutMidiLines(engine.err), "");
    client.wait(10000);
    std::filesystem::remove_all(dir);
}

}  // namespace
