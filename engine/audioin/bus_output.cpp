/*
 * Applies the header's priority rule by comparing each lane's stored time with written_, the stamp
 * this writer last stored there. levels writes each value lane it still owns. onset and tempo are
 * all-or-nothing and are skipped while any of the five watched lanes is held.
 */
#include "audioin/bus_output.h"

#include "audioin/monotonic.h"
#include "modulation/mod_bus.h"

namespace virel {

namespace {

// The lanes the audio link writes from the instrument's meters and tempo; the input writes the
// first four and watches all five.
constexpr int kWatched[] = {kLaneLevel, kLaneBass, kLaneMid, kLaneHigh, kLaneBpm};

}  // namespace

BusOutput::BusOutput(ModBus& bus, std::function<uint64_t()> clock) : bus_(bus), clock_(std::move(clock)) {
    if (!clock_) clock_ = monotonicNowNs;
}

bool BusOutput::heldByOther(int lane, uint64_t now) const {
    const uint64_t t = bus_.externalLaneTime(kWatched[lane]);
    // A time of 0 is a lane nobody wrote, and the input's own stamp is not another writer's. A
    // stamp at or after now counts as fresh, so now - t cannot underflow.
    if (t == 0 || t == written_[lane]) return false;
    return t >= now || now - t < kLapseNs;
}

bool BusOutput::linkSpeaking() const {
    const uint64_t now = clock_();
    for (int i = 0; i < 5; ++i) {
        if (heldByOther(i, now)) return true;
    }
    return false;
}

void BusOutput::levels(float, float level, float bass, float mid, float high, uint64_t timeNs) {
    const uint64_t now = clock_();
    const float values[4] = {level, bass, mid, high};
    // written_ must hold exactly this stamp for heldByOther to recognise the input's own write.
    const uint64_t stamp = timeNs == 0 ? 1 : timeNs;  // as the bus stores it
    for (int i = 0; i < 4; ++i) {
        if (heldByOther(i, now)) continue;
        written_[i] = stamp;
        bus_.setExternalLane(kWatched[i], values[i], stamp);
    }
}

void BusOutput::onset(float strength, uint64_t timeNs) {
    if (linkSpeaking()) return;
    Trigger t;
    t.kind = kTriggerOnset;
    t.band = 0;
    t.strength = strength;
    t.timeNs = timeNs;
    bus_.pushTrigger(t);
}

void BusOutput::tempo(double bpm, uint64_t) {
    if (linkSpeaking()) return;
    bus_.clock.bpm.store(bpm, std::memory_order_relaxed);
}

}  // namespace virel
