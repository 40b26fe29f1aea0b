// The control handler driven through a recording context: every error with its detail, the
// field reading rules, and the slot, mixer and text commands' effect on the rack.
#include <gtest/gtest.h>

#include <cmath>

#include "net/json.h"
#include "protocol/control.h"
#include "protocol/encode.h"
#include "rig.h"

namespace virel {
namespace {

using test::Rig;

// One message with the exact error code and detail it must produce.
struct ErrorCase {
    const char* message;
    const char* code;
    const char* detail;
};

// Each bad message gets exactly its error, nothing is broadcast and the rack is untouched.
TEST(ControlErrors, EveryCodeWithItsDetail) {
    // Messages that are not JSON, or not flat JSON, and events whose capability the test rig
    // lacks, each map to their own code. The detail is the text passed to encodeError, sometimes
    // the offending key or name.
    const ErrorCase cases[] = {
        {"[1]", "badJson", "message is not a flat JSON object"},
        {"not json", "badJson", "message is not a flat JSON object"},
        {"", "badJson", "message is not a flat JSON object"},
        {"{\"event\":\"ping\",}", "badJson", "message is not a flat JSON object"},
        {"{\"event\":\"Ping\"}", "unknownEvent", "Ping"},
        {"{}", "unknownEvent", ""},
        {"{\"event\":5}", "unknownEvent", ""},
        {"{\"event\":\"getParam\",\"key\":\"colour.Hue\",\"at\":{\"channel\":0,\"slot\":0}}", "unknownParam",
         "colour.Hue"},
        // the key is checked before the address
        {"{\"event\":\"setParam\",\"key\":\"nope\"}", "unknownParam", "nope"},
        {"{\"event\":\"setParam\",\"key\":\"colour.hue\",\"at\":{\"channel\":1},\"value\":1}", "badAddress",
         "expected at:{channel,slot}"},
        {"{\"event\":\"setParam\",\"key\":\"colour.hue\",\"at\":\"0,1\",\"value\":1}", "badAddress",
         "expected at:{channel,slot}"},
        {"{\"event\":\"setParam\",\"key\":\"colour.hue\",\"at\":{\"channel\":0,\"slot\":1,},\"value\":1}",
         "badAddress", "expected at:{channel,slot}"},
        {"{\"event\":\"setParam\",\"key\":\"colour.hue\",\"at\":{\"channel\":-1,\"slot\":0},\"value\":1}",
         "badAddress", "channel or slot out of range"},
        {"{\"event\":\"getParam\",\"key\":\"colour.hue\",\"at\":{\"channel\":3,\"slot\":0}}", "badAddress",
         "channel or slot out of range"},
        {"{\"event\":\"getParam\",\"key\":\"colour.hue\",\"at\":{\"channel\":0,\"slot\":8}}", "badAddress",
         "channel or slot out of range"},
        {"{\"event\":\"getParam\",\"key\":\"colour.hue\",\"at\":{\"channel\":\"0\",\"slot\":0}}", "badAddress",
         "channel or slot out of range"},
        {"{\"event\":\"getParam\",\"key\":\"colour.hue\",\"at\":{\"channel\":1e300,\"slot\":0}}", "badAddress",
         "channel or slot out of range"},
        {"{\"event\":\"setParam\",\"key\":\"colour.hue\",\"at\":{\"channel\":0,\"slot\":1}}", "missingValue",
         "colour.hue"},
        {"{\"event\":\"setSlot\",\"effect\":\"colour\"}", "badAddress", "expected at:{channel,slot}"},
        {"{\"event\":\"setSlot\",\"at\":{\"channel\":0,\"slot\":8},\"effect\":\"colour\"}", "badSlot",
         "channel or slot out of range"},
        {"{\"event\":\"setSlot\",\"at\":{\"channel\":0,\"slot\":1},\"effect\":\"Colour\"}", "unknownEffect",
         "Colour"},
        {"{\"event\":\"setSlot\",\"at\":{\"channel\":0,\"slot\":1}}", "unknownEffect", ""},
        {"{\"event\":\"setSlotBypass\"}", "badSlot", "expected at:{channel,slot} on the rack"},
        {"{\"event\":\"setSlotBypass\",\"at\":{\"channel\":2,\"slot\":-1}}", "badSlot",
         "expected at:{channel,slot} on the rack"},
        {"{\"event\":\"moveSlot\",\"to\":1}", "badAddress", "expected at:{channel,slot}"},
        {"{\"event\":\"moveSlot\",\"at\":{\"channel\":0,\"slot\":1}}", "missingTo", "expected a destination slot"},
        {"{\"event\":\"moveSlot\",\"at\":{\"channel\":0,\"slot\":1},\"to\":8}", "badSlot",
         "channel or slot out of range"},
        {"{\"event\":\"moveSlot\",\"at\":{\"channel\":0,\"slot\":1},\"to\":\"3\"}", "badSlot",
         "channel or slot out of range"},
        {"{\"event\":\"moveSlot\",\"at\":{\"channel\":3,\"slot\":1},\"to\":2}", "badSlot",
         "channel or slot out of range"},
        {"{\"event\":\"insertSlot\"}", "badAddress", "expected at:{channel,slot}"},
        {"{\"event\":\"insertSlot\",\"at\":{\"channel\":0,\"slot\":8}}", "badSlot", "channel or slot out of range"},
        {"{\"event\":\"setChannel\",\"channel\":3}", "badChannel", "channel out of range"},
        {"{\"event\":\"setChannel\"}", "badChannel", "channel out of range"},
        {"{\"event\":\"lutList\"}", "noLuts", "this engine has no LUT folder"},
        {"{\"event\":\"setLut\",\"at\":{\"channel\":0,\"slot\":9},\"name\":\"a\"}", "badSlot",
         "expected at:{channel,slot} on the rack"},
        {"{\"event\":\"setLut\",\"at\":{\"channel\":0,\"slot\":1},\"name\":\"a\"}", "noLuts",
         "this engine has no LUT folder"},
        {"{\"event\":\"setText\",\"text\":\"hi\"}", "badAddress", "expected at:{channel,slot}"},
        {"{\"event\":\"setText\",\"at\":{\"channel\":0,\"slot\":8},\"text\":\"hi\"}", "badAddress",
         "address out of range"},
        {"{\"event\":\"setMix\",\"blend\":\"Add\"}", "unknownBlend", "Add"},
        {"{\"event\":\"setMix\",\"blend\":3}", "unknownBlend", ""},
        {"{\"event\":\"setFollow\",\"channel\":2,\"level\":true}", "badChannel", "setFollow wants channel 0 or 1"},
        {"{\"event\":\"modMatrix\"}", "noModulation", "this engine has no modulation bus"},
        {"{\"event\":\"setModCell\",\"key\":\"colour.hue\",\"at\":{\"channel\":0,\"slot\":0},\"lane\":\"lfo1\"}",
         "noModulation", "this engine has no modulation bus"},
        {"{\"event\":\"clearModCell\",\"index\":3}", "noModulation", "this engine has no modulation bus"},
        {"{\"event\":\"fireTrigger\",\"trigger\":\"beat\"}", "noModulation", "this engine has no modulation bus"},
        {"{\"event\":\"setLane\",\"lane\":\"manual1\",\"value\":1}", "noModulation",
         "this engine has no modulation bus"},
        {"{\"event\":\"setLfo\",\"index\":0,\"hz\":2}", "noModulation", "this engine has no modulation bus"},
        {"{\"event\":\"setRandom\",\"every\":\"beat\"}", "noModulation", "this engine has no modulation bus"},
        {"{\"event\":\"getSource\"}", "badAddress", "expected at:{channel}"},
        {"{\"event\":\"setSource\",\"at\":{\"channel\":2},\"action\":\"play\"}", "badAddress",
         "channel out of range"},
        {"{\"event\":\"setSource\",\"at\":{\"channel\":0},\"action\":\"play\"}", "noSource", "channel has no source"},
        {"{\"event\":\"setSource\",\"at\":{\"channel\":0},\"action\":\"load\",\"path\":\"a.mov\"}", "noSource",
         "channel has no source"},
        {"{\"event\":\"setSource\",\"at\":{\"channel\":1},\"action\":\"feed\"}", "noFeed",
         "this engine cannot show a feed"},
        {"{\"event\":\"setSource\",\"at\":{\"channel\":1},\"action\":\"camera\"}", "noCamera",
         "this engine cannot open a camera"},
        {"{\"event\":\"getMirror\"}", "noMirror", "this engine has no mirrors"},
        {"{\"event\":\"setMirror\",\"at\":{\"channel\":5}}", "noMirror", "this engine has no mirrors"},
        {"{\"event\":\"setRunning\",\"running\":false}", "noTransport", "this engine has nothing to stop"},
        {"{\"event\":\"getOutput\"}", "noOutput", "this engine has no output window of its own"},
        {"{\"event\":\"setOutput\",\"on\":true}", "noOutput", "this engine has no output window of its own"},
        {"{\"event\":\"chainList\"}", "noChains", "this engine has no chain presets"},
        {"{\"event\":\"loadChain\",\"id\":\"x\"}", "noChains", "this engine has no chain presets"},
        {"{\"event\":\"savePreset\",\"name\":\"x\"}", "noPresets", "this engine has no preset library"},
        {"{\"event\":\"clipThumb\",\"path\":\"x\"}", "noMedia", "this engine has no media library"},
        {"{\"event\":\"setAudioInput\",\"gain\":2}", "noAudioInput", "this engine has no audio input"},
        {"{\"event\":\"setAudioLink\",\"endpoint\":\"auto\"}", "noAudioLink",
         "this engine cannot follow an audio engine"},
        {"{\"event\":\"onkaParams\"}", "noAudioLink", "this engine cannot follow an audio engine"},
        {"{\"event\":\"setOnkaFxRow\",\"id\":\"x\"}", "noOnkaFx", "this engine does not load onka's effects"},
        {"{\"event\":\"midiLearn\"}", "noMidi", "this engine has no MIDI binding table"},
    };
    // Each case gets a fresh Rig. The snapshot is taken before and after to show that nothing
    // changed.
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.message);
        Rig rig;
        const std::string before = encodeStateSnapshot(rig.ctx);
        rig.send(c.message);
        ASSERT_EQ(rig.replies.size(), 1u);
        EXPECT_EQ(rig.replies[0], encodeError(c.code, c.detail));
        EXPECT_TRUE(rig.broadcasts.empty());
        EXPECT_EQ(encodeStateSnapshot(rig.ctx), before);
    }
}

