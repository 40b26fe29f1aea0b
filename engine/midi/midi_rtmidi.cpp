// The real port backend: the ALSA sequencer through RtMidi.
#include <rtmidi/RtMidi.h>
#include <unistd.h>

#include "midi/midi_input.h"

namespace virel {

namespace {

constexpr const char* kClientName = "RtMidi Input Client";
constexpr unsigned kQueueLimit = 100;

class RtMidiPort : public MidiOpenPort {
public:
    explicit RtMidiPort(std::unique_ptr<RtMidiIn> in) : in_(std::move(in)) {}
    // Closing the port stops and joins the library's input thread, so no callback runs after
    // and the port's context may go.
    ~RtMidiPort() override {
        try {
            in_->closePort();
        } catch (const RtMidiError&) {
        }
    }

private:
    std::unique_ptr<RtMidiIn> in_;
};

class RtMidiBackend : public MidiPortBackend {
public:
    bool available(std::string& why) override {
        // Without the sequencer device (containers, servers) the library and libasound each
        // print several lines before throwing; one line of our own says it instead.
        if (access("/dev/snd/seq", R_OK | W_OK) == 0) return true;
        why = "no ALSA sequencer device (/dev/snd/seq): no MIDI input ports";
        probe_.reset();
        return false;
    }

    bool ports(std::vector<std::string>& names, std::string& error) override {
        names.clear();
        try {
            // One probe client for the watcher's whole life: a new sequencer client every
            // couple of seconds would churn the system's client numbers.
            if (!probe_) probe_ = std::make_unique<RtMidiIn>(RtMidi::UNSPECIFIED, kClientName, kQueueLimit);
            const unsigned count = probe_->getPortCount();
            for (unsigned i = 0; i < count; ++i) {
                std::string name;
                try {
                    name = probe_->getPortName(i);
                } catch (const RtMidiError&) {
                    name.clear();
                }
                if (name.empty()) name = "port " + std::to_string(i);
                names.push_back(name);
            }
        } catch (const RtMidiError& e) {
            error = e.getMessage();
            probe_.reset();
            return false;
        }
        return true;
    }

    std::unique_ptr<MidiOpenPort> open(unsigned index, const std::string& name, void* user,
                                       std::string& error) override {
        try {
            auto in = std::make_unique<RtMidiIn>(RtMidi::UNSPECIFIED, kClientName, kQueueLimit);
            in->openPort(index, name);
            in->ignoreTypes(true, true, true);
            in->setCallback(&MidiInput::onMessage, user);
            return std::make_unique<RtMidiPort>(std::move(in));
        } catch (const RtMidiError& e) {
            error = e.getMessage();
            return nullptr;
        }
    }

private:
    std::unique_ptr<RtMidiIn> probe_;
};

}  // namespace

std::unique_ptr<MidiPortBackend> makeRtMidiBackend() { return std::make_unique<RtMidiBackend>(); }

}  // namespace virel
