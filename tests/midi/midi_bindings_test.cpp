// The binding table against a real parameter grid: how each control maps onto a parameter,
// soft takeover, note modes, learning, and the binding's JSON object.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "midi/midi_bindings.h"
#include "midi/midi_json.h"
#include "net/json.h"

namespace virel {
namespace {

// Heap-allocates a kChainCount × kSlotsPerChain block of parameter cells and binds the table to it
// before any message arrives. As NoGridNoEffect shows, a table without a grid writes nothing.
struct Grid {
    std::unique_ptr<ParamState[][kSlotsPerChain]> cells{new ParamState[kChainCount][kSlotsPerChain]};
    MidiBindings table;
    Grid() { table.bindGrid(cells.get()); }
    double value(int chain, int slot, const char* key) const {
        // -12345 shows through only when get leaves v unset. An untouched known parameter reads 0.
        double v = -12345;
        cells[chain][slot].get(key, v);
        return v;
    }
};

// The status byte carries the message type, while the channel is a separate zero-based field, so
// 15 means channel 16.
MidiMessage msg(int status, int channel, int d1, int d2, const char* port = "Pads") {
    MidiMessage m;
    m.status = status;
    m.channel = channel;
    m.data1 = d1;
    m.data2 = d2;
    m.port = port;
    return m;
}

// Number 7 matches the controller or note number that the tests send. Chain goes to b.channel, the
// rack chain, not the MIDI channel. Jump takeover lets the first message write at once.
MidiBinding binding(int kind, const char* key, int chain, int slot, double min = 0, double max = 1) {
    MidiBinding b;
    b.kind = kind;
    b.number = 7;
    b.key = key;
    b.channel = chain;
    b.slot = slot;
    b.min = min;
    b.max = max;
    b.takeover = kTakeoverJump;
    return b;
}

// Hue spans -180..180, and the binding's min and max are normalised 0..1. For example, cc 127 with
// range 0.2..0.8 gives 0.8 × 360 - 180 = 108, and cc 0 gives -108. A reversed range maps control
// up to min. Bend builds 14 bits from data1 (low) and data2 (high), so 0x40 in data2 is
// 8192/16383. A momentary note gives max 0.75 (90) on and min 0.25 (-90) off. set accepts a chain
// off the rack, but ingest writes nothing for it.
TEST(MidiMapping, ControlsLandOnTheParameterAsBound) {
    struct Case {
        const char* name;
        MidiBinding b;
        MidiMessage m;
        std::optional<double> hue;  // colour.hue at chain 1, slot 3 (-180..180); none = untouched
    };
    auto cc = [](double min, double max) { return binding(kMidiCc, "colour.hue", 1, 3, min, max); };
    auto with = [](MidiBinding b, auto edit) {
        edit(b);
        return b;
    };
    const Case cases[] = {
        {"cc top of a narrowed range", cc(0.2, 0.8), msg(0xB0, 0, 7, 127), 108},
        {"cc bottom of a narrowed range", cc(0.2, 0.8), msg(0xB0, 0, 7, 0), -108},
        {"inverted cc", with(cc(0.2, 0.8), [](MidiBinding& b) { b.invert = true; }), msg(0xB0, 0, 7, 127), -108},
        {"reversed range, control up", cc(0.8, 0.2), msg(0xB0, 0, 7, 127), -108},
        {"reversed range, control down", cc(0.8, 0.2), msg(0xB0, 0, 7, 0), 108},
        {"cc value bits above 7 ignored", cc(0, 1), msg(0xB0, 0, 7, 0x80 | 127), 180},
        {"other controller number", cc(0, 1), msg(0xB0, 0, 8, 127), std::nullopt},
        {"bend top", binding(kMidiBend, "colour.hue", 1, 3), msg(0xE0, 0, 0x7F, 0x7F), 180},
        {"bend bottom", binding(kMidiBend, "colour.hue", 1, 3), msg(0xE0, 0, 0, 0), -180},
        {"bend centre", binding(kMidiBend, "colour.hue", 1, 3), msg(0xE0, 0, 0, 0x40), 8192.0 / 16383 * 360 - 180},
        {"bend ignores a cc", binding(kMidiBend, "colour.hue", 1, 3), msg(0xB0, 0, 7, 127), std::nullopt},
        {"omni takes channel 16", cc(0, 1), msg(0xB0, 15, 7, 127), 180},
        {"channel 3 binding, channel 1 message", with(cc(0, 1), [](MidiBinding& b) { b.midiChannel = 2; }),
         msg(0xB0, 0, 7, 127), std::nullopt},
        {"channel 3 binding, channel 3 message", with(cc(0, 1), [](MidiBinding& b) { b.midiChannel = 2; }),
         msg(0xB0, 2, 7, 127), 180},
        {"port binding, other port", with(cc(0, 1), [](MidiBinding& b) { b.input = "Knobs"; }),
         msg(0xB0, 0, 7, 127, "Pads"), std::nullopt},
        {"port binding, its port", with(cc(0, 1), [](MidiBinding& b) { b.input = "Knobs"; }),
         msg(0xB0, 0, 7, 127, "Knobs"), 180},
        {"port names match exactly", with(cc(0, 1), [](MidiBinding& b) { b.input = "Knobs"; }),
         msg(0xB0, 0, 7, 127, "knobs"), std::nullopt},
        {"momentary note on", binding(kMidiNote, "colour.hue", 1, 3, 0.25, 0.75), msg(0x90, 0, 7, 100), 90},
        {"momentary note off", binding(kMidiNote, "colour.hue", 1, 3, 0.25, 0.75), msg(0x80, 0, 7, 100), -90},
        {"note on with velocity 0 is a note off", binding(kMidiNote, "colour.hue", 1, 3, 0.25, 0.75),
         msg(0x90, 0, 7, 0), -90},
        {"other note", binding(kMidiNote, "colour.hue", 1, 3), msg(0x90, 0, 8, 100), std::nullopt},
        {"program change", cc(0, 1), msg(0xC0, 0, 7, 0), std::nullopt},
        {"channel pressure", cc(0, 1), msg(0xD0, 0, 7, 127), std::nullopt},
        {"poly pressure on a note binding", binding(kMidiNote, "colour.hue", 1, 3), msg(0xA0, 0, 7, 127),
         std::nullopt},
        {"unknown parameter", binding(kMidiCc, "colour.nothing", 1, 3), msg(0xB0, 0, 7, 127), std::nullopt},
        {"chain off the rack", binding(kMidiCc, "colour.hue", 3, 3), msg(0xB0, 0, 7, 127), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Grid g;
        // Slot 5 is arbitrary; one binding alone decides each case.
        ASSERT_TRUE(g.table.set(5, c.b));
        const MidiBindings::Result r = g.table.ingest(c.m);
        if (c.hue) {
            ASSERT_EQ(r.writes.size(), 1u);
            EXPECT_EQ(r.writes[0].key, "colour.hue");
            EXPECT_EQ(r.writes[0].channel, 1);
            EXPECT_EQ(r.writes[0].slot, 3);
            EXPECT_NEAR(g.value(1, 3, "colour.hue"), *c.hue, 1e-3);
            // The write record reports exactly the value stored in the cell, not a recomputed one.
            EXPECT_EQ(r.writes[0].value, g.value(1, 3, "colour.hue"));
        } else {
            EXPECT_TRUE(r.writes.empty());
            // No write means the cell keeps its starting 0.
            EXPECT_EQ(g.value(1, 3, "colour.hue"), 0);
        }
        EXPECT_FALSE(r.learned);
    }
}

// Three bindings on cc 7 in slots 0, 9 and 3. Their writes come back in slot order (0, 3, 9), and
// the default omni channel lets a channel-5 message drive all three.
TEST(MidiMapping, OneControlDrivesEveryBindingOnIt) {
    Grid g;
    g.table.set(0, binding(kMidiCc, "colour.hue", 0, 0));
    g.table.set(9, binding(kMidiCc, "text.opacity", 2, 7, 1, 0));
    g.table.set(3, binding(kMidiCc, "colour.hue", 1, 0));
    const auto r = g.table.ingest(msg(0xB0, 4, 7, 127));
    ASSERT_EQ(r.writes.size(), 3u);  // in slot order
    EXPECT_EQ(r.writes[0].channel, 0);
    EXPECT_EQ(r.writes[1].channel, 1);
    EXPECT_EQ(r.writes[2].key, "text.opacity");
    // The text.opacity binding has a reversed range of 1..0, so cc 127 lands on 0.
    EXPECT_EQ(g.value(2, 7, "text.opacity"), 0);
    EXPECT_NEAR(g.value(1, 0, "colour.hue"), 180, 1e-3);
}

TEST(MidiMapping, NoGridNoEffect) {
    MidiBindings table;
    table.set(0, binding(kMidiCc, "colour.hue", 0, 0));
    EXPECT_TRUE(table.ingest(msg(0xB0, 0, 7, 127)).writes.empty());
}

// Toggle flips rgbshift.mode between 0 and 1 on each note-on with velocity above 0. Note-off and
// velocity-0 note-on write nothing. Latch writes max on every note-on. Momentary on
// mirror.segments writes 24 on and 2 off, and velocity 1 already counts as on.
TEST(MidiNotes, ModesOverSuccessiveNotes) {
    struct Step {
        int status, velocity;
        std::optional<double> value;  // none: no write
    };
    struct Case {
        const char* name;
        const char* key;
        int mode;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"toggle flips on note on, ignores note off", "rgbshift.mode", kNoteToggle,
         {{0x90, 90, 1}, {0x80, 0, std::nullopt}, {0x90, 90, 0}, {0x90, 0, std::nullopt}, {0x90, 5, 1}}},
        {"latch sets max and stays", "text.opacity", kNoteLatch,
         {{0x90, 90, 1}, {0x80, 0, std::nullopt}, {0x90, 90, 1}}},
        {"momentary on a stepped parameter", "mirror.segments", kNoteMomentary,
         {{0x90, 90, 24}, {0x80, 0, 2}, {0x90, 1, 24}, {0x90, 0, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Grid g;
        MidiBinding b = binding(kMidiNote, c.key, 0, 1);
        b.mode = c.mode;
        b.takeover = kTakeoverPickup;  // notes never wait for takeover
        g.table.set(0, b);
        for (const Step& s : c.steps) {
            const auto r = g.table.ingest(msg(s.status, 0, 7, s.velocity));
            // Pickup never holds back a note.
            EXPECT_FALSE(r.blocked);
            if (s.value) {
                ASSERT_EQ(r.writes.size(), 1u);
                EXPECT_NEAR(r.writes[0].value, *s.value, 1e-6);
            } else {
                EXPECT_TRUE(r.writes.empty());
            }
        }
    }
}

// Pickup holds back a control whose value is far from the parameter. It starts following once a
// message lands within one step of the parameter's position, or moves from one side of it to the
// other. Start 0.5 sits near cc 63.5, so 64 is near. 10 then 100 crosses it, and 120, 110, 5
// crosses from above. With range 0.2..0.4 and start 0.9, the nearer end 0.4 is cc 127. With the
// reversed range 0.8..0.2, cc 0 gives 0.8 and cc 127 gives 0.2, passing 0.3.
TEST(MidiTakeover, PickupSequences) {
    // text.opacity is linear 0..1, so its normalised value is the value itself.
    struct Step {
        int cc;
        bool written;
    };
    struct Case {
        const char* name;
        double start;  // the parameter before the first message
        double min, max;
        int takeover;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"far first move is held back", 0.5, 0, 1, kTakeoverPickup, {{10, false}, {20, false}, {30, false}}},
        {"picked up within one step", 0.5, 0, 1, kTakeoverPickup, {{10, false}, {64, true}, {10, true}}},
        {"picked up by crossing", 0.5, 0, 1, kTakeoverPickup, {{10, false}, {100, true}, {99, true}}},
        {"crossing from above", 0.5, 0, 1, kTakeoverPickup, {{120, false}, {110, false}, {5, true}}},
        {"the first message near is enough", 0.5, 0, 1, kTakeoverPickup, {{64, true}}},
        {"jump follows at once", 0.5, 0, 1, kTakeoverJump, {{10, true}, {127, true}}},
        {"parameter outside the binding's range counts from its nearer end", 0.9, 0.2, 0.4, kTakeoverPickup,
         {{0, false}, {127, true}}},
        {"reversed range", 0.3, 0.8, 0.2, kTakeoverPickup, {{0, false}, {127, true}, {0, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Grid g;
        g.cells[0][2].set("text.opacity", c.start);
        MidiBinding b = binding(kMidiCc, "text.opacity", 0, 2, c.min, c.max);
        b.takeover = c.takeover;
        g.table.set(0, b);
        double expected = c.start;
        for (const Step& s : c.steps) {
            SCOPED_TRACE(s.cc);
            const auto r = g.table.ingest(msg(0xB0, 0, 7, s.cc));
            EXPECT_EQ(r.writes.size(), s.written ? 1u : 0u);
            // blocked is set exactly when a matching message is held back.
            EXPECT_EQ(r.blocked, !s.written);
            // text.opacity is linear, so a written cc maps straight onto the binding's range.
            if (s.written) expected = c.min + s.cc / 127.0 * (c.max - c.min);
            EXPECT_NEAR(g.value(0, 2, "text.opacity"), expected, 1e-6);
        }
    }
}

// After pickup the binding follows even when something else moves the parameter: the cell goes to
// 0.95 and cc 10 still writes. Setting the slot again, even with the same binding, resets pickup,
// and so does clear followed by set.
TEST(MidiTakeover, PickedUpFollowsAfterOutsideChangesUntilTheSlotIsWritten) {
    Grid g;
    g.cells[0][0].set("text.opacity", 0.5);
    MidiBinding b = binding(kMidiCc, "text.opacity", 0, 0);
    b.takeover = kTakeoverPickup;
    g.table.set(4, b);
    EXPECT_EQ(g.table.ingest(msg(0xB0, 0, 7, 64)).writes.size(), 1u);
    g.cells[0][0].set("text.opacity", 0.95);  // a command moves it elsewhere
    EXPECT_EQ(g.table.ingest(msg(0xB0, 0, 7, 10)).writes.size(), 1u);
    // Writing the slot again starts over: far from the parameter, the control waits.
    g.table.set(4, b);
    EXPECT_TRUE(g.table.ingest(msg(0xB0, 0, 7, 100)).blocked);
    g.table.clear(4);
    g.table.set(4, b);
    EXPECT_TRUE(g.table.ingest(msg(0xB0, 0, 7, 100)).blocked);
}

// Arming names a key, chain 2 and slot 5, and the next message becomes a binding in the first free
// table slot, index 2 after slots 0 and 1. Kind, number, MIDI channel and port come from the
// message, and bend learns number 0. A pad on the 0..1 switch rgbshift.mode learns toggle; on
// other parameters it learns momentary. Learned bindings use pickup and range 0..1.
TEST(MidiLearn, TheNextControlBecomesTheBinding) {
    struct Case {
        const char* name;
        const char* key;
        MidiMessage m;
        int kind, number, mode;
    };
    const Case cases[] = {
        {"pad on a switch learns a toggle", "rgbshift.mode", msg(0x90, 2, 36, 100), kMidiNote, 36, kNoteToggle},
        {"pad on a wider stepped parameter", "mirror.segments", msg(0x90, 2, 36, 100), kMidiNote, 36,
         kNoteMomentary},
        {"pad on a continuous 0..1 parameter", "text.opacity", msg(0x90, 2, 36, 100), kMidiNote, 36,
         kNoteMomentary},
        {"knob", "colour.hue", msg(0xB0, 2, 21, 3), kMidiCc, 21, kNoteMomentary},
        {"bend", "colour.hue", msg(0xE0, 2, 5, 64), kMidiBend, 0, kNoteMomentary},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Grid g;
        g.table.set(0, binding(kMidiCc, "colour.hue", 0, 0));
        g.table.set(1, binding(kMidiCc, "colour.hue", 0, 1));
        ASSERT_TRUE(g.table.arm(c.key, 2, 5));
        MidiMessage m = c.m;
        m.channel = 2;
        m.port = "Pads 20:0";
        const auto r = g.table.ingest(m);
        ASSERT_TRUE(r.learned);
        EXPECT_EQ(r.learnedIndex, 2);
        EXPECT_TRUE(r.writes.empty());  // the learning message changes nothing
        const MidiBinding& b = r.learnedBinding;
        EXPECT_EQ(b.kind, c.kind);
        EXPECT_EQ(b.number, c.number);
        EXPECT_EQ(b.mode, c.mode);
        EXPECT_EQ(b.midiChannel, 2);
        EXPECT_EQ(b.input, "Pads 20:0");
        EXPECT_EQ(b.key, c.key);
        EXPECT_EQ(b.channel, 2);
        EXPECT_EQ(b.slot, 5);
        EXPECT_EQ(b.takeover, kTakeoverPickup);
        EXPECT_EQ(b.min, 0);
        EXPECT_EQ(b.max, 1);
        std::string key;
        int chain, slot;
        // Arming is one-shot: a successful learn disarms.
        EXPECT_FALSE(g.table.armed(key, chain, slot));
        const auto all = g.table.all();
        ASSERT_EQ(all.size(), 3u);
        EXPECT_EQ(all[2].first, 2);
        // The learned binding is stored in the table, not only reported.
        EXPECT_EQ(all[2].second.describe(), b.describe());
    }
}

// Note-off and velocity-0 note-on do not learn, and velocity 1 does. With all 64 slots filled,
// learning fails with index -1, yet the arm is still used up.
TEST(MidiLearn, NoteOffNeverLearnsAndAFullTableLearnsNothing) {
    Grid g;
    ASSERT_TRUE(g.table.arm("text.opacity", 0, 0));
    EXPECT_FALSE(g.table.ingest(msg(0x80, 0, 36, 0)).learned);
    EXPECT_FALSE(g.table.ingest(msg(0x90, 0, 36, 0)).learned);
    EXPECT_TRUE(g.table.ingest(msg(0x90, 0, 36, 1)).learned);

    for (int i = 0; i < MidiBindings::kSlots; ++i) g.table.set(i, binding(kMidiCc, "colour.hue", 0, 0));
    ASSERT_TRUE(g.table.arm("text.opacity", 0, 0));
    const auto r = g.table.ingest(msg(0xB0, 0, 99, 5));
    EXPECT_FALSE(r.learned);
    EXPECT_EQ(r.learnedIndex, -1);
    std::string key;
    int chain, slot;
    EXPECT_FALSE(g.table.armed(key, chain, slot));  // one-shot even when it fails
    EXPECT_EQ(g.table.all().size(), 64u);
}

// Chains 0..2 and slots 0..7 are accepted, and chain 3, slot 8 and chain -1 are refused, as is an
// unknown key. A second arm replaces the first. Table indices are checked too: set(64) and
// clear(-1) refuse.
TEST(MidiLearn, ArmingChecksKeyAndAddress) {
    MidiBindings t;
    EXPECT_FALSE(t.arm("colour.nothing", 0, 0));
    EXPECT_FALSE(t.arm("colour.hue", 3, 0));
    EXPECT_FALSE(t.arm("colour.hue", 0, 8));
    EXPECT_FALSE(t.arm("colour.hue", -1, 0));
    ASSERT_TRUE(t.arm("colour.hue", 2, 7));
    ASSERT_TRUE(t.arm("text.opacity", 1, 1));  // replaces
    std::string key;
    int chain = -1, slot = -1;
    ASSERT_TRUE(t.armed(key, chain, slot));
    EXPECT_EQ(key, "text.opacity");
    EXPECT_EQ(chain, 1);
    t.disarm();
    EXPECT_FALSE(t.armed(key, chain, slot));
    EXPECT_FALSE(t.set(64, MidiBinding{}));
    EXPECT_FALSE(t.clear(-1));
}

// MIDI channel -1 prints "omni" and others print channel + 1. Bend leaves out the number. The
// input follows an em dash (the UTF-8 bytes E2 80 94) only when it is not empty.
TEST(MidiBinding, Describe) {
    struct Case {
        int kind, channel, number;
        const char* input;
        const char* text;
    };
    const Case cases[] = {
        {kMidiCc, -1, 7, "Knobs", "CC 7 (omni) \xE2\x80\x94 Knobs"},
        {kMidiNote, 2, 60, "", "note 60 ch 3"},
        {kMidiBend, 0, 99, "", "pitch bend ch 1"},
        {kMidiBend, 15, 0, "x", "pitch bend ch 16 \xE2\x80\x94 x"},
    };
    for (const Case& c : cases) {
        MidiBinding b;
        b.kind = c.kind;
        b.midiChannel = c.channel;
        b.number = c.number;
        b.input = c.input;
        EXPECT_EQ(b.describe(), c.text);
    }
}

// ---- the JSON object ------------------------------------------------------------------------

bool read(const std::string& text, MidiBinding& b, std::string& error) {
    JsonObject o;
    // A parse failure returns false without setting error.
    if (!o.parse(text.data(), text.size())) return false;
    return midiBindingFromJson(o, b, error);
}

// With a null number function the text includes "describes"; with one it does not. Either way,
// reading the text back and writing it again gives the same text, so no field is lost. Quotes in
// the input are escaped, min 0.25 and max 0.125 stay reversed, and MIDI channel 9 prints as ch 10.
TEST(MidiBindingJson, RoundTripsEveryField) {
    MidiBinding b;
    b.kind = kMidiNote;
    b.midiChannel = 9;
    b.number = 61;
    b.input = "Pads \"2\" 20:0";
    b.key = "rgbshift.mode";
    b.channel = 2;
    b.slot = 6;
    b.min = 0.25;
    b.max = 0.125;
    b.invert = true;
    b.takeover = kTakeoverJump;
    b.mode = kNoteLatch;
    for (MidiNumberFn fn : {static_cast<MidiNumberFn>(nullptr), +[](double x) { return jsonNumberToString(x); }}) {
        const std::string text = midiBindingToJson(b, 17, fn);
        EXPECT_EQ(text.find("\"describes\"") != std::string::npos, fn == nullptr) << text;
        MidiBinding back;
        std::string error;
        ASSERT_TRUE(read(text, back, error)) << error;
        EXPECT_EQ(midiBindingToJson(back, 17, fn), text);
        EXPECT_EQ(back.describe(), b.describe());
    }
    EXPECT_EQ(midiBindingToJson(b, 17),
              "{\"index\":17,\"kind\":\"note\",\"midiChannel\":9,\"number\":61,\"input\":\"Pads \\\"2\\\" 20:0\","
              "\"key\":\"rgbshift.mode\",\"at\":{\"channel\":2,\"slot\":6},\"min\":0.25,\"max\":0.125,"
              "\"invert\":true,\"takeover\":\"jump\",\"mode\":\"latch\",\"describes\":\"note 61 ch 10 \xE2\x80\x94 "
              "Pads \\\"2\\\" 20:0\"}");
}

TEST(MidiBindingJson, ReadingRules) {
    const std::string at = "\"key\":\"colour.hue\",\"at\":{\"channel\":1,\"slot\":2}";
    struct Case {
        std::string extra;
        int midiChannel, number;
        double min, max;
        int takeover, mode, kind;
    };
    // The first row lists the defaults by name. The later rows write 0 for the same takeover, mode
    // and kind, so those constants are 0 here. MIDI channels out of 0..15, strings and huge values
    // read as omni -1, and 15.9 truncates to 15. number clamps to 0..127, but infinity and -0 read
    // 0. A range outside 0..1 or a non-finite range reads 0..1, while 0.7..0.1 stays reversed.
    // Unknown or numeric names keep their defaults, and describes and index are ignored.
    const Case cases[] = {
        {"", -1, 0, 0, 1, kTakeoverPickup, kNoteMomentary, kMidiCc},
        {",\"midiChannel\":16", -1, 0, 0, 1, 0, 0, 0},
        {",\"midiChannel\":-7", -1, 0, 0, 1, 0, 0, 0},
        {",\"midiChannel\":15.9", 15, 0, 0, 1, 0, 0, 0},
        {",\"midiChannel\":\"3\"", -1, 0, 0, 1, 0, 0, 0},
        {",\"midiChannel\":1e300", -1, 0, 0, 1, 0, 0, 0},
        {",\"number\":300", -1, 127, 0, 1, 0, 0, 0},
        {",\"number\":-4", -1, 0, 0, 1, 0, 0, 0},
        {",\"number\":1e300", -1, 127, 0, 1, 0, 0, 0},
        {",\"number\":-1e300", -1, 0, 0, 1, 0, 0, 0},
        {",\"number\":1e999", -1, 0, 0, 1, 0, 0, 0},
        {",\"number\":-0", -1, 0, 0, 1, 0, 0, 0},
        {",\"min\":-2,\"max\":5", -1, 0, 0, 1, 0, 0, 0},
        {",\"min\":0.7,\"max\":0.1", -1, 0, 0.7, 0.1, 0, 0, 0},
        {",\"min\":1e999,\"max\":-1e999", -1, 0, 0, 1, 0, 0, 0},
        {",\"takeover\":\"jump\",\"mode\":\"toggle\",\"kind\":\"bend\"", -1, 0, 0, 1, 1, 2, kMidiBend},
        {",\"takeover\":\"snap\",\"mode\":\"hold\"", -1, 0, 0, 1, 0, 0, 0},
        {",\"takeover\":1,\"mode\":2", -1, 0, 0, 1, 0, 0, 0},
        {",\"describes\":\"CC 99\",\"index\":3", -1, 0, 0, 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        MidiBinding b;
        std::string error;
        ASSERT_TRUE(read("{" + at + c.extra + "}", b, error)) << error;
        EXPECT_EQ(b.midiChannel, c.midiChannel);
        EXPECT_EQ(b.number, c.number);
        EXPECT_EQ(b.min, c.min);
        EXPECT_EQ(b.max, c.max);
        EXPECT_EQ(b.takeover, c.takeover);
        EXPECT_EQ(b.mode, c.mode);
        EXPECT_EQ(b.kind, c.kind);
        EXPECT_EQ(b.channel, 1);
        EXPECT_EQ(b.slot, 2);
    }
}

TEST(MidiBindingJson, RefusalsLeaveTheBindingAlone) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Each refusal has its exact message. A kind that is not a string reports an empty name. Chain
    // 3, a string slot and huge or infinite numbers are all out of range.
    const Case cases[] = {
        {"{\"at\":{\"channel\":0,\"slot\":0}}", "a binding needs a key"},
        {"{\"key\":\"\",\"at\":{\"channel\":0,\"slot\":0}}", "a binding needs a key"},
        {"{\"key\":5,\"at\":{\"channel\":0,\"slot\":0}}", "a binding needs a key"},
        {"{\"key\":\"colour.hue\",\"kind\":\"sweep\",\"at\":{\"channel\":0,\"slot\":0}}",
         "unknown binding kind \"sweep\""},
        {"{\"key\":\"colour.hue\",\"kind\":3,\"at\":{\"channel\":0,\"slot\":0}}", "unknown binding kind \"\""},
        {"{\"key\":\"colour.hue\"}", "expected at:{channel,slot}"},
        {"{\"key\":\"colour.hue\",\"at\":{\"channel\":0}}", "expected at:{channel,slot}"},
        {"{\"key\":\"colour.hue\",\"at\":[0,0]}", "expected at:{channel,slot}"},
        {"{\"key\":\"colour.hue\",\"at\":{\"channel\":3,\"slot\":0}}", "channel or slot out of range"},
        {"{\"key\":\"colour.hue\",\"at\":{\"channel\":0,\"slot\":\"1\"}}", "channel or slot out of range"},
        {"{\"key\":\"colour.hue\",\"at\":{\"channel\":1e300,\"slot\":0}}", "channel or slot out of range"},
        {"{\"key\":\"colour.hue\",\"at\":{\"channel\":-1e999,\"slot\":0}}", "channel or slot out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        MidiBinding b;
        b.key = "untouched";
        b.number = 42;
        std::string error;
        EXPECT_FALSE(read(c.text, b, error));
        EXPECT_EQ(error, c.error);
        // The key and number are kept, so a refused read changes no field.
        EXPECT_EQ(b.key, "untouched");
        EXPECT_EQ(b.number, 42);
    }
}

// Names are case-sensitive, a failed lookup leaves the value unchanged, and an unknown kind is
// named "?".
TEST(MidiBindingJson, NamesOfTakeoverAndModes) {
    int32_t v = 7;
    EXPECT_TRUE(midiTakeoverFromName("jump", v));
    EXPECT_EQ(v, 1);
    EXPECT_FALSE(midiTakeoverFromName("Jump", v));
    EXPECT_EQ(v, 1);
    EXPECT_TRUE(midiNoteModeFromName("toggle", v));
    EXPECT_EQ(v, 2);
    EXPECT_FALSE(midiNoteModeFromName("", v));
    EXPECT_EQ(v, 2);
    EXPECT_STREQ(midiKindName(5), "?");
}

}  // namespace
}  // namespace virel
