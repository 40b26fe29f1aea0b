// The audio link's session: endpoint and rooms, the client's wiring, pings, streams, refusals,
// and the "audioLink" event.
#include "audiolink/audio_link.h"

#include <time.h>

#include <cmath>
#include <cstdlib>

#include "net/json.h"

namespace virel {

namespace {

// Link times are monotonic nanoseconds, so one millisecond is 1,000,000 of them; a refused room is
// skipped for 30 s and retried 3 s after a refusal.
constexpr uint64_t kMs = 1000000ull;
constexpr uint64_t kRoomCooldownNs = 30000 * kMs;
constexpr unsigned kRefusedRetryMs = 3000;

// Limits the trim to 0..200 ms, so 350 gives 200; zero, negatives and NaN give 0 because !(ms > 0)
// holds for each of them.
float clampTrim(float ms) {
    if (!(ms > 0)) return 0;  // NaN as well
    return ms > 200 ? 200 : ms;
}

std::string peerName(const std::string& host, int port) { return host + ":" + std::to_string(port); }

}  // namespace

// Whole seconds are scaled to nanoseconds and the nanosecond part is added, giving one 64-bit
// monotonic count.
uint64_t audioLinkNowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

AudioLink::~AudioLink() { stop(); }

// start installs the clock function; until then, or when null was stored, the host's monotonic
// clock is used.
uint64_t AudioLink::now() const {
    uint64_t (*fn)() = now_.load();
    return fn ? fn() : audioLinkNowNs();
}

bool AudioLink::autoMode() const {
    std::lock_guard<std::mutex> lock(endpointMutex_);
    return auto_;
}

std::string AudioLink::endpoint() const {
    std::lock_guard<std::mutex> lock(endpointMutex_);
    // The text is cut to 127 characters however long host and path are.
    std::string text = "ws://" + host_ + ":" + std::to_string(port_) + path_;
    if (text.size() > 127) text.resize(127);
    return text;
}

std::string AudioLink::host() const {
    std::lock_guard<std::mutex> lock(endpointMutex_);
    return host_;
}

// The caller holds lifecycleMutex_. The client is stopped first so no client callback runs
// alongside the teardown. Decay is run 2 s ahead, past its one-second span, so the level lanes are
// released at once instead of fading.
void AudioLink::stopLocked() {
    if (!running_.load()) return;
    client_.stop();
    running_.store(false);
    const uint64_t t = now();
    core.disconnected(t);
    core.runDecay(t + 2000 * kMs);  // the decaying level lanes are released at once
    core.linkState.store(kLinkOff);
}

void AudioLink::stop() {
    std::lock_guard<std::mutex> lock(lifecycleMutex_);
    stopLocked();
}

// Any running link is stopped first, so a restart never overlaps two clients. Auto mode ignores
// the configured host, port and path and starts from the local default instrument; targets()
// supplies the other candidates. wire() runs before client_.start so every callback is set before
// the client thread can call it.
void AudioLink::start(LinkBus* bus, const Config& cfg, uint64_t (*nowFn)()) {
    std::lock_guard<std::mutex> lock(lifecycleMutex_);
    stopLocked();
    {
        std::lock_guard<std::mutex> ep(endpointMutex_);
        auto_ = cfg.autoMode;
        host_ = cfg.autoMode ? "127.0.0.1" : cfg.host;
        port_ = cfg.autoMode ? kOnkaDefaultPort : cfg.port;
        path_ = cfg.autoMode ? "/" : cfg.path;
        onsets_ = cfg.onsets;
        onsetThreshold_ = cfg.onsetThreshold;
        trimSetting_ = cfg.trimMs;
        pingMs_ = cfg.pingMs;
    }
    now_.store(nowFn ? nowFn : audioLinkNowNs);
    core.bus = bus;
    core.trimMs.store(clampTrim(cfg.trimMs));
    core.linkState.store(kLinkWaiting);
    wire();
    WsClient::Config wc;
    wc.initialBackoffMs = 250;
    wc.maxBackoffMs = 4000;
    wc.idleTimeoutMs = 10000;
    wc.connectTimeoutMs = 2000;
    wc.handshakeTimeoutMs = 3000;
    wc.pollUs = 1000;
    // The client's timeouts and backoff read the same injectable clock as the link.
    wc.nowNs = [this] { return now(); };
    running_.store(true);
    client_.start(wc);
}

// Endpoint text is checked before anything is stopped, so a bad text leaves the running link
// untouched. An endpoint other than "off" returns after the restart, so the trim-only branch below
// runs only for a null endpoint or "off".
bool AudioLink::apply(LinkBus* bus, const std::string* endpointText, const float* trimMs, std::string& error) {
    if (endpointText && *endpointText == "off") {
        std::lock_guard<std::mutex> lock(lifecycleMutex_);
        stopLocked();
    } else if (endpointText) {
        Config config;  // fixed mode, port 9998, path "/": what the text does not state
        {
            std::lock_guard<std::mutex> ep(endpointMutex_);
            // Seeding from the current host and settings is what lets parseEndpoint change only
            // what the text states.
            config.host = host_;
            config.onsets = onsets_;
            config.onsetThreshold = onsetThreshold_;
            config.trimMs = trimSetting_;
            config.pingMs = pingMs_;
        }
        if (!parseEndpoint(*endpointText, config)) {
            error = "an audio endpoint is off, auto, a port, host:port or ws://host:port/path";
            return false;
        }
        // Without a new trim the restart keeps the already clamped trim in use.
        config.trimMs = trimMs ? *trimMs : core.trimMs.load();
        start(bus, config, now_.load());
        return true;
    }
    if (trimMs) {
        // The core gets the clamped value, while trimSetting_ keeps the raw one, which the next
        // start clamps again.
        core.trimMs.store(clampTrim(*trimMs));
        std::lock_guard<std::mutex> ep(endpointMutex_);
        trimSetting_ = *trimMs;
    }
    return true;
}

void AudioLink::setRooms(const std::vector<std::string>& list) {
    std::lock_guard<std::mutex> lock(endpointMutex_);
    rooms_.clear();
    for (const std::string& text : list) {
        if (rooms_.size() >= 8) break;
        const size_t colon = text.rfind(':');
        if (colon == std::string::npos || colon < 1) continue;
        // atoi's reading (leading digits count), without its overflow: strtol saturates.
        const long port = std::strtol(text.c_str() + colon + 1, nullptr, 10);
        if (port < 1024 || port > 65535) continue;
        const std::string host = text.substr(0, colon);
        int dots = 0;
        bool dotted = true;
        for (char c : host) {
            if (c == '.')
                ++dots;
            else if (c < '0' || c > '9')
                dotted = false;
        }
        if (!dotted || dots != 3) continue;
        rooms_.emplace_back(host, static_cast<int>(port));
    }
}

std::vector<std::string> AudioLink::rooms() const {
    std::lock_guard<std::mutex> lock(endpointMutex_);
    std::vector<std::string> out;
    for (const auto& [host, port] : rooms_) out.push_back(peerName(host, port));
    return out;
}

// now() is read before taking the lock. Auto mode tries the local onka port, then the local mivra
// port, then each room whose cooldown has passed; expired entries stay in cooldown_ but no longer
// filter.
std::vector<WsTarget> AudioLink::targets() {
    const uint64_t t = now();
    std::lock_guard<std::mutex> lock(endpointMutex_);
    if (!auto_) return {WsTarget{host_, port_, path_}};
    std::vector<WsTarget> list{{"127.0.0.1", kOnkaDefaultPort, "/"}, {"127.0.0.1", kMivraDefaultPort, "/"}};
    for (const auto& [host, port] : rooms_) {
        const auto it = cooldown_.find(peerName(host, port));
        if (it != cooldown_.end() && it->second > t) continue;
        list.push_back(WsTarget{host, port, "/"});
    }
    return list;
}

// Every callback set here runs on the client thread.
void AudioLink::wire() {
    client_.targets = [this] { return targets(); };
    client_.onAttempt = [this](bool retry) {
        if (retry) core.reconnects.fetch_add(1);
        core.linkState.store(kLinkConnecting);
    };
    // Recording each tried target keeps endpoint() and host() current, and gives onClosed the peer
    // to put on cooldown.
    client_.onTry = [this](const WsTarget& target) {
        std::lock_guard<std::mutex> lock(endpointMutex_);
        host_ = target.host;
        port_ = target.port;
        path_ = target.path.empty() ? "/" : target.path;
    };
    client_.onConnectFail = [this](WsConnectFail, const std::string&) { core.linkState.store(kLinkWaiting); };
    client_.onConnected = [this](const WsTarget& target) {
        const uint64_t t = now();
        // Another instrument (or the same one on another port) stamps with a clock of its own.
        const std::string peer = peerName(target.host, target.port);
        // Clock offsets belong to one peer's clock, so the offset window restarts only when the
        // peer changes.
        if (peer != lastPeer_) core.resetClock();
        lastPeer_ = peer;
        core.connected(t);
        bool onsets;
        {
            std::lock_guard<std::mutex> lock(endpointMutex_);
            onsets = onsets_;
        }
        // armed_ false makes onText send the onset request after the first message. Clearing
        // streamsOn_ makes onTick resend stream requests on this connection, and setting lastPing_
        // delays the first ping by a full interval.
        armed_ = !onsets;
        streamsOn_ = false;
        core.degraded.store(onsets);
        lastPing_ = t;
    };
    // The message is handled before arming, so a hello in that first message has already set the
    // engine kind and protocol that choose whether and how to ask for onsets.
    client_.onText = [this](const char* data, size_t len) {
        core.onMessage(data, len, now());
        if (!armed_) {
            armed_ = true;
            if (core.engineKind.load() != kEngineOnka2) {
                float threshold;
                {
                    std::lock_guard<std::mutex> lock(endpointMutex_);
                    threshold = onsetThreshold_;
                }
                client_.sendText(AudioLinkCore::armOnsetsMessage(threshold, core.protocol.load()));
            }
        }
    };
    // Only a peer close with the refused code marks the link refused and returns a 3000 ms retry;
    // every other close returns 0. In auto mode a refusing remote room is skipped for 30 s, while
    // the local host never is.
    client_.onClosed = [this](const WsCloseInfo& info) -> unsigned {
        const uint64_t t = now();
        core.disconnected(t);
        if (info.kind != WsCloseInfo::PeerClose || info.code != kRefusedCloseCode) return 0;
        core.closeCode.store(kRefusedCloseCode);
        core.linkState.store(kLinkRefused);
        std::lock_guard<std::mutex> lock(endpointMutex_);
        if (auto_ && host_ != "127.0.0.1") cooldown_[peerName(host_, port_)] = t + kRoomCooldownNs;
        return kRefusedRetryMs;
    };
    client_.onTick = [this](bool connected) {
        const uint64_t t = now();
        // The core ticks even while disconnected, so due onsets, decay and state changes keep
        // running.
        core.tick(t);
        if (!connected) return;
        const bool wanted = streamsWanted.load() && core.engineKind.load() == kEngineOnka2;
        // Stream requests are sent only when the wanted state changes, and only to an onka v2
        // engine.
        if (wanted != streamsOn_) {
            streamsOn_ = wanted;
            const char* on = wanted ? "true" : "false";
            client_.sendText(std::string("{\"type\":\"grains-stream\",\"enabled\":") + on + "}");
            client_.sendText(std::string("{\"type\":\"output-stream\",\"enabled\":") + on + "}");
        }
        int pingMs;
        {
            std::lock_guard<std::mutex> lock(endpointMutex_);
            pingMs = pingMs_;
        }
        // t > lastPing_ keeps a backwards clock from wrapping the unsigned difference; a ping
        // interval of 0 or less disables pings.
        if (pingMs > 0 && t > lastPing_ && t - lastPing_ > static_cast<uint64_t>(pingMs) * kMs) {
            lastPing_ = t;
            client_.sendText(core.protocol.load() >= 2 ? "{\"type\":\"ping\"}" : "{\"event\":\"ping\"}");
        }
    };
    // The client can wake at the earliest pending onset; 0 means none is pending.
    client_.nextWakeNs = [this] { return core.nextDueNs(); };
}

std::string AudioLink::learnLane(int lane, bool learn, bool clear) {
    if (!core.learnLane(lane, learn, clear)) return {};
    return encode();
}

namespace {

// A comma goes before every item but the first, since out.size() > 1 only once something follows
// "["; an empty list gives "[]".
std::string stringArray(const std::vector<std::string>& items) {
    std::string out = "[";
    for (const std::string& s : items) {
        if (out.size() > 1) out += ',';
        out += '"';
        out += jsonEscape(s);
        out += '"';
    }
    return out + "]";
}

}  // namespace

std::string AudioLink::encode() const {
    const uint64_t t = now();
    const AudioLinkCore& c = core;
    int channels = 0;
    if (LinkBus* bus = c.linkBus()) {
        uint64_t at = 0;
        const int count = bus->channelCount(at);
        // Channels count only when the bus report is stamped within the last 500 ms or later than
        // now; otherwise 0 is reported.
        if (at != 0 && (at >= t || t - at < 500 * kMs)) channels = count < 0 ? 0 : count;
    }

    std::vector<AudioLinkCore::OnkaLane> lanes;
    std::vector<std::vector<std::string>> engaged;
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        // The snapshot does not wait for the lock: when it is busy the cached lanes are reused and
        // the cached engaged lists are resized to the current channel count.
        if (c.tryMirrorSnapshot(channels, lanes, engaged)) {
            cachedLanes_ = lanes;
            cachedEngaged_ = engaged;
        } else {
            lanes = cachedLanes_;
            engaged = cachedEngaged_;
            engaged.resize(static_cast<size_t>(channels));
        }
    }

