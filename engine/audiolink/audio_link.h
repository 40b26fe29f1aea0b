#pragma once
// AudioLink: the engine's end of the link to a sibling audio instrument. It owns the endpoint
// (a fixed address or "auto": the local instruments on their default ports, then rooms), a
// WsClient with its own thread wired to the receiving AudioLinkCore, and the connection policy
// (onset request, pings, stream requests, refusals and the rooms' cooldown).
//
// Threads: start, stop and apply run on the owner's or control thread and join the client
// thread (never call them under the rack lock); everything the client reports runs on the
// client thread; endpoint, setRooms and the encoders may run anywhere.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "audiolink/audio_link_core.h"
#include "net/ws_client.h"

namespace virel {

constexpr int kOnkaDefaultPort = 9998;
constexpr int kMivraDefaultPort = 9996;
constexpr int kRefusedCloseCode = 4010;

// The host's monotonic clock in nanoseconds, the one the instrument stamps with.
uint64_t audioLinkNowNs();

class AudioLink {
public:
    struct Config {
        std::string host = "127.0.0.1";
        int port = kOnkaDefaultPort;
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

    AudioLink() = default;
    AudioLink(const AudioLink&) = delete;
    AudioLink& operator=(const AudioLink&) = delete;
    // Stops the link, joining its thread.
    ~AudioLink();

    // (Re)starts the link; now may be null (audioLinkNowNs). bus may be null.
    void start(LinkBus* bus, const Config& cfg, uint64_t (*now)());
    // Joins the client thread and releases everything the link published.
    void stop();
    // The setAudioLink command's endpoint ("off", or an endpoint text) and trim; either may be
    // null. False with error set when the endpoint is not one; nothing changes then.
    bool apply(LinkBus* bus, const std::string* endpoint, const float* trimMs, std::string& error);
    void setRooms(const std::vector<std::string>& rooms);
    std::vector<std::string> rooms() const;  // "host:port" of each room kept
    std::string endpoint() const;
    // The host the link points at (the instrument found, in auto mode).
    std::string host() const;
    bool running() const { return running_.load(); }
    bool autoMode() const;
    uint64_t now() const;

    // The "audioLink" event. Never waits for the parameter lock: when it is busy the lanes and
    // engaged lists of the last message are reused.
    std::string encode() const;
    // Lane learning for setOnkaLane: the "audioLink" event, or empty for a lane out of range.
    std::string learnLane(int lane, bool learn, bool clear);

    AudioLinkCore core;
    // The grain and output stream requests; nothing turns them on yet.
    std::atomic<bool> streamsWanted{false};

private:
    void wire();
    void stopLocked();
    std::vector<WsTarget> targets();

    // ---- serialises start, stop and apply (held while the client thread is joined)
    std::mutex lifecycleMutex_;
    WsClient client_;
    std::atomic<bool> running_{false};
    std::atomic<uint64_t (*)()> now_{nullptr};

    // ---- guarded by endpointMutex_
    mutable std::mutex endpointMutex_;
    std::string host_ = "127.0.0.1";
    int port_ = kOnkaDefaultPort;
    bool auto_ = false;
    std::string path_ = "/";
    bool onsets_ = true;
    float onsetThreshold_ = 0;
    float trimSetting_ = 0;
    int pingMs_ = 10000;
    std::vector<std::pair<std::string, int>> rooms_;
    std::map<std::string, uint64_t> cooldown_;

    // ---- client thread only
    bool armed_ = false;
    bool streamsOn_ = false;
    uint64_t lastPing_ = 0;
    std::string lastPeer_;  // host:port of the last instrument connected to

    // ---- guarded by cacheMutex_: what encode() reuses while the parameter lock is busy
    mutable std::mutex cacheMutex_;
    mutable std::vector<AudioLinkCore::OnkaLane> cachedLanes_ = std::vector<AudioLinkCore::OnkaLane>(4);
    mutable std::vector<std::vector<std::string>> cachedEngaged_;
};

// The "audioLink" event (see AudioLink::encode).
inline std::string encodeAudioLink(const AudioLink& link) { return link.encode(); }

}  // namespace virel
