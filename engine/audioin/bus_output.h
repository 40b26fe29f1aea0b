#pragma once
// BusOutput: the audio input's results on the modulation bus, where the audio link puts its
// own: the "level", "bass", "mid" and "high" lanes as external values, onset triggers stamped
// with their capture time, and the clock's tempo.
//
// The audio link keeps priority while it speaks. Both write the same external lane inputs, so
// before each write the input looks at the time stored with the lane: a time it did not write
// itself that is less than the bus's lapse (0.5 s) old is the link's, and the input leaves that
// lane alone; while any audio lane is the link's, the input also leaves onsets and the tempo
// to it. Once the link has been quiet for the lapse, the input fills in again.
#include <atomic>
#include <cstdint>
#include <functional>

#include "audioin/analysis.h"

namespace virel {

class ModBus;

class BusOutput : public AnalysisOutput {
public:
    // Matches the bus's own lapse of an external lane value.
    static constexpr uint64_t kLapseNs = 500'000'000;

    // clock: host monotonic ns (tests hand their own).
    explicit BusOutput(ModBus& bus, std::function<uint64_t()> clock = nullptr);

    void levels(float raw, float level, float bass, float mid, float high, uint64_t timeNs) override;
    void onset(float strength, uint64_t timeNs) override;
    void tempo(double bpm, uint64_t timeNs) override;

    // True while another writer (the audio link) holds an audio lane. Like the writes above,
    // analysis thread only (it reads the input's own write times).
    bool linkSpeaking() const;

private:
    bool heldByOther(int lane, uint64_t now) const;

    ModBus& bus_;
    std::function<uint64_t()> clock_;
    // The time stored with the input's own last write of each audio lane (analysis thread).
    uint64_t written_[5] = {};
};

}  // namespace virel
