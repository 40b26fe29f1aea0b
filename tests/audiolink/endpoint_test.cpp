// Reading audio endpoints: what a text sets, and what it must refuse.
#include <gtest/gtest.h>

#include "audiolink/audio_link.h"

namespace {

using virel::AudioLink;

// One table row: the text given to parseEndpoint, whether it must be accepted, and the host, port,
// path and auto flag expected afterwards, which are read only for accepted rows.
struct EndpointCase {
    const char* text;
    bool ok;
    const char* host;
    int port;
    const char* path;
    bool autoMode;
};

TEST(ParseEndpoint, Table) {
    // Defaults coming in: 127.0.0.1:9998 "/", as start-up fills them.
    const EndpointCase cases[] = {
        {"auto", true, "127.0.0.1", 9998, "/", true},
        {"9996", true, "127.0.0.1", 9996, "/", false},
        {"studio.local", true, "studio.local", 9998, "/", false},
        {"10.0.0.5:9996", true, "10.0.0.5", 9996, "/", false},
        {"ws://127.0.0.1:9996/x", true, "127.0.0.1", 9996, "/x", false},
        {"ws://10.0.0.5:9998/link/deeper", true, "10.0.0.5", 9998, "/link/deeper", false},
        {":9000", true, "127.0.0.1", 9000, "/", false},
        {"ws://host/", true, "host", 9998, "/", false},
        {"wss://h:1", false, "", 0, "", false},
        {"ws://wss://h:1", false, "", 0, "", false},
        {"h:", false, "", 0, "", false},
        {"h:12a", false, "", 0, "", false},
        {"0", false, "", 0, "", false},
        {"70000", false, "", 0, "", false},
        {"/x", false, "", 0, "", false},  // empty remainder counts as digits: port 0
        {"", false, "", 0, "", false},
        {"h:99999999999999999999", false, "", 0, "", false},
        {"off", true, "off", 9998, "/", false},  // only the link command knows "off"
    };
    for (const EndpointCase& c : cases) {
        AudioLink::Config cfg;
        // Copy taken before parsing, so a refused text can be shown to leave the fields unchanged.
        const AudioLink::Config before = cfg;
        const bool ok = AudioLink::parseEndpoint(c.text, cfg);
        // Streaming c.text names the failing row in the output.
        EXPECT_EQ(ok, c.ok) << c.text;
        if (ok) {
            EXPECT_EQ(cfg.host, c.host) << c.text;
            EXPECT_EQ(cfg.port, c.port) << c.text;
            EXPECT_EQ(cfg.path, c.path) << c.text;
            EXPECT_EQ(cfg.autoMode, c.autoMode) << c.text;
        } else {
            // autoMode is not compared on refusal; only host, port and path must be untouched.
            EXPECT_EQ(cfg.host, before.host) << c.text;
            EXPECT_EQ(cfg.port, before.port) << c.text;
            EXPECT_EQ(cfg.path, before.path) << c.text;
        }
    }
}

TEST(ParseEndpoint, AutoChangesNothingElse) {
    // Non-default starting values show that "auto" sets only autoMode.
    AudioLink::Config cfg{"10.1.1.1", 1234, false, "/p"};
    ASSERT_TRUE(AudioLink::parseEndpoint("auto", cfg));
    EXPECT_TRUE(cfg.autoMode);
    EXPECT_EQ(cfg.host, "10.1.1.1");
    EXPECT_EQ(cfg.port, 1234);
    EXPECT_EQ(cfg.path, "/p");
}

}  // namespace
