#pragma once
// MIDI input ports through RtMidi. Only the port listing exists so far.
#include <string>
#include <vector>

namespace virel {

class MidiInput {
public:
    // Names of the MIDI input ports; a port whose name cannot be read is "port N". An RtMidi
    // error prints "[midi] RtMidi error: ..." on stderr and ends the list (no sequencer device
    // in a container gives an empty list, never a crash).
    static std::vector<std::string> listPorts();
};

}  // namespace virel
