// The MIDI commands, the MIDI state in replies and snapshots, and what a controller message
// tells the clients, through a protocol context over a real rack.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "midi/midi_bindings.h"
#include "midi/midi_echo.h"
#include "midi/midi_ingest.h"
#include "net/json.h"
#include "protocol/rig.h"

namespace virel {
namespace {

using test::Rig;

// Adds a binding table, bound to the rig's grid and set as ctx.midi. A plain Rig has no table and
// answers every MIDI command with noMidi.
struct MidiRig : Rig {
    MidiBindings table;
    MidiRig() {
        table.bindGrid(grid.get());
        ctx.midi = &table;
    }
};

// Event name of a JSON text, used to check the order of what is sent.
std::string eventOf(const std::string& text) { return JsonObject(text).str("event"); }

TEST(MidiCommands, ErrorsInOrder) {
    struct Case {
        const char* message;
        const char* what;
        const char* detail;
    };
    // Each case trips one check. For setMidiBinding the index comes first, and a string "3" fails
    // like 64; then a missing key, the kind, the address and finally an unknown key. A non-string
    // key gives unknownParam with an empty detail.
    const Case cases[] = {
        {R"({"event":"midiLearn","key":"colour.nothing","at":{"channel":0,"slot":0}})", "unknownParam",
         "colour.nothing"},
        {R"({"event":"midiLearn","key":7,"at":{"channel":0,"slot":0}})", "unknownParam", ""},
        {R"({"event":"midiLearn","key":"colour.hue"})", "badAddress", "expected at:{channel,slot}"},
        {R"({"event":"midiLearn","key":"colour.hue","at":{"channel":3,"slot":0}})", "badAddress",
         "channel or slot out of range"},
        {R"({"event":"midiLearn","key":"colour.hue","at":{"channel":0,"slot":1e300}})", "badAddress",
         "channel or slot out of range"},
        {R"({"event":"clearMidiBinding"})", "badBinding", "index out of range"},
        {R"({"event":"clearMidiBinding","index":64})", "badBinding", "index out of range"},
        {R"({"event":"clearMidiBinding","index":-1e999})", "badBinding", "index out of range"},
        {R"({"event":"setMidiBinding","index":64,"key":"colour.hue","at":{"channel":0,"slot":0}})", "badBinding",
         "index out of range"},
        {R"({"event":"setMidiBinding","index":"3","key":"colour.hue","at":{"channel":0,"slot":0}})", "badBinding",
         "index out of range"},
        {R"({"event":"setMidiBinding","index":3,"at":{"channel":0,"slot":0}})", "badBinding",
         "a binding needs a key"},
        {R"({"event":"setMidiBinding","index":3,"key":"colour.hue","kind":"aftertouch","at":{"channel":0,"slot":0}})",
         "badBinding", "unknown binding kind \"aftertouch\""},
        {R"({"event":"setMidiBinding","index":3,"key":"colour.hue","at":{"channel":0,"slot":9}})", "badBinding",
         "channel or slot out of range"},
        {R"({"event":"setMidiBinding","index":3,"key":"colour.nothing","at":{"channel":0,"slot":0}})",
         "unknownParam", "colour.nothing"},
    };
    MidiRig rig;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        rig.send(c.message);
        // Every case yields exactly one error, sent only to the sender. The size check relies on
        // replies holding just the latest send's answers.
        ASSERT_EQ(rig.replies.size(), 1u);
        EXPECT_EQ(rig.replies[0], encodeError(c.what, c.detail));
        EXPECT_TRUE(rig.broadcasts.empty());
    }
    // No rejected command may leave a binding or an armed learn behind.
    EXPECT_TRUE(rig.table.all().empty());
    std::string key;
    int chain, slot;
    EXPECT_FALSE(rig.table.armed(key, chain, slot));
}

TEST(MidiCommands, WithoutATableEachAnswersNoMidi) {
    Rig rig;
    // Each name gets the same noMidi reply, even though an index is supplied.
    for (const char* name : {"midiBindings", "midiLearn", "clearMidiBinding", "setMidiBinding"}) {
        rig.send(std::string("{\"event\":\"") + name + "\",\"index\":0}");
        ASSERT_EQ(rig.replies.size(), 1u) << name;
        EXPECT_EQ(rig.replies[0], encodeError("noMidi", "this engine has no MIDI binding table"));
    }
}

TEST(MidiCommands, SetLearnClearAndTheStateEveryClientSees) {
    MidiRig rig;
    rig.table.setInputs({"Knobs 20:0"});
    // A successful set replies nothing and broadcasts once. Number 300 is stored as 127, channel 1
    // is described as "ch 2", and min 0, invert false and takeover pickup are filled in.
    rig.send(R"({"event":"setMidiBinding","index":5,"kind":"note","midiChannel":1,"number":300,"key":"text.opacity","at":{"channel":2,"slot":7},"max":0.5,"mode":"toggle","input":"Pads"})");
    ASSERT_TRUE(rig.replies.empty());
    ASSERT_EQ(rig.broadcasts.size(), 1u);
    const std::string bound =
        R"({"index":5,"kind":"note","midiChannel":1,"number":127,"input":"Pads","key":"text.opacity","at":{"channel":2,"slot":7},"min":0,"max":0.5,"invert":false,"takeover":"pickup","mode":"toggle","describes":"note 127 ch 2 )"
        "\xE2\x80\x94"
        R"( Pads"})";
    // The broadcast carries the whole MIDI state: bindings, the armed learn (null here) and the
    // inputs set earlier.
    EXPECT_EQ(rig.broadcasts[0], R"({"event":"midiBindings","midi":{"bindings":[)" + bound +
                                     R"(],"armed":null,"inputs":[{"name":"Knobs 20:0"}]}})");

    // Arming a learn is broadcast, with the armed key and its address.
    rig.send(R"({"event":"midiLearn","key":"colour.hue","at":{"channel":1,"slot":4}})");
    ASSERT_EQ(rig.broadcasts.size(), 1u);
    EXPECT_NE(rig.broadcasts[0].find(R"("armed":{"key":"colour.hue","at":{"channel":1,"slot":4}})"), std::string::npos)
        << rig.broadcasts[0];
    // A query answers only the sender and broadcasts nothing.
    rig.send(R"({"event":"midiBindings"})");
    ASSERT_EQ(rig.replies.size(), 1u);
    EXPECT_TRUE(rig.broadcasts.empty());
    EXPECT_NE(rig.replies[0].find(R"("armed":{"key":"colour.hue")"), std::string::npos);
    rig.send(R"({"event":"snapshot"})");
    // A snapshot embeds the same midi object, so its bindings start with the binding above.
    EXPECT_NE(rig.replies[0].find(R"("midi":{"bindings":[)" + bound), std::string::npos);

    // A null key disarms the learn, and the disarm is broadcast.
    rig.send(R"({"event":"midiLearn","key":null})");
    ASSERT_EQ(rig.broadcasts.size(), 1u);
    EXPECT_NE(rig.broadcasts[0].find(R"("armed":null)"), std::string::npos);

    rig.send(R"({"event":"clearMidiBinding","index":5})");
    ASSERT_EQ(rig.broadcasts.size(), 1u);
    // Clearing index 5 empties the list and leaves the inputs unchanged.
    EXPECT_EQ(rig.broadcasts[0], R"({"event":"midiBindings","midi":{"bindings":[],"armed":null,"inputs":[{"name":"Knobs 20:0"}]}})");
}

