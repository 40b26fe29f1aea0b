// The scope feed's per-frame drawing: sweep and scroll, grains, output frames.
#include "scope/scope_feed.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "modulation/mod_bus.h"

namespace virel {

// Per-channel state shared by the two threads. pushOutput writes it under outputMutex_, and
// takeOutput copies it out on the frame thread. The ring keeps only the newest kOutputRing wave
// values, while written counts every value ever stored, so a value's ring slot is its count modulo
// the ring size.
struct ScopeFeed::OutputRecord {
    float ring[kOutputRing] = {};
    uint64_t written = 0;
    // Wave values per second, worked out by pushOutput. For example, 48000 Hz with 256 wave values
    // per 1024-frame block gives 12000.
    double rate = 0;
    float bands[32] = {};
    int bandCount = 0;
    uint64_t arrival = 0;  // 0: nothing arrived yet
};

namespace {

// std::clamp passes NaN straight through, so every wire number goes through this first; that way
// the clamps that follow always see a finite value.
double finiteOr(double v, double fallback) { return std::isfinite(v) ? v : fallback; }

// Positions are fractions of the sample; this keeps them where wrapping still has precision.
double wrapUnit(double v) { return v - std::floor(v); }
// Maps a difference into [-0.5, 0.5), the shorter signed way around the looped sample. For
// example, 0.05 − 0.95 = −0.9 becomes −0.9 − floor(−0.4) = 0.1.
double wrapHalf(double v) { return v - std::floor(v + 0.5); }

// The average of up to 48 samples spread over span F around pos (both fractions of the sample).
float pointValue(const MonoSample& s, double pos, double span) {
    const size_t frames = s.samples.size();
    if (frames == 0 || !std::isfinite(pos) || !std::isfinite(span)) return 0;
    const double spanFrames = span * static_cast<double>(frames);
    // Takes one point per frame the span covers, truncated and kept between 1 and 48. With 1000
    // frames and span 0.01 this gives 10 points one frame apart. Below one frame, a single point
    // is read at the span's start.
    const int n = static_cast<int>(std::clamp(spanFrames, 1.0, 48.0));
    const double step = n == 1 ? 0.0 : spanFrames / n;
    const double start = (wrapUnit(pos) - span * 0.5) * static_cast<double>(frames);
    const double len = static_cast<double>(frames);
    double sum = 0;
    for (int k = 0; k < n; ++k) {
        double at = start + step * (k + 0.5);
        // Positions off either end wrap back in, as on a loop. For example, −3 in a 1000-frame
        // sample becomes 997.
        if (at < 0 || at >= len) at -= std::floor(at / len) * len;
        // Keeps the index inside the buffer if floating-point wrapping lands exactly on len.
        const size_t i = std::min(static_cast<size_t>(at), frames - 1);
        sum += s.samples[i];
    }
    return static_cast<float>(sum / n);
}

}  // namespace

// The twelve channel records and the live copy each hold a kOutputRing-value ring, so they are
// allocated on the heap here.
ScopeFeed::ScopeFeed()
    : outputs_(std::make_unique<OutputRecord[]>(kChannels)), liveRing_(std::make_unique<float[]>(kOutputRing)) {}

ScopeFeed::~ScopeFeed() = default;

// Returns null both for a channel outside 0..11 and for a channel with no sample installed.
const MonoSample* ScopeFeed::sample(int channel) const {
    if (channel < 0 || channel >= kChannels) return nullptr;
    return samples_[channel].get();
}

// An out-of-range channel installs nothing and hands the new sample straight back. Otherwise the
// previous sample comes back, which may be null.
std::shared_ptr<const MonoSample> ScopeFeed::swapSample(int channel, std::shared_ptr<const MonoSample> next) {
    if (channel < 0 || channel >= kChannels) return next;
    samples_[channel].swap(next);
    return next;
}

// With haveLastPlay_ cleared, the next frame only records the play head instead of tracing from a
// stale one. The 0.05 peak floor caps the drawing gain at 0.95 / 0.05 = 19.
void ScopeFeed::resetSweep() {
    cycle_ = -1;
    written_ = 0;
    std::memset(work_, 0, sizeof work_);
    wavePeak_ = 0.05f;
    scrollPos_ = 0;
    carry_ = 0;
    haveLastPlay_ = false;
}

void ScopeFeed::pushGrains(const ScopeGrain* grains, int count) {
    for (int i = 0; i < count; ++i) {
        // Only this thread stores ringWrite_, so a relaxed load of its own index is enough.
        const uint32_t w = ringWrite_.load(std::memory_order_relaxed);
        // The consumer publishes how far it has drained; until then the entries stay unread.
        if (w - readMark_.load(std::memory_order_acquire) >= static_cast<uint32_t>(kGrainRing)) return;
        ScopeGrain g = grains[i];
        // Bounding the values here keeps takeGrains' arithmetic in range: a delay of at most 60 s
        // is 6e10 ns, and a lifetime of at most 3 × 60 + 0.2 s.
        g.position = static_cast<float>(std::clamp(finiteOr(g.position, 0), -1e6, 1e6));
        g.duration = static_cast<float>(std::clamp(finiteOr(g.duration, 0), 0.0, 60.0));
        g.delay = static_cast<float>(std::clamp(finiteOr(g.delay, 0), 0.0, 60.0));
        g.span = static_cast<float>(std::clamp(finiteOr(g.span, 0), 0.0, 1.0));
        // Zero, positive and NaN directions all become forward.
        g.direction = g.direction < 0 ? -1.0f : 1.0f;
        ring_[w % kGrainRing] = g;
        // Storing the index after the entry lets takeGrains' acquire load see the whole grain.
        ringWrite_.store(w + 1, std::memory_order_seq_cst);
    }
}

void ScopeFeed::pushOutput(int channel, const float* wave, int waveCount, const float* bands, int bandCount,
                           double sampleRate, int frames, uint64_t nowNs) {
    if (channel < 0 || channel >= kChannels) return;
    // A null pointer counts as zero values.
    waveCount = wave ? std::max(waveCount, 0) : 0;
    bandCount = bands ? std::max(bandCount, 0) : 0;
    std::lock_guard<std::mutex> lock(outputMutex_);
    OutputRecord& o = outputs_[channel];
    if (waveCount > 0) {
        for (int i = 0; i < waveCount; ++i) o.ring[(o.written + i) % kOutputRing] = static_cast<float>(std::clamp(finiteOr(wave[i], 0), -16.0, 16.0));
        o.written += static_cast<uint64_t>(waveCount);
    } else if (frames > 0) {
        for (int i = 0; i < 32; ++i) o.ring[(o.written + i) % kOutputRing] = 0;
        o.written += 32;
    }
    // The rate is wave values per second, with 32 standing in when no wave came. A frame with
    // frames ≤ 0 keeps the previous rate.
    if (frames > 0 && std::isfinite(sampleRate) && sampleRate > 0)
        o.rate = std::min(sampleRate, 1e6) * (waveCount >= 1 ? waveCount : 32) / frames;
    // Up to 32 bands are kept, clamped to 0..16. A frame without bands clears those of the
    // previous frame.
    if (bandCount > 0) {
        o.bandCount = std::min(bandCount, 32);
        for (int i = 0; i < o.bandCount; ++i) o.bands[i] = static_cast<float>(std::clamp(finiteOr(bands[i], 0), 0.0, 16.0));
    } else {
        std::memset(o.bands, 0, sizeof o.bands);
        o.bandCount = 0;
    }
    o.arrival = nowNs;
}

// Uses try_to_lock: while pushOutput holds the mutex, this frame keeps the live copy it already
// has. The caller keeps channel in range.
void ScopeFeed::takeOutput(int channel, uint64_t nowNs) {
    std::unique_lock<std::mutex> lock(outputMutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    const OutputRecord& o = outputs_[channel];
    // A record counts only if it arrived within the last 300 ms and not in the future.
    if (o.arrival != 0 && o.arrival <= nowNs && nowNs - o.arrival < 300000000ull) {
        // A rate of 0 means no frame with frames > 0 has arrived, so there is nothing to scroll.
        outputLive_ = o.rate > 0;
        if (outputLive_) {
            std::memcpy(liveBands_, o.bands, sizeof liveBands_);
            liveWrite_ = o.written;
            liveRate_ = o.rate;
            // The whole ring is copied so that tickScroll can read it without holding the mutex.
            std::memcpy(liveRing_.get(), o.ring, sizeof o.ring);
        }
    } else {
        outputLive_ = false;
    }
}

void ScopeFeed::tick(const ModBus& bus, int channel, int window, double dt, uint64_t nowNs, bool scroll) {
    const LaneFrame& lanes = bus.publishedLanes();
    tickWith(bus.onkaChannels, lanes.at(kLaneBpm), lanes.at(kLaneBarPhase), channel, window, dt, nowNs, scroll);
}

void ScopeFeed::tickWith(const OnkaChannelTable& table, float bpmLane, float barPhaseLane, int channel, int window,
                         double dt, uint64_t nowNs, bool scroll) {
    // A bad channel falls back to 0, and a non-finite or negative dt becomes 0.
    if (channel < 0 || channel >= kChannels) channel = 0;
    window = std::clamp(window, 1, 16);
    dt = std::clamp(finiteOr(dt, 0), 0.0, 1.0);
    // The first frame, or any change of channel, window or mode, starts the drawing afresh.
    if (!haveDrawn_ || channel != channel_ || window != window_ || scroll != scroll_) resetSweep();
    haveDrawn_ = true;
    channel_ = channel;
    window_ = window;
    scroll_ = scroll;

    // scrollStep stays 0 unless tickScroll advances the trace this frame.
    block_.scrollStep = 0;
    // Burst decays by e^(−8·dt), halving in about 87 ms.
    block_.burst *= static_cast<float>(std::exp(-8 * dt));
    // Each age climbs to 1 over its slot's lifetime. At 60 fps with a 0.5 s lifetime, that is
    // 0.033 per frame, reaching 1 after 30 frames. Ages advance even when the feed is inactive.
    for (int k = 0; k < 3; ++k) block_.grainAge[k] = static_cast<float>(std::min(block_.grainAge[k] + dt / lifetime_[k], 1.0));

    // Taken before the early return, so output freshness is tracked on every frame.
    takeOutput(channel, nowNs);

    const uint64_t tableTime = table.timeNs.load(std::memory_order_acquire);
    // The channel table counts as live when stamped within the last 500 ms (or in the future) and
    // the channel is below its published count.
    const bool live = tableTime != 0 && (tableTime > nowNs || nowNs - tableTime <= 500000000ull) &&
                      channel < table.count.load(std::memory_order_relaxed);
    const MonoSample* s = samples_[channel].get();
    // Only the active flag is cleared; wave, grain and spectrum keep their previous contents.
    if (!s || s->samples.empty() || s->sampleRate <= 0 || !live) {
        block_.active = 0;
        return;
    }
    block_.active = 1;
    const double play = wrapUnit(finiteOr(table.playHead[channel].load(std::memory_order_relaxed), 0));
    const double read = wrapUnit(finiteOr(table.readHead[channel].load(std::memory_order_relaxed), 0));
    const float peak = static_cast<float>(std::clamp(finiteOr(table.peak[channel].load(std::memory_order_relaxed), 0), 0.0, 16.0));
    // The lane's 0..1 maps to 60..200 bpm, so 0.5 gives 130.
    const double bpm = 60 + 140 * std::clamp(finiteOr(bpmLane, 0), 0.0, 1.0);
    const double barPhase = std::clamp(finiteOr(barPhaseLane, 0), 0.0, 1.0);

    if (dt > 0 && haveLastRead_) {
        // Read-head speed in sample fractions per second. A move of 0.01 over 0.02 s is 0.5/s. A
        // value of 20/s or more is taken as a jump and not averaged in; otherwise speed_ follows
        // with a 0.25 s time constant.
        const double sp = std::fabs(wrapHalf(read - lastRead_)) / dt;
        if (sp < 20) speed_ += (sp - speed_) * (1 - std::exp(-4 * dt));
    }
    lastRead_ = read;
    haveLastRead_ = true;

    // Only a rise of more than 0.25 since the last frame adds to the burst, capped at 1.
    if (peak - lastPeak_ > 0.25f) block_.burst = std::min(block_.burst + peak - lastPeak_, 1.0f);
    lastPeak_ = peak;

    spectrum(*s, static_cast<float>(play), peak, dt);

    // At 120 bpm, a window of 4 gives 4 × 15 / 120 = 0.5 s.
    const double windowSec = window * 15.0 / bpm;
    // Sample fraction per column. At speed 0.5/s over 0.5 s, this is 0.25 / 512 ≈ 0.00049.
    const double span = speed_ * windowSec / 512;

    if (scroll) {
        tickScroll(*s, static_cast<float>(play), windowSec, span, dt);
        takeGrains(*s, channel, nowNs);
        return;
    }
    // The bar maps to 16 beats. With barPhase 0.3 and window 4: beats 4.8, cycle 1, frac (4.8 − 4)
    // / 4 = 0.2.
    const double beats = barPhase * 16;
    const int64_t cycle = static_cast<int64_t>(std::floor(beats / window));
    const double frac = (beats - static_cast<double>(cycle) * window) / window;
    // A drop of frac by more than half also restarts the sweep. With window 16 the cycle index
    // stays 0 across bars, so this is what catches the wrap.
    if (cycle != cycle_ || frac < lastFrac_ - 0.5) {
        cycle_ = cycle;
        written_ = 0;
        std::memset(work_, 0, sizeof work_);
        wavePeak_ = 0.05f;
    }
    lastFrac_ = frac;
    block_.sweep = static_cast<float>(frac);
    // The column the sweep has reached: frac 0.2 gives 102.
    const int target = std::clamp(static_cast<int>(std::floor(frac * 512)), 0, 512);
    // Only the columns between the last written one and the target are traced, following the
    // sample from last frame's play head to this one.
    if (haveLastPlay_ && written_ < target) fill(*s, lastPlay_, play, target - written_, span, false, work_ + written_);
    // Right after a reset nothing is traced, so the skipped columns stay zero.
    if (written_ < target) written_ = target;
    lastPlay_ = play;
    haveLastPlay_ = true;
    takeGrains(*s, channel, nowNs);
    // The peak only grows within a cycle, so the gain never rises partway through a sweep.
    for (int i = 0; i < written_; ++i) wavePeak_ = std::max(wavePeak_, std::fabs(work_[i]));
    const float gain = 0.95f / wavePeak_;
    for (int i = 0; i < 512; ++i) block_.wave[i] = i < written_ ? work_[i] * gain : 0.0f;
}

void ScopeFeed::fill(const MonoSample& s, double from, double to, int m, double span, bool scrollOrder, float* out) {
    if (m <= 0) return;
    const double k = wrapHalf(to - from);
    const double l = std::fabs(k);
    // A move beyond three spans per point plus 0.002 counts as a jump. With span 0.001 and m = 10,
    // the limit is 0.032.
    const double limit = 3 * span * m + 0.002;
    if (l > limit) {
        // A jump, not playback: lead up to the new position from the side playback came from.
        const double dir = lastDelta_ >= 0 ? 1.0 : -1.0;
        for (int i = 0; i < m; ++i) {
            // In scroll order the last point lands on to. In sweep order the points end one span
            // short of to.
            const int back = scrollOrder ? m - 1 - i : m - i;
            out[i] = pointValue(s, to - dir * back * span, span);
        }
        return;
    }
    // Tiny moves keep the last direction, so a paused head still leads in from the side it last
    // moved.
    if (l > 1e-6) lastDelta_ = k;
    // The last point lands exactly on to, and from itself, drawn last frame, is not repeated.
    for (int i = 0; i < m; ++i) out[i] = pointValue(s, from + k * (i + 1) / m, span);
}

void ScopeFeed::tickScroll(const MonoSample& s, float play, double windowSec, double span, double dt) {
    // The left half holds history and the right half a preview from the play head, so the join
    // sits at the middle.
    block_.sweep = 0.5f;
    if (!haveLastPlay_) {
        lastPlay_ = play;
        haveLastPlay_ = true;
    }
    // The trace moves 512 columns per window, and the fraction carries over. With a 0.5 s window
    // at 60 fps: 17.07 columns, carrying 0.07.
    const double e = dt * 512 / windowSec + carry_;
    const double whole = std::floor(e);
    carry_ = e - whole;
    const int k = static_cast<int>(std::min(whole, 1e6));
    // At most 256 new points are traced; a larger advance replaces the whole history.
    const int m = std::min(k, 256);
    if (k > 0) {
        float pts[256];
        fill(s, lastPlay_, play, m, span, true, pts);
        for (int i = 0; i < m; ++i) history_[(scrollPos_ + i) % 256] = pts[i];
        scrollPos_ = (scrollPos_ + m) % 256;
        lastPlay_ = play;
        block_.scrollStep = static_cast<float>(m) / 512;
    }
    // Live output replaces the traced history: each of the 256 columns averages the output values
    // from its slice of the last half window. At 12000 values/s and 0.5 s, that is about 11.7
    // values per column.
    if (outputLive_) {
        const double q = windowSec * 0.5 * liveRate_ / 256;
        const int64_t w = static_cast<int64_t>(liveWrite_);
        const int64_t oldest = std::max<int64_t>(0, w - kOutputRing);
        for (int i = 0; i < 256; ++i) {
            // Column i covers values from w − q·(256 − i) to w − q·(255 − i), so column 255 ends
            // at the newest value.
            int64_t lo = w - static_cast<int64_t>(std::ceil(std::min(q * (256 - i), 1e15)));
            int64_t hi = w - static_cast<int64_t>(std::floor(std::min(q * (255 - i), 1e15)));
            // When q is below 1, each column still gets at least one value.
            if (hi <= lo) hi = lo + 1;
            // Only values still held in the ring are read; a column left empty shows 0.
            lo = std::max(lo, oldest);
            hi = std::min(hi, w);
            double sum = 0;
            int64_t n = 0;
            for (int64_t j = lo; j < hi; ++j, ++n) sum += liveRing_[static_cast<size_t>(j % kOutputRing)];
            history_[(scrollPos_ + i) % 256] = n > 0 ? static_cast<float>(sum / n) : 0.0f;
        }
    }
    const double dir = lastDelta_ >= 0 ? 1.0 : -1.0;
    for (int i = 0; i < 256; ++i) {
        block_.wave[i] = history_[(scrollPos_ + i) % 256];
        // The preview reads ahead of the play head in the last direction of motion.
        block_.wave[256 + i] = pointValue(s, play + dir * (i + 0.5) * span - span / 2, span);
    }
    float top = 0;
    for (float v : block_.wave) top = std::max(top, std::fabs(v));
    // The peak follows the loudest value at once and decays by e^(−0.7·dt), halving in about a
    // second, never below 0.05.
    wavePeak_ = std::max({top, 0.05f, static_cast<float>(wavePeak_ * std::exp(-0.7 * dt))});
    const float gain = 0.95f / wavePeak_;
    for (float& v : block_.wave) v *= gain;
}

void ScopeFeed::takeGrains(const MonoSample& s, int channel, uint64_t nowNs) {
    const uint32_t w = ringWrite_.load(std::memory_order_acquire);
    // Every unread entry is consumed, and grains for other channels are discarded.
    for (; ringRead_ != w; ++ringRead_) {
        const ScopeGrain& g = ring_[ringRead_ % kGrainRing];
        if (g.channel != channel) continue;
        // When all 64 pending places are taken, the oldest is dropped to make room.
        if (pendingCount_ == kPendingGrains) {
            pendingHead_ = (pendingHead_ + 1) % kPendingGrains;
            pendingCount_ -= 1;
        }
        // A grain becomes due its delay after this frame's time.
        pending_[(pendingHead_ + pendingCount_++) % kPendingGrains] = {g, nowNs + static_cast<uint64_t>(std::max(g.delay, 0.0f) * 1e9)};
    }
    // Publishing the drained position lets pushGrains reuse those ring entries.
    readMark_.store(ringRead_, std::memory_order_release);

    // Only the last three grains due this frame stay visible (three slots, used in turn), so
    // the shapes of earlier ones are never computed; their slots still turn.
    int due = 0;
    // Counts this frame's due grains first, so the loop below knows which are the last three.
    for (int p = 0; p < pendingCount_; ++p) due += pending_[(pendingHead_ + p) % kPendingGrains].due <= nowNs;
    int kept = 0, seen = 0;
    const double frames = static_cast<double>(s.samples.size());
    for (int p = 0; p < pendingCount_; ++p) {
        const Pending& entry = pending_[(pendingHead_ + p) % kPendingGrains];
        if (entry.due > nowNs) {
            // Entries not yet due are packed toward the head in their original order.
            pending_[(pendingHead_ + kept++) % kPendingGrains] = entry;
            continue;
        }
        const ScopeGrain g = entry.grain;
        const int slot = nextSlot_;
        nextSlot_ = (nextSlot_ + 1) % 3;
        block_.grainAge[slot] = 0;
        // A grain stays visible for 3 × duration + 0.2 s, so a 0.1 s grain lasts 0.5 s.
        lifetime_[slot] = g.duration * 3 + 0.2;
        // With 5 due grains, the first 2 are skipped and the last 3 drawn.
        if (++seen <= due - 3) continue;
        // Grain length in sample fractions: span if given, else duration × rate / frames. For 0.1
        // s at 48000 Hz in a 96000-frame sample, that is 0.05.
        const double e = g.span > 0 ? g.span : g.duration * s.sampleRate / frames;
        const double f = e / 128;
        float* row = block_.grain[slot];
        float top = 0;
        for (int k = 0; k < 128; ++k) {
            row[k] = pointValue(s, g.position + g.direction * e * (k + 0.5) / 128, f);
            top = std::max(top, std::fabs(row[k]));
        }
        // Each row is scaled to a 0.95 peak; the 0.02 floor caps the gain at 47.5.
        const float gain = 0.95f / std::max(0.02f, top);
        for (int k = 0; k < 128; ++k) row[k] *= gain;
    }
    // Due entries are gone; only those packed to the front remain.
    pendingCount_ = kept;
}

}  // namespace virel