// With the reply hook cleared, Ping's error goes nowhere, while setParam still broadcasts its
// value.
TEST(ControlErrors, WithoutReplyHookErrorsAreDropped) {
    Rig rig;
    rig.ctx.reply = nullptr;
    rig.send("{\"event\":\"Ping\"}");
    rig.send("{\"event\":\"setParam\",\"key\":\"colour.hue\",\"at\":{\"channel\":0,\"slot\":0},\"value\":9}");
    EXPECT_EQ(rig.broadcasts.size(), 1u);  // broadcasts still go out
}

// With no parameter grid, setText answers noSlots, but getParam answers badAddress.
TEST(ControlErrors, MissingParameterStateAnswersItsCapability) {
    Rig rig;
    rig.ctx.paramGrid = nullptr;
    rig.send("{\"event\":\"setText\",\"at\":{\"channel\":0,\"slot\":0},\"text\":\"x\"}");
    ASSERT_EQ(rig.replies.size(), 1u);
    EXPECT_EQ(rig.replies[0], encodeError("noSlots", "this engine has no parameter state"));
    rig.send("{\"event\":\"getParam\",\"key\":\"colour.hue\",\"at\":{\"channel\":0,\"slot\":0}}");
    EXPECT_EQ(rig.replies[0], encodeError("badAddress", "channel or slot out of range"));
}