TEST(MidiIngestGlue, LearningThenMovingTellsTheClients) {
    MidiRig rig;
    std::vector<std::string> sent;
    const SendFn send = [&](const std::string& t) { sent.push_back(t); };
    rig.send(R"({"event":"midiLearn","key":"text.opacity","at":{"channel":0,"slot":3}})");

    MidiMessage m;
    m.status = 0xB0;
    m.channel = 4;
    m.data1 = 21;
    m.data2 = 0;
    m.port = "Knobs";
    // With a learn armed, this first message binds it to index 0. Channel 4 is described as "ch
    // 5", and two texts follow: midiLearned, then the state with armed null.
    midiIngest(rig.ctx, m, send);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(eventOf(sent[0]), "midiLearned");
    const JsonObject learned(sent[0]);
    EXPECT_EQ(learned.str("key"), "text.opacity");
    EXPECT_EQ(learned.raw("at"), R"({"channel":0,"slot":3})");
    EXPECT_EQ(learned.num("index", -1), 0);
    EXPECT_EQ(learned.str("binding"), "CC 21 ch 5 \xE2\x80\x94 Knobs");
    EXPECT_EQ(JsonObject(learned.raw("bound")).str("takeover"), "pickup");
    EXPECT_EQ(eventOf(sent[1]), "midiBindings");
    EXPECT_NE(sent[1].find(R"("armed":null)"), std::string::npos);

    // text.opacity starts at 0, so the control at 0 is already on it.
    sent.clear();
    m.data2 = 127;
    // Pickup takeover: the parameter is 0 and a jump to 127 has not crossed it, so nothing moves
    // and nothing is sent.
    midiIngest(rig.ctx, m, send);  // far from 0 and not crossed: held back
    EXPECT_TRUE(sent.empty());
    m.data2 = 0;
    midiIngest(rig.ctx, m, send);
    m.data2 = 127;
    midiIngest(rig.ctx, m, send);
    // Returning to 0 picks the parameter up and sends a value. The following 127 sends the second,
    // 1.0, the top of the default range.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], encodeParamValueOf(paramIndex("text.opacity"), 0, 3, 1.0));
    // Equal to what encodeParamValue reads from the rack, so the move wrote 1.0 into chain 0, slot
    // 3.
    EXPECT_EQ(sent[1], encodeParamValue(rig.ctx, paramIndex("text.opacity"), 0, 3));

    // Without a send (no client), the rack still moves and nothing is built.
    sent.clear();
    m.data2 = 0;
    // With an empty SendFn nothing is built or sent, yet the value still returns to 0 in the rack.
    midiIngest(rig.ctx, m, SendFn());
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(rig.value(0, 3, "text.opacity"), 0);
}

