#pragma once
// LinkBus: everything the audio link writes into, and reads from, the modulation bus: audio
// lanes, triggers, the internal clock's tempo and trigger hand-over, the instrument key table
// and the instrument channel table. The link holds a LinkBus pointer, null while it has no bus
// (every write is then skipped); the host hands it an adapter over its ModBus, tests a recorder.
//
// Threads: the link's client thread calls every operation except onkaValue/onkaGate/
// channelCount, which the frame and control threads may also call. Implementations keep each
// operation a handful of atomic stores or reads; none may block for long.
#include <cstdint>
#include <memory>
#include <string_view>

#include "modulation/mod_bus.h"

namespace virel {

constexpr int kLinkChannelSlots = OnkaChannelTable::kChannels;  // the channel table's size

class LinkBus {
public:
    virtual ~LinkBus() = default;

    // External lane value: the value first, then its time (never 0) with release order.
    virtual void setLane(int lane, float value, uint64_t timeNs) = 0;
    virtual void pushTrigger(const Trigger& trigger) = 0;

    // The internal clock.
    virtual int beatsPerBar() const = 0;
    virtual void setTempo(double bpm) = 0;
    // False while the link supplies beat and bar triggers itself.
    virtual void setClockTriggers(bool emit) = 0;
    // The clock continues from where the instrument left off.
    virtual void handBackClock(double beatPhase, int beatInBar) = 0;

    // The instrument key table. Slots 0..15 are instrument channels, kOnkaGlobal the global value.
    virtual uint16_t internOnkaKey(std::string_view key) = 0;
    // The key's index when the table has it, else kNoOnkaKey; never adds.
    virtual uint16_t findOnkaKey(std::string_view key) const = 0;
    virtual void setOnkaValue(uint16_t key, int slot, float value) = 0;
    virtual float onkaValue(uint16_t key, int slot) const = 0;  // NaN when not reported
    virtual void setOnkaRange(uint16_t key, float min, float max, bool logScale) = 0;
    virtual void onkaRange(uint16_t key, float& min, float& max, bool& logScale) const = 0;
    virtual bool onkaGate(uint16_t key, int channel) const = 0;
    virtual void clearOnka() = 0;

    // The instrument channel table (up to 12 channels).
    virtual void setChannel(int index, float playHead, float readHead, float peak) = 0;
    virtual void setChannelReport(int count, uint64_t timeNs) = 0;
    virtual int channelCount(uint64_t& timeNs) const = 0;
};

// The LinkBus over the engine's ModBus.
std::unique_ptr<LinkBus> makeModBusLink(ModBus& bus);

}  // namespace virel
