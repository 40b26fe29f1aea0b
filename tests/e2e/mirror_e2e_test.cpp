// The running engine's mirror streams watched by a WebSocket client we did not write: the
// "mirror" events, clamps, two viewers and a disconnect (checked by the client), the JPEGs it
// received decoded here to the right size and picture, and a clean quit while a viewer is
// still attached.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <turbojpeg.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/child.h"
#include "common/engine_output.h"
#include "common/ports.h"

namespace {

using virel::test::Child;
using virel::test::freePort;

struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    const uint8_t* px(int x, int y) const { return &rgb[static_cast<size_t>((y * width + x) * 3)]; }
};

Image decodeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Image img;
    if (jpeg.empty()) return img;
    tjhandle h = tjInitDecompress();
    int sub = 0, cs = 0;
    if (tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &img.width, &img.height, &sub, &cs) == 0) {
        img.rgb.resize(static_cast<size_t>(img.width * img.height * 3));
        if (tjDecompress2(h, jpeg.data(), jpeg.size(), img.rgb.data(), img.width, 0, img.height, TJPF_RGB, 0) != 0)
            img.rgb.clear();
    }
    tjDestroy(h);
    return img;
}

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
        const Image out = decodeFile(dir + "/stream0.jpg");
        EXPECT_EQ(out.width, 320);
        EXPECT_EQ(out.height, 180);
        expectTestPattern(out, "output");
        const Image b = decodeFile(dir + "/stream2.jpg");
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
