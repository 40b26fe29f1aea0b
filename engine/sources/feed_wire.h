#pragma once
// What a feed peer and the engine say to each other: the 24-byte "ONKV" frame header in front of
// each JPEG, the peer's "video-state" / "video-error" texts, the engine's "video-subscribe", and
// how an endpoint becomes a connection target. Pure functions, no state: the feed source calls
// them on its client thread and the fuzz targets call them with arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/ws_client.h"

namespace virel {

// Where the audio link is connected: the host "auto" points at, and whether that link is to
// the instrument and up or stalled.
struct FeedLinkHost {
    std::string host;
    bool ok = false;
};

constexpr size_t kFeedHeaderBytes = 24;

struct FeedFrameHeader {
    uint16_t version = 0;
    uint16_t width = 0;   // only checked; the picture's size is the decoded JPEG's
    uint16_t height = 0;
    uint8_t format = 0;
    uint8_t stream = 0;   // the channel index the frame is meant for
    uint32_t tag = 0;     // carried with the picture, never interpreted
    double barStamp = 0;  // musical position of the picture in bars
};

// Checks one binary message in order: "short", "badMagic", "badVersion", "badFormat",
// "badSize", "notJpeg". Returns the reason of the first failing check, or nullptr when the
// frame is well formed (header filled; the JPEG starts at kFeedHeaderBytes). The stream is
// read but not compared: a frame for the other channel is dropped without a reason.
const char* checkFeedFrame(const uint8_t* bytes, size_t length, FeedFrameHeader& header);

// A text message from the peer, read as a flat JSON object.
struct FeedControl {
    enum Type { Other, State, Error };
    Type type = Other;
    int stream = -1;  // the "stream" member truncated (saturating); -1 when absent or not a number
    int fps = 0;      // "video-state": the "fps" member truncated (saturating) when above 0, else 0
};
// False for text that is not a JSON object (nothing to act on).
bool readFeedControl(const char* text, size_t length, FeedControl& out);

// The "video-subscribe" text. channel is sent only when it is 0..11.
std::string feedSubscribeMessage(int stream, const std::string& panel, int channel, int width, int height, int fps);

// Compares two host names after folding every name of this machine's loopback (the empty
// name, "::1", "[::1]", "localhost", "127.x") into one; otherwise byte for byte.
bool feedSameHost(const std::string& a, const std::string& b);

// The connection target for an endpoint ("auto" or host:port, already validated), path "/".
// "auto" goes to the audio link's host when the link is ok and names one, else 127.0.0.1, at
// autoPort. A host in square brackets loses them.
WsTarget feedTarget(const std::string& endpoint, const FeedLinkHost* link, int autoPort);

}  // namespace virel
