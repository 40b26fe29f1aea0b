#pragma once
// Generated test signals, and a recorder of what the analysis reports.
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "audioin/analysis.h"

namespace virel::test {

constexpr int kRate = 48000;
constexpr double kTwoPi = 6.283185307179586;

inline std::vector<float> silence(double seconds) { return std::vector<float>(static_cast<size_t>(seconds * kRate), 0.0f); }

inline std::vector<float> sine(double hz, double amplitude, double seconds) {
    std::vector<float> s(static_cast<size_t>(seconds * kRate));
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(amplitude * std::sin(kTwoPi * hz * i / kRate));
    return s;
}

// Short decaying noise bursts (5 ms) every 60/bpm seconds, the first at `first` seconds.
// clickSamples receives each burst's first sample.
inline std::vector<float> clicks(double bpm, double amplitude, double seconds, double first,
                                 std::vector<uint64_t>* clickSamples = nullptr) {
    std::vector<float> s(static_cast<size_t>(seconds * kRate), 0.0f);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const double period = 60.0 / bpm * kRate;
    const int len = kRate / 200;
    for (double at = first * kRate; at + len < static_cast<double>(s.size()); at += period) {
        const auto start = static_cast<size_t>(at);
        if (clickSamples) clickSamples->push_back(start);
        for (int i = 0; i < len; ++i)
            s[start + i] = static_cast<float>(amplitude * u(rng) * std::exp(-6.0 * i / len));
    }
    return s;
}

// White noise through a band-pass made of the analysis' own filter shapes (two sections each
// side), so most of its energy sits between lo and hi.
inline std::vector<float> bandNoise(double lo, double hi, double amplitude, double seconds) {
    std::vector<float> s(static_cast<size_t>(seconds * kRate));
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    Biquad h1 = Biquad::highPass(lo, kRate), h2 = Biquad::highPass(lo, kRate);
    Biquad l1 = Biquad::lowPass(hi, kRate), l2 = Biquad::lowPass(hi, kRate);
    for (auto& v : s) v = static_cast<float>(amplitude) * l2.step(l1.step(h2.step(h1.step(u(rng)))));
    return s;
}

// Writes mono float samples as a 16-bit WAV; false when the file cannot be written.
inline bool writeWav(const std::string& path, const std::vector<float>& mono, int rate = kRate, int channels = 1) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) return false;
    std::vector<float> frames(mono.size() * channels);
    for (size_t i = 0; i < mono.size(); ++i)
        for (int c = 0; c < channels; ++c) frames[i * channels + c] = mono[i];
    const sf_count_t n = sf_writef_float(f, frames.data(), static_cast<sf_count_t>(mono.size()));
    sf_close(f);
    return n == static_cast<sf_count_t>(mono.size());
}

struct Recorded : AnalysisOutput {
    struct Levels {
        float raw, level, bass, mid, high;
        uint64_t timeNs;
    };
    std::vector<Levels> hops;
    std::vector<std::pair<float, uint64_t>> onsets;
    std::vector<double> tempos;

    void levels(float raw, float level, float bass, float mid, float high, uint64_t timeNs) override {
        hops.push_back({raw, level, bass, mid, high, timeNs});
    }
    void onset(float strength, uint64_t timeNs) override { onsets.emplace_back(strength, timeNs); }
    void tempo(double bpm, uint64_t) override { tempos.push_back(bpm); }

    // Mean of one member over the hops after `skip` (the filters' settling time).
    template <typename F>
    double mean(F pick, size_t skip = 10) const {
        double sum = 0;
        size_t n = 0;
        for (size_t i = skip; i < hops.size(); ++i, ++n) sum += pick(hops[i]);
        return n ? sum / static_cast<double>(n) : 0;
    }
};

// Runs a signal through a fresh analyzer in blocks of 480 frames (10 ms, as a sound server
// delivers them), the first sample at startNs.
inline Recorded analyse(const std::vector<float>& s, float gain = 1, float threshold = 3, uint64_t startNs = 1000000000) {
    Recorded r;
    Analyzer a(kRate);
    constexpr int kBlock = 480;
    for (size_t at = 0; at < s.size(); at += kBlock) {
        const int n = static_cast<int>(std::min<size_t>(kBlock, s.size() - at));
        a.process(s.data() + at, n, startNs + static_cast<uint64_t>(at * 1e9 / kRate), gain, threshold, r);
    }
    return r;
}

}  // namespace virel::test
