// The instrument key table: interning with module groups, values and the engagement gate.
#include "modulation/key_table.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace virel {

namespace {

// NaN marks a value nobody has reported; the constructor and clearValues fill slots with it, and
// value() skips a NaN channel value for the global one.
constexpr float kUnreported = std::numeric_limits<float>::quiet_NaN();

struct GroupSpec {
    uint8_t group;
    const char* a;
    const char* b;
};
// Any key of a group's module ("filter.*", and "send.*" or "reverb.*" for the send group) is
// interned with the group's two named keys, which gate() reads.
constexpr GroupSpec kFilterGroup{kOnkaFilterGroup, "filter.lowpassHz", "filter.highpassHz"};
constexpr GroupSpec kSendGroup{kOnkaSendGroup, "send.enabled", "send.reverb"};

std::string_view moduleOf(std::string_view key) {
    const size_t dot = key.find('.');
    return dot == std::string_view::npos ? key : key.substr(0, dot);
}

const GroupSpec* groupOf(std::string_view key) {
    const std::string_view module = moduleOf(key);
    if (module == "filter") return &kFilterGroup;
    if (module == "send" || module == "reverb") return &kSendGroup;
    return nullptr;
}

bool acceptableKey(std::string_view key) { return !key.empty() && key.size() < kOnkaKeyBytes; }

// "module.engaged" for a key "module.suffix" whose suffix is not "engaged"; empty otherwise.
bool engagedKeyFor(std::string_view key, char (&out)[kOnkaKeyBytes + 16]) {
    const size_t dot = key.find('.');
    if (dot == std::string_view::npos || key.substr(dot + 1) == "engaged") return false;
    const std::string_view module = key.substr(0, dot);
    // "module.engaged" has module.size() + 8 characters and must meet the same strict bound
    // acceptableKey applies.
    if (module.size() + 8 >= kOnkaKeyBytes) return false;
    std::memcpy(out, module.data(), module.size());
    std::memcpy(out + module.size(), ".engaged", 9);
    return true;
}

}  // namespace

OnkaKeyTable::OnkaKeyTable() {
    for (int k = 0; k < kOnkaKeyCapacity; ++k) {
        for (auto& v : values_[k]) v.store(kUnreported, std::memory_order_relaxed);
        min_[k].store(0, std::memory_order_relaxed);
        max_[k].store(1, std::memory_order_relaxed);
        logScale_[k].store(false, std::memory_order_relaxed);
    }
}

// Scans without the lock up to the published count; append writes only the slot at the count, so
// entries below it never change.
uint16_t OnkaKeyTable::find(std::string_view key) const {
    const int n = count();
    for (int k = 0; k < n; ++k)
        if (key == entries_[k].name) return static_cast<uint16_t>(k);
    return kNoOnkaKey;
}

uint16_t OnkaKeyTable::intern(std::string_view key) {
    // Lock-free fast path; internLocked searches again because another thread may add the key
    // before the lock is taken.
    const uint16_t found = find(key);
    if (found != kNoOnkaKey) return found;
    if (!acceptableKey(key)) return kNoOnkaKey;
    std::lock_guard<std::mutex> lock(mutex_);
    return internLocked(key);
}

