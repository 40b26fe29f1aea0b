/*
 * Drives each rack channel from the instrument's channel table on the bus in three ways: a level
 * that dips the channel's gain, a position that keeps a clip locked to the instrument's loop in
 * bars, and a stutter that replays or freezes a slice. tickAt runs once per frame. It advances the
 * bar counter, decides per channel whether the table is fresh and the channel mapped, writes
 * followGain, then hands the clip to stutter, which takes precedence, or otherwise to
 * followPosition. State per channel carries peaks, head speed, anchor and stutter timing across
 * frames, and anchorWrites marks channels whose anchor was filled in this tick.
 */
#include "audiolink/audio_follower.h"

#include <algorithm>
#include <cmath>

#include "modulation/mod_bus.h"

namespace virel {
namespace {

// Bar offsets and clip bar counts stay far inside int64 whatever a command or a clip reports.
constexpr double kMaxBars = 1e12;
// Stutter division bounds, in beats.
constexpr double kMaxDivisionBeats = 1024.0;
constexpr double kMinDivisionBeats = 1.0 / 64.0;
// Caps the halving loop, so it ends even when the division has reached its minimum.
constexpr int kMaxHalvings = 32;

// A read or play head is a fraction of the instrument's sample.
double headOf(const std::atomic<float>& v) {
    const double x = v.load(std::memory_order_relaxed);
    return std::isfinite(x) ? std::clamp(x, 0.0, 1.0) : 0.0;
}

// Peaks are normalised amplitudes. A huge value would hold the automatic gain's running peak
// up for the rest of the session (it decays by 1/12 a second), and NaN would reach the mixer.
double peakOf(const std::atomic<float>& v) {
    const double x = v.load(std::memory_order_relaxed);
    return std::isfinite(x) ? std::clamp(x, 0.0, 1.0) : 0.0;
}

double finiteOr(double x, double def) { return std::isfinite(x) ? x : def; }

}  // namespace

// Maps a value v in 0..1 onto the key's range: linearly, or geometrically when the key is
// log-scaled and its low end positive. With lo 1, hi 16 and v 0.5, the log result is 4. An empty
// or inverted range returns v unchanged.
double onkaKeyUnits(const OnkaKeyTable& keys, int k, double v) {
    const double lo = keys.min(k);
    const double hi = keys.max(k);
    if (!(lo < hi)) return v;
    if (keys.logScale(k) && lo > 0) return lo * std::pow(hi / lo, v);
    return lo + (hi - lo) * v;
}

// Once found, the index is cached for good. While the key is missing, the table is searched again
// only when its count changes, so a key added later is picked up without a search on every frame.
uint16_t CachedOnkaKey::index(const OnkaKeyTable& keys) {
    if (index_ != kNoOnkaKey) return index_;
    const int count = keys.count();
    if (count != seenCount_) {
        seenCount_ = count;
        index_ = keys.find(name_);
    }
    return index_;
}

void AudioFollower::tickAt(Graph& graph, ModBus& bus, FollowedClip* const* sources, double dt, uint64_t nowNs,
                           double bpm, double barPhase) {
    // anchorWrites describes this tick only, so it is cleared before any channel runs.
    for (bool& w : anchorWrites) w = false;
    const double tempo = std::isfinite(bpm) && bpm > 1 ? bpm : 120.0;
    const double barSec = 240.0 / tempo;
    barPhase = finiteOr(barPhase, 0.0);
    // A phase drop of more than half a bar counts as a wrap: 0.98 followed by 0.02 adds a bar,
    // while small backward jitter does not.
    if (barPhase < lastBarPhase - 0.5) bars += 1;
    lastBarPhase = barPhase;
    dt = std::max(finiteOr(dt, 0.0), 0.0);

    const OnkaChannelTable& table = bus.onkaChannels;
    const uint64_t time = table.timeNs.load(std::memory_order_acquire);
    // Fresh means stamped and younger than kStaleNs. A stamp at or after now counts as fresh.
    const bool fresh = time != 0 && (nowNs <= time || nowNs - time < kStaleNs);
    // The clamp keeps a bad count from indexing past the table.
    const int count = std::clamp<int>(table.count.load(std::memory_order_acquire), 0, OnkaChannelTable::kChannels);

    for (int i = 0; i < kChannels; ++i) {
        Graph::Follow& f = graph.follow[i];
        State& s = state[i];
        const int ch = f.audio;
        const bool following = fresh && ch >= 0 && ch < count;

        if (following) {
            const double p = peakOf(table.peak[ch]);
            s.peakLevel = static_cast<float>(std::max(p, s.peakLevel * std::max(1.0 - dt / 12.0, 0.0)));
            double x = 0.0;
            if (p > 0) {
                // The ceiling g is 70% of the running peak, and at least 0.02. With a peak of 0.5,
                // a reading of 0.35 or more maps to 1, and 0.175 maps to 0.5.
                const double g = std::max(s.peakLevel * 0.7, 0.02);
                x = p >= g ? 1.0 : p / g;
            }
            // Rises at once, falls at most the whole range in 60 ms: a level that flickers
            // between hits does not strobe the mixer.
            const double v = x > s.followedLevel ? x : std::max(x, s.followedLevel - dt / 0.06);
            s.followedLevel = static_cast<float>(v);
            bus.followed[i].store(s.followedLevel, std::memory_order_relaxed);
            bus.onkaChannel[i].store(ch, std::memory_order_relaxed);
        } else {
            // A channel that is not followed keeps a level of 1, so its gain below stays at unity,
            // and the bus shows 0 and channel -1.
            s.followedLevel = 1.0f;
            bus.followed[i].store(0.0f, std::memory_order_relaxed);
            bus.onkaChannel[i].store(-1, std::memory_order_relaxed);
        }

        // A non-finite amount becomes -1, which the next line treats as off.
        const double amount = std::isfinite(f.amount) ? f.amount : -1.0;
        const double a = f.level && amount >= 0 ? std::min(amount, 1.0) : 0.0;
        // With amount 0.6 and level 0.25 the gain is 1 - 0.6 × 0.75 = 0.55. Amount 0, or level
        // following off, leaves 1.
        graph.followGain[i] = static_cast<float>(1.0 - a * (1.0 - s.followedLevel));

        // A live source is never driven, and only a loaded clip gives a duration.
        FollowedClip* src = sources && sources[i] && !sources[i]->live() ? sources[i] : nullptr;
        double duration = src && src->loaded() ? src->duration() : 0.0;
        if (!std::isfinite(duration) || duration < 0) duration = 0.0;

        const int stutterChannel = following && f.stutter && duration > 0 ? ch : -1;
        // While stuttering, position following is skipped for this frame.
        if (stutter(graph, bus, src, s, i, stutterChannel, tempo, barPhase, dt)) continue;

        if (following && f.position && duration > 0) {
            followPosition(f, s, bus, *src, i, ch, duration, barSec, tempo, barPhase, dt);
        } else {
            // Leaving position following restores normal speed on a clip it had anchored. Head
            // speed and loop length are forgotten, so the next engagement learns them again.
            if (src && s.anchored) src->setRate(1.0f);
            s.anchored = false;
            s.haveRead = false;
            s.headRate = 0.0;
            s.loopBeats = 0.0;
        }
    }
}

void AudioFollower::followPosition(Graph::Follow& f, State& s, ModBus& bus, FollowedClip& src, int i, int ch,
                                   double duration, double barSec, double bpm, double barPhase, double dt) {
    const OnkaChannelTable& table = bus.onkaChannels;
    const double r = headOf(table.readHead[ch]);
    const double p = headOf(table.playHead[ch]);

    // A jump of a quarter sample or more (the read head wrapping) is not a speed.
    if (dt > 0 && s.haveRead && std::fabs(r - s.lastRead) < 0.25) s.headRate += ((r - s.lastRead) / dt - s.headRate) * 0.1;
    s.lastRead = r;
    s.haveRead = true;

    if (s.headRate > 0.01) {
        // The loop length in beats is the power of two nearest to the beats one pass of the read
        // head takes. At 120 bpm and headRate 0.5 (two seconds per pass) that is 4 beats, clamped
        // to 0.25..256.
        const double b = std::clamp(std::pow(2.0, std::round(std::log2(bpm / (60.0 * s.headRate)))), 0.25, 256.0);
        // A new loop length must hold for half a second: one noisy frame must not re-time the clip.
        if (s.loopBeats <= 0 || b == s.loopBeats) {
            s.loopBeats = b;
            s.pendingTime = 0.0;
        } else {
            s.pendingTime += dt;
            if (s.pendingTime >= 0.5) {
                s.loopBeats = b;
                s.pendingTime = 0.0;
            }
        }
    }
    // No loop length learned yet, so there is nothing to lock to.
    if (s.loopBeats <= 0) return;

    // bars is folded below a million so the int64 sums below stay small.
    const int64_t k = static_cast<int64_t>(bars % 1'000'000u);
    // Re-anchors on first engagement and whenever the graph's anchor changes.
    if (!(s.anchored && f.anchor == s.anchorSeen)) {
        // Negative (or not a number) stands for "where the clip is now": that becomes the anchor.
        if (!(f.anchor >= 0)) {
            f.anchor = std::max(finiteOr(src.position(), 0.0), 0.0);
            anchorWrites[i] = true;
        }
        // The anchor, in seconds of clip, picks the clip bar that lines up with the current bar.
        // barOffset is that clip bar minus the running bar count.
        const double anchorBars = std::clamp(std::floor(f.anchor / barSec), -kMaxBars, kMaxBars);
        s.barOffset = static_cast<int64_t>(anchorBars) - k;
        s.anchorSeen = f.anchor;
        s.anchored = true;
    }

    // m is the clip's length in whole bars, at least 1. The epsilon keeps a clip of exactly 4 bars
    // from flooring to 3 on rounding.
    const int64_t m = static_cast<int64_t>(std::clamp(std::floor(duration / barSec + 0.000001), 1.0, kMaxBars));
    // The double modulo keeps bar in 0..m-1 even when k + barOffset is negative: -1 with m = 4
    // gives 3.
    const int64_t bar = ((k + s.barOffset) % m + m) % m;
    const double d = p - r;
    // lead is the play head's distance ahead of the read head, wrapped to -0.5..0.5 of a sample
    // and turned into bars at 4 beats a bar. A play head 0.1 ahead with an 8-beat loop leads by
    // 0.2 bars.
    const double lead = (d - std::round(d)) * s.loopBeats * 0.25;
    const double loopSec = static_cast<double>(m) * barSec;
    // The target time within the loop: with barSec 2, bar 1, phase 0.5 and no lead, it is 3 s.
    double target = std::fmod((barPhase + static_cast<double>(bar) + lead) * barSec, loopSec);
    if (target < 0) target += loopSec;
    // fmod can round to exactly loopSec, and that case maps to the start.
    if (target >= loopSec) target = 0.0;

    // The clip runs at normal speed while the read head moves, and stops when the read head
    // stalls.
    const float want = s.headRate > 0.01 ? 1.0f : 0.0f;
    if (std::fabs(want - src.rate()) > 0.03f) src.setRate(want);
    s.sinceSeek += dt;
    // Seeks only when the clip is more than 0.09 s off, and no more often than kMinSeekInterval.
    if (std::fabs(target - src.position()) > 0.09 && s.sinceSeek >= kMinSeekInterval) {
        src.seek(target);
        s.sinceSeek = 0.0;
    }
}

bool AudioFollower::stutter(Graph& graph, ModBus& bus, FollowedClip* src, State& s, int rackChannel,
                            int instrumentChannel, double bpm, double barPhase, double dt) {
    const OnkaKeyTable& keys = bus.keys;
    // The engaged key is looked up only for channels where stutter applies.
    const uint16_t engaged = instrumentChannel >= 0 ? engagedKey_.index(keys) : kNoOnkaKey;
    // A missing key or clip, or a key at 0.5 or below, ends stuttering, and a clip that was
    // stuttering returns to normal speed.
    if (instrumentChannel < 0 || engaged == kNoOnkaKey || !src || !(keys.value(engaged, instrumentChannel) > 0.5f)) {
        if (src && s.stuttering) {
            src->setRate(1.0f);
            s.sinceSeek = kMinSeekInterval;  // position following may put the clip right at once
        }
        s.stuttering = false;
        return false;
    }

    const double tempo = std::isfinite(bpm) && bpm > 1 ? bpm : 120.0;
    // Beats since counting began, from whole bars plus bar phase, at 4 beats a bar.
    const double beatPos = (barPhase + static_cast<double>(bars)) * 4.0;
    const double beatSec = 60.0 / tempo;
    auto units = [&](CachedOnkaKey& key, double missing) {
        const uint16_t k = key.index(keys);
        if (k == kNoOnkaKey) return missing;
        const double v = keys.value(k, instrumentChannel);
        if (std::isnan(v)) return missing;
        return onkaKeyUnits(keys, k, v);
    };

    // Engaging latches the start beat, start position, division and halving. Later changes to
    // those keys take effect only on the next engagement.
    if (!s.stuttering) {
        s.stuttering = true;
        s.startBeat = beatPos;
        s.startPos = finiteOr(src->position(), 0.0);
        s.lastSlice = -1;
        const double division = units(divisionKey_, 1.0);
        s.division = std::isnan(division) ? 1.0 : std::clamp(division, kMinDivisionBeats, kMaxDivisionBeats);
        s.halving = units(halveKey_, 0.0) > 0.5;
        // The slice is the last division of the clip before the moment of engaging.
        s.sliceStart = std::max(s.startPos - beatSec * s.division, 0.0);
    }

    // n counts finished slices and elapsed ends as progress within the current one. Without
    // halving, division 1 and 2.5 beats elapsed give n 2 and phase 0.5. With halving, each slice
    // is half the last, so 1.6 beats give n 2, d 0.25 and phase 0.4.
    double elapsed = std::max(beatPos - s.startBeat, 0.0);
    double d = s.division;
    int32_t n = 0;
    if (!s.halving) {
        const double slices = std::min(std::floor(elapsed / d), 1e9);
        n = static_cast<int32_t>(slices);
        elapsed -= slices * d;
    } else {
        while (elapsed >= d && n < kMaxHalvings) {
            elapsed -= d;
            d = std::max(d / 2.0, kMinDivisionBeats);
            n += 1;
        }
    }
    const double phase = d > 0 ? elapsed / d : 0.0;

    // Slices of half a beat or longer are replayed at normal speed by seeking back to sliceStart
    // at each new slice.
    if (d >= 0.5) {
        if (std::fabs(src->rate() - 1.0f) > 0.03f) src->setRate(1.0f);
        s.sinceSeek += dt;
        // A slice change sooner than the seek interval waits for a later frame.
        if (n != s.lastSlice && s.sinceSeek >= kMinSeekInterval) {
            src->seek(s.sliceStart);
            s.sinceSeek = 0.0;
            s.lastSlice = n;
        }
    } else {
        // Slices this short cannot be replayed by seeking: the picture freezes instead.
        if (src->rate() != 0.0f) src->setRate(0.0f);
        s.sinceSeek += dt;
        // Recording n here keeps a later seek from firing for a slice already passed.
        s.lastSlice = n;
    }

    const Graph::Follow& f = graph.follow[rackChannel];
    const double dark = f.stutterDark;
    const double cap = f.stutterCapHz;
    bool blank = false;
    // The last dark fraction of each slice is blanked, unless slices repeat faster than
    // stutterCapHz. With beatSec 0.5 and d 0.25 they repeat at 8 Hz, so a cap of 6 turns blanking
    // off.
    if (dark > 0 && !(cap > 0 && 1.0 / std::max(beatSec * d, 0.000001) > cap)) blank = phase >= 1.0 - dark;

    const double feedback = units(feedbackKey_, 1.0);
    const double fb = std::isnan(feedback) ? 1.0 : std::clamp(feedback, 0.0, 1.0);
    // Each finished slice multiplies the gain by the feedback: with fb 0.8, three slices leave
    // 0.512 of the follow gain.
    graph.followGain[rackChannel] *= blank ? 0.0f : static_cast<float>(std::pow(fb, n));
    // true makes tickAt skip position following for this frame.
    return true;
}

}  // namespace virel
