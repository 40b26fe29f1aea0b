/*
 * Runs one channel's live feed. choose() writes the request into the inactive one of two slots and
 * flips the index, then either starts the client and decode threads, asks for a re-subscribe, or
 * closes the connection so the client reconnects. On the client thread, the callbacks set up by
 * wire() resolve the target, subscribe once connected, track the live state from frames, peer
 * texts, ticks and close reasons, and park each valid frame in the single pending slot. The decode
 * thread takes that frame, decodes it and leaves the picture in the newest slot for takeNewest().
 * changed_ and geometryChanged_ flag visible changes until the frame thread's take calls clear
 * them.
 */
#include "sources/feed_source.h"

#include <algorithm>
#include <utility>

namespace virel {

namespace {
// Nanoseconds per millisecond; now() counts in nanoseconds, so kHostCheckNs is 500 ms.
constexpr uint64_t kMs = 1000000ULL;
constexpr uint64_t kHostCheckNs = 500 * kMs;
}  // namespace

const char* feedLiveStateName(int state) {
    switch (state) {
        case FeedLive: return "live";
        case FeedStalled: return "stalled";
        case FeedRefused: return "refused";
        case FeedLost: return "lost";
        default: return "connecting";
    }
}

FeedSource::FeedSource(int channelIndex) : channelIndex_(channelIndex) { wire(); }

FeedSource::~FeedSource() {
    release();
    // release() has already joined both threads, so nothing else can touch the slots when the
    // undelivered pictures are freed here.
    delete pending_.exchange(nullptr);
    delete newest_.exchange(nullptr);
}

void FeedSource::setEnv(FeedEnv env) {
    env_ = std::move(env);
    if (!env_.client.nowNs) env_.client.nowNs = wsClientNowNs;
    wire();
}

uint64_t FeedSource::now() const { return env_.client.nowNs ? env_.client.nowNs() : wsClientNowNs(); }

void FeedSource::setLive(uint8_t state) {
    // changed_ is raised only when the state really moves, so each frame of a live feed does not
    // flag a change again.
    if (liveState_.exchange(state) != state) changed_.store(true);
}

LiveRequest FeedSource::activeRequest() const {
    std::lock_guard<std::mutex> lock(slotMutex_);
    // Copying under slotMutex_ means the strings are never read while choose() writes a slot; the
    // caller gets a snapshot.
    return requests_[activeRequest_.load()];
}

void FeedSource::wire() {
    client_.targets = [this] {
        // Records the generation this connection is made for; onTick closes the connection once
        // choose() has bumped it, so the next connect resolves the new endpoint.
        seenGeneration_ = generation_.load();
        return std::vector<WsTarget>{resolve()};
    };
    client_.onConnectFail = [this](WsConnectFail kind, const std::string& m) { onConnectFail(kind); };
    client_.onConnected = [this](const WsTarget& t) { onConnected(t); };
    client_.onText = [this](const char* text, size_t n) { onControl(text, n); };
    client_.onBinary = [this](const char* bytes, size_t n) { onFrame(bytes, n); };
    // The returned milliseconds go back to the client: onClosed gives retryMs after a refusal and
    // 0 otherwise.
    client_.onClosed = [this](const WsCloseInfo& info) { return onClosed(info); };
    // Ticks while disconnected do nothing, since stall and retry checks need an open connection.
    client_.onTick = [this](bool connected) {
        if (connected) onTick();
    };
}

WsTarget FeedSource::resolve() const {
    const LiveRequest r = activeRequest();
    FeedLinkHost link;
    // Only "auto" consults the audio link; without linkHost, feedTarget falls back to 127.0.0.1.
    const bool haveLink = r.endpoint == "auto" && env_.linkHost;
    if (haveLink) link = env_.linkHost();
    return feedTarget(r.endpoint, haveLink ? &link : nullptr, env_.port);
}

std::string FeedSource::subscribeMessage() const {
    const LiveRequest r = activeRequest();
    // A negative onkaChannel follows setFollowChannel's value; if that is still -1,
    // feedSubscribeMessage leaves the channel out.
    const int c = r.onkaChannel >= 0 ? r.onkaChannel : followChannel_.load();
    // "deck" uses the deck size and rate (1280x720 at 15 fps by default); any other panel uses the
    // panel ones (640x360 at 30).
    const bool deck = r.panel == "deck";
    return feedSubscribeMessage(channelIndex_, r.panel, c, deck ? env_.deckWidth : env_.panelWidth,
                                deck ? env_.deckHeight : env_.panelHeight, deck ? env_.deckFps : env_.panelFps);
}

void FeedSource::checkHost() {
    FeedLinkHost link;
    if (env_.linkHost) link = env_.linkHost();
    // True only when the link exists, reports ok and names the connected host, with loopback names
    // counted as one.
    sameHost_.store(env_.linkHost && link.ok && feedSameHost(connectedHost_, link.host));
    // Only "auto" can move: if the link now points elsewhere, closing lets the targets callback
    // resolve the new host.
    if (activeRequest().endpoint != "auto") return;
    const WsTarget t = resolve();
    if (!feedSameHost(t.host, connectedHost_) || t.port != connectedPort_) client_.requestClose();
}

void FeedSource::sendSubscribe() {
    client_.sendText(subscribeMessage());
    // Stamped so that onTick spaces repeat subscribes by retryMs while the peer reports an error.
    lastSubscribeNs_ = now();
}

void FeedSource::onConnected(const WsTarget& target) {
    connectedHost_ = target.host;
    connectedPort_ = target.port;
    // The subscription sent below already carries the current request and follow channel, so
    // earlier re-subscribe flags are dropped.
    resubscribe_.store(false);
    followChanged_.store(false);
    uint8_t refused = FeedRefused;
    // Only a refused feed goes back to connecting; lost or stalled stays until a frame arrives.
    if (liveState_.compare_exchange_strong(refused, FeedConnecting)) changed_.store(true);
    lastHostCheckNs_ = 0;
    checkHost();
    sendSubscribe();
}

void FeedSource::onFrame(const char* data, size_t length) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data);
    FeedFrameHeader h;
    if (checkFeedFrame(bytes, length, h) != nullptr) return;  // bad frames change nothing
    // Frames for another channel's stream are dropped just like bad ones.
    if (h.stream != channelIndex_) return;
    const uint64_t t = now();
    lastFrameNs_ = t;
    hadFrames_.store(true);
    // A frame shows the peer is serving again, so its earlier error no longer drives retries.
    peerError_ = false;
    setLive(FeedLive);
    // Copies the JPEG without its 24-byte header and stamps it with the receive time.
    auto* jpeg = new Jpeg{std::string(data + kFeedHeaderBytes, length - kFeedHeaderBytes), h.tag, h.barStamp, t};
    // An older undecoded frame is freed, so a peer faster than the decoder only costs dropped
    // frames.
    delete pending_.exchange(jpeg);
    {
        // Taking the lock orders this store before the decode thread's check of pending, so a
        // wake-up is never lost between its check and its wait.
        std::lock_guard<std::mutex> lock(decodeMutex_);
    }
    decodeWake_.notify_one();
}

