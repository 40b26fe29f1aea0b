// The instrument key table: interning with module groups and companions, the capacity, the
// engagement gates and the value lookup.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "modulation/mod_bus.h"

namespace virel {
namespace {

// One expected table entry: its name, group number, the indices of its two companions, and whether
// it is an engaged flag.
struct Expect {
    const char* name;
    uint8_t group;
    uint16_t a;
    uint16_t b;
    bool engagedFlag;
};

TEST(OnkaKeys, InterningAddsGroupCompanionsFirst) {
    struct Case {
        const char* key;
        uint16_t index;
        std::vector<Expect> table;
    };
    // none marks a missing companion; kNoOnkaKey is also what intern returns on refusal.
    const uint16_t none = kNoOnkaKey;
    // A filter key brings lowpassHz and highpassHz ahead of itself, all in group 2 pointing at
    // indices 0 and 1. A reverb key brings send.enabled and send.reverb, in group 3. delay.mix
    // brings its engaged flag first, which becomes companion A. volume stands alone. Interning a
    // companion itself still adds the whole group.
    const Case cases[] = {
        {"filter.resonance", 2,
         {{"filter.lowpassHz", 2, 0, 1, false}, {"filter.highpassHz", 2, 0, 1, false}, {"filter.resonance", 2, 0, 1, false}}},
        {"filter.lowpassHz", 0, {{"filter.lowpassHz", 2, 0, 1, false}, {"filter.highpassHz", 2, 0, 1, false}}},
        {"filter.highpassHz", 1, {{"filter.lowpassHz", 2, 0, 1, false}, {"filter.highpassHz", 2, 0, 1, false}}},
        {"reverb.size", 2,
         {{"send.enabled", 3, 0, 1, false}, {"send.reverb", 3, 0, 1, false}, {"reverb.size", 3, 0, 1, false}}},
        {"delay.mix", 1, {{"delay.engaged", 0, none, none, true}, {"delay.mix", 1, 0, none, false}}},
        {"delay.engaged", 0, {{"delay.engaged", 0, none, none, true}}},
        {"volume", 0, {{"volume", 0, none, none, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        OnkaKeyTable t;
        EXPECT_EQ(t.intern(c.key), c.index);
        EXPECT_EQ(t.intern(c.key), c.index);  // a second intern finds it
        // The count proves nothing beyond the listed entries was added.
        ASSERT_EQ(t.count(), static_cast<int>(c.table.size()));
        for (size_t i = 0; i < c.table.size(); ++i) {
            const OnkaKey* e = t.entry(static_cast<int>(i));
            EXPECT_STREQ(e->name, c.table[i].name);
            EXPECT_EQ(e->group, c.table[i].group);
            EXPECT_EQ(e->companionA, c.table[i].a);
            EXPECT_EQ(e->companionB, c.table[i].b);
            EXPECT_EQ(e->isEngagedFlag, c.table[i].engagedFlag);
        }
    }
    OnkaKeyTable t;
    // send.reverb already brings send.enabled in ahead of it, so reverb.size finds both and lands
    // at 2.
    t.intern("send.reverb");  // a companion already there is reused, the missing one added
    EXPECT_EQ(t.intern("reverb.size"), 2);
    EXPECT_STREQ(t.name(0), "send.enabled");
    EXPECT_STREQ(t.name(1), "send.reverb");
}

TEST(OnkaKeys, LengthAndCapacity) {
    OnkaKeyTable t;
    // Empty names and names of 48 characters or more are refused; 47 is the longest accepted.
    EXPECT_EQ(t.intern(""), kNoOnkaKey);
    EXPECT_NE(t.intern(std::string(47, 'k')), kNoOnkaKey);
    EXPECT_EQ(t.intern(std::string(48, 'k')), kNoOnkaKey);
    EXPECT_FALSE(t.wouldIntern(std::string(48, 'k')));

    OnkaKeyTable full;
    // Keys without a dot bring no companions, so each takes one place.
    for (int i = 0; i < kOnkaKeyCapacity - 2; ++i) {
        std::string key = "k";
        key += std::to_string(i);
        ASSERT_NE(full.intern(key), kNoOnkaKey);
    }
    // Two places left: a filter key needs three, so nothing is added.
    EXPECT_FALSE(full.wouldIntern("filter.drive"));
    // The refusal is all or nothing: neither companion is added either.
    EXPECT_EQ(full.intern("filter.drive"), kNoOnkaKey);
    EXPECT_EQ(full.count(), kOnkaKeyCapacity - 2);
    // One place for a dotted key whose engaged key is missing would leave that engaged key
    // behind without the key: the key alone is added, ungated.
    ASSERT_NE(full.intern("k-last"), kNoOnkaKey);
    EXPECT_TRUE(full.wouldIntern("amp.gain"));
    const uint16_t gain = full.intern("amp.gain");
    ASSERT_NE(gain, kNoOnkaKey);
    EXPECT_EQ(full.find("amp.engaged"), kNoOnkaKey);
    EXPECT_EQ(full.entry(gain)->companionA, kNoOnkaKey);
    // A key without an engaged companion keeps its gate at 1 whatever values are passed.
    EXPECT_EQ(full.gate(gain, 0, 0.9999f, 0.0001f), 1);  // a missing engaged key never silences
    EXPECT_EQ(full.count(), kOnkaKeyCapacity);
    EXPECT_FALSE(full.wouldIntern("another"));
    EXPECT_EQ(full.intern("another"), kNoOnkaKey);
    // wouldIntern on a full table still answers true for a key already present.
    EXPECT_TRUE(full.wouldIntern("k7"));  // existing keys are always found
}

TEST(OnkaKeys, GatesByGroup) {
    const float nan = std::nanf("");
    struct Case {
        const char* name;
        const char* key;
        const char* companionA;
        float a;  // NaN: never reported
        const char* companionB;
        float b;
        float gate;
    };
    // Engaged opens when never reported and closes at 0.2 but opens at 0.8. A filter key opens
    // when lowpass is below its threshold or highpass above its own, and closes when neither was
    // reported. A reverb key needs send.enabled on and a non-zero send.reverb.
    const Case cases[] = {
        {"engaged never reported opens", "delay.mix", "delay.engaged", nan, nullptr, 0, 1},
        {"engaged off closes", "delay.mix", "delay.engaged", 0.2f, nullptr, 0, 0},
        {"engaged on opens", "delay.mix", "delay.engaged", 0.8f, nullptr, 0, 1},
        {"lowpass below its threshold opens", "filter.drive", "filter.lowpassHz", 0.5f, "filter.highpassHz", 0, 1},
        {"filter wide open closes", "filter.drive", "filter.lowpassHz", 1, "filter.highpassHz", 0, 0},
        {"highpass above its threshold opens", "filter.drive", "filter.lowpassHz", 1, "filter.highpassHz", 0.3f, 1},
        {"filter never reported closes", "filter.drive", "filter.lowpassHz", nan, "filter.highpassHz", nan, 0},
        {"send on with reverb opens", "reverb.size", "send.enabled", 1, "send.reverb", 0.2f, 1},
        {"send off closes", "reverb.size", "send.enabled", 0, "send.reverb", 0.2f, 0},
        {"send enabled unknown closes", "reverb.size", "send.enabled", nan, "send.reverb", 0.2f, 0},
        {"no reverb closes", "reverb.size", "send.enabled", 1, "send.reverb", 0, 0},
        {"plain keys always open", "volume", nullptr, 0, nullptr, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModBus bus;
        const uint16_t k = bus.internOnkaKey(c.key);
        // Values and the gate query both use channel 4, so no global fallback is involved.
        if (c.companionA) bus.keys.setValue(bus.keys.find(c.companionA), 4, c.a);
        if (c.companionB) bus.keys.setValue(bus.keys.find(c.companionB), 4, c.b);
        EXPECT_EQ(bus.onkaGate(k, 4), c.gate);
    }
    ModBus bus;
    // Index 9 was never interned, so its gate is closed.
    EXPECT_EQ(bus.onkaGate(9, 0), 0);  // not a key
    const uint16_t drive = bus.internOnkaKey("filter.drive");
    bus.keys.setValue(bus.keys.find("filter.lowpassHz"), 0, 0.5f);
    bus.lowpassThreshold = 0.4f;  // the mapping moved the threshold below the cutoff
    // With the threshold at 0.4, the same 0.5 cutoff now counts as wide open, whereas with the
    // default threshold it opened the gate.
    EXPECT_EQ(bus.onkaGate(drive, 0), 0);
}

TEST(OnkaKeys, ValuesFallBackToGlobalAndClear) {
    OnkaKeyTable t;
    const uint16_t k = t.intern("volume");
    // An unset value reads as NaN on every channel.
    EXPECT_TRUE(std::isnan(t.value(k, 3)));
    t.setValue(k, kOnkaGlobal, 0.4f);
    // A channel without its own value falls back to the global one, here for channels 3 and 40
    // alike.
    EXPECT_EQ(t.value(k, 3), 0.4f);
    EXPECT_EQ(t.value(k, 40), 0.4f);
    t.setValue(k, 3, 0.7f);
    EXPECT_EQ(t.value(k, 3), 0.7f);
    t.setValue(k, 99, 0.1f);  // ignored
    // An index past the interned keys reads as NaN.
    EXPECT_TRUE(std::isnan(t.value(k + 1, 3)));
    // clearValues drops global and per-channel values alike.
    t.clearValues();
    EXPECT_TRUE(std::isnan(t.value(k, 3)));
    // setRange stores the range and log flag that max and logScale read back.
    t.setRange(k, 20, 20000, true);
    EXPECT_EQ(t.max(k), 20000);
    EXPECT_TRUE(t.logScale(k));
}

}  // namespace
}  // namespace virel
