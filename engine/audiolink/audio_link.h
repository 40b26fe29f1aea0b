#pragma once
// AudioLink: the engine's end of the link to a sibling audio instrument.
// Only the endpoint reading exists so far; the link itself arrives with the audio link work.
#include <string>

namespace virel {

class AudioLink {
public:
    struct Config {
        std::string host = "127.0.0.1";
        int port = 9998;
        bool autoMode = false;  // follow whichever local instrument is up
        std::string path = "/";
        bool onsets = true;
        float onsetThreshold = 0;
        float trimMs = 0;  // stored as given; clamped to 0..200 when applied
        int pingMs = 10000;
    };

    // Reads "auto", a bare port, host:port or ws://host:port/path into cfg, changing only what
    // the text states. False, with cfg unchanged, when the text is not an endpoint.
    static bool parseEndpoint(const std::string& text, Config& cfg);
};

}  // namespace virel
