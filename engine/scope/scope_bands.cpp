// The scope feed's 64-band spectrum: from the instrument's own bands while output frames arrive,
// otherwise from a 2048-point transform of the sample around the play head.
#include <algorithm>
#include <cmath>

#include "scope/scope_feed.h"

namespace virel {

namespace {
// A power of two, which the bit-reversal loop and the halving butterfly stages both rely on.
constexpr int kN = 2048;
constexpr double kPi = 3.14159265358979323846;

// The Hann window divides by kN-1 so both end points are zero; sinT holds negated sines, so the
// butterflies apply e^(-2πik/kN), the forward transform.
struct Tables {
    float hann[kN];
    float cosT[kN / 2], sinT[kN / 2];
    Tables() {
        for (int i = 0; i < kN; ++i) hann[i] = static_cast<float>(0.5 - 0.5 * std::cos(2 * kPi * i / (kN - 1)));
        for (int k = 0; k < kN / 2; ++k) {
            cosT[k] = static_cast<float>(std::cos(2 * kPi * k / kN));
            sinT[k] = static_cast<float>(-std::sin(2 * kPi * k / kN));
        }
    }
};
// A function-local static, so the tables are built once, on the first call.
const Tables& tables() {
    static const Tables t;
    return t;
}
}  // namespace

// An in-place radix-2 transform: a bit-reversal reorder, then eleven butterfly stages (2048 =
// 2^11).
void ScopeFeed::fft(float* re, float* im) {
    const Tables& t = tables();
    // j follows the bit reversal of i by adding one from the top bit down; swapping only when i <
    // j swaps each pair once.
    for (int i = 1, j = 0; i < kN; ++i) {
        int bit = kN >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    // stride = kN/len, so a stage of length len uses the angles 2πk/len; at len 2 only index 0 is
    // used.
    for (int len = 2; len <= kN; len <<= 1) {
        const int half = len >> 1, stride = kN / len;
        for (int i = 0; i < kN; i += len) {
            for (int k = 0; k < half; ++k) {
                const float wr = t.cosT[k * stride], wi = t.sinT[k * stride];
                const int a = i + k, b = a + half;
                const float xr = re[b] * wr - im[b] * wi;
                const float xi = re[b] * wi + im[b] * wr;
                re[b] = re[a] - xr;
                im[b] = im[a] - xi;
                re[a] += xr;
                im[a] += xi;
            }
        }
    }
}

void ScopeFeed::spectrum(const MonoSample& s, float play, float peak, double dt) {
    float fresh[64];
    // With dt = 1/60 s, g is about 0.9944, so a stored peak decays by a third of itself per
    // second.
    const float g = static_cast<float>(1 - dt / 3);
    if (outputLive_) {
        float top = 0;
        for (int i = 0; i < 64; ++i) {
            // Spreads 64 bands over the 32 live bands; at i = 63, j = 31 and x - j = 0, and min(j,
            // 30) keeps the second read at index 31.
            const double x = i * 31.0 / 63;
            const int j = static_cast<int>(x);
            const double v = liveBands_[j] + (liveBands_[std::min(j, 30) + 1] - liveBands_[j]) * (x - j);
            fresh[i] = static_cast<float>((1 + i / 64.0) * std::max((v - 0.3) / 0.7, 0.0));
            top = std::max(top, fresh[i]);
        }
        // A floor of 0.05 keeps near-silence from being scaled up to full bars.
        spectrumPeak_ = std::max({top, 0.05f, spectrumPeak_ * g});
        for (float& v : fresh) v = std::min(v / spectrumPeak_, 1.0f);
    } else {
        const Tables& t = tables();
        const int64_t frames = static_cast<int64_t>(s.samples.size());
        const int64_t centre = static_cast<int64_t>(static_cast<double>(play) * static_cast<double>(frames));
        for (int i = 0; i < kN; ++i) {
            int64_t at = (centre + i - kN / 2) % frames;
            if (at < 0) at += frames;
            fftRe_[i] = s.samples[static_cast<size_t>(at)] * t.hann[i];
            fftIm_[i] = 0;
        }
        fft(fftRe_, fftIm_);
        const double rate = s.sampleRate;
        // Bands are log-spaced from 30 Hz to 95% of Nyquist, capped at 16 kHz; at 48 kHz, top =
        // 16000 and base ≈ 533.
        const double top = std::min(rate * 0.5 * 0.95, 16000.0);
        const double base = top / 30;
        float highest = 0;
        for (int i = 0; i < 64; ++i) {
            const double fLo = 30 * std::pow(base, i / 64.0), fHi = 30 * std::pow(base, (i + 1) / 64.0);
            const int lo = std::min(static_cast<int>(fLo / rate * kN), kN / 2);
            // Every band spans at least one bin, and no band reaches past bin kN/2.
            const int hi = std::min(std::max(lo + 1, static_cast<int>(fHi / rate * kN)), kN / 2);
            float m = 0;
            for (int b = lo; b < hi; ++b) m = std::max(m, std::sqrt(fftRe_[b] * fftRe_[b] + fftIm_[b] * fftIm_[b]));
            fresh[i] = static_cast<float>((1 + 2.0 * i / 64) * std::sqrt(m));
            highest = std::max(highest, fresh[i]);
        }
        levelPeak_ = std::max(peak, static_cast<float>(levelPeak_ * (1 - dt / 4)));
        // Bars reach full height when the current peak is at 70% of its slowly decaying maximum.
        const float gain = levelPeak_ > 0.01f ? std::min(peak / (levelPeak_ * 0.7f), 1.0f) : 0.0f;
        spectrumPeak_ = std::max(highest, spectrumPeak_ * g);
        for (float& v : fresh) v = spectrumPeak_ > 1e-4f ? gain * std::min(v / spectrumPeak_, 1.0f) : 0.0f;
    }
    // Bars rise at once but fall by at most fallRate_ per second.
    const float fall = static_cast<float>(dt * fallRate_);
    for (int i = 0; i < 64; ++i) {
        float& stored = block_.spectrum[i];
        stored = fresh[i] > stored ? fresh[i] : std::max(fresh[i], stored - fall);
    }
}

}  // namespace virel
