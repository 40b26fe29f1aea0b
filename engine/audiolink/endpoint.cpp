// Reading an audio endpoint text: "auto", a bare port, host:port or ws://host:port/path.
#include <cstdlib>

#include "audiolink/audio_link.h"

namespace virel {

namespace {

bool allDigits(const std::string& s) {
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// atoi without its undefined behaviour on overflow: long runs of digits saturate, which the
// port range check then refuses.
long digitsValue(const std::string& s) {
    long v = 0;
    for (char c : s) {
        v = v * 10 + (c - '0');
        if (v > 1000000) return 1000000;
    }
    return v;
}

}  // namespace

bool AudioLink::parseEndpoint(const std::string& text, Config& cfg) {
    if (text == "auto") {
        cfg.autoMode = true;
        return true;
    }
    std::string rest = text;
    if (rest.rfind("ws://", 0) == 0) rest.erase(0, 5);
    if (rest.rfind("wss://", 0) == 0) return false;  // no TLS

    std::string path = cfg.path;
    const size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        path = rest.substr(slash);  // starts with '/', so never empty
        rest.resize(slash);
    }

    std::string host;
    long port = cfg.port;
    const size_t colon = rest.rfind(':');
    if (colon != std::string::npos) {
        const std::string digits = rest.substr(colon + 1);
        if (digits.empty() || !allDigits(digits)) return false;
        port = digitsValue(digits);
        host = rest.substr(0, colon);
    } else if (allDigits(rest)) {
        port = digitsValue(rest);
        host = "127.0.0.1";
    } else {
        host = rest;
    }
    if (host.empty()) host = "127.0.0.1";
    if (port < 1 || port > 65535) return false;
    cfg.host = host;
    cfg.port = static_cast<int>(port);
    cfg.path = path;
    return true;
}

}  // namespace virel
