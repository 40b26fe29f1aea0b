// MIDI input without a sequencer: raw bytes through the library's own callback entry, the port
// filter, start-up lines, and ports that come and go while the engine runs, driven through a
// scripted port backend.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "midi/midi_input.h"

namespace virel {
namespace {

// Ports as a test lists them. An open port hands its user data back so that the test can
// deliver bytes exactly as the library would.
struct Script {
    // Guards every field, because the backend may be called from the watcher's thread while the
    // test edits the script.
    std::mutex mutex;
    bool available = true;
    std::string listError;
    std::vector<std::string> names;
    std::vector<std::string> refuse;  // names whose open fails
    // Name and user pointer for each port opened, in opening order. ScriptedPort removes its entry
    // when destroyed, so user() returns null once a port closes.
    std::vector<std::pair<std::string, void*>> open;
    // Incremented once per ScriptedPort destruction, which is how the tests count closes.
    int closed = 0;

    // Returns the user pointer of the first open entry with this name, or null when no such port
    // is open.
    void* user(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& [n, u] : open)
            if (n == name) return u;
        return nullptr;
    }
};

class ScriptedPort : public MidiOpenPort {
public:
    ScriptedPort(Script& s, std::string name) : s_(s), name_(std::move(name)) {}
    // Erases only the first entry carrying its name, then counts the close under the same lock the
    // backend uses.
    ~ScriptedPort() override {
        std::lock_guard<std::mutex> lock(s_.mutex);
        for (size_t i = 0; i < s_.open.size(); ++i) {
            if (s_.open[i].first == name_) {
                s_.open.erase(s_.open.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        }
        ++s_.closed;
    }

private:
    Script& s_;
    std::string name_;
};

// Reads the Script under its mutex on every call, so a change the test makes shows up at the next
// start or rescan.
class ScriptedBackend : public MidiPortBackend {
public:
    explicit ScriptedBackend(Script& s) : s_(s) {}
    bool available(std::string& why) override {
        std::lock_guard<std::mutex> lock(s_.mutex);
        // why is filled only when unavailable. start logs it as "[midi] no sequencer here".
        if (!s_.available) why = "no sequencer here";
        return s_.available;
    }
    bool ports(std::vector<std::string>& names, std::string& error) override {
        std::lock_guard<std::mutex> lock(s_.mutex);
        error = s_.listError;
        names = s_.names;
        // Success depends only on listError being empty. Names are copied even on failure, yet the
        // "listing fails" case expects nothing to be opened.
        return error.empty();
    }
    std::unique_ptr<MidiOpenPort> open(unsigned index, const std::string& name, void* user,
                                       std::string& error) override {
        std::lock_guard<std::mutex> lock(s_.mutex);
        // The open is refused unless index and name still match the current listing, as when the
        // listing changes between list and open.
        if (index >= s_.names.size() || s_.names[index] != name) {
            error = "index and name disagree";
            return nullptr;
        }
        // A refused name fails with "port busy", which start reports as "could not open <name>:
        // port busy".
        for (const auto& r : s_.refuse) {
            if (r == name) {
                error = "port busy";
                return nullptr;
            }
        }
        // The user pointer is recorded before returning, so tests can fetch it through user(name)
        // and deliver bytes as the library would.
        s_.open.emplace_back(name, user);
        return std::make_unique<ScriptedPort>(s_, name);
    }

private:
    Script& s_;
};

// Captures stderr around a block.
class StderrCapture {
public:
    StderrCapture() { testing::internal::CaptureStderr(); }
    // take also ends the capture, so it is called once per object.
    std::string take() {
        logFlush(10000);  // log lines go out on the writer's thread
        return testing::internal::GetCapturedStderr();
    }
};

struct Received {
    std::mutex mutex;
    std::vector<MidiMessage> messages;
    // Each message that passes the byte filter is appended in arrival order under the mutex.
    MidiInput::Callback callback() {
        return [this](const MidiMessage& m) {
            std::lock_guard<std::mutex> lock(mutex);
            messages.push_back(m);
        };
    }
};

// Feeds the bytes through the library's static entry with a zero timestamp. user must be the
// pointer the backend received in open, which identifies the port.
void deliver(void* user, std::vector<unsigned char> bytes) { MidiInput::onMessage(0.0, &bytes, user); }

TEST(MidiBytes, OnlyChannelVoiceMessagesPass) {
    struct Case {
        std::vector<unsigned char> bytes;
        bool passes;
        int status, channel, data1, data2;
    };
    // Status keeps only the high nibble and channel is the low one: 0x9F gives 0x90 on channel 15.
    // A two-byte message gets data2 0, and bytes after the third are dropped (the 0xEF case).
    const Case cases[] = {
        {{0x80, 60, 0}, true, 0x80, 0, 60, 0},
        {{0x9F, 61, 127}, true, 0x90, 15, 61, 127},
        {{0x93, 62, 0}, true, 0x90, 3, 62, 0},  // velocity 0 passes; the bindings call it a note off
        {{0xB4, 7, 99}, true, 0xB0, 4, 7, 99},
        {{0xBF, 7}, true, 0xB0, 15, 7, 0},  // two bytes: data2 is 0
        {{0xE1, 0x11, 0x40}, true, 0xE0, 1, 0x11, 0x40},
        {{0xEF, 0x7F, 0x7F, 0x00}, true, 0xE0, 15, 0x7F, 0x7F},
        {{0xA0, 60, 10}, false, 0, 0, 0, 0},  // poly pressure
        {{0xC5, 3}, false, 0, 0, 0, 0},       // program change
        {{0xD0, 64}, false, 0, 0, 0, 0},      // channel pressure
        {{0xF0, 0x7E, 0xF7}, false, 0, 0, 0, 0},
        {{0xF8, 0}, false, 0, 0, 0, 0},
        {{0xFE, 0}, false, 0, 0, 0, 0},
        {{0x40, 0x40, 0x40}, false, 0, 0, 0, 0},  // running-status data without a status byte
        {{0xB0}, false, 0, 0, 0, 0},              // too short
        {{}, false, 0, 0, 0, 0},
    };
    Script script;
    script.names = {"Knobs"};
    MidiInput input(std::make_unique<ScriptedBackend>(script));
    Received got;
    StderrCapture quiet;
    // start returns how many ports it opened. An empty filter opens the only port, Knobs.
    ASSERT_EQ(input.start(got.callback(), ""), 1);
    // Discards the start-up log so it does not leak into later output.
    quiet.take();
    void* user = script.user("Knobs");
    ASSERT_NE(user, nullptr);
    for (const Case& c : cases) {
        // Cleared without the lock because delivery below runs synchronously on this thread.
        got.messages.clear();
        deliver(user, c.bytes);
        // The failure message shows the first byte, or -1 for an empty message.
        ASSERT_EQ(got.messages.size(), c.passes ? 1u : 0u) << int(c.bytes.empty() ? -1 : c.bytes[0]);
        if (!c.passes) continue;
        const MidiMessage& m = got.messages[0];
        EXPECT_EQ(m.status, c.status);
        EXPECT_EQ(m.channel, c.channel);
        EXPECT_EQ(m.data1, c.data1);
        EXPECT_EQ(m.data2, c.data2);
        EXPECT_EQ(m.port, "Knobs");
    }
    // A null byte vector and a null user pointer are both dropped before the callback runs.
    MidiInput::onMessage(0.0, nullptr, user);  // no bytes at all
    std::vector<unsigned char> cc{0xB0, 1, 2};
    MidiInput::onMessage(0.0, &cc, nullptr);  // no port context
    EXPECT_TRUE(got.messages.empty());
}

TEST(MidiPorts, NameFilterIgnoresCase) {
    struct Case {
        const char* text;
        const char* needle;
        bool match;
    };
    // Plain case-insensitive substring: an empty needle matches anything, an empty text matches no
    // non-empty needle, and "thru" does not match "Through".
    const Case cases[] = {
        {"nanoKONTROL2 MIDI 1", "kontrol", true}, {"nanoKONTROL2", "", true},  {"Pads", "PADS", true},
        {"Pads", "Pads 2", false},                {"", "a", false},            {"Midi Through", "thru", false},
    };
    for (const Case& c : cases) EXPECT_EQ(MidiInput::containsFold(c.text, c.needle), c.match) << c.text;
}

TEST(MidiPorts, StartOpensMatchingPortsAndSaysWhatItDid) {
    struct Case {
        const char* name;
        bool available;
        std::string listError;
        std::vector<std::string> names;
        std::vector<std::string> refuse;
        std::string filter;
        int opened;
        std::string err;
    };
    // Log lines follow listing order, with skips and open failures interleaved with opens. The
    // returned count excludes skipped and refused ports.
    const Case cases[] = {
        {"every port", true, "", {"Knobs 20:0", "Pads 24:0"}, {}, "", 2,
         "[midi] input open: Knobs 20:0\n[midi] input open: Pads 24:0\n"},
        {"filtered", true, "", {"Knobs 20:0", "Pads 24:0"}, {}, "pads", 1,
         "[midi] skip (not --midi \"pads\"): Knobs 20:0\n[midi] input open: Pads 24:0\n"},
        {"a port that will not open", true, "", {"Knobs 20:0", "Pads 24:0"}, {"Knobs 20:0"}, "", 1,
         "[midi] could not open Knobs 20:0: port busy\n[midi] input open: Pads 24:0\n"},
        {"no ports", true, "", {}, {}, "", 0, "[midi] no MIDI input ports found\n"},
        {"listing fails", true, "sequencer gone", {"Knobs"}, {}, "", 0, "[midi] RtMidi error: sequencer gone\n"},
        {"no sequencer", false, "", {"Knobs"}, {}, "", 0, "[midi] no sequencer here\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        script.available = c.available;
        script.listError = c.listError;
        script.names = c.names;
        script.refuse = c.refuse;
        MidiInput input(std::make_unique<ScriptedBackend>(script));
        Received got;
        StderrCapture err;
        EXPECT_EQ(input.start(got.callback(), c.filter), c.opened);
        EXPECT_EQ(err.take(), c.err);
        // openNames must agree with the count start returned.
        EXPECT_EQ(input.openNames().size(), static_cast<size_t>(c.opened));
    }
}

TEST(MidiPorts, LatePortsOpenAndPulledPortsClose) {
    Script script;
    script.names = {"Knobs 20:0", "Through 14:0"};
    // Held in a unique_ptr so reset() can destroy it before stderr is read, letting any close on
    // destruction be logged and counted.
    auto input = std::make_unique<MidiInput>(std::make_unique<ScriptedBackend>(script));
    Received got;
    StderrCapture err;
    ASSERT_EQ(input->start(got.callback(), "knobs"), 1);
    // rescan returns true only when the set of open ports changed. Through was skipped at start
    // and is not reported again.
    EXPECT_FALSE(input->rescan());  // nothing changed: nothing said

    {
        std::lock_guard<std::mutex> lock(script.mutex);
        // The listing is reordered and extended. Only Knobs 28:0 opens, and only the new Pads gets
        // a skip line.
        script.names = {"Through 14:0", "Knobs 20:0", "Knobs 28:0", "Pads 24:0"};
    }
    EXPECT_TRUE(input->rescan());
    // Knobs 20:0 stays first although it moved in the listing: ports already open keep their place
    // and new ones follow.
    EXPECT_EQ(input->openNames(), (std::vector<std::string>{"Knobs 20:0", "Knobs 28:0"}));
    deliver(script.user("Knobs 28:0"), {0xB2, 1, 2});
    ASSERT_EQ(got.messages.size(), 1u);
    EXPECT_EQ(got.messages[0].port, "Knobs 28:0");

    {
        std::lock_guard<std::mutex> lock(script.mutex);
        // Knobs 20:0 disappears from the listing, so the rescan closes it and its ScriptedPort
        // destructor bumps closed to 1.
        script.names = {"Through 14:0", "Knobs 28:0"};
    }
    EXPECT_TRUE(input->rescan());
    EXPECT_EQ(input->openNames(), (std::vector<std::string>{"Knobs 28:0"}));
    EXPECT_EQ(script.closed, 1);

    // A listing that fails keeps the open ports and is reported once.
    {
        std::lock_guard<std::mutex> lock(script.mutex);
        script.listError = "busy";
    }
    // The first failed listing logs "RtMidi error: busy" and the second stays silent. Neither
    // changes the open ports, so both return false.
    EXPECT_FALSE(input->rescan());
    EXPECT_FALSE(input->rescan());
    EXPECT_EQ(input->openNames().size(), 1u);
    // The sequencer itself going away closes everything.
    {
        std::lock_guard<std::mutex> lock(script.mutex);
        script.listError.clear();
        script.available = false;
    }
    // The sequencer becoming unavailable closes Knobs 28:0 and counts as a change. The expected
    // log has no separate line for the unavailability.
    EXPECT_TRUE(input->rescan());
    EXPECT_TRUE(input->openNames().empty());
    // Everything is already closed, so nothing changes.
    EXPECT_FALSE(input->rescan());
    input.reset();
    EXPECT_EQ(err.take(),
              "[midi] input open: Knobs 20:0\n"
              "[midi] skip (not --midi \"knobs\"): Through 14:0\n"
              "[midi] input open: Knobs 28:0\n"
              "[midi] skip (not --midi \"knobs\"): Pads 24:0\n"
              "[midi] input closed: Knobs 20:0\n"
              "[midi] RtMidi error: busy\n"
              "[midi] input closed: Knobs 28:0\n");
    // Only the two closes logged above are counted; destroying the input added none.
    EXPECT_EQ(script.closed, 2);
}

TEST(MidiPorts, AStubbornPortIsRetriedButReportedOnce) {
    Script script;
    script.names = {"Pads"};
    script.refuse = {"Pads"};
    MidiInput input(std::make_unique<ScriptedBackend>(script));
    Received got;
    StderrCapture err;
    EXPECT_EQ(input.start(got.callback(), ""), 0);
    // The refused port is retried on rescan without a second error line, and nothing opened, so
    // the result is false.
    EXPECT_FALSE(input.rescan());
    {
        std::lock_guard<std::mutex> lock(script.mutex);
        script.refuse.clear();
    }
    // Once the refusal is lifted, the same retry opens the port and reports a change.
    EXPECT_TRUE(input.rescan());
    EXPECT_EQ(err.take(), "[midi] could not open Pads: port busy\n[midi] input open: Pads\n");
}

TEST(MidiPorts, TheWatcherFindsAPortPluggedInLater) {
    Script script;
    MidiInput input(std::make_unique<ScriptedBackend>(script));
    Received got;
    StderrCapture err;
    EXPECT_EQ(input.start(got.callback(), ""), 0);
    std::mutex seenMutex;
    std::vector<std::string> seen;
    // The watcher rescans on its own thread every 5 ms and hands the callback the open names. The
    // test records only the latest list.
    input.watch(std::chrono::milliseconds(5), [&](const std::vector<std::string>& open) {
        std::lock_guard<std::mutex> lock(seenMutex);
        seen = open;
    });
    {
        std::lock_guard<std::mutex> lock(script.mutex);
        script.names = {"Late 32:0"};
    }
    void* user = nullptr;
    // Polls for up to about two seconds for the watcher's rescan to open the late port.
    for (int i = 0; i < 2000 && !user; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        user = script.user("Late 32:0");
    }
    ASSERT_NE(user, nullptr);
    deliver(user, {0x90, 60, 100});
    // The port can be recorded as open before the watcher's callback runs, so seen is polled
    // separately.
    for (int i = 0; i < 2000; ++i) {
        std::lock_guard<std::mutex> lock(seenMutex);
        if (!seen.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard<std::mutex> lock(seenMutex);
    EXPECT_EQ(seen, std::vector<std::string>{"Late 32:0"});
    // messages is read without its lock because deliver ran synchronously on this thread.
    EXPECT_EQ(got.messages.size(), 1u);
    // The watcher's log lines are drained but not compared.
    err.take();
}

}  // namespace
}  // namespace virel