void FeedSource::onControl(const char* text, size_t length) {
    FeedControl c;
    if (!readFeedControl(text, length, c) || c.stream != channelIndex_) return;
    if (c.type == FeedControl::State) {
        // An fps of 0 (absent or not positive) keeps the last known peer rate.
        if (c.fps > 0) peerFps_ = c.fps;
        peerError_ = false;
    } else if (c.type == FeedControl::Error) {
        peerError_ = true;
        // While refused with peerError_ set, onTick re-sends the subscription every retryMs until
        // a frame or a state text arrives.
        setLive(FeedRefused);
    }
}

void FeedSource::onTick() {
    const uint64_t t = now();
    // choose() switched the endpoint: closing makes the client reconnect through the targets
    // callback.
    if (seenGeneration_ != generation_.load()) {
        client_.requestClose();
        return;
    }
    if (t > lastHostCheckNs_ + kHostCheckNs) {
        lastHostCheckNs_ = t;
        checkHost();
    }
    bool follow = false;
    // The follow flag is consumed only when the request has no fixed onkaChannel.
    if (activeRequest().onkaChannel < 0) follow = followChanged_.exchange(false);
    const bool again = resubscribe_.exchange(false);
    if (again || follow) {
        sendSubscribe();
    } else if (liveState_.load() == FeedRefused && peerError_ && t > lastSubscribeNs_ + env_.retryMs * kMs) {
        sendSubscribe();
    }
    if (liveState_.load() == FeedLive && lastFrameNs_ != 0) {
        // The stall window is three frame intervals, but never shorter than stallMs. At 30 fps
        // three frames take 100 ms, so the 1000 ms default applies; at 1 fps the window is 3 s.
        const int fps = peerFps_ > 0 ? peerFps_ : (env_.panelFps >= 1 ? env_.panelFps : 0);
        const uint64_t window = fps > 0 ? 3000000000ULL / static_cast<uint64_t>(fps) : 0;
        if (t > lastFrameNs_ + std::max(window, uint64_t(env_.stallMs) * kMs)) {
            uint8_t live = FeedLive;
            // Only a live feed can become stalled; the next frame makes it live again.
            if (liveState_.compare_exchange_strong(live, FeedStalled)) changed_.store(true);
        }
    }
}

