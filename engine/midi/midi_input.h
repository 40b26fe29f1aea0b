#pragma once
// MidiInput: the machine's MIDI input ports. Opens the ports at start, keeps watching for ports
// plugged in (or pulled out) later, and turns each port's channel messages into MidiMessages for
// one callback.
//
// The ports themselves sit behind MidiPortBackend: the real one speaks to the ALSA sequencer
// through RtMidi; tests give a scripted one. Messages enter through onMessage(), the very
// function the library calls on its own thread, so raw bytes reach the same code either way.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "midi/midi_binding.h"

namespace virel {

// An open port: destroying it closes the port and guarantees that its callback is no longer
// running and will not run again.
class MidiOpenPort {
public:
    virtual ~MidiOpenPort() = default;
};

class MidiPortBackend {
public:
    virtual ~MidiPortBackend() = default;
    // False, with a one-line reason, when the machine has no MIDI service at all (no sequencer
    // device): nothing is listed or opened and nothing is printed by the library.
    virtual bool available(std::string& why) = 0;
    // The input ports' names in port order; a name that cannot be read is "port N". False with
    // the library's error text when listing fails.
    virtual bool ports(std::vector<std::string>& names, std::string& error) = 0;
    // Opens port `index` under `name` so that each message is handed to MidiInput::onMessage
    // with `user`. Null with the library's error text on failure.
    virtual std::unique_ptr<MidiOpenPort> open(unsigned index, const std::string& name, void* user,
                                               std::string& error) = 0;
};

// The ALSA sequencer through RtMidi.
std::unique_ptr<MidiPortBackend> makeRtMidiBackend();

class MidiInput {
public:
    using Callback = std::function<void(const MidiMessage&)>;
    using PortsChanged = std::function<void(const std::vector<std::string>& openNames)>;

    // What the library hands back with every message of one port.
    struct PortCtx {
        MidiInput* owner = nullptr;
        std::string name;
    };

    explicit MidiInput(std::unique_ptr<MidiPortBackend> backend = makeRtMidiBackend());
    // Stops and joins the watch thread, then closes every port (waiting for their callbacks).
    ~MidiInput();
    MidiInput(const MidiInput&) = delete;
    MidiInput& operator=(const MidiInput&) = delete;

    // Names of the MIDI input ports through the real backend. Errors print "[midi] ..." lines on
    // stderr and end the list; a machine without a sequencer gives an empty list.
    static std::vector<std::string> listPorts();

    // Keeps the callback and opens every port whose name contains nameFilter (case-insensitive;
    // empty opens all), printing one "[midi] ..." line per port on stderr. Returns the number
    // of ports opened. Call once, before watch().
    int start(Callback callback, const std::string& nameFilter);

    // Starts a thread that looks at the port list every `period`: ports that appeared and match
    // the filter are opened ("[midi] input open: NAME"), ports that went away are closed
    // ("[midi] input closed: NAME"). onChange runs on that thread after a change, with no lock
    // of this object held.
    void watch(std::chrono::milliseconds period, PortsChanged onChange);
    // One pass of the watcher, on the caller's thread; true when the open ports changed.
    bool rescan();

    std::vector<std::string> openNames() const;

    static bool containsFold(std::string_view text, std::string_view needle);

    // The library's callback: one raw message of the port named by userData (a PortCtx).
    static void onMessage(double deltaTime, std::vector<unsigned char>* bytes, void* userData);

private:
    struct Port {
        std::unique_ptr<PortCtx> ctx;  // outlives handle: declared first, destroyed last
        std::unique_ptr<MidiOpenPort> handle;
    };

    bool openPort(unsigned index, const std::string& name);  // caller holds portsMutex_
    void watchLoop(std::chrono::milliseconds period);

    // fixed after start()
    std::unique_ptr<MidiPortBackend> backend_;
    Callback callback_;
    std::string filter_;

    // guarded by portsMutex_
    mutable std::mutex portsMutex_;
    std::vector<Port> ports_;
    std::set<std::string> skipped_;  // names already reported as filtered out
    std::set<std::string> failed_;   // names whose last open failed, reported once
    std::string lastError_;          // printed once until it changes
    bool wasAvailable_ = true;

    // the watch thread
    PortsChanged onChange_;
    std::mutex watchMutex_;
    std::condition_variable watchWake_;
    bool stopping_ = false;  // guarded by watchMutex_
    std::thread watcher_;
};

}  // namespace virel