// Collects what the echo sends.
struct Inbox {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> texts;
    // Each text the echo sends is appended and waiters are woken.
    MidiEcho::Send send() {
        return [this](const std::string& t) {
            std::lock_guard<std::mutex> lock(mutex);
            texts.push_back(t);
            arrived.notify_all();
        };
    }
    // Waits up to ten seconds for this exact text to arrive.
    bool waitFor(const std::string& text) {
        std::unique_lock<std::mutex> lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(10),
                                [&] { return std::find(texts.begin(), texts.end(), text) != texts.end(); });
    }
};

TEST(MidiEchoTest, AFastControlFoldsIntoItsNewestValue) {
    MidiRig rig;
    Inbox inbox;
    const int hue = paramIndex("colour.hue");
    const int opacity = paramIndex("text.opacity");
    {
        // A long period makes every post below land inside one window.
        MidiEcho echo(rig.ctx, inbox.send(), std::chrono::milliseconds(300));
        // 101 hue writes and posts for chain 1, slot 2 in one window, with opacity posted once at
        // i == 50.
        for (int i = 0; i <= 100; ++i) {
            {
                std::lock_guard<std::mutex> lock(rig.rackMutex);
                // Written under rackMutex because the echo reads the rack when it sends, reporting
                // the current value rather than the one posted.
                rig.grid[1][2].set("colour.hue", i);
            }
            echo.post(hue, 1, 2);
            if (i == 50) echo.post(opacity, 0, 0);
        }
        // Chain 3 lies outside the rack, whose chains run 0 to 2 in these tests.
        echo.post(hue, 3, 0);   // off the rack: ignored
        echo.post(999, 0, 0);   // not a parameter: ignored
        ASSERT_TRUE(inbox.waitFor(encodeParamValueOf(opacity, 0, 0, 0)));
        // Hue arrives as 100, the last value written, not as any earlier one.
        ASSERT_TRUE(inbox.waitFor(encodeParamValueOf(hue, 1, 2, 100)));
        // A command writes after the last post: the echo reports what the rack holds now.
        {
            std::lock_guard<std::mutex> lock(rig.rackMutex);
            rig.grid[0][0].set("text.opacity", 0.25);
        }
        // Posted after a command wrote 0.25, so the echo reads and sends 0.25.
        echo.post(opacity, 0, 0);
        ASSERT_TRUE(inbox.waitFor(encodeParamValueOf(opacity, 0, 0, 0.25)));
    }
    // The echo was destroyed at the end of the block above, so no further sends can arrive while
    // the texts are checked.
    std::lock_guard<std::mutex> lock(inbox.mutex);
    ASSERT_GE(inbox.texts.size(), 3u);
    // The first send may have caught the first post alone; after that, only newest values.
    size_t hues = 0;
    for (const std::string& t : inbox.texts) hues += JsonObject(t).str("key") == "colour.hue";
    EXPECT_LE(hues, 2u);
    // Besides the hues, exactly the two opacity texts (0, then 0.25) were sent.
    EXPECT_EQ(inbox.texts.size(), hues + 2);  // opacity once per window, nothing off the rack
    EXPECT_EQ(inbox.texts.back(), encodeParamValueOf(opacity, 0, 0, 0.25));
}

}  // namespace
}  // namespace virel