void FeedSource::onConnectFail(WsConnectFail kind) {
    // A stop leaves the state alone, and lost stays lost until reset() on a new choice.
    if (kind == WsConnectFail::Stopping || liveState_.load() == FeedLost) return;
    // A feed that has shown frames counts as lost. One that never had any counts as refused when
    // the peer turned it down, and as still connecting otherwise.
    if (hadFrames_.load()) setLive(FeedLost);
    else if (kind == WsConnectFail::Refused || kind == WsConnectFail::Upgrade) setLive(FeedRefused);
    else setLive(FeedConnecting);
}

unsigned FeedSource::onClosed(const WsCloseInfo& info) {
    sameHost_.store(false);
    // Closes asked for by stop or requestClose (endpoint change, host move) keep the state and
    // reconnect without delay.
    if (info.kind == WsCloseInfo::Stopped || info.kind == WsCloseInfo::Requested) return 0;
    if (hadFrames_.load()) {
        setLive(FeedLost);
        return 0;
    }
    if (info.kind == WsCloseInfo::PeerClose || info.kind == WsCloseInfo::Lost) {
        setLive(FeedRefused);
        // With no frames yet, a peer close or a lost connection counts as a refusal, and the
        // client waits retryMs before reconnecting.
        return env_.retryMs;
    }
    setLive(FeedConnecting);
    return 0;
}

void FeedSource::reset() {
    // Forgets earlier frames, so failures of the new connection report refused or connecting
    // rather than lost.
    hadFrames_.store(false);
    setLive(FeedConnecting);
}

bool FeedSource::choose(const LiveRequest& request, std::string& error) {
    if (request.kind != LiveRequest::Kind::Feed) {
        error = "not a feed request";
        return false;
    }
    if (!env_.decode) {
        error = "this feed has no decoder";
        return false;
    }
    std::lock_guard<std::mutex> lock(chooseMutex_);
    bool sameEndpoint = false, sameAll = false;
    {
        std::lock_guard<std::mutex> slots(slotMutex_);
        // Before the first choose, or after release(), there is no request to compare with, so the
        // request is treated as a new endpoint.
        if (loaded_.load()) {
            const LiveRequest& a = requests_[activeRequest_.load()];
            sameEndpoint = a.endpoint == request.endpoint;
            sameAll = sameEndpoint && a.panel == request.panel && a.onkaChannel == request.onkaChannel;
        }
        // The new request is written to the inactive slot before its index is published.
        const int next = activeRequest_.load() ^ 1;
        requests_[next] = request;
        activeRequest_.store(next);
    }
    if (request.fitGiven) setFit(request.fit);
    loaded_.store(true);
    changed_.store(true);
    // The first choice starts the threads. The same endpoint re-subscribes only if the panel or
    // channel differ, while a new endpoint bumps the generation and closes the connection.
    if (!threadsRunning_) {
        reset();
        startThreads();
    } else if (sameEndpoint) {
        if (!sameAll) resubscribe_.store(true);
    } else {
        reset();
        generation_.fetch_add(1);
        client_.requestClose();
    }
    return true;
}

