// Two seconds of everything at once: two controller ports feeding the bindings, a control
// client editing and learning bindings and setting parameters, a frame thread copying the rack,
// the echo reporting moves and the port watcher rescanning. Built to run under ThreadSanitizer;
// a lock-order fault shows as a hang (the test's timeout) or a TSan report.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "midi/midi_bindings.h"
#include "midi/midi_echo.h"
#include "midi/midi_ingest.h"
#include "midi/midi_input.h"
#include "protocol/rig.h"

namespace virel {
namespace {

// The fake backend and the hot-plug thread share this state. `names` is what each rescan reports,
// and `open` keeps every opened port name with the user pointer passed to open. The feeder threads
// later pass those pointers to `MidiInput::onMessage`.
struct Ports {
    std::mutex mutex;
    std::vector<std::string> names{"Knobs", "Pads"};
    std::vector<std::pair<std::string, void*>> open;
};

class FakePort : public MidiOpenPort {};

// Always reports the backend available. `ports` copies the name list under the mutex, so a rescan
// never sees the plug thread halfway through swapping lists.
class FakeBackend : public MidiPortBackend {
public:
    explicit FakeBackend(Ports& p) : p_(p) {}
    bool available(std::string&) override { return true; }
    bool ports(std::vector<std::string>& names, std::string&) override {
        std::lock_guard<std::mutex> lock(p_.mutex);
        names = p_.names;
        return true;
    }
    // Records the port name and the pointer each open was given, so the test can take the first
    // two pointers after `start` and act as the backend's message callback.
    std::unique_ptr<MidiOpenPort> open(unsigned, const std::string& name, void* user, std::string&) override {
        std::lock_guard<std::mutex> lock(p_.mutex);
        p_.open.emplace_back(name, user);
        return std::make_unique<FakePort>();
    }

private:
    // Held by reference: `ports` is declared before `input` in the test, so it outlives the
    // backend that `input` owns.
    Ports& p_;
};

TEST(MidiThreads, IngestCommandsAndFramesTogether) {
    test::Rig rig;
    MidiBindings table;
    table.bindGrid(rig.grid.get());
    rig.ctx.midi = &table;
    // Replies and broadcasts are recorded by the rig on the control thread only; the MIDI side
    // counts what it would send.
    std::atomic<int> midiSent{0};
    // Counts only non-empty texts.
    const SendFn midiSend = [&](const std::string& t) { midiSent.fetch_add(t.empty() ? 0 : 1); };
    std::atomic<int> echoed{0};
    MidiEcho echo(rig.ctx, [&](const std::string&) { echoed.fetch_add(1); }, std::chrono::milliseconds(2));

    Ports ports;
    MidiInput input(std::make_unique<FakeBackend>(ports));
    // Both reported names must open. That makes `ports.open[0]` and `ports.open[1]` exist when the
    // feeder pointers are copied below.
    ASSERT_EQ(input.start([&](const MidiMessage& m) { midiIngest(rig.ctx, m, midiSend, &echo); }, ""), 2);
    std::atomic<int> portChanges{0};
    input.watch(std::chrono::milliseconds(1), [&](const std::vector<std::string>&) { portChanges.fetch_add(1); });

    // Presets indices 0 to 31 with channels 0 to 2. The command thread writes indices 32 to 63 on
    // channel 2 and learns on channel 1, so the final channel check can expect values below 3.
    for (int i = 0; i < 32; ++i) {
        MidiBinding b;
        b.number = i % 8;
        b.key = i % 2 ? "colour.hue" : "text.opacity";
        b.channel = i % 3;
        b.slot = i % 8;
        b.takeover = i % 4 ? kTakeoverJump : kTakeoverPickup;
        table.set(i, b);
    }

    // The user pointers are copied out under the mutex before any thread starts, because rescans
    // may append to `ports.open` while the feeders run.
    void* users[2];
    {
        std::lock_guard<std::mutex> lock(ports.mutex);
        users[0] = ports.open[0].second;
        users[1] = ports.open[1].second;
    }
    std::atomic<bool> stop{false};
    std::atomic<long> sent[2] = {0, 0};
    std::vector<std::thread> threads;
    for (int p = 0; p < 2; ++p) {
        threads.emplace_back([&, p] {
            void* user = users[p];
            unsigned char step = 0;
            while (!stop.load()) {
                // A control change on channels 0 to 3, with controller `step % 8` and value `step
                // & 0x7F`; step 5 gives B5 05 05. At step 0 both rules below match and the later
                // one wins, so the first message is E0 00 40.
                std::vector<unsigned char> bytes{static_cast<unsigned char>(0xB0 | (step & 3)),
                                                 static_cast<unsigned char>(step % 8),
                                                 static_cast<unsigned char>(step & 0x7F)};
                if (step % 50 == 0) bytes = {0x90, 60, 100};
                if (step % 51 == 0) bytes = {0xE0, step, 64};
                // Enters ingest the way the backend's callback would, on this thread, racing the
                // other port.
                MidiInput::onMessage(0.0, &bytes, user);
                ++step;
                sent[p].fetch_add(1);
            }
        });
    }
    std::atomic<long> commands{0};
    threads.emplace_back([&] {
        int i = 0;
        const std::string learn = R"({"event":"midiLearn","key":"rgbshift.mode","at":{"channel":1,"slot":1}})";
        while (!stop.load()) {
            // Cycles through indices 32 to 63. Besides each set, it learns every 3rd pass, clears
            // every 5th, sets a parameter every 7th and takes a snapshot every 97th, so the calls
            // overlap in changing combinations.
            const int index = 32 + i % 32;
            const std::string set = "{\"event\":\"setMidiBinding\",\"index\":" + std::to_string(index) +
                                    ",\"key\":\"colour.hue\",\"at\":{\"channel\":2,\"slot\":" +
                                    std::to_string(i % 8) + "},\"number\":" + std::to_string(i % 8) + "}";
            rig.send(set);
            if (i % 3 == 0) rig.send(learn);
            if (i % 5 == 0) rig.send("{\"event\":\"clearMidiBinding\",\"index\":" + std::to_string(index) + "}");
            if (i % 7 == 0) rig.send(R"({"event":"setParam","key":"text.opacity","at":{"channel":0,"slot":0},"value":0.5})");
            if (i % 97 == 0) rig.send(R"({"event":"snapshot"})");
            rig.send(R"({"event":"midiBindings"})");
            ++i;
            commands.fetch_add(1);
        }
    });
    std::atomic<long> frames{0};
    threads.emplace_back([&] {
        // A heap grid of `kChainCount` × `kSlotsPerChain` that receives the rack copy each pass.
        std::unique_ptr<ParamState[][kSlotsPerChain]> copy{new ParamState[kChainCount][kSlotsPerChain]};
        while (!stop.load()) {
            {
                // Copies under `rig.rackMutex` while ingest and commands change parameters, which
                // exposes any writer that skips that lock.
                std::lock_guard<std::mutex> lock(rig.rackMutex);
                for (int c = 0; c < kChainCount; ++c)
                    for (int s = 0; s < kSlotsPerChain; ++s) copy[c][s] = rig.grid[c][s];
            }
            frames.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    threads.emplace_back([&] {
        bool plugged = false;
        while (!stop.load()) {
            {
                std::lock_guard<std::mutex> lock(ports.mutex);
                // Flips between two and three names every 3 ms, so the watcher sees changes and
                // `portChanges` rises.
                plugged = !plugged;
                ports.names = plugged ? std::vector<std::string>{"Knobs", "Pads", "Late"}
                                      : std::vector<std::string>{"Knobs", "Pads"};
            }
            // Pushes the open port names into the binding table while ingest reads it.
            table.setInputs(input.openNames());
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });

    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop.store(true);
    // Every thread is joined before the counters are read and before the table, echo and input go
    // out of scope.
    for (auto& t : threads) t.join();

    EXPECT_GT(sent[0].load(), 100);
    EXPECT_GT(sent[1].load(), 100);
    EXPECT_GT(commands.load(), 10);
    EXPECT_GT(frames.load(), 10);
    EXPECT_GT(midiSent.load(), 0);  // learns completed while commands re-armed
    EXPECT_GT(echoed.load(), 0);
    EXPECT_GT(portChanges.load(), 0);
    // Every slot the commands and learns left behind still reads as a binding.
    for (const auto& [index, b] : table.all()) {
        EXPECT_GE(paramIndex(b.key), 0) << index;
        EXPECT_LT(static_cast<unsigned>(b.channel), 3u);
    }
}

}  // namespace
}  // namespace virel
