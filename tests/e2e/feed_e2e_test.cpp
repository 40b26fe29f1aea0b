// A running engine switches channel A to the feed-peer simulator's panel and back, driven by a
// WebSocket client we did not write: request refusals, "source" events as the feed goes live,
// the peer's picture in channel A's mirror (decoded here), and the peer's connection closed
// when the channel goes back to its clip. The instrument simulator on the same machine is on
// the audio link meanwhile, so the feed's lag against its clock reaches the telemetry.
#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audiolink/sim.h"
#include "common/child.h"
#include "common/jpeg_image.h"
#include "common/ports.h"
#include "sources/feed_sim_peer.h"

namespace {

using virel::test::Child;
using virel::test::FeedSimPeer;
using virel::test::freePort;

using virel::test::Image;
using virel::test::decodeJpegFile;

TEST(EngineFeed, ChannelAShowsThePeersPanelAndGoesBackToItsClip) {
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    char tmpl[] = "/tmp/virel-feed-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    FeedSimPeer peer;
    ASSERT_GT(peer.port(), 0);
    virel::test::Sim onka({"--kind", "onka2", "--port", "0", "--rate", "60"});
    ASSERT_GT(onka.port, 0);
    const std::string port = freePort();
    Child engine({VIREL_ENGINE_BIN, "--width", "64", "--height", "36", "--port", port, "--audio",
                  "127.0.0.1:" + std::to_string(onka.port)},
                 {}, {"DISPLAY", "WAYLAND_DISPLAY"});
    ASSERT_TRUE(engine.waitFor("  port:    " + port + " listening\n", 20000)) << engine.out << engine.err;

    Child client({"/usr/bin/python3", VIREL_SOURCE_DIR "/tests/e2e/feed_client.py", port, std::to_string(peer.port()), dir});
    const bool ok = client.waitFor("ok\n", 90000);
    EXPECT_TRUE(ok) << client.out << client.err << peer.output();
    if (ok) {
        // The simulator's picture: a horizontal ramp from blue (left) to red (right), with a
        // bar and a band moving over its left half and its middle rows.
        const Image img = decodeJpegFile(dir + "/feed.jpg");
        ASSERT_FALSE(img.rgb.empty());
        for (int y : {img.height / 8, img.height * 7 / 8}) {
            const uint8_t* right = img.px(img.width * 95 / 100, y);
            EXPECT_GT(right[0], 180) << "red on the right, row " << y;
            EXPECT_LT(right[2], 80) << "no blue on the right, row " << y;
            const uint8_t* middle = img.px(img.width * 3 / 4, y);
            EXPECT_GT(middle[0], middle[2]) << "the ramp runs left to right, row " << y;
        }
        EXPECT_TRUE(peer.waitCount("closed", 1, 5000)) << "back to the clip closes the peer's connection";
        EXPECT_EQ(peer.count("connected "), 1u);
    }
    engine.signal(SIGTERM);
    EXPECT_EQ(engine.wait(20000), 0) << engine.err;
    std::filesystem::remove_all(dir);
}

}  // namespace
