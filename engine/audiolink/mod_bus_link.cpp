// The audio link's writes into the engine's ModBus.
#include <cmath>

#include "audiolink/link_bus.h"

namespace virel {

namespace {

// Forwards each LinkBus call to the ModBus it holds by reference, so that bus must outlive this
// object.
class ModBusLink final : public LinkBus {
public:
    explicit ModBusLink(ModBus& bus) : bus_(bus) {}

    void setLane(int lane, float value, uint64_t timeNs) override { bus_.setExternalLane(lane, value, timeNs); }
    void pushTrigger(const Trigger& trigger) override { bus_.pushTrigger(trigger); }

    // The clock fields are independent atomics, so relaxed order is enough: no other memory is
    // published through them.
    int beatsPerBar() const override { return bus_.clock.beatsPerBar.load(std::memory_order_relaxed); }
    void setTempo(double bpm) override {
        // The clock only ever runs at a finite positive tempo.
        if (std::isfinite(bpm) && bpm > 0) bus_.clock.bpm.store(bpm, std::memory_order_relaxed);
    }
    void setClockTriggers(bool emit) override { bus_.clock.emitTriggers.store(emit); }
    void handBackClock(double beatPhase, int beatInBar) override { bus_.clock.requestPosition(beatPhase, beatInBar); }

    uint16_t internOnkaKey(std::string_view key) override { return bus_.internOnkaKey(key); }
    uint16_t findOnkaKey(std::string_view key) const override { return bus_.keys.find(key); }
    void setOnkaValue(uint16_t key, int slot, float value) override { bus_.keys.setValue(key, slot, value); }
    float onkaValue(uint16_t key, int slot) const override { return bus_.keys.value(key, slot); }
    void setOnkaRange(uint16_t key, float min, float max, bool logScale) override {
        bus_.keys.setRange(key, min, max, logScale);
    }
    void onkaRange(uint16_t key, float& min, float& max, bool& logScale) const override {
        min = bus_.keys.min(key);
        max = bus_.keys.max(key);
        logScale = bus_.keys.logScale(key);
    }
    // The bus keeps the gate as a float, and anything above 0.5 counts as open.
    bool onkaGate(uint16_t key, int channel) const override { return bus_.onkaGate(key, channel) > 0.5f; }
    void clearOnka() override { bus_.clearOnka(); }

    void setChannel(int index, float playHead, float readHead, float peak) override {
        // An index outside the channel table is dropped without any report.
        if (index < 0 || index >= OnkaChannelTable::kChannels) return;
        OnkaChannelTable& t = bus_.onkaChannels;
        t.playHead[index].store(playHead, std::memory_order_relaxed);
        t.readHead[index].store(readHead, std::memory_order_relaxed);
        t.peak[index].store(peak, std::memory_order_relaxed);
    }
    void setChannelReport(int count, uint64_t timeNs) override {
        bus_.onkaChannels.count.store(count, std::memory_order_relaxed);
        // timeNs is stored last, with release. A reader that acquires it in channelCount also sees
        // this count, and any channel values stored earlier on the same thread.
        bus_.onkaChannels.timeNs.store(timeNs, std::memory_order_release);
    }
    int channelCount(uint64_t& timeNs) const override {
        timeNs = bus_.onkaChannels.timeNs.load(std::memory_order_acquire);
        return bus_.onkaChannels.count.load(std::memory_order_relaxed);
    }

private:
    ModBus& bus_;
};

}  // namespace

// Builds the adapter. The returned object borrows bus and does not own it.
std::unique_ptr<LinkBus> makeModBusLink(ModBus& bus) { return std::make_unique<ModBusLink>(bus); }

}  // namespace virel
