/*
 * Records lane writes, triggers and clock calls in public fields, guarding lanes and triggers with
 * a mutex. Every key and channel call is forwarded to a real ModBus through makeModBusLink, so
 * tests read the same normalised key table the engine would. CoreRig wires an AudioLinkCore to
 * such a bus and connects it at a given time. It then feeds messages stamped with that time or
 * with an explicit one.
 */
#pragma once
// A LinkBus that records lanes, triggers and clock calls, and keeps the instrument key table
// and channel table in a real ModBus, for tests of the audio link without a frame loop.
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audiolink/audio_link_core.h"
#include "audiolink/link_bus.h"

namespace virel::test {

class RecordingBus final : public LinkBus {
public:
    // bus is declared before real_, so it is fully constructed when makeModBusLink receives it.
    RecordingBus() : real_(makeModBusLink(bus)) {
        // Every lane starts with a NaN value, time 0 and no writes.
        for (auto& l : lanes) l = Lane{};
    }

    struct Lane {
        float value = NAN;
        uint64_t timeNs = 0;
        int writes = 0;
    };

    // Each write replaces the value and time and adds one to writes; tests use the count to see
    // whether a lane was published.
    void setLane(int lane, float value, uint64_t timeNs) override {
        std::lock_guard<std::mutex> lock(mutex);
        lanes[lane].value = value;
        lanes[lane].timeNs = timeNs;
        ++lanes[lane].writes;
    }
    void pushTrigger(const Trigger& t) override {
        std::lock_guard<std::mutex> lock(mutex);
        triggers.push_back(t);
    }
    int beatsPerBar() const override { return perBar; }
    void setTempo(double bpm) override { tempo = bpm; }
    void setClockTriggers(bool emit) override { clockTriggers = emit; }
    // Each hand-back stores its phase and beat and adds one to handBacks.
    void handBackClock(double phase, int inBar) override {
        handedPhase = phase;
        handedBeatInBar = inBar;
        ++handBacks;
    }
    uint16_t internOnkaKey(std::string_view key) override { return real_->internOnkaKey(key); }
    uint16_t findOnkaKey(std::string_view key) const override { return real_->findOnkaKey(key); }
    void setOnkaValue(uint16_t key, int slot, float value) override { real_->setOnkaValue(key, slot, value); }
    float onkaValue(uint16_t key, int slot) const override { return real_->onkaValue(key, slot); }
    void setOnkaRange(uint16_t key, float min, float max, bool logScale) override {
        real_->setOnkaRange(key, min, max, logScale);
    }
    void onkaRange(uint16_t key, float& min, float& max, bool& logScale) const override {
        real_->onkaRange(key, min, max, logScale);
    }
    bool onkaGate(uint16_t key, int channel) const override { return real_->onkaGate(key, channel); }
    void clearOnka() override { real_->clearOnka(); }
    void setChannel(int i, float play, float read, float peak) override { real_->setChannel(i, play, read, peak); }
    void setChannelReport(int count, uint64_t t) override { real_->setChannelReport(count, t); }
    int channelCount(uint64_t& t) const override { return real_->channelCount(t); }

    // Value of a key at a slot, NaN when the key is unknown.
    float key(const char* name, int slot) const {
        const uint16_t k = bus.keys.find(name);
        return k == kNoOnkaKey ? NAN : bus.keys.value(k, slot);
    }
    // Returns a copy taken under the lock, so the reader is not affected by later writes.
    Lane lane(int index) {
        std::lock_guard<std::mutex> lock(mutex);
        return lanes[index];
    }
    // Hands the recorded triggers to the caller and leaves the list empty.
    std::vector<Trigger> takeTriggers() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Trigger> out;
        out.swap(triggers);
        return out;
    }

    ModBus bus;
    // Guards lanes and triggers; tests lock it to read triggers in place.
    std::mutex mutex;
    Lane lanes[kLaneCount];
    std::vector<Trigger> triggers;
    int perBar = 4;
    double tempo = 0;
    bool clockTriggers = true;
    double handedPhase = -1;
    int handedBeatInBar = -1;
    int handBacks = 0;

private:
    std::unique_ptr<LinkBus> real_;
};

// A core writing into a RecordingBus, connected at t0, fed with explicit times.
struct CoreRig {
    RecordingBus bus;
    AudioLinkCore core;
    explicit CoreRig(uint64_t t0) : t0_(t0) {
        core.bus = &bus;
        core.connected(t0);
    }
    // Without a time, the message is stamped with the connect time t0.
    bool feed(const std::string& msg) { return core.onMessage(msg.data(), msg.size(), t0_); }
    bool feed(const std::string& msg, uint64_t now) { return core.onMessage(msg.data(), msg.size(), now); }

private:
    uint64_t t0_;
};

}  // namespace virel::test