// Each send expects exactly one reply, which shows the reply list starts empty for every message.
TEST(ControlCommands, PingAndGetAnswerOnlyTheSender) {
    Rig rig;
    rig.send("{\"event\":\"ping\"}");
    EXPECT_EQ(rig.replies, std::vector<std::string>{"{\"event\":\"pong\"}"});
    rig.send("{\"event\":\"getMix\"}");
    EXPECT_EQ(rig.replies, std::vector<std::string>{encodeMix(rig.graph)});
    rig.send("{\"event\":\"getRunning\"}");
    EXPECT_EQ(rig.replies, std::vector<std::string>{"{\"event\":\"running\",\"running\":true}"});
    rig.send("{\"event\":\"snapshot\"}");
    ASSERT_EQ(rig.replies.size(), 1u);
    EXPECT_EQ(rig.replies[0], encodeStateSnapshot(rig.ctx));
    rig.send("{\"event\":\"getSource\",\"at\":{\"channel\":1}}");
    EXPECT_EQ(rig.replies, std::vector<std::string>{encodeSourceMessage(rig.ctx, 1)});
    rig.send("{\"event\":\"paramList\",\"module\":\"lut\"}");
    EXPECT_EQ(rig.replies, std::vector<std::string>{encodeParamList("lut")});
    EXPECT_TRUE(rig.broadcasts.empty());
}

// Parameter writes: the reading rules and the registry's clamping, seen in the stored value.
TEST(ControlCommands, SetParamReadingRules) {
    struct Case {
        const char* message;
        int chain, slot;
        const char* key;
        double stored;
    };
    const Case cases[] = {
        {"{\"event\":\"setParam\",\"key\":\"colour.hue\",\"at\":{\"channel\":0,\"slot\":2},\"value\":30}", 0, 2,
         "colour.hue", 30},
        // a string where a number belongs reads as 0
        {"{\"event\":\"setParam\",\"key\":\"colour.hue\",\"at\":{\"channel\":0,\"slot\":2},\"value\":\"45\"}", 0, 2,
         "colour.hue", 0},
        {"{\"event\":\"setParam\",\"key\":\"colour.hue\",\"at\":{\"channel\":0,\"slot\":2},\"value\":null}", 0, 2,
         "colour.hue", 0},
        // the address truncates toward zero
        {"{\"event\":\"setParam\",\"key\":\"colour.hue\",\"at\":{\"channel\":1.9,\"slot\":2.7},\"value\":-20}", 1, 2,
         "colour.hue", -20},
        {"{\"event\":\"setParam\",\"key\":\"colour.hue\",\"at\":{\"channel\":-0.5,\"slot\":0},\"value\":5}", 0, 0,
         "colour.hue", 5},
        {"{\"event\":\"setParam\",\"key\":\"colour.brightness\",\"at\":{\"channel\":2,\"slot\":7},\"value\":10}", 2,
         7, "colour.brightness", 4},
        {"{\"event\":\"setParam\",\"key\":\"colour.hue\",\"at\":{\"channel\":2,\"slot\":7},\"value\":1e999}", 2, 7,
         "colour.hue", 180},
        {"{\"event\":\"setParam\",\"key\":\"mirror.mode\",\"at\":{\"channel\":0,\"slot\":0},\"value\":2.5}", 0, 0,
         "mirror.mode", 3},
        // the last of duplicate members wins
        {"{\"event\":\"setParam\",\"key\":\"colour.hue\",\"value\":1,\"at\":{\"channel\":0,\"slot\":3},"
         "\"value\":7}",
         0, 3, "colour.hue", 7},
    };
    // Each case uses a fresh Rig.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Rig rig;
        // Presetting 99 lets a stored 0, from a string or null value, show up.
        rig.grid[c.chain][c.slot].set(c.key, 99);  // something other than the expected value
        rig.send(c.message);
        EXPECT_TRUE(rig.replies.empty());
        // Worked examples: brightness 10 is clamped to 4, infinite hue to 180, and mirror.mode 2.5
        // is stored as 3. The addresses 1.9 and -0.5 truncate to 1 and 0.
        EXPECT_DOUBLE_EQ(rig.value(c.chain, c.slot, c.key), c.stored);
        ASSERT_EQ(rig.broadcasts.size(), 1u);
        // The broadcast is the same encoding getParam would give for that address.
        EXPECT_EQ(rig.broadcasts[0], encodeParamValue(rig.ctx, paramIndex(c.key), c.chain, c.slot));
    }
}

