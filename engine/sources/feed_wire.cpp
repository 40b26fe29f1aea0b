/*
 * Reads and builds the feed protocol: the fixed little-endian frame header, the peer's JSON texts,
 * the subscribe text, and the conversion of an endpoint into a target. Every function is stateless
 * and checks lengths or value kinds before reading, so arbitrary input yields a reason string or
 * defaults.
 */
#include "sources/feed_wire.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "net/json.h"

namespace virel {

namespace {

// Little-endian, whatever the host byte order: the bytes 0x34 0x12 give 0x1234.
uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// A peer's number as an int: toward zero, saturating at int's range, so a hostile 1e300 or an
// infinity never reaches an undefined conversion. NaN counts as absent.
int peerInt(double v, int absent) {
    if (std::isnan(v)) return absent;
    if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(v);
}

std::string loopbackFolded(const std::string& name) {
    if (name.empty() || name == "::1" || name == "[::1]" || name == "localhost" ||
        (name.size() > 3 && name.compare(0, 4, "127.") == 0))
        return "loopback";
    return name;
}

}  // namespace

const char* checkFeedFrame(const uint8_t* b, size_t length, FeedFrameHeader& h) {
    // The length check comes first so that every fixed offset below stays inside the buffer.
    if (length < kFeedHeaderBytes) return "short";
    if (std::memcmp(b, "ONKV", 4) != 0) return "badMagic";
    FeedFrameHeader r;
    r.version = u16(b + 4);
    if (r.version != 1) return "badVersion";
    r.width = u16(b + 6);
    r.height = u16(b + 8);
    r.format = b[10];
    if (r.format != 1) return "badFormat";
    if (r.width == 0 || r.height == 0) return "badSize";
    // Needs the two bytes after the header and requires them to be the JPEG start marker FF D8.
    if (length < kFeedHeaderBytes + 2 || b[24] != 0xFF || b[25] != 0xD8) return "notJpeg";
    r.stream = b[11];
    r.tag = u32(b + 12);
    // barStamp's eight bytes arrive as two little-endian halves; they are joined and copied bit
    // for bit into the double.
    const uint64_t bits = static_cast<uint64_t>(u32(b + 16)) | (static_cast<uint64_t>(u32(b + 20)) << 32);
    std::memcpy(&r.barStamp, &bits, sizeof r.barStamp);
    // h is written only on success; a failing frame leaves the caller's header untouched.
    h = r;
    return nullptr;
}

bool readFeedControl(const char* text, size_t length, FeedControl& out) {
    JsonObject o;
    // Any JSON object succeeds, even one with an unknown type, which stays Other.
    if (!o.parse(text, length)) return false;
    FeedControl c;
    const std::string type = o.str("type", "");
    if (type == "video-state") c.type = FeedControl::State;
    else if (type == "video-error") c.type = FeedControl::Error;
    const JsonValue* stream = o.find("stream");
    // A missing or non-numeric stream becomes -1.
    c.stream = stream && stream->kind == JsonValue::Number ? peerInt(stream->number, -1) : -1;
    if (c.type == FeedControl::State) {
        const JsonValue* fps = o.find("fps");
        if (fps && fps->kind == JsonValue::Number) {
            const int f = peerInt(fps->number, 0);
            c.fps = f > 0 ? f : 0;
        }
    }
    out = c;
    return true;
}

std::string feedSubscribeMessage(int stream, const std::string& panel, int channel, int width, int height, int fps) {
    JsonWriter w;
    w.str("type", "video-subscribe");
    w.integer("stream", stream);
    w.str("panel", panel);
    // Outside 0..11 the member is left out, as it is for a follow channel of -1.
    if (channel >= 0 && channel <= 11) w.integer("channel", channel);
    w.integer("width", width);
    w.integer("height", height);
    w.integer("fps", fps);
    return w.str();
}

bool feedSameHost(const std::string& a, const std::string& b) { return loopbackFolded(a) == loopbackFolded(b); }

WsTarget feedTarget(const std::string& endpoint, const FeedLinkHost* link, int autoPort) {
    WsTarget t;
    t.path.push_back('/');
    if (endpoint == "auto") {
        static const std::string kLoopback = "127.0.0.1";
        // An ok link with an empty host still falls back to loopback.
        const bool linked = link && link->ok && !link->host.empty();
        t.host.assign(linked ? link->host : kLoopback);
        t.port = autoPort;
        return t;
    }
    // The last colon splits host from port, so "[::1]:9000" keeps the inner colons of its host.
    const size_t colon = endpoint.rfind(':');
    std::string host = colon == std::string::npos ? endpoint : endpoint.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    t.host = host;
    int port = 0;
    if (colon != std::string::npos) {
        // Reads digits up to the first non-digit ("h:80x" gives 80); the 100000 bound stops before
        // int overflow, and a missing port stays 0.
        for (size_t i = colon + 1; i < endpoint.size() && port < 100000; ++i) {
            const char ch = endpoint[i];
            if (ch < '0' || ch > '9') break;
            port = port * 10 + (ch - '0');
        }
    }
    t.port = port;
    return t;
}

}  // namespace virel
