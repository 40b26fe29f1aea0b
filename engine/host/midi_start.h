#pragma once
// MIDI of a windowed run: the binding table on the rack's base grid, the input ports with their
// start-up lines, the watch for ports plugged in later, and the echo of controller moves to the
// control clients.
#include <memory>

#include "host/options.h"
#include "host/renderer.h"
#include "midi/midi_bindings.h"
#include "midi/midi_echo.h"
#include "midi/midi_input.h"
#include "net/ws_server.h"
#include "protocol/context.h"

namespace virel {

struct MidiRig {
    MidiBindings bindings;
    std::unique_ptr<MidiEcho> echo;
    std::unique_ptr<MidiInput> input;  // last: its callbacks use everything above
};

// Binds the table to the base grid and hands it to ctx. Before the control server starts.
void attachMidiBindings(Renderer& r, ProtocolCtx& ctx, MidiRig& midi);

// Opens the ports (unless --no-midi) and prints the "  midi:" start-up lines. ctx and server
// must outlive midi.
void startMidi(const Options& o, const ProtocolCtx& ctx, WsServer& server, MidiRig& midi,
               std::unique_ptr<MidiPortBackend> backend = makeRtMidiBackend());

// Closes the ports (joining their threads and the watcher), then stops the echo.
void stopMidi(MidiRig& midi);

}  // namespace virel
