// The audio link's fuzz entry: every property below must hold for any bytes.
#include <cmath>
#include <string>

#include "fuzz_targets.h"

#include "audiolink/audio_link.h"
#include "net/json.h"

namespace virel::fuzz {

namespace {

// A bus of plain arrays: enough state for every read the core makes, no frame loop.
class ArrayBus final : public LinkBus {
public:
    // Checks that the lane index lies in 0..kLaneCount-1 and that the time is nonzero before
    // storing the value. Any violation aborts the fuzz run through require.
    void setLane(int lane, float value, uint64_t timeNs) override {
        require(lane >= 0 && lane < kLaneCount, "lane in range");
        require(timeNs != 0, "lane times are never 0");
        lanes_[lane] = value;
    }
    // Triggers are only checked, never kept: the kind may not pass kTriggerBar, the band must be
    // 0..3 and the strength must lie in 0..1.
    void pushTrigger(const Trigger& t) override {
        require(t.kind <= kTriggerBar && t.band <= 3, "trigger kind and band");
        require(t.strength >= 0 && t.strength <= 1, "trigger strength in 0..1");
    }
    int beatsPerBar() const override { return 4; }
    void setTempo(double) override {}
    void setClockTriggers(bool) override {}
    void handBackClock(double, int) override {}
    // A name already in the table gets its old index back. An empty name, a name of 48 or more
    // characters, or a 65th distinct name gets kNoOnkaKey. A new entry has every slot set to NaN,
    // so a slot that was never written reads as NaN.
    uint16_t internOnkaKey(std::string_view key) override {
        if (key.empty() || key.size() >= 48) return kNoOnkaKey;
        for (int i = 0; i < count_; ++i)
            if (names_[i] == key) return static_cast<uint16_t>(i);
        if (count_ >= 64) return kNoOnkaKey;
        names_[count_] = std::string(key);
        for (float& v : values_[count_]) v = NAN;
        return static_cast<uint16_t>(count_++);
    }
    uint16_t findOnkaKey(std::string_view key) const override {
        for (int i = 0; i < count_; ++i)
            if (names_[i] == key) return static_cast<uint16_t>(i);
        return kNoOnkaKey;
    }
    // Requires an interned key, a slot in 0..kOnkaGlobal and a value that is neither below 0 nor
    // above 1. Because both comparisons are negated, NaN passes this check.
    void setOnkaValue(uint16_t key, int slot, float value) override {
        require(key < count_ && slot >= 0 && slot <= kOnkaGlobal, "key value address");
        require(!(value < 0) && !(value > 1), "key values are normalised");
        values_[key][slot] = value;
    }
    // An address outside the table reads as NaN instead of indexing past the arrays.
    float onkaValue(uint16_t key, int slot) const override {
        return key < count_ && slot >= 0 && slot <= kOnkaGlobal ? values_[key][slot] : NAN;
    }
    void setOnkaRange(uint16_t, float, float, bool) override {}
    // Every key reports the same fixed range, 0.1 to 10 on a log scale, whatever setOnkaRange was
    // given.
    void onkaRange(uint16_t, float& min, float& max, bool& logScale) const override {
        min = 0.1f;
        max = 10;
        logScale = true;
    }
    bool onkaGate(uint16_t, int) const override { return true; }
    void clearOnka() override {}
    void setChannel(int index, float, float, float) override { require(index >= 0 && index < 12, "channel index"); }
    // The last reported count and time are stored as they are and handed back by channelCount.
    void setChannelReport(int count, uint64_t timeNs) override {
        count_ch_ = count;
        time_ = timeNs;
    }
    int channelCount(uint64_t& t) const override {
        t = time_;
        return count_ch_;
    }

private:
    float lanes_[kLaneCount] = {};
    std::string names_[64];
    // A row is filled only when its key is interned; onkaValue reads only rows below count_.
    float values_[64][17];
    int count_ = 0;
    int count_ch_ = 0;
    uint64_t time_ = 0;
};

}  // namespace

void audioLinkMessages(const uint8_t* data, size_t size) {
    ArrayBus bus;
    AudioLink link;
    AudioLinkCore& core = link.core;
    core.bus = &bus;
    // Each grain batch must hold 1 to 256 grains.
    core.onGrains = [](const AudioLinkCore::Grain*, int n) { require(n > 0 && n <= 256, "grain count"); };
    core.onOutput = [](const AudioLinkCore::Output* ch, int n, const AudioLinkCore::Output& m, double, int frames) {
        require(n >= 0 && n <= 16 && frames >= 0 && frames <= 16777216, "output counts");
        require(m.waveCount >= 0 && m.waveCount <= 128 && m.bandCount >= 0 && m.bandCount <= 32, "master counts");
        for (int i = 0; i < n; ++i) require(ch[i].waveCount <= 128 && ch[i].bandCount <= 32, "channel counts");
    };
    // Lane 0 starts learning, so the first value message among the bytes also exercises lane
    // assignment.
    core.learnLane(0, true, false);
    // The clock starts at 1 s, so no lane write can carry the time 0 that setLane rejects.
    uint64_t now = 1000000000ull;
    core.connected(now);
    const char* text = reinterpret_cast<const char*>(data);
    size_t start = 0;
    // Every line-feed-separated piece is fed, including a final empty one. For example, "a\nb"
    // feeds "a" then "b"; "a\n" feeds "a" then an empty message; empty input feeds one empty
    // message. When end reaches size, start becomes size + 1 and the loop ends.
    while (start <= size) {
        size_t end = start;
        while (end < size && text[end] != '\n') ++end;
        now += 7000000;
        core.onMessage(text + start, end - start, now);
        core.tick(now);
        const uint64_t due = core.nextDueNs();
        require(due == 0 || due <= now + AudioLinkCore::kMaxOnsetLeadNs + 200000000ull, "onsets are due within the lead");
        start = end + 1;
    }
    // Both outgoing events must parse as JSON objects after any input; one JsonObject is reused
    // for the two parses.
    JsonObject state;
    const std::string event = link.encode();
    require(state.parse(event.data(), event.size()), "the audioLink event is a JSON object");
    const std::string params = core.onkaParamsMessage();
    require(state.parse(params.data(), params.size()), "the onkaParams event is a JSON object");
    // Teardown is exercised last: a disconnect, then decay run 2 s later.
    core.disconnected(now);
    core.runDecay(now + 2000000000ull);
}

}  // namespace virel::fuzz