TEST(ControlCommands, GetParamReportsWhatSetParamStored) {
    Rig rig;
    rig.send("{\"event\":\"setParam\",\"key\":\"feedback.amount\",\"at\":{\"channel\":1,\"slot\":4},\"value\":0.5}");
    // getParam replies to the sender only, with the stored 0.5 and its text "50.0 %".
    rig.send("{\"event\":\"getParam\",\"key\":\"feedback.amount\",\"at\":{\"channel\":1,\"slot\":4}}");
    EXPECT_EQ(rig.replies, (std::vector<std::string>{"{\"event\":\"paramValue\",\"key\":\"feedback.amount\","
                                                     "\"at\":{\"channel\":1,\"slot\":4},\"value\":0.5,"
                                                     "\"text\":\"50.0 %\"}"}));
    EXPECT_TRUE(rig.broadcasts.empty());
}

TEST(ControlCommands, SlotBypassAndChannel) {
    Rig rig;
    // A LUT and a bypass on slot 3 show that setSlot clears both.
    rig.lutNames.set(1, 3, "warm");
    rig.graph.chain[1].slot[3].bypass = 1;
    rig.send("{\"event\":\"setSlot\",\"at\":{\"channel\":1,\"slot\":3},\"effect\":\"echo\"}");
    EXPECT_EQ(rig.graph.chain[1].slot[3].effect, EffectId::Echo);
    EXPECT_EQ(rig.graph.chain[1].slot[3].bypass, 0);  // setting an effect un-bypasses
    EXPECT_EQ(rig.lutNames.get(1, 3), "");
    EXPECT_EQ(rig.broadcasts, std::vector<std::string>{encodeChainMessage(rig.ctx)});

    // "no" is not a bool, so bypass reads as true. Only the latest send's broadcasts are kept, so
    // one chain message remains.
    rig.send("{\"event\":\"setSlotBypass\",\"at\":{\"channel\":1,\"slot\":3},\"bypass\":\"no\"}");
    EXPECT_EQ(rig.graph.chain[1].slot[3].bypass, 1);  // a non-bool reads as the default, true
    rig.send("{\"event\":\"setSlotBypass\",\"at\":{\"channel\":1,\"slot\":3},\"bypass\":false}");
    EXPECT_EQ(rig.graph.chain[1].slot[3].bypass, 0);
    EXPECT_EQ(rig.broadcasts.size(), 1u);

    rig.send("{\"event\":\"setChannel\",\"channel\":2,\"enabled\":false}");
    EXPECT_FALSE(rig.graph.chain[2].enabled);
    // 2.9 truncates to channel 2, and with "enabled" absent the chain is switched back on.
    rig.send("{\"event\":\"setChannel\",\"channel\":2.9}");
    EXPECT_TRUE(rig.graph.chain[2].enabled);
    EXPECT_EQ(rig.broadcasts, std::vector<std::string>{encodeChainMessage(rig.ctx)});
}

