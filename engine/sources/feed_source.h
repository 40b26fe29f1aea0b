#pragma once
// FeedSource: a channel showing a peer's live panel. It owns a reconnecting WsClient to the
// peer, subscribes to one panel, checks and decodes the JPEG frames it receives and hands the
// newest picture to the frame thread. One per input channel; it takes the clip source's place
// while its channel shows a feed.
//
// Threads:
//  - the protocol thread calls choose(), release() and setFit() and reads the state through
//    SourceControl;
//  - the client thread runs every client callback (resolving, host checks, subscribing, the
//    peer's texts and frames, the tick);
//  - the decode thread decodes the newest received frame;
//  - the frame thread takes the newest picture, the changed flags, writes the follow channel
//    and reads sameHost.
// Pictures cross threads through two single slots (pending, newest) where the newest wins: a
// peer faster than the decoder or the display costs dropped frames, never a queue.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "net/ws_client.h"
#include "sources/feed_decoder.h"
#include "sources/feed_wire.h"
#include "sources/source.h"

namespace virel {

// What start-up hands each feed source; the defaults are the values it passes.
struct FeedEnv {
    std::function<bool(const uint8_t* bytes, size_t length, FeedImage& out, std::string& error)> decode;
    std::function<FeedLinkHost()> linkHost;  // where "auto" points; absent: 127.0.0.1
    WsClient::Config client{250, 4000, 10000, 2000, 3000, 1000, wsClientNowNs};  // also the feed's clock
    uint32_t stallMs = 1000;  // shortest silence after which a live feed counts as stalled
    uint32_t retryMs = 3000;  // back-off after a refusal; re-subscribe interval while the peer errs
    int port = 9993;          // the peer's port for the endpoint "auto"
    int panelWidth = 640, panelHeight = 360, panelFps = 30;
    int deckWidth = 1280, deckHeight = 720, deckFps = 15;
};

enum FeedLiveState : uint8_t { FeedConnecting = 0, FeedLive = 1, FeedStalled = 2, FeedRefused = 3, FeedLost = 4 };

// "connecting", "live", "stalled", "refused", "lost"; "connecting" for anything else.
const char* feedLiveStateName(int state);

class FeedSource final : public SourceControl {
public:
    explicit FeedSource(int channelIndex);
    // Releases (joins the client and decode threads), then frees the undelivered pictures.
    ~FeedSource() override;
    FeedSource(const FeedSource&) = delete;
    FeedSource& operator=(const FeedSource&) = delete;

    // Start-up, before the first choose.
    void setEnv(FeedEnv env);

    // Protocol thread. False only for a request that is not a feed ("not a feed request") or
    // a feed without a decoder ("this feed has no decoder").
    bool choose(const LiveRequest& request, std::string& error);
    // Protocol thread, destructor. Stops the client and the decode thread; the last picture,
    // ready and the live state stay.
    void release();

    // ---- SourceControl
    bool load(const std::string& path, std::string& error) override;
    void play() override {}
    void pause() override {}
    void seek(double) override {}
    void setLoop(bool) override {}
    void setRate(float) override {}
    void setFit(FitMode mode) override;
    std::string kind() const override { return "feed"; }
    std::string path() const override { return ""; }
    bool loaded() const override { return loaded_.load(); }
    bool ready() const override { return ready_.load(); }
    bool playing() const override { return false; }
    bool looping() const override { return false; }
    float rate() const override { return 1.0f; }
    double position() const override { return 0; }
    double duration() const override { return 0; }
    int width() const override { return width_.load(); }
    int height() const override { return height_.load(); }
    double displayAspect() const override;
    FitMode fit() const override { return static_cast<FitMode>(fit_.load()); }
    bool live() const override { return true; }
    std::optional<std::string> liveState() const override { return std::string(feedLiveStateName(liveState_.load())); }
    std::optional<LiveRequest> liveRequest() const override { return activeRequest(); }

    // ---- frame thread
    // The rack channel's follow.audio value; a change re-subscribes when the request follows.
    void setFollowChannel(int channel);
    // The newest decoded picture not yet taken, or null.
    std::unique_ptr<FeedImage> takeNewest();
    bool takeChanged() { return changed_.exchange(false); }
    bool takeGeometryChanged() { return geometryChanged_.exchange(false); }
    bool sameHost() const { return sameHost_.load(); }

    int channelIndex() const { return channelIndex_; }
    int liveStateValue() const { return liveState_.load(); }
    // The subscription the active request asks for now.
    std::string subscribeMessage() const;

private:
    struct Jpeg {
        std::string bytes;  // header removed
        uint32_t tag = 0;
        double barStamp = 0;
        uint64_t receivedNs = 0;
    };

    void wire();
    LiveRequest activeRequest() const;
    WsTarget resolve() const;
    uint64_t now() const;
    void setLive(uint8_t state);
    void reset();
    void startThreads();
    void checkHost();
    void sendSubscribe();
    void onConnected(const WsTarget& target);
    void onFrame(const char* bytes, size_t length);
    void onControl(const char* text, size_t length);
    void onTick();
    void onConnectFail(WsConnectFail kind);
    unsigned onClosed(const WsCloseInfo& info);
    void decodeLoop();

    // ---- fixed after start-up
    const int channelIndex_;
    FeedEnv env_;
    WsClient client_;

    // ---- guarded by chooseMutex_: serialises choose() and release(); release joins both
    // threads while holding it, and no callback takes it.
    std::mutex chooseMutex_;
    bool threadsRunning_ = false;

    // ---- guarded by slotMutex_: the two request slots. Short: held only to copy a request in
    // or out, so a reader never copies a string that a second choose() is writing.
    mutable std::mutex slotMutex_;
    LiveRequest requests_[2];
    std::atomic<int> activeRequest_{0};

    // ---- atomics, any thread
    std::atomic<bool> loaded_{false}, ready_{false}, changed_{false}, geometryChanged_{true};
    std::atomic<uint8_t> liveState_{FeedConnecting};
    std::atomic<uint8_t> fit_{static_cast<uint8_t>(FitMode::Fit)};
    std::atomic<int> width_{0}, height_{0};
    std::atomic<int> followChannel_{-1};
    std::atomic<bool> followChanged_{false}, resubscribe_{false}, sameHost_{false}, hadFrames_{false};
    std::atomic<uint64_t> generation_{0};
    std::atomic<Jpeg*> pending_{nullptr};        // newest received, not yet decoded
    std::atomic<FeedImage*> newest_{nullptr};    // newest decoded, not yet shown

    // ---- client thread only
    uint64_t seenGeneration_ = 0;
    std::string connectedHost_;
    int connectedPort_ = 0;
    uint64_t lastFrameNs_ = 0, lastSubscribeNs_ = 0, lastHostCheckNs_ = 0;
    int peerFps_ = 0;
    bool peerError_ = false;

    // ---- decode hand-off: decodeMutex_ guards decodeRunning_ and the wait
    std::mutex decodeMutex_;
    std::condition_variable decodeWake_;
    bool decodeRunning_ = false;
    std::thread decodeThread_;
};

}  // namespace virel
