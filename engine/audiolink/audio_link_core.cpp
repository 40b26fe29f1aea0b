// The audio link's receiving core: intake, telemetry of the three dialects, onsets, grains,
// output meters, the clock map, tempo and transport, decay and the link's lifecycle.
#include "audiolink/audio_link_core.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "audiolink/link_json.h"
#include "net/json.h"
#include "protocol/context.h"

namespace virel {

// NaN, zero and negatives give 0, and values at or above 2^64 (the literal rounds to 2^64 as a
// double) saturate. Other values are truncated, so 3.9 gives 3.
uint64_t truncToU64(double v) {
    if (!(v > 0)) return 0;
    if (v >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<uint64_t>(v);
}

// Names indexed by link state; anything outside 0..5 gives "?".
const char* audioLinkStateName(int state) {
    static const char* const kNames[] = {"off", "connecting", "up", "stalled", "waiting", "refused"};
    return state >= 0 && state <= 5 ? kNames[state] : "?";
}

const char* audioEngineName(int kind) {
    switch (kind) {
        case kEngineMivra: return "mivra";
        case kEngineOnka: return "onka";
        case kEngineOnka2: return "onka v2";
        default: return "?";
    }
}

// ---- clock map and tempo ------------------------------------------------------------------

void AudioClockMap::observe(uint64_t tHost, uint64_t now) {
    // The offset is the local time minus the peer's stamp, clamped to half the int64 range so
    // later sums cannot overflow. A sample farther than kJumpNs from the applied offset resets the
    // map before it is stored.
    const double d = static_cast<double>(now) - static_cast<double>(tHost);
    const int64_t offset = d > 9e18 ? INT64_MAX / 2 : (d < -9e18 ? INT64_MIN / 2 : static_cast<int64_t>(d));
    if (haveOffset) {
        const double err = static_cast<double>(offset) - static_cast<double>(applied);
        if (err > kJumpNs || err < -kJumpNs) reset();
    }
    ring[index] = offset;
    index = (index + 1) % kRing;
    if (count < kRing) ++count;
    // The target is the smallest offset over the last kRing samples, the one that carries the
    // least delay on top of the stamp.
    int64_t smallest = ring[0];
    for (int i = 1; i < count; ++i) smallest = ring[i] < smallest ? ring[i] : smallest;
    target = smallest;
    // The first sample applies at once; later target changes are slewed by tick.
    if (!haveOffset) {
        applied = target;
        haveOffset = true;
        lastTick = now;
    }
}

// Each tick moves applied toward target by elapsed/1000 + 1 ns: 20 ms since the last tick allows
// 20,001 ns. The +1 keeps a slew moving on very short ticks, and applied snaps to the target once
// it is within one step.
void AudioClockMap::tick(uint64_t now) {
    if (!haveOffset) return;
    if (lastTick != 0 && lastTick < now) {
        // 1 ms of correction per second of running: nanoseconds elapsed / 1000.
        const uint64_t elapsed = (now - lastTick) / 1000;
        const int64_t step = elapsed > static_cast<uint64_t>(INT64_MAX / 2) ? INT64_MAX / 2 : static_cast<int64_t>(elapsed);
        const double diff = static_cast<double>(target) - static_cast<double>(applied);
        if (diff > static_cast<double>(step + 1))
            applied += step + 1;
        else if (diff < -static_cast<double>(step + 1))
            applied -= step + 1;
        else
            applied = target;
    }
    lastTick = now;
}

// A beat that falls back by more than 1e-6 clears the history. Beat is fitted against time over
// the last 2 s by least squares, with times in seconds before now, and the slope in beats per
// second times 60 is the tempo. Beats rising 2 per second give 120; fewer than 8 samples or a
// degenerate fit return the previous estimate, and results outside 20..400 give 0.
double AudioTempoEstimator::observe(uint64_t now, double beat) {
    if (count > 0 && beat < lastBeat - 1e-6) {
        count = 0;
        index = 0;
        estimate = 0;
    }
    lastBeat = beat;
    times[index] = now;
    beats[index] = beat;
    index = (index + 1) % kRing;
    if (count < kRing) ++count;
    const uint64_t from = now >= 2000000000ull ? now - 2000000000ull : 0;
    double n = 0, st = 0, sx = 0, stt = 0, stx = 0;
    for (int i = 0; i < count; ++i) {
        // Samples stamped after now are skipped, so a clock step backwards cannot give negative
        // ages.
        if (times[i] < from || times[i] > now) continue;
        const double t = -static_cast<double>(now - times[i]) * 1e-9;
        n += 1;
        st += t;
        sx += beats[i];
        stt += t * t;
        stx += t * beats[i];
    }
    if (n < 8) return estimate;
    const double d = n * stt - st * st;
    if (std::fabs(d) <= 1e-12) return estimate;
    const double bpm = (n * stx - st * sx) / d * 60.0;
    estimate = bpm > 20 && bpm < 400 ? bpm : 0;
    return estimate;
}

// ---- publishing ---------------------------------------------------------------------------

void AudioLinkCore::publish(int lane, float value, uint64_t now) {
    if (!linkBus()) return;
    // A zero time is sent as 1. Lanes up to kLaneBarPhase are marked in freshLanes_, which
    // runDecay and disconnected use to touch only lanes this link wrote.
    linkBus()->setLane(lane, value, now > 0 ? now : 1);
    if (lane <= kLaneBarPhase) freshLanes_ |= static_cast<uint8_t>(1u << lane);
}

void AudioLinkCore::release(int lane) {
    if (!linkBus()) return;
    // Released lanes get value 0 and stamp 1 and drop out of freshLanes_.
    linkBus()->setLane(lane, 0, 1);
    freshLanes_ &= static_cast<uint8_t>(~(1u << lane));
}

// Strength is tanh((raw - threshold) / knee) clamped to 0..1, with the knee floored at 0.001 so it
// never divides by zero. A raw value at or below the threshold still queues an onset, with
// strength 0. The due time is capped at now plus the maximum lead plus trim. When the queue is
// full the onset goes straight to the bus.
void AudioLinkCore::takeOnset(double raw, uint64_t due, uint8_t band, uint64_t now) {
    onsetCount.fetch_add(1);
    rawStrength.store(narrowToFloat(raw));
    float s = 0;
    if (!std::isnan(raw) && raw - kOnsetThreshold > 0) {
        const double v = std::tanh((raw - kOnsetThreshold) / std::max(kOnsetKnee, 0.001f));
        s = std::isnan(v) ? 0.f : narrowToFloat(v < 0 ? 0 : (v > 1 ? 1 : v));
    }
    strength.store(s);
    const uint64_t latest = now + kMaxOnsetLeadNs + static_cast<uint64_t>(trimMs.load() * 1e6f);
    if (due > latest) due = latest;
    if (pendingCount_ < kMaxPending) {
        pending_[pendingCount_++] = PendingOnset{due, s, band};
    } else if (linkBus()) {
        linkBus()->pushTrigger(Trigger{kTriggerOnset, band, s, due});
    }
}

// A due time of 0 counts as 1, so a result of 0 always means nothing is pending.
uint64_t AudioLinkCore::nextDueNs() const {
    uint64_t best = 0;
    for (int i = 0; i < pendingCount_; ++i) {
        const uint64_t due = pending_[i].due > 0 ? pending_[i].due : 1;
        if (best == 0 || due < best) best = due;
    }
    return best;
}

// ---- intake -------------------------------------------------------------------------------

bool AudioLinkCore::onMessage(const char* data, size_t len, uint64_t now) {
    messages.fetch_add(1);
    lastMessageAt.store(now);
    JsonObject msg;
    if (!data || !msg.parse(data, len)) {
        parseErrors.fetch_add(1);
        return false;
    }
    std::string type = msg.str("event", "");
    if (type.empty()) type = msg.str("type", "");
    if (type.empty()) {
        parseErrors.fetch_add(1);
        return false;
    }
    if (type == "hello") {
        onHello(msg);
        return true;
    }
    if (type == "loaded") {
        onLoaded(msg);
        return true;
    }
    const double tHost = linkNum(msg, "tHost", 0);
    if (tHost > 0 && tHost < 9e18) {
        clockMap.observe(static_cast<uint64_t>(tHost), now);
        offsetNs.store(clockMap.applied);
        offsetSamples.store(clockMap.count);
    }
    if (type == "telemetry") {
        handleTelemetry(msg, now);
    } else if (type == "onsets") {
        handleOnsets(msg, now);
    } else if (type == "grains") {
        handleGrains(msg);
    } else if (type == "output") {
        handleOutput(msg);
    } else if (type == "params") {
        handleParams(msg);
        paramsRev.fetch_add(1);
    } else if (type == "value") {
        handleValue(msg, now);
    } else if (type == "state") {
        handleState(msg, now);
    } else if (type == "onsetState") {
        onsetsEnabled.store(msg.flag("enabled", false));
        const int bands = truncToInt(linkNum(msg, "bands", 1));
        // Any band count outside 1..3 falls back to 1.
        onsetBands_ = bands >= 1 && bands <= 3 ? bands : 1;
    }
    return true;
}

// The protocol is clamped to 0..1000. Below 2 the hello is ignored, so protocol and engine stay as
// connected() left them.
void AudioLinkCore::onHello(const JsonObject& msg) {
    int p = truncToInt(linkNum(msg, "protocol", 0));
    if (p < 0 || p > 1000) p = 0;
    if (p < 2) return;
    protocol.store(p);
    engineKind.store(msg.str("engine", "") == "mivra" ? kEngineMivra : kEngineOnka2);
}

// The channel must lie in -1..1023, otherwise -1 is used. The stored name is the text after the
// last slash, kept only for slots below kLinkChannelSlots, while the callbacks fire for any
// channel of 0 or more. An empty path means the sample was unloaded.
void AudioLinkCore::onLoaded(const JsonObject& msg) {
    const double c = linkNum(msg, "channel", -1);
    const int channel = c >= -1 && c <= 1023 ? truncToInt(c) : -1;
    const std::string path = msg.str("path", "");
    if (channel >= 0 && channel < kLinkChannelSlots) {
        const size_t slash = path.rfind('/');
        std::lock_guard<std::mutex> lock(samplesMutex_);
        sampleNames_[channel] = slash == std::string::npos ? path : path.substr(slash + 1);
    }
    if (channel < 0) return;
    if (!path.empty()) {
        if (onSampleLoaded) onSampleLoaded(channel, path, msg.str("uid", ""), msg.raw("meaning"));
    } else if (onSampleUnloaded) {
        onSampleUnloaded(channel);
    }
}

// The dialect is chosen by the first matching key set; telemetry matching none is ignored.
void AudioLinkCore::handleTelemetry(const JsonObject& msg, uint64_t now) {
    if (msg.find("clockBeat") || msg.find("chPeak")) {
        engineKind.store(kEngineMivra);
        handleMivraTelemetry(msg, now);
    } else if (msg.find("masterPhasor") || msg.find("dac")) {
        engineKind.store(kEngineOnka);
        handleOnkaTelemetry(msg, now);
    } else if (msg.find("meters") || msg.find("position")) {
        engineKind.store(kEngineOnka2);
        handleOnka2Telemetry(msg, now);
    }
}

namespace {

// The fractional part in float: 5.25 gives 0.25 and -0.25 gives 0.75; NaN and infinity give 0.
float fracf(double v) {
    const float f = narrowToFloat(v);
    const float r = f - std::floor(f);
    return std::isnan(r) ? 0.f : r;
}

}  // namespace

// The level is the largest finite peak over up to 8 entries, never below 0. Beats per bar come
// from the bus when it gives 1 or more, otherwise 4, so beat 6.5 with 4 beats per bar gives bar
// phase 0.625.
void AudioLinkCore::handleMivraTelemetry(const JsonObject& msg, uint64_t now) {
    double peaks[8];
    const int n = audioJsonNumArray(msg.raw("peak"), peaks, 8);
    if (n > 0) {
        double level = 0;
        for (int i = 0; i < n && i < 8; ++i) {
            if (std::isfinite(peaks[i]) && peaks[i] > level) level = peaks[i];
        }
        publish(kLaneLevel, narrowToFloat(level), now);
        lastLevels_[0] = narrowToFloat(level);
    }
    const JsonValue* beatValue = msg.find("clockBeat");
    if (!beatValue || beatValue->kind != JsonValue::Number || !std::isfinite(beatValue->number)) return;
    const double beat = beatValue->number;
    const int bpb = linkBus() && linkBus()->beatsPerBar() >= 1 ? linkBus()->beatsPerBar() : 4;
    publish(kLaneBeatPhase, fracf(beat), now);
    publish(kLaneBarPhase, fracf(beat / bpb), now);
    const double bpm = tempo_.observe(now, beat);
    tempoBpm.store(bpm);
    if (bpm > 0) {
        publish(kLaneBpm, narrowToFloat(bpm), now);
        if (linkBus()) linkBus()->setTempo(bpm);
    }
    emitTransportTriggers(beat, bpb, now);
}

void AudioLinkCore::handleOnkaTelemetry(const JsonObject& msg, uint64_t now) {
    JsonObject dac(msg.raw("dac"));
    JsonObject out(dac.raw("out"));
    if (!out.empty()) {
        const float level = narrowToFloat(linkNum(out, "peak", 0));
        publish(kLaneLevel, level, now);
        lastLevels_[0] = level;
        // The lo, mid and hi bands go to the three lanes from kLaneBass and are kept at
        // lastLevels_ 1..3 for decay.
        static const char* const kBands[3] = {"lo", "mid", "hi"};
        for (int b = 0; b < 3; ++b) {
            if (!out.find(kBands[b])) continue;
            const float v = narrowToFloat(linkNum(out, kBands[b], 0));
            publish(kLaneBass + b, v, now);
            lastLevels_[1 + b] = v;
        }
    }
    bool gaveTempo = false;
    JsonObject phasor(msg.raw("masterPhasor"));
    const double bpm = linkNum(phasor, "bpm", 0);
    // The sign of the phasor tempo is dropped, and the stutter's onset tempo is used only when the
    // phasor gave none.
    if (bpm != 0) {
        const double v = std::fabs(bpm);
        publish(kLaneBpm, narrowToFloat(v), now);
        if (linkBus()) linkBus()->setTempo(v);
        reportedBpm.store(narrowToFloat(v));
        gaveTempo = true;
    }
    const double pos = linkNum(phasor, "pos", -1);
    if (pos >= 0) publish(kLaneBarPhase, fracf(pos), now);
    JsonObject stutter(msg.raw("stutter"));
    const double onsetBpm = linkNum(stutter, "onsetBpm", 0);
    if (onsetBpm > 0 && !gaveTempo) {
        publish(kLaneBpm, narrowToFloat(onsetBpm), now);
        if (linkBus()) linkBus()->setTempo(onsetBpm);
    }
    if (stutter.flag("onset", false)) {
        // Onsets in telemetry carry no stamp of their own, so they are due at now plus trim.
        takeOnset(linkNum(stutter, "onsetRatio", 1), now + static_cast<uint64_t>(trimMs.load() * 1e6f), 0, now);
        degraded.store(true);
    }
}

void AudioLinkCore::handleOnka2Telemetry(const JsonObject& msg, uint64_t now) {
    JsonObject meters(msg.raw("meters"));
    // The four meters map in order to the four lanes from kLaneLevel.
    static const char* const kMeters[4] = {"output", "low", "mid", "high"};
    for (int m = 0; m < 4; ++m) {
        if (!meters.find(kMeters[m])) continue;
        const float v = narrowToFloat(linkNum(meters, kMeters[m], 0));
        publish(kLaneLevel + m, v, now);
        lastLevels_[m] = v;
    }
    const std::string channels = msg.raw("channels");
    if (linkBus() && !channels.empty()) {
        std::vector<JsonObject> objects;
        if (jsonObjectArray(channels, objects) && !objects.empty()) {
            // Only the first kLinkChannelSlots channels are kept. The read head defaults to the
            // play head, and the peak is taken as its absolute value.
            const int count = objects.size() < kLinkChannelSlots ? static_cast<int>(objects.size()) : kLinkChannelSlots;
            for (int i = 0; i < count; ++i) {
                const float play = narrowToFloat(linkNum(objects[i], "playHead", 0));
                const float read = narrowToFloat(linkNum(objects[i], "readHead", play));
                const float peak = narrowToFloat(std::fabs(linkNum(objects[i], "peak", 0)));
                linkBus()->setChannel(i, play, read, peak);
            }
            linkBus()->setChannelReport(count, now);
            deriveOnka(count, now);
        }
    }
    const double t = linkNum(msg, "tempo", 0);
    if (t != 0) {
        const double v = std::fabs(t);
        publish(kLaneBpm, narrowToFloat(v), now);
        if (linkBus()) linkBus()->setTempo(v);
        reportedBpm.store(narrowToFloat(v));
    }
    const JsonValue* position = msg.find("position");
    const bool havePosition = position && position->kind == JsonValue::Number && std::isfinite(position->number);
    if (havePosition) publish(kLaneBarPhase, fracf(position->number), now);
    if ((t != 0 && std::isfinite(t)) || havePosition) {
        // Tempo and bar position are stored under the clock lock, each with its own stamp, so a
        // message with only one of them leaves the other's age unchanged.
        std::lock_guard<std::mutex> lock(clockMutex_);
        if (t != 0 && std::isfinite(t)) {
            clock_.bpm = t;
            clock_.tempoNs = now;
        }
        if (havePosition) {
            clock_.bars = position->number;
            clock_.positionNs = now;
            clock_.valid = true;
        }
    }
    if (msg.flag("onset", false)) {
        takeOnset(linkNum(msg, "onsetStrength", 1), now + static_cast<uint64_t>(trimMs.load() * 1e6f), 0, now);
        degraded.store(true);
    }
}

// Each event time is tHost plus (pos - blockPos)/sr seconds plus the applied offset plus trim, so
// pos - blockPos = 480 at 48000 adds 10 ms. Each partial sum is clamped at 0. With two or more
// bands, band 0 becomes 1, band 1 becomes 2 and anything from 2 up becomes 3; otherwise, or for a
// negative band, it is 0.
void AudioLinkCore::handleOnsets(const JsonObject& msg, uint64_t now) {
    const std::string events = msg.raw("events");
    const double sr = linkNum(msg, "sr", 44100);
    const double tHost = linkNum(msg, "tHost", 0);
    if (events.empty() || sr <= 0 || tHost <= 0) {
        parseErrors.fetch_add(1);
        return;
    }
    const double blockPos = linkNum(msg, "blockPos", 0);
    const double base = static_cast<double>(truncToU64(tHost));
    const double trimNs = std::floor(static_cast<double>(trimMs.load()) * 1e6);
    const int walked = audioJsonForEachObject(events, [&](const std::string& text) {
        JsonObject ev(text);
        const double pos = linkNum(ev, "pos", blockPos);
        // Time arithmetic in double, clamped before it becomes an integer.
        double t = base + std::round((pos - blockPos) / sr * 1e9);
        t = std::max(t, 0.0) + static_cast<double>(clockMap.applied);
        t = std::max(t, 0.0);
        const double bandIn = linkNum(ev, "band", 0);
        uint8_t band = 0;
        if (!(bandIn < 0) && onsetBands_ >= 2) band = bandIn >= 2 ? 3 : static_cast<uint8_t>(truncToInt(bandIn) + 1);
        takeOnset(linkNum(ev, "strength", 1), truncToU64(t + trimNs), band, now);
    });
    if (walked == 0) parseErrors.fetch_add(1);
}

// After the outer "[", each following "[...]" is read as one grain of 6 or 7 numbers; other sizes
// are skipped, and at most 256 are kept. v[1] is a delay in samples, turned into seconds by the
// rate (48000 when absent or not positive).
void AudioLinkCore::handleGrains(const JsonObject& msg) {
    if (!onGrains) return;
    double rate = linkNum(msg, "sampleRate", 48000);
    if (rate <= 0) rate = 48000;
    const std::string g = msg.raw("g");
    Grain grains[256];
    int count = 0;
    size_t p = g.find('[');
    if (p == std::string::npos) return;
    ++p;
    while (count < 256) {
        const size_t open = g.find('[', p);
        if (open == std::string::npos) break;
        const size_t close = g.find(']', open);
        if (close == std::string::npos) break;
        double v[7];
        const int n = audioJsonNumArray(g.substr(open, close - open + 1), v, 7);
        p = close + 1;
        if (n != 6 && n != 7) continue;
        Grain& gr = grains[count++];
        gr.channel = truncToInt(v[0]);
        gr.position = narrowToFloat(v[2]);
        gr.duration = narrowToFloat(v[3]);
        gr.direction = v[4] < 0 ? -1.f : 1.f;
        gr.extra = narrowToFloat(v[5]);
        gr.delay = narrowToFloat(v[1] / rate);
        gr.span = n == 7 ? narrowToFloat(v[6]) : 0.f;
    }
    if (count > 0) onGrains(grains, count);
}

namespace {

// At most 128 wave values and 32 band values are kept; a failed array read gives 0 of each.
void readOutput(const JsonObject& o, AudioLinkCore::Output& out) {
    out.level = narrowToFloat(linkNum(o, "level", 0));
    double buf[128];
    int n = audioJsonNumArray(o.raw("wave"), buf, 128);
    out.waveCount = n < 0 ? 0 : (n > 128 ? 128 : n);
    for (int i = 0; i < out.waveCount; ++i) out.wave[i] = narrowToFloat(buf[i]);
    n = audioJsonNumArray(o.raw("bands"), buf, 32);
    out.bandCount = n < 0 ? 0 : (n > 32 ? 32 : n);
    for (int i = 0; i < out.bandCount; ++i) out.bands[i] = narrowToFloat(buf[i]);
}

}  // namespace

void AudioLinkCore::handleOutput(const JsonObject& msg) {
    if (!onOutput) return;
    Output records[16];
    Output master;
    int count = 0;
    // Only the first 16 channel records are read, and a frame count outside 0..16777216 is passed
    // as 0.
    audioJsonForEachObject(msg.raw("channels"), [&](const std::string& text) {
        if (count < 16) readOutput(JsonObject(text), records[count++]);
    });
    JsonObject m(msg.raw("master"));
    if (!m.empty()) readOutput(m, master);
    const double f = linkNum(msg, "frames", 0);
    const int frames = f < 0 || f > 16777216 ? 0 : truncToInt(f);
    onOutput(records, count, master, linkNum(msg, "sampleRate", 48000), frames);
}

// The first beat only records a start point. Later ones need the beat to move forward, time to
// pass and a jump of at most 4 beats. The first beat emitted turns off the bus's own clock
// triggers.
void AudioLinkCore::emitTransportTriggers(double beat, int bpb, uint64_t now) {
    if (!linkBus()) {
        haveLast_ = false;
        return;
    }
    if (!haveLast_) {
        lastBeat_ = beat;
        lastBeatAt_ = now;
        haveLast_ = true;
        return;
    }
    const double c = lastBeat_;
    const uint64_t tc = lastBeatAt_;
    lastBeat_ = beat;
    lastBeatAt_ = now;
    // Beyond 2^52 whole beats cannot be told apart: counting them would never end.
    if (!(beat > c) || now <= tc || beat - c > 4 || std::fabs(beat) > 4.5e15) return;
    if (!tookClock_) {
        linkBus()->setClockTriggers(false);
        tookClock_ = true;
    }
    // Each whole beat crossed in (c, beat] gets a trigger at a time interpolated between the two
    // messages: c = 3.8 and beat = 4.3, 100 ms apart, put beat 4 at 40 ms. A bar trigger is added
    // when the beat divides evenly by the bar, and the guard caps a message at 6 beats.
    double e = std::floor(c) + 1;
    for (int guard = 0; guard < 6 && e <= beat + 1e-9; ++guard, e += 1) {
        if (e <= c + 1e-9) continue;
        const double te = static_cast<double>(tc) + (e - c) / (beat - c) * static_cast<double>(now - tc);
        const uint64_t t = truncToU64(te);
        linkBus()->pushTrigger(Trigger{kTriggerBeat, 0, 1.0f, t});
        if (bpb >= 1) {
            const long long m = std::llround(e) % bpb;
            if (m == 0) linkBus()->pushTrigger(Trigger{kTriggerBar, 0, 1.0f, t});
            beatInBar_ = static_cast<int>((m + bpb) % bpb);
        } else {
            beatInBar_ = 0;
        }
    }
    transportPhase_ = beat - std::floor(beat);
}

// ---- periodic work and lifecycle ------------------------------------------------------------

void AudioLinkCore::tick(uint64_t now) {
    // Order: the clock is slewed, committed lanes are published while up, due onsets are pushed
    // with their own due time and the rest compacted in order, then decay runs. The state becomes
    // up or stalled by whether the last message is under 500 ms old.
    clockMap.tick(now);
    offsetNs.store(clockMap.applied);
    if (linkState.load() == kLinkUp) publishCommitted(now);
    int kept = 0;
    for (int i = 0; i < pendingCount_; ++i) {
        const PendingOnset& p = pending_[i];
        if (p.due <= now) {
            if (linkBus()) linkBus()->pushTrigger(Trigger{kTriggerOnset, p.band, p.strength, p.due});
        } else {
            pending_[kept++] = p;
        }
    }
    pendingCount_ = kept;
    runDecay(now);
    const uint8_t state = linkState.load();
    if (state == kLinkConnecting || state == kLinkUp || state == kLinkStalled) {
        const uint64_t last = lastMessageAt.load();
        if (last == 0)
            linkState.store(kLinkConnecting);
        else if (last >= now || now - last < 500000000ull)
            linkState.store(kLinkUp);
        else
            linkState.store(kLinkStalled);
    }
}

// Fresh level lanes fade from their last value by exp(-4e) over the seconds e since disconnecting,
// so half a second leaves about 0.135 of it. At one second they are released and decay is
// disarmed.
void AudioLinkCore::runDecay(uint64_t now) {
    if (!decayArmed_ || !linkBus()) return;
    const double e = decayStart_ < now ? static_cast<double>(now - decayStart_) * 1e-9 : 0.0;
    for (int lane = kLaneLevel; lane <= kLaneHigh; ++lane) {
        if (!(freshLanes_ & (1u << lane))) continue;
        if (e >= 1)
            release(lane);
        else
            linkBus()->setLane(lane, narrowToFloat(lastLevels_[lane] * std::exp(-4 * e)), now > 0 ? now : 1);
    }
    if (e >= 1) decayArmed_ = false;
}

// Per-connection knowledge is forgotten: the engine and protocol must be learned again from the
// new peer, and inUse -1 marks the set unknown.
void AudioLinkCore::connected(uint64_t now) {
    lastMessageAt.store(0);
    decayArmed_ = false;
    freshLanes_ = 0;
    tempo_.reset();
    tempoBpm.store(0);
    haveLast_ = false;
    tookClock_ = false;
    engineKind.store(kEngineUnknown);
    protocol.store(0);
    onsetsEnabled.store(false);
    connectedAt.store(now);
    linkState.store(kLinkConnecting);
    {
        std::lock_guard<std::mutex> lock(samplesMutex_);
        for (std::string& s : sampleNames_) s.clear();
    }
    inUse.store(-1);
}

bool AudioLinkCore::tryClockSnapshot(AudioClockSnapshot& out) const {
    // Never blocks; false means the lock was busy and out is unchanged.
    std::unique_lock<std::mutex> lock(clockMutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    out = clock_;
    return true;
}

// The clock snapshot and the bus's onka state are cleared. Beat, bar and tempo lanes are released
// at once, while level lanes (bits 0..3) are left to fade through runDecay. A taken clock is
// handed back with its phase and beat in the bar. Pending onsets are dropped only when a bus is
// set.
void AudioLinkCore::disconnected(uint64_t now) {
    clearMirror();
    {
        std::lock_guard<std::mutex> lock(clockMutex_);
        clock_ = AudioClockSnapshot{};
    }
    if (linkBus()) {
        linkBus()->clearOnka();
        for (int lane : {kLaneBeatPhase, kLaneBarPhase, kLaneBpm}) {
            if (freshLanes_ & (1u << lane)) release(lane);
        }
        if (tookClock_) {
            linkBus()->handBackClock(transportPhase_, beatInBar_);
            linkBus()->setClockTriggers(true);
            tookClock_ = false;
        }
        pendingCount_ = 0;
    }
    if (freshLanes_ & 0x0F) {
        decayStart_ = now;
        decayArmed_ = true;
    } else {
        decayArmed_ = false;
    }
    linkState.store(kLinkWaiting);
}

std::vector<std::string> AudioLinkCore::sampleNameList(int count) const {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> lock(samplesMutex_);
    for (int i = 0; i < count && i < kLinkChannelSlots; ++i) out.push_back(sampleNames_[i]);
    return out;
}

// The key follows the protocol as in intake, and a threshold of 0 or less is left out.
std::string AudioLinkCore::armOnsetsMessage(float threshold, int protocol) {
    JsonWriter w;
    w.str(protocol >= 2 ? "type" : "event", "setOnsets");
    w.sep("enabled") += "true";
    if (threshold > 0) w.num("threshold", threshold);
    return w.str();
}

}  // namespace virel
