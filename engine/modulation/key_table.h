#pragma once
// The instrument key table: the instrument's own parameter names, interned on first use and
// never removed, with the values it reports per instrument channel and the engagement gate of
// the module each key belongs to.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace virel {

constexpr int kOnkaKeyCapacity = 512;
constexpr int kOnkaKeyBytes = 48;  // a name of this many bytes or more is refused
constexpr uint16_t kNoOnkaKey = 0xFFFF;
constexpr int kOnkaChannels = 16;      // instrument channels 0..15
constexpr int kOnkaGlobal = 16;        // value index of a global report
constexpr int kOnkaValueSlots = 17;

enum OnkaGroup : uint8_t {
    kOnkaPlain = 0,
    kOnkaGatedByEngaged = 1,
    kOnkaFilterGroup = 2,
    kOnkaSendGroup = 3,
};

struct OnkaKey {
    char name[kOnkaKeyBytes] = {};
    uint8_t group = kOnkaPlain;
    uint16_t companionA = kNoOnkaKey;
    uint16_t companionB = kNoOnkaKey;
    bool isEngagedFlag = false;
};

// Appends take mutex_; lookups never lock. An entry is complete before the count that makes it
// visible is stored (release), and never changes afterwards, so readers that acquire-load the
// count read it without a lock. Values and ranges are relaxed atomics: the audio link thread
// writes them, the frame thread reads them, one float at a time.
class OnkaKeyTable {
public:
    OnkaKeyTable();

    // Any thread. Index of the key, interning it (and its module's companions) when new;
    // kNoOnkaKey for an empty key, one of 48 bytes or more, or when the table cannot hold it.
    uint16_t intern(std::string_view key);
    // The same with mutex() already held.
    uint16_t internLocked(std::string_view key);
    std::mutex& mutex() { return mutex_; }

    // Any thread, never interns. The key's index, or kNoOnkaKey when it is not in the table.
    uint16_t find(std::string_view key) const;
    // Any thread, never interns: whether intern(key) would succeed now (the key exists, or it
    // and the companions it brings would fit).
    bool wouldIntern(std::string_view key) const;

    int count() const { return count_.load(std::memory_order_acquire); }
    bool valid(int k) const { return k >= 0 && k < count(); }
    // Null for an index not in the table.
    const OnkaKey* entry(int k) const { return valid(k) ? &entries_[k] : nullptr; }
    const char* name(int k) const { return valid(k) ? entries_[k].name : ""; }

    // Values, normalised 0..1; channel 0..15, or kOnkaGlobal. Out-of-range writes are ignored.
    void setValue(int k, int channel, float v);
    // values[k][ch], falling back to the global value when ch is above 15 or unreported; NaN
    // when neither was reported or k is not valid.
    float value(int k, int channel) const;
    void setRange(int k, float min, float max, bool logScale);
    float min(int k) const;
    float max(int k) const;
    bool logScale(int k) const;
    // Every valid key's values back to NaN (unreported).
    void clearValues();

    // 0 or 1: whether the key's module is engaged on that channel. The filter group compares
    // against the two thresholds (normalised values).
    float gate(int k, int channel, float lowpassThreshold, float highpassThreshold) const;

private:
    uint16_t append(const OnkaKey& e);

    // guarded by mutex_ (appends); readable without it below count_
    mutable std::mutex mutex_;
    OnkaKey entries_[kOnkaKeyCapacity];
    std::atomic<int32_t> count_{0};

    // atomics, any thread
    std::atomic<float> values_[kOnkaKeyCapacity][kOnkaValueSlots];
    std::atomic<float> min_[kOnkaKeyCapacity];
    std::atomic<float> max_[kOnkaKeyCapacity];
    std::atomic<bool> logScale_[kOnkaKeyCapacity];
};

}  // namespace virel
