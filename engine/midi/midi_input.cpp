#include "midi/midi_input.h"

#include <rtmidi/RtMidi.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "base/log.h"

namespace virel {

std::vector<std::string> MidiInput::listPorts() {
    std::vector<std::string> names;
    // Without the ALSA sequencer device (containers, servers) RtMidi and libasound each print
    // several lines before throwing; say it once ourselves instead.
    if (access("/dev/snd/seq", R_OK | W_OK) != 0) {
        logLine(LogStream::Err, "[midi] no ALSA sequencer device (/dev/snd/seq): no MIDI input ports\n");
        return names;
    }
    try {
        auto in = std::make_unique<RtMidiIn>(RtMidi::UNSPECIFIED, "RtMidi Input Client", 100);
        const unsigned count = in->getPortCount();
        for (unsigned i = 0; i < count; ++i) {
            std::string name;
            try {
                name = in->getPortName(i);
            } catch (const RtMidiError&) {
                name.clear();
            }
            if (name.empty()) name = "port " + std::to_string(i);
            names.push_back(name);
        }
    } catch (const RtMidiError& e) {
        logLine(LogStream::Err, "[midi] RtMidi error: %s\n", e.getMessage().c_str());
    }
    return names;
}

}  // namespace virel