bool OnkaKeyTable::wouldIntern(std::string_view key) const {
    if (find(key) != kNoOnkaKey) return true;
    if (!acceptableKey(key)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    int needed = 1;
    if (const GroupSpec* g = groupOf(key)) {
        const bool isA = key == g->a, isB = key == g->b;
        // Same count internLocked uses: each missing named key plus the key itself unless it is
        // one of them; "filter.q" in an empty table needs 3.
        needed = (find(g->a) == kNoOnkaKey) + (find(g->b) == kNoOnkaKey) + (!isA && !isB ? 1 : 0);
    }
    return count() + needed <= kOnkaKeyCapacity;
}

uint16_t OnkaKeyTable::append(const OnkaKey& e) {
    const int n = count_.load(std::memory_order_relaxed);
    if (n >= kOnkaKeyCapacity) return kNoOnkaKey;
    entries_[n] = e;
    // Release store after the entry is written, so a reader that sees n + 1 also sees entry n.
    count_.store(n + 1, std::memory_order_release);
    return static_cast<uint16_t>(n);
}

uint16_t OnkaKeyTable::internLocked(std::string_view key) {
    const uint16_t found = find(key);
    if (found != kNoOnkaKey) return found;
    if (!acceptableKey(key)) return kNoOnkaKey;

    OnkaKey e;
    std::memcpy(e.name, key.data(), key.size());
    e.name[key.size()] = '\0';

    if (const GroupSpec* g = groupOf(key)) {
        uint16_t a = find(g->a), b = find(g->b);
        const bool isA = key == g->a, isB = key == g->b;
        const int needed = (a == kNoOnkaKey) + (b == kNoOnkaKey) + (!isA && !isB ? 1 : 0);
        const int n = count_.load(std::memory_order_relaxed);
        // Checked before any append: with one free slot and neither filter key present, "filter.q"
        // is refused and adds nothing.
        if (n + needed > kOnkaKeyCapacity) return kNoOnkaKey;  // all or nothing
        int next = n;
        if (a == kNoOnkaKey) a = static_cast<uint16_t>(next++);
        if (b == kNoOnkaKey) b = static_cast<uint16_t>(next++);
        OnkaKey member;
        member.group = g->group;
        member.companionA = a;
        member.companionB = b;
        // Indices n..next-1 are the missing named keys, a before b; each copy carries the group
        // and both companion indices, so gate() treats named keys like members.
        for (int i = n; i < next; ++i) {
            OnkaKey companion = member;
            const char* name = (i == a) ? g->a : g->b;
            std::strcpy(companion.name, name);
            append(companion);
        }
        // A named key returns its own index without a second entry.
        if (isA) return a;
        if (isB) return b;
        e.group = g->group;
        e.companionA = a;
        e.companionB = b;
        return append(e);
    }

    const size_t dot = key.find('.');
    // A key with suffix "engaged" is itself the flag; engagedKeyFor refuses it, so it is never
    // gated.
    if (dot != std::string_view::npos && key.substr(dot + 1) == "engaged") e.isEngagedFlag = true;
    char engaged[kOnkaKeyBytes + 16];
    if (engagedKeyFor(key, engaged)) {
        // The engaged key comes first, but only when the key itself fits after it: a refused key
        // leaves nothing behind in a table that never shrinks.
        uint16_t idx = find(engaged);
        // Needs room for both entries; otherwise idx stays kNoOnkaKey, whose value is NaN, and
        // gate() treats the key as engaged.
        if (idx == kNoOnkaKey && count_.load(std::memory_order_relaxed) + 2 <= kOnkaKeyCapacity)
            idx = internLocked(engaged);
        e.group = kOnkaGatedByEngaged;
        e.companionA = idx;
    }
    return append(e);
}

void OnkaKeyTable::setValue(int k, int channel, float v) {
    if (k < 0 || k >= kOnkaKeyCapacity || channel < 0 || channel >= kOnkaValueSlots) return;
    values_[k][channel].store(v, std::memory_order_relaxed);
}

float OnkaKeyTable::value(int k, int channel) const {
    if (!valid(k)) return kUnreported;
    // A channel outside [0, kOnkaChannels), or a NaN channel value, falls back to the kOnkaGlobal
    // slot.
    if (channel >= 0 && channel < kOnkaChannels) {
        const float v = values_[k][channel].load(std::memory_order_relaxed);
        if (!std::isnan(v)) return v;
    }
    return values_[k][kOnkaGlobal].load(std::memory_order_relaxed);
}

void OnkaKeyTable::setRange(int k, float lo, float hi, bool log) {
    if (k < 0 || k >= kOnkaKeyCapacity) return;
    min_[k].store(lo, std::memory_order_relaxed);
    max_[k].store(hi, std::memory_order_relaxed);
    logScale_[k].store(log, std::memory_order_relaxed);
}

float OnkaKeyTable::min(int k) const { return valid(k) ? min_[k].load(std::memory_order_relaxed) : 0.0f; }
float OnkaKeyTable::max(int k) const { return valid(k) ? max_[k].load(std::memory_order_relaxed) : 1.0f; }
bool OnkaKeyTable::logScale(int k) const { return valid(k) && logScale_[k].load(std::memory_order_relaxed); }

void OnkaKeyTable::clearValues() {
    const int n = count();
    for (int k = 0; k < n; ++k)
        for (auto& v : values_[k]) v.store(kUnreported, std::memory_order_relaxed);
}

float OnkaKeyTable::gate(int k, int channel, float lowpassThreshold, float highpassThreshold) const {
    const OnkaKey* e = entry(k);
    if (!e) return 0;
    // value() of an index outside the table is NaN, which fails every comparison below.
    switch (e->group) {
    case kOnkaSendGroup:
        // companionB is "send.reverb", companionA "send.enabled": open only when the level exceeds
        // 0.0001 and enabled exceeds 0.5; an unreported value keeps it shut.
        return value(e->companionB, channel) > 0.0001f && value(e->companionA, channel) > 0.5f ? 1 : 0;
    case kOnkaFilterGroup:
        // Open when the low-pass is below its threshold or the high-pass above its own; NaN fails
        // both.
        return value(e->companionA, channel) < lowpassThreshold || value(e->companionB, channel) > highpassThreshold
                   ? 1
                   : 0;
    case kOnkaGatedByEngaged: {
        const float v = value(e->companionA, channel);
        // An unreported flag counts as engaged, so the key stays open until the flag is reported
        // at 0.5 or below.
        return std::isnan(v) || v > 0.5f ? 1 : 0;
    }
    default:
        return 1;
    }
}

}  // namespace virel