    JsonWriter w("audioLink");
    w.str("endpoint", endpoint());
    w.str("mode", !running_.load() ? "off" : (autoMode() ? "auto" : "fixed"));
    w.integer("channels", channels);
    std::string laneList = "[";
    for (const AudioLinkCore::OnkaLane& lane : lanes) {
        JsonWriter l;
        l.str("name", lane.label);
        l.sep("learning") += lane.learning ? "true" : "false";
        if (laneList.size() > 1) laneList += ',';
        laneList += l.str();
    }
    w.raw("onkaLanes", laneList + "]");
    w.raw("samples", stringArray(c.sampleNameList(channels)));
    const int64_t inUse = c.inUseMask();
    // -1 means the set is unknown and the field is left out; otherwise the set bits of 0..31 are
    // listed, so 5 gives [0,2].
    if (inUse != -1) {
        std::string bits = "[";
        for (int b = 0; b < 32; ++b) {
            if (!(inUse & (int64_t{1} << b))) continue;
            if (bits.size() > 1) bits += ',';
            bits += std::to_string(b);
        }
        w.raw("inUse", bits + "]");
    }
    std::string engagedList = "[";
    for (const auto& list : engaged) {
        if (engagedList.size() > 1) engagedList += ',';
        engagedList += stringArray(list);
    }
    w.raw("engaged", engagedList + "]");
    w.integer("onkaParamsRev", c.paramsRev.load());
    const int state = c.linkState.load();
    w.str("state", audioLinkStateName(state));
    if (state == kLinkRefused && c.closeCode.load() == kRefusedCloseCode) w.str("refusal", "the host is not sharing");
    w.str("engine", audioEngineName(c.engineKind.load()));
    w.sep("onsets") += c.onsetsEnabled.load() ? "true" : "false";
    w.sep("degraded") += c.degraded.load() ? "true" : "false";
    w.integer("messages", static_cast<long long>(c.messages.load()));
    w.integer("onsetCount", static_cast<long long>(c.onsetCount.load()));
    w.integer("parseErrors", static_cast<long long>(c.parseErrors.load()));
    w.integer("reconnects", static_cast<long long>(c.reconnects.load()));
    w.num("offsetMs", static_cast<double>(c.offsetNs.load()) / 1e6);
    w.integer("offsetSamples", c.offsetSamples.load());
    w.num("trimMs", c.trimMs.load());
    w.num("rawStrength", c.rawStrength.load());
    w.num("strength", c.strength.load());
    const float reported = c.reportedBpm.load();
    // A tempo the instrument reported wins over the estimated one.
    w.num("bpm", reported > 0 ? static_cast<double>(reported) : c.tempoBpm.load());
    const uint64_t last = c.lastMessageAt.load();
    const uint64_t since = c.connectedAt.load();
    // Up time runs from connecting to the last message, or is 0 before any message since
    // connecting.
    w.num("upSec", since != 0 && since < last ? static_cast<double>(last - since) / 1e9 : 0.0);
    return w.str();
}

}  // namespace virel
