#pragma once
// Analysis of the captured sound: level, three bands, onsets and tempo, one hop at a time.
// Runs on the audio input's analysis thread only; never allocates after construction.
#include <cstdint>
#include <memory>

namespace virel {

// Where results go. Called on the analysis thread.
class AnalysisOutput {
public:
    virtual ~AnalysisOutput() = default;
    // Once per hop. raw is the hop's RMS before gain; the others have the gain applied and
    // are clamped to [0, 1]. timeNs: the capture time of the hop's first sample.
    virtual void levels(float raw, float level, float bass, float mid, float high, uint64_t timeNs) = 0;
    // An onset at its own capture time (which lies a little before the call).
    virtual void onset(float strength, uint64_t timeNs) = 0;
    // The tracked tempo, only while the tracker is confident.
    virtual void tempo(double bpm, uint64_t timeNs) = 0;
};

// A second-order section (direct form I) with coefficients from the usual bilinear designs.
struct Biquad {
    float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;

    static Biquad lowPass(double hz, double sampleRate);
    static Biquad highPass(double hz, double sampleRate);
    static Biquad butterworth(double hz, double sampleRate, bool high);
    float step(float x) {
        const float y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

class Analyzer {
public:
    static constexpr int kHop = 256;
    static constexpr int kWindow = 512;
    static constexpr float kBassHz = 250;
    static constexpr float kHighHz = 4000;
    // The beat tracker looks at 1024 hops (5.5 s at 48 kHz) and runs every quarter of that. The
    // tempo is reported once this many consecutive estimates agree within kTempoAgreement and
    // lie in the range a performer plays.
    static constexpr int kBeatWindow = 1024;
    static constexpr int kBeatStep = kBeatWindow / 4;
    static constexpr int kTempoBeats = 2;
    static constexpr float kTempoAgreement = 0.03f;
    static constexpr float kMinBpm = 40;
    static constexpr float kMaxBpm = 250;
    // An onset needs a peak above -60 dBFS among the hops it can lie in.
    static constexpr float kSilencePeak = 0.001f;
    static constexpr int kGateHops = 12;
    // Samples kept for placing an onset exactly: the detector reports it on its hop grid.
    static constexpr int kHistory = kGateHops * kHop;
    static constexpr uint64_t kSearchBack = 8 * kHop;

    explicit Analyzer(int sampleRate);
    ~Analyzer();
    Analyzer(const Analyzer&) = delete;
    Analyzer& operator=(const Analyzer&) = delete;

    int sampleRate() const { return sampleRate_; }
    // False when the detectors could not be created (an unusable sample rate).
    bool valid() const { return aubio_ != nullptr; }

    // Mono samples; firstTimeNs is the capture time of mono[0]. Whole hops are analysed as they
    // fill; the remainder waits for the next call. gain multiplies level and bands; threshold
    // (1..50) is the onset sensitivity: higher asks for a clearer attack.
    void process(const float* mono, int count, uint64_t firstTimeNs, float gain, float threshold, AnalysisOutput& out);

    // Samples analysed so far (whole hops).
    uint64_t samplesAnalysed() const { return hops_ * kHop; }

private:
    void analyseHop(uint64_t hopTimeNs, float gain, float threshold, AnalysisOutput& out);
    uint64_t timeOfSample(uint64_t sample) const;

    struct Aubio;
    int sampleRate_;
    std::unique_ptr<Aubio> aubio_;
    float hop_[kHop] = {};
    int filled_ = 0;
    uint64_t hops_ = 0;
    // The capture time of one known sample; every other sample's time follows from the rate.
    uint64_t anchorSample_ = 0;
    uint64_t anchorTimeNs_ = 0;
    bool anchored_ = false;
    // How much of each block's stamp error moves the sample clock, and the error beyond which
    // the stamp is taken as it is.
    static constexpr double kStampWeight = 0.05;
    static constexpr double kReanchorNs = 30e6;
    float appliedThreshold_ = -1;
    float recentPeak_[kGateHops] = {};
    float beatBpm_[kTempoBeats] = {};
    int beatFilled_ = 0;  // hops in the newest quarter of the tracker's window
    float history_[kHistory] = {};  // the last kHistory samples, oldest first
    uint64_t refineOnset(uint64_t reported) const;
    Biquad bassLow_, midHigh_, midLow_, highHigh_;
};

}  // namespace virel