// A slot move must carry everything that belongs to the slot with it, and nothing else.
TEST(ControlCommands, MoveSlotSwapsEffectsLutsAndParameters) {
    Rig rig;
    Graph::Chain& ch = rig.graph.chain[0];
    ch.slot[2] = {EffectId::Colour, 1};
    ch.slot[3] = {EffectId::Shake, 0};
    ch.slot[4] = {EffectId::Echo, 0};
    ch.slot[5] = {EffectId::Lut, 0};
    rig.lutNames.set(0, 2, "two");
    rig.lutNames.set(0, 5, "five");
    // The hues 20, 30, 40 and 50 tag slots 2 to 5, so each slot's parameters can be followed.
    for (int s = 2; s <= 5; ++s) rig.grid[0][s].set("colour.hue", s * 10);
    rig.grid[1][2].set("colour.hue", -99);

    // Moving slot 2 to slot 5 swaps the two slots: effect, bypass, LUT and parameters trade
    // places, while slots 3 and 4 stay put.
    rig.send("{\"event\":\"moveSlot\",\"at\":{\"channel\":0,\"slot\":2},\"to\":5}");
    EXPECT_TRUE(rig.replies.empty());
    EXPECT_EQ(rig.broadcasts, std::vector<std::string>{encodeChainMessage(rig.ctx)});
    EXPECT_EQ(ch.slot[5].effect, EffectId::Colour);
    EXPECT_EQ(ch.slot[5].bypass, 1);
    EXPECT_EQ(ch.slot[2].effect, EffectId::Lut);
    EXPECT_EQ(ch.slot[3].effect, EffectId::Shake);
    EXPECT_EQ(ch.slot[4].effect, EffectId::Echo);
    EXPECT_EQ(rig.lutNames.get(0, 5), "two");
    EXPECT_EQ(rig.lutNames.get(0, 2), "five");
    EXPECT_DOUBLE_EQ(rig.value(0, 5, "colour.hue"), 20);
    EXPECT_DOUBLE_EQ(rig.value(0, 2, "colour.hue"), 50);
    EXPECT_DOUBLE_EQ(rig.value(0, 3, "colour.hue"), 30);
    EXPECT_DOUBLE_EQ(rig.value(0, 4, "colour.hue"), 40);
    EXPECT_DOUBLE_EQ(rig.value(1, 2, "colour.hue"), -99);  // other chains stay

    // onto itself: nothing moves, the chain is still announced
    rig.send("{\"event\":\"moveSlot\",\"at\":{\"channel\":0,\"slot\":5},\"to\":5.8}");
    EXPECT_EQ(ch.slot[5].effect, EffectId::Colour);
    EXPECT_EQ(rig.broadcasts.size(), 1u);
}

TEST(ControlCommands, InsertSlotShiftsUpToTheFirstFreeSlot) {
    Rig rig;
    Graph::Chain& ch = rig.graph.chain[2];
    ch.slot[0] = {EffectId::Mirror, 0};
    ch.slot[1] = {EffectId::Colour, 0};
    ch.slot[2] = {EffectId::Echo, 1};
    ch.slot[3] = {EffectId::Text, 0};
    ch.slot[6] = {EffectId::Shake, 0};
    // The hues slot × 10 tag each slot's parameters.
    for (int s = 0; s < 8; ++s) rig.grid[2][s].set("colour.hue", s * 10);
    rig.lutNames.set(2, 1, "one");

    // Slot 4 is the first free slot at or after slot 1. Slots 1 to 3 shift up one, and the free
    // slot's contents (Off, hue 40) end up at slot 1. Slots 5 to 7 are untouched.
    rig.send("{\"event\":\"insertSlot\",\"at\":{\"channel\":2,\"slot\":1}}");
    EXPECT_EQ(rig.broadcasts, std::vector<std::string>{encodeChainMessage(rig.ctx)});
    const EffectId expected[8] = {EffectId::Mirror, EffectId::Off,  EffectId::Colour, EffectId::Echo,
                                  EffectId::Text,   EffectId::Off,  EffectId::Shake,  EffectId::Off};
    const double hue[8] = {0, 40, 10, 20, 30, 50, 60, 70};
    for (int s = 0; s < 8; ++s) {
        SCOPED_TRACE(s);
        EXPECT_EQ(ch.slot[s].effect, expected[s]);
        EXPECT_DOUBLE_EQ(rig.value(2, s, "colour.hue"), hue[s]);
    }
    // The bypass and the LUT travel with their effects.
    EXPECT_EQ(ch.slot[3].bypass, 1);
    EXPECT_EQ(rig.lutNames.get(2, 2), "one");
    EXPECT_EQ(rig.lutNames.get(2, 1), "");

    // the position itself free: nothing moves
    rig.send("{\"event\":\"insertSlot\",\"at\":{\"channel\":2,\"slot\":1}}");
    EXPECT_EQ(ch.slot[2].effect, EffectId::Colour);

    // no free slot at or after the position, although one is free before it
    for (int s = 2; s < 8; ++s) ch.slot[s].effect = EffectId::Colour;
    const std::string before = encodeStateSnapshot(rig.ctx);
    rig.send("{\"event\":\"insertSlot\",\"at\":{\"channel\":2,\"slot\":2}}");
    EXPECT_EQ(rig.replies, std::vector<std::string>{encodeError("chainFull", "no free slot at or after this position")});
    EXPECT_TRUE(rig.broadcasts.empty());
    EXPECT_EQ(encodeStateSnapshot(rig.ctx), before);
}

