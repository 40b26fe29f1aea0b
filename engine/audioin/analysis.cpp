#include "audioin/analysis.h"

#include <aubio/aubio.h>
// Shipped and exported by the library, outside its stable umbrella header.
#include <aubio/tempo/beattracking.h>

#include <algorithm>
#include <cmath>

namespace virel {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kButterworthQ = 0.7071067811865476;

float clamp01(float v) { return v > 0 ? (v < 1 ? v : 1) : 0; }

// The hop's RMS of one filtered copy of the signal.
float rms(double sumSquares) { return static_cast<float>(std::sqrt(sumSquares / Analyzer::kHop)); }

}  // namespace

// The two Butterworth sections differ only in the numerator: (1 -/+ cos w) / 2 scaled.
Biquad Biquad::lowPass(double hz, double sampleRate) { return butterworth(hz, sampleRate, false); }

Biquad Biquad::highPass(double hz, double sampleRate) { return butterworth(hz, sampleRate, true); }

Biquad Biquad::butterworth(double hz, double sampleRate, bool high) {
    const double w = 2 * kPi * hz / sampleRate;
    const double alpha = std::sin(w) / (2 * kButterworthQ);
    const double c = std::cos(w);
    const double a0 = 1 + alpha;
    const double edge = high ? 1 + c : 1 - c;
    Biquad f;
    f.b0 = static_cast<float>(edge / 2 / a0);
    f.b1 = static_cast<float>((high ? -edge : edge) / a0);
    f.b2 = f.b0;
    f.a1 = static_cast<float>(-2 * c / a0);
    f.a2 = static_cast<float>((1 - alpha) / a0);
    return f;
}

struct Analyzer::Aubio {
    aubio_onset_t* onset = nullptr;
    aubio_beattracking_t* beats = nullptr;
    fvec_t* detection = nullptr;  // the onset function over the tracker's window
    fvec_t* in = nullptr;
    fvec_t* onsetOut = nullptr;
    fvec_t* tempoOut = nullptr;

    ~Aubio() {
        if (onset) del_aubio_onset(onset);
        if (beats) del_aubio_beattracking(beats);
        if (detection) del_fvec(detection);
        if (in) del_fvec(in);
        if (onsetOut) del_fvec(onsetOut);
        if (tempoOut) del_fvec(tempoOut);
    }
};

Analyzer::Analyzer(int sampleRate) : sampleRate_(sampleRate) {
    // Rates the tracker cannot work with (and the bands would alias at) leave the analyzer
    // invalid rather than half built.
    if (sampleRate < 8000 || sampleRate > 384000) return;
    auto a = std::make_unique<Aubio>();
    const auto sr = static_cast<uint_t>(sampleRate);
    // High-frequency content reacts to the broadband attack of a hit and little to sustained
    // tones, which is what should pulse the picture.
    a->onset = new_aubio_onset("hfc", kWindow, kHop, sr);
    // The beat tracker reads the onset detector's own (thresholded) function, as the library's
    // tempo object does with one of its own: one spectral analysis serves both.
    a->beats = new_aubio_beattracking(kBeatWindow, kHop, sr);
    a->detection = new_fvec(kBeatWindow);
    a->in = new_fvec(kHop);
    a->onsetOut = new_fvec(1);
    // The tracker writes the beat positions it found in the step, up to one per hop.
    a->tempoOut = new_fvec(kBeatStep);
    if (!a->onset || !a->beats || !a->detection || !a->in || !a->onsetOut || !a->tempoOut) return;
    // Hits closer than this are one hit to the eye.
    aubio_onset_set_minioi_ms(a->onset, 50);
    // Reported positions are placed on the signal by refineOnset, not by a fixed delay.
    aubio_onset_set_delay(a->onset, 0);
    // The detector's own gate looks at the hop in which it reports, which for a short hit is
    // already the quiet after it; the gate below looks back over the hit's hops instead.
    aubio_onset_set_silence(a->onset, -INFINITY);
    aubio_ = std::move(a);
    const double rate = sampleRate;
    bassLow_ = Biquad::lowPass(kBassHz, rate);
    midHigh_ = Biquad::highPass(kBassHz, rate);
    midLow_ = Biquad::lowPass(kHighHz, rate);
    highHigh_ = Biquad::highPass(kHighHz, rate);
}

Analyzer::~Analyzer() = default;

uint64_t Analyzer::timeOfSample(uint64_t sample) const {
    const double offsetNs = (static_cast<double>(sample) - static_cast<double>(anchorSample_)) * 1e9 / sampleRate_;
    const double t = static_cast<double>(anchorTimeNs_) + offsetNs;
    return t > 0 ? static_cast<uint64_t>(t) : 0;
}