void FeedSource::startThreads() {
    {
        std::lock_guard<std::mutex> lock(decodeMutex_);
        decodeRunning_ = true;
    }
    decodeThread_ = std::thread([this] { decodeLoop(); });
    // The client starts after the decode thread is running.
    client_.start(env_.client);
    threadsRunning_ = true;
}

void FeedSource::release() {
    std::lock_guard<std::mutex> lock(chooseMutex_);
    client_.stop();
    {
        std::lock_guard<std::mutex> d(decodeMutex_);
        decodeRunning_ = false;
    }
    decodeWake_.notify_all();
    if (decodeThread_.joinable()) decodeThread_.join();
    threadsRunning_ = false;
    // loaded_ goes false, so the next choose() starts the threads again; the pictures, ready_ and
    // the live state are kept.
    loaded_.store(false);
}

void FeedSource::decodeLoop() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(decodeMutex_);
            // Wakes when stopped or when a frame is pending; a stop wins even with a frame
            // waiting.
            decodeWake_.wait(lock, [this] { return !decodeRunning_ || pending_.load() != nullptr; });
            if (!decodeRunning_) return;
        }
        std::unique_ptr<Jpeg> jpeg(pending_.exchange(nullptr));
        if (!jpeg) continue;
        auto image = std::make_unique<FeedImage>();
        image->tag = jpeg->tag;
        image->barStamp = jpeg->barStamp;
        image->receivedNs = jpeg->receivedNs;
        std::string error;
        if (!env_.decode(reinterpret_cast<const uint8_t*>(jpeg->bytes.data()), jpeg->bytes.size(), *image, error) ||
            image->width <= 0 || image->height <= 0)
            continue;  // the previous picture stays
        // Only a size change raises geometryChanged_; pictures of the same size just replace the
        // newest.
        if (image->width != width_.load() || image->height != height_.load()) {
            width_.store(image->width);
            height_.store(image->height);
            geometryChanged_.store(true);
            changed_.store(true);
        }
        // An untaken older picture is freed, so the frame thread always gets the latest.
        delete newest_.exchange(image.release());
        // Only the first decoded picture flags ready; it stays true after that, release()
        // included.
        if (!ready_.exchange(true)) changed_.store(true);
    }
}

// Hands ownership to the caller and empties the slot, so a second call before the next decode
// returns null.
std::unique_ptr<FeedImage> FeedSource::takeNewest() { return std::unique_ptr<FeedImage>(newest_.exchange(nullptr)); }

void FeedSource::setFollowChannel(int channel) {
    if (followChannel_.exchange(channel) != channel) followChanged_.store(true);
}

bool FeedSource::load(const std::string&, std::string& error) {
    error = "a feed has no path";
    return false;
}

void FeedSource::setFit(FitMode mode) {
    // A new mode changes how the picture is placed, so it raises geometryChanged_ like a size
    // change.
    if (fit_.exchange(static_cast<uint8_t>(mode)) != static_cast<uint8_t>(mode)) {
        geometryChanged_.store(true);
        changed_.store(true);
    }
}

double FeedSource::displayAspect() const {
    const int w = width_.load(), h = height_.load();
    // Gives 0.0 until a picture has been decoded; 1280x720 gives 1.777.
    return w > 0 && h > 0 ? static_cast<double>(w) / h : 0.0;
}

}  // namespace virel