TEST(ControlCommands, SetMixStoresFieldsInOrderAndKeepsThemOnABadBlend) {
    struct Case {
        const char* message;
        float crossfade, curve, levelA, levelB;
        BlendMode blend;
        bool mixEvent;
    };
    // Crossfade is clamped to 0..1 and levelA to at most 1; a non-number stores the default
    // (crossfade 0.5, curve 1, level 1). A bad blend gives an error and no broadcast, but the
    // fields before it are already stored (0.9 and 1).
    const Case cases[] = {
        {"{\"event\":\"setMix\",\"crossfade\":2}", 1, 0.3f, 0.4f, 0.6f, BlendMode::Screen, true},
        {"{\"event\":\"setMix\",\"crossfade\":-1,\"levelB\":0.25}", 0, 0.3f, 0.4f, 0.25f, BlendMode::Screen, true},
        // present but not a number: the default is stored
        {"{\"event\":\"setMix\",\"crossfade\":\"x\",\"curve\":true,\"levelA\":null}", 0.5f, 1, 1, 0.6f,
         BlendMode::Screen, true},
        {"{\"event\":\"setMix\",\"blend\":\"darken\"}", 0.2f, 0.3f, 0.4f, 0.6f, BlendMode::Darken, true},
        {"{\"event\":\"setMix\",\"crossfade\":0.9,\"levelA\":7,\"blend\":\"nope\"}", 0.9f, 0.3f, 1, 0.6f,
         BlendMode::Screen, false},
        {"{\"event\":\"setMix\"}", 0.2f, 0.3f, 0.4f, 0.6f, BlendMode::Screen, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Rig rig;
        rig.graph.crossfade = 0.2f;
        rig.graph.curve = 0.3f;
        rig.graph.levelA = 0.4f;
        rig.graph.levelB = 0.6f;
        rig.graph.blend = BlendMode::Screen;
        rig.send(c.message);
        EXPECT_FLOAT_EQ(rig.graph.crossfade, c.crossfade);
        EXPECT_FLOAT_EQ(rig.graph.curve, c.curve);
        EXPECT_FLOAT_EQ(rig.graph.levelA, c.levelA);
        EXPECT_FLOAT_EQ(rig.graph.levelB, c.levelB);
        EXPECT_EQ(rig.graph.blend, c.blend);
        if (c.mixEvent) {
            EXPECT_EQ(rig.broadcasts, std::vector<std::string>{encodeMix(rig.graph)});
            EXPECT_TRUE(rig.replies.empty());
        } else {
            EXPECT_TRUE(rig.broadcasts.empty());
            EXPECT_EQ(rig.replies, std::vector<std::string>{encodeError("unknownBlend", "nope")});
        }
    }
}

TEST(ControlCommands, SetTextLaysOutGlyphsWithTheSlotsFont) {
    Rig rig;
    // Font 3 goes above bit 8 of each glyph word. The low bits hold the character code minus 32.
    rig.grid[1][6].set("text.font", 3);
    const std::string forty(40, 'B');
    rig.send("{\"event\":\"setText\",\"at\":{\"channel\":1,\"slot\":6},\"text\":\"" + forty + "\"}");
    const Text& t = rig.grid[1][6].text;
    // 40 bytes are cut to 32 glyphs, four per cell. Cell 7's w is the 32nd glyph: (3 << 8) | (66 -
    // 32).
    EXPECT_EQ(t.uCount, 32);
    EXPECT_EQ(t.uCells[7].w, (3 << 8) | ('B' - 32));
    // every client receives the event: it carries what the slot holds, not all that was sent
    EXPECT_EQ(rig.broadcasts, std::vector<std::string>{encodeText(1, 6, forty.substr(0, 32), 32)});

    // a shorter text clears the cells past its count; non-ASCII and control bytes give -1
    rig.send("{\"event\":\"setText\",\"at\":{\"channel\":1,\"slot\":6},\"text\":\" \\u00e9~\\n\"}");
    // " é~\n" is 5 bytes: space, two bytes of é, '~' and newline. The two é bytes and the newline
    // become -1, and the rest of cell 1 is cleared to 0.
    EXPECT_EQ(t.uCount, 5);
    const int32_t expected[8] = {3 << 8, -1, -1, (3 << 8) | ('~' - 32), -1, 0, 0, 0};
    const int32_t got[8] = {t.uCells[0].x, t.uCells[0].y, t.uCells[0].z, t.uCells[0].w,
                            t.uCells[1].x, t.uCells[1].y, t.uCells[1].z, t.uCells[1].w};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], expected[i]) << i;
    EXPECT_EQ(rig.broadcasts, std::vector<std::string>{encodeText(1, 6, " \xc3\xa9~\n", 5)});

    // With no text member the slot is emptied.
    rig.send("{\"event\":\"setText\",\"at\":{\"channel\":1,\"slot\":6}}");
    EXPECT_EQ(t.uCount, 0);
}