void Analyzer::process(const float* mono, int count, uint64_t firstTimeNs, float gain, float threshold, AnalysisOutput& out) {
    if (!aubio_ || count <= 0) return;
    // The sample clock follows the blocks' stamps through a slow filter: a stamp is the time a
    // thread woke up, which jitters by milliseconds, while the samples themselves are evenly
    // spaced. A stamp far off the prediction (a gap, a stall, the first block) re-anchors.
    const uint64_t first = hops_ * kHop + static_cast<uint64_t>(filled_);
    const double predicted = anchored_ ? static_cast<double>(timeOfSample(first)) : 0;
    const double error = static_cast<double>(firstTimeNs) - predicted;
    if (!anchored_ || std::fabs(error) > kReanchorNs) {
        anchorTimeNs_ = firstTimeNs;
        anchored_ = true;
    } else {
        anchorTimeNs_ = static_cast<uint64_t>(std::max(0.0, predicted + error * kStampWeight));
    }
    anchorSample_ = first;
    for (int i = 0; i < count; ++i) {
        const float s = mono[i];
        hop_[filled_++] = std::isfinite(s) ? s : 0.0f;
        if (filled_ == kHop) {
            analyseHop(timeOfSample(hops_ * kHop), gain, threshold, out);
            filled_ = 0;
            ++hops_;
        }
    }
}

uint64_t Analyzer::refineOnset(uint64_t reported) const {
    // The detector reports on its hop grid, a hop or two after the attack. The hit itself is
    // the loudest sample from several hops before the reported position up to the newest
    // sample; its attack is the first sample within the hop before that peak that reaches
    // half of it.
    const uint64_t end = (hops_ + 1) * kHop;  // one past the newest sample in history_
    const uint64_t first = end - kHistory;
    const uint64_t lo = std::max(first, reported > kSearchBack ? reported - kSearchBack : 0);
    const uint64_t hi = end;
    if (lo >= hi) return reported;
    uint64_t peakAt = lo;
    float loudest = 0;
    for (uint64_t s = lo; s < hi; ++s) {
        const float v = std::fabs(history_[s - first]);
        if (v > loudest) {
            loudest = v;
            peakAt = s;
        }
    }
    for (uint64_t s = std::max(lo, peakAt > kHop ? peakAt - kHop : 0); s <= peakAt; ++s) {
        if (std::fabs(history_[s - first]) >= 0.5f * loudest) return s;
    }
    return reported;
}

void Analyzer::analyseHop(uint64_t hopTimeNs, float gain, float threshold, AnalysisOutput& out) {
    Aubio& a = *aubio_;
    std::copy(history_ + kHop, history_ + kHistory, history_);
    std::copy(hop_, hop_ + kHop, history_ + kHistory - kHop);
    double all = 0, bass = 0, mid = 0, high = 0;
    float peak = 0;
    for (int i = 0; i < kHop; ++i) {
        const float s = hop_[i];
        a.in->data[i] = s;
        const float b = bassLow_.step(s);
        const float m = midLow_.step(midHigh_.step(s));
        const float h = highHigh_.step(s);
        all += static_cast<double>(s) * s;
        bass += static_cast<double>(b) * b;
        mid += static_cast<double>(m) * m;
        high += static_cast<double>(h) * h;
        peak = std::max(peak, std::fabs(s));
    }
    const float g = gain > 0 && std::isfinite(gain) ? gain : 0.0f;
    const float raw = rms(all);
    out.levels(raw, clamp01(raw * g), clamp01(rms(bass) * g), clamp01(rms(mid) * g), clamp01(rms(high) * g),
               hopTimeNs);

    // The protocol's threshold runs 1..50 with 3 as the everyday value; the detector's own
    // peak-picking threshold lives around 0.1..5.
    if (threshold != appliedThreshold_) {
        aubio_onset_set_threshold(a.onset, threshold * 0.1f);
        appliedThreshold_ = threshold;
    }
    aubio_onset_do(a.onset, a.in, a.onsetOut);
    // Peaks of the last hops, newest first: the reported onset lies within them.
    for (int i = kGateHops - 1; i > 0; --i) recentPeak_[i] = recentPeak_[i - 1];
    recentPeak_[0] = peak;
    const float loudest = *std::max_element(recentPeak_, recentPeak_ + kGateHops);
    if (a.onsetOut->data[0] != 0 && loudest >= kSilencePeak) {
        out.onset(clamp01(loudest * g), timeOfSample(refineOnset(aubio_onset_get_last(a.onset))));
    }

    // The tracker's window slides by a quarter: the newest quarter fills hop by hop, and once
    // full the tracker runs and the window moves on.
    a.detection->data[kBeatWindow - kBeatStep + beatFilled_] = aubio_onset_get_thresholded_descriptor(a.onset);
    if (++beatFilled_ < kBeatStep) return;
    beatFilled_ = 0;
    aubio_beattracking_do(a.beats, a.detection, a.tempoOut);
    std::copy(a.detection->data + kBeatStep, a.detection->data + kBeatWindow, a.detection->data);
    std::fill(a.detection->data + kBeatWindow - kBeatStep, a.detection->data + kBeatWindow, 0.0f);
    // The tracker's own confidence reads 0 on plain material; agreement between consecutive
    // estimates is what says it has locked.
    const float bpm = aubio_beattracking_get_bpm(a.beats);
    for (int i = kTempoBeats - 1; i > 0; --i) beatBpm_[i] = beatBpm_[i - 1];
    beatBpm_[0] = std::isfinite(bpm) ? bpm : 0.0f;
    const auto [lo, hi] = std::minmax_element(beatBpm_, beatBpm_ + kTempoBeats);
    if (*lo >= kMinBpm && *hi <= kMaxBpm && *hi <= *lo * (1 + kTempoAgreement)) out.tempo(bpm, hopTimeNs);
}

}  // namespace virel
