// The rack model's defaults and name tables.
#include <gtest/gtest.h>

#include "rack/graph.h"

namespace {

using namespace virel;

// A default-built `Graph`: every chain is enabled with no input, every slot is off and not
// bypassed, the crossfade sits at 0.5 and both levels are 1.
TEST(GraphModel, FreshRackIsEmptyMixAtHalf) {
    const Graph g;
    for (const auto& chain : g.chain) {
        EXPECT_TRUE(chain.enabled);
        EXPECT_FALSE(chain.input.valid());
        for (const auto& slot : chain.slot) {
            EXPECT_EQ(slot.effect, EffectId::Off);
            EXPECT_EQ(slot.bypass, 0);
        }
    }
    EXPECT_FLOAT_EQ(g.crossfade, 0.5f);
    EXPECT_FLOAT_EQ(g.levelA, 1.0f);
    EXPECT_FLOAT_EQ(g.levelB, 1.0f);
    EXPECT_FLOAT_EQ(g.curve, 1.0f);
    EXPECT_EQ(g.blend, BlendMode::Mix);
    EXPECT_EQ(g.historyFormat, TexFormat::RGBA16F);
    EXPECT_FLOAT_EQ(g.followGain[0], 1.0f);
    EXPECT_FLOAT_EQ(g.followGain[1], 1.0f);
    // The two follow entries default to audio 0 and 1 respectively, while the loop below checks
    // the settings they share.
    EXPECT_EQ(g.follow[0].audio, 0);
    EXPECT_EQ(g.follow[1].audio, 1);
    for (const auto& f : g.follow) {
        EXPECT_FALSE(f.level);
        EXPECT_TRUE(f.position && f.clips && f.stutter);
        EXPECT_DOUBLE_EQ(f.anchor, -1.0);
        EXPECT_FLOAT_EQ(f.stutterDark, 0.5f);
        EXPECT_FLOAT_EQ(f.stutterCapHz, 3.0f);
        EXPECT_FLOAT_EQ(f.amount, 1.0f);
    }
    for (int c = 0; c < kChainCount; ++c) {
        for (int s = 0; s < kSlotsPerChain; ++s) {
            // Every echo state starts with write and read at -1, live 1 and ping 0, and the
            // per-slot LUT sizes and flags start empty.
            EXPECT_EQ(g.echoState[c][s].write, -1);
            EXPECT_EQ(g.echoState[c][s].read, -1);
            EXPECT_EQ(g.echoState[c][s].live, 1);
            EXPECT_EQ(g.echoState[c][s].ping, 0);
            EXPECT_EQ(g.lutSize[c][s], 0);
            EXPECT_FALSE(g.lapHold[c][s] || g.dropHistory[c][s]);
        }
    }
    EXPECT_EQ(g.frameCount, 0u);
}

TEST(GraphModel, NameTables) {
    EXPECT_STREQ(effectName(0), "off");
    EXPECT_STREQ(effectName(5), "rgbshift");
    EXPECT_STREQ(effectName(13), "echo");
    // Indices past the tables (14 after echo, 7 after darken) and enum value 9 all read back as
    // "?".
    EXPECT_STREQ(effectName(14), "?");
    EXPECT_STREQ(blendModeName(6), "darken");
    EXPECT_STREQ(blendModeName(7), "?");
    EXPECT_STREQ(texFormatName(TexFormat::RGBA16F), "RGBA16F");
    EXPECT_STREQ(texFormatName(static_cast<TexFormat>(9)), "?");

    // Starting from Screen lets the failed lookup prove it leaves the output unchanged.
    BlendMode m = BlendMode::Screen;
    EXPECT_FALSE(blendModeFromName("Add", m));  // case matters
    EXPECT_EQ(m, BlendMode::Screen);            // untouched on failure
    EXPECT_TRUE(blendModeFromName("darken", m));
    EXPECT_EQ(m, BlendMode::Darken);

    EffectId e = EffectId::Off;
    EXPECT_TRUE(effectFromName("gradient", e));
    EXPECT_EQ(e, EffectId::Gradient);
    // Effect lookup is case-sensitive like blend lookup: the capitalised name fails after the
    // lower-case one succeeds.
    EXPECT_FALSE(effectFromName("Gradient", e));
    EXPECT_EQ(kMixerOrder[0], 0);
    EXPECT_EQ(kMixerOrder[2], 2);
}

// Only (2, 7) may read back a name. The other three writes use a chain or slot index the loops
// below never reach, and every in-range name must stay empty.
TEST(GraphModel, LutNamesIgnoreAddressesOutsideTheRack) {
    LutNames names;
    names.set(3, 0, "x");
    names.set(0, 8, "x");
    names.set(-1, 0, "x");
    names.set(2, 7, "teal.cube");
    for (int c = 0; c < kChainCount; ++c)
        for (int s = 0; s < kSlotsPerChain; ++s)
            EXPECT_EQ(names.get(c, s), (c == 2 && s == 7) ? "teal.cube" : "") << c << "," << s;
}

}  // namespace