// One command's fan-out is bounded whatever the client sends, and stays valid UTF-8.
TEST(ControlCommands, SetTextEventIsSmallAndValidUtf8) {
    struct Case {
        const char* name;
        std::string text;  // JSON string body as sent
    };
    std::string controls;
    // 100000 copies of the six-character escape for byte 1.
    for (int i = 0; i < 100000; ++i) controls += "\\u0001";
    const Case cases[] = {
        {"a megabyte of letters", std::string(1 << 20, 'a')},
        {"control bytes that escape six-fold", controls},
        {"raw bytes that are not UTF-8", "ok\xff\xfe\xc3"},
        {"a lone surrogate escape", "\\ud800x"},
        {"a character cut at the 32-byte mark", std::string(31, 'a') + "\xc3\xa9"},
    };
    // Every case, including 31 letters followed by a two-byte é, must give one broadcast of at
    // most 300 bytes that is valid UTF-8, with at most 32 glyphs stored.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.send("{\"event\":\"setText\",\"at\":{\"channel\":0,\"slot\":1},\"text\":\"" + c.text + "\"}");
        ASSERT_EQ(rig.broadcasts.size(), 1u);
        EXPECT_LE(rig.broadcasts[0].size(), 300u);
        EXPECT_TRUE(utf8Valid(rig.broadcasts[0])) << rig.broadcasts[0];
        EXPECT_LE(rig.grid[0][1].text.uCount, 32);
    }
}

TEST(ControlCommands, SetFollowWritesOnlyPresentFields) {
    struct Case {
        const char* message;
        Graph::Follow expected;
    };
    Graph::Follow base;  // channel 1's record before each case
    base.audio = 4;
    base.anchor = 2.5;
    base.amount = 0.5f;
    // Copies base and applies one change, so each case lists only the fields it expects to differ.
    auto with = [&](auto change) {
        Graph::Follow f = base;
        change(f);
        return f;
    };
    // Setting audio also sets anchor to -1. Audio 14.7 is clamped to 11, -3 or "2" gives -1, and
    // 2.9 truncates to 2. A negative anchor goes to 0. amount is capped at 1, stutterDark at 0.9
    // and stutterCapHz at 60. Non-numbers take the defaults 1 and 0.5.
    const Case cases[] = {
        {"{\"event\":\"setFollow\",\"channel\":1}", base},
        {"{\"event\":\"setFollow\",\"channel\":1,\"audio\":14.7}", with([](Graph::Follow& f) { f.audio = 11, f.anchor = -1; })},
        {"{\"event\":\"setFollow\",\"channel\":1,\"audio\":-3}", with([](Graph::Follow& f) { f.audio = -1, f.anchor = -1; })},
        {"{\"event\":\"setFollow\",\"channel\":1,\"audio\":\"2\"}", with([](Graph::Follow& f) { f.audio = -1, f.anchor = -1; })},
        {"{\"event\":\"setFollow\",\"channel\":1,\"audio\":2.9,\"anchor\":-5}", with([](Graph::Follow& f) { f.audio = 2, f.anchor = 0; })},
        // a number that is not finite counts as absent; a member of the wrong kind reads as 0
        {"{\"event\":\"setFollow\",\"channel\":1,\"anchor\":1e999}", base},
        {"{\"event\":\"setFollow\",\"channel\":1,\"anchor\":-1e999}", base},
        {"{\"event\":\"setFollow\",\"channel\":1,\"anchor\":\"7\"}", with([](Graph::Follow& f) { f.anchor = 0; })},
        {"{\"event\":\"setFollow\",\"channel\":1,\"anchor\":1e300}", with([](Graph::Follow& f) { f.anchor = 1e300; })},
        {"{\"event\":\"setFollow\",\"channel\":1,\"level\":1,\"clips\":false,\"position\":false,\"stutter\":false}",
         with([](Graph::Follow& f) { f.level = true, f.clips = false, f.position = false, f.stutter = false; })},
        {"{\"event\":\"setFollow\",\"channel\":1,\"amount\":3,\"stutterDark\":1,\"stutterCapHz\":100}",
         with([](Graph::Follow& f) { f.amount = 1, f.stutterDark = 0.9f, f.stutterCapHz = 60; })},
        {"{\"event\":\"setFollow\",\"channel\":1,\"amount\":\"a\",\"stutterDark\":null,\"stutterCapHz\":-1}",
         with([](Graph::Follow& f) { f.amount = 1, f.stutterDark = 0.5f, f.stutterCapHz = 0; })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Rig rig;
        rig.graph.follow[1] = base;
        // Channel 0's record must stay as it was, whatever is sent for channel 1.
        const Graph::Follow untouched = rig.graph.follow[0];
        rig.send(c.message);
        const Graph::Follow& f = rig.graph.follow[1];
        EXPECT_EQ(f.audio, c.expected.audio);
        EXPECT_EQ(f.anchor, c.expected.anchor);
        EXPECT_EQ(f.level, c.expected.level);
        EXPECT_EQ(f.clips, c.expected.clips);
        EXPECT_EQ(f.position, c.expected.position);
        EXPECT_EQ(f.stutter, c.expected.stutter);
        EXPECT_FLOAT_EQ(f.amount, c.expected.amount);
        EXPECT_FLOAT_EQ(f.stutterDark, c.expected.stutterDark);
        EXPECT_FLOAT_EQ(f.stutterCapHz, c.expected.stutterCapHz);
        EXPECT_EQ(rig.graph.follow[0].audio, untouched.audio);
        EXPECT_EQ(rig.broadcasts, std::vector<std::string>{encodeFollowEvent(rig.graph)});
    }
}

// Records every call in order. viewers follows the last watch call, and dropped returns index × 2.
struct FakeMirrors : MirrorControl {
    std::vector<std::string> calls;
    int viewerCount[3] = {0, 0, 0};
    void watch(int index, bool on) override {
        calls.push_back("watch " + std::to_string(index) + (on ? " on" : " off"));
        viewerCount[index] = on ? 1 : 0;
    }
    void setFps(int index, double fps) override { calls.push_back("fps " + std::to_string(index) + " " + jsonNumberToString(fps)); }
    void setWidth(int index, int w) override { calls.push_back("width " + std::to_string(index) + " " + std::to_string(w)); }
    int viewers(int index) const override { return viewerCount[index]; }
    double fps(int) const override { return 12.5; }
    int width(int) const override { return 480; }
    int height(int) const override { return 270; }
    std::string format(int) const override { return "jpeg"; }
    uint64_t dropped(int index) const override { return static_cast<uint64_t>(index) * 2; }
};

TEST(ControlCommands, MirrorCommandsAddressTheRightStream) {
    struct Case {
        const char* message;
        std::vector<std::string> calls;
        int index;  // -1: an error is expected
    };
    // Channel c addresses mirror c + 1, and a missing "at" addresses mirror 0. Channel 1 maps fps
    // "x" and width -20 to 0, in the order fps, width, watch. Channel 2 and a non-object "at" are
    // errors with no calls.
    const Case cases[] = {
        {"{\"event\":\"setMirror\"}", {"watch 0 on"}, 0},
        {"{\"event\":\"setMirror\",\"at\":{\"channel\":1},\"fps\":\"x\",\"width\":-20,\"enabled\":false}",
         {"fps 2 0", "width 2 0", "watch 2 off"}, 2},
        {"{\"event\":\"setMirror\",\"at\":{\"channel\":0},\"fps\":15,\"width\":320.9}",
         {"fps 1 15", "width 1 320", "watch 1 on"}, 1},
        {"{\"event\":\"setMirror\",\"at\":{\"channel\":2}}", {}, -1},
        {"{\"event\":\"setMirror\",\"at\":3}", {}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Rig rig;
        FakeMirrors mirrors;
        rig.ctx.mirrors = &mirrors;
        rig.send(c.message);
        EXPECT_EQ(mirrors.calls, c.calls);
        if (c.index < 0) {
            EXPECT_EQ(rig.replies.size(), 1u);
            EXPECT_TRUE(rig.broadcasts.empty());
        } else {
            EXPECT_EQ(rig.broadcasts, std::vector<std::string>{encodeMirrorMessage(rig.ctx, c.index)});
        }
    }
    Rig rig;
    FakeMirrors mirrors;
    rig.ctx.mirrors = &mirrors;
    rig.send("{\"event\":\"getMirror\",\"at\":{\"channel\":1}}");
    // getMirror on channel 1 replies with mirror 2's message, the same mapping setMirror uses.
    EXPECT_EQ(rig.replies, std::vector<std::string>{encodeMirrorMessage(rig.ctx, 2)});
}

// Each fake stores the last value it was given and reports it back.
struct FakeRun : RunControl {
    bool on = true;
    void setRunning(bool v) override { on = v; }
    bool running() const override { return on; }
};
struct FakeOutput : OutputControl {
    bool shown = false;
    void setOn(bool v) override { shown = v; }
    bool on() const override { return shown; }
};

TEST(ControlCommands, RunAndOutput) {
    Rig rig;
    FakeRun run;
    FakeOutput output;
    rig.ctx.run = &run;
    rig.ctx.output = &output;
    rig.send("{\"event\":\"setRunning\",\"running\":false}");
    EXPECT_FALSE(run.on);
    EXPECT_EQ(rig.broadcasts, std::vector<std::string>{"{\"event\":\"running\",\"running\":false}"});
    // "yes" is not a bool, so the output reads as on. No broadcast or reply follows.
    rig.send("{\"event\":\"setOutput\",\"on\":\"yes\"}");
    EXPECT_TRUE(output.shown);  // non-bool reads as the default, true
    EXPECT_TRUE(rig.broadcasts.empty());  // the frame thread announces the window itself
    EXPECT_TRUE(rig.replies.empty());
    rig.send("{\"event\":\"getOutput\"}");
    EXPECT_EQ(rig.replies, std::vector<std::string>{"{\"event\":\"output\",\"on\":true}"});
}

TEST(ControlCommands, ClipActionWithoutLiveSourceAnnouncesTheChannel) {
    Rig rig;
    // The Rig provides no live source hooks, yet "clip" succeeds and broadcasts channel 0's source
    // message.
    rig.send("{\"event\":\"setSource\",\"at\":{\"channel\":0},\"action\":\"clip\"}");
    EXPECT_TRUE(rig.replies.empty());
    EXPECT_EQ(rig.broadcasts, std::vector<std::string>{encodeSourceMessage(rig.ctx, 0)});
}

}  // namespace
}  // namespace virel
