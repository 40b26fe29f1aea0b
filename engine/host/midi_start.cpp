/*
 * Sets up a run's MIDI: binding the table to the base grid, then an echo, an input and a port
 * watcher whose lambdas keep raw pointers to ctx, server, echo and bindings, torn down input
 * first.
 */
#include "host/midi_start.h"

#include <chrono>
#include <cstdio>

#include "base/log.h"
#include "midi/midi_ingest.h"
#include "protocol/encode.h"

namespace virel {

namespace {

// Controllers plugged in after start-up are found within this time.
constexpr std::chrono::milliseconds kPortPoll{2000};

}  // namespace

void attachMidiBindings(Renderer& r, ProtocolCtx& ctx, MidiRig& midi) {
    midi.bindings.bindGrid(r.rackBase);
    ctx.midi = &midi.bindings;
}

void startMidi(const Options& o, const ProtocolCtx& ctx, WsServer& server, MidiRig& midi,
               std::unique_ptr<MidiPortBackend> backend) {
    if (o.noMidi) {
        logLine(LogStream::Out, "  midi:    none (--no-midi)\n");
        return;
    }
    WsServer* srv = &server;
    const ProtocolCtx* c = &ctx;
    midi.echo = std::make_unique<MidiEcho>(ctx, [srv](const std::string& text) {
        if (srv->clientCount() > 0) srv->enqueue(-1, text, false, false);
    });
    MidiEcho* echo = midi.echo.get();
    midi.input = std::make_unique<MidiInput>(std::move(backend));
    const SendFn broadcast = [srv](const std::string& text) { srv->enqueue(-1, text, false, false); };
    const SendFn none;
    const std::string filter = o.midiFilter.value_or("");
    const int count = midi.input->start(
        [c, srv, echo, broadcast, none](const MidiMessage& m) {
            // With no client connected, the ingest is handed an empty send function and a null
            // echo.
            const bool anyone = srv->clientCount() > 0;
            midiIngest(*c, m, anyone ? broadcast : none, anyone ? echo : nullptr);
        },
        filter);
    const std::vector<std::string> names = midi.input->openNames();
    midi.bindings.setInputs(names);
    std::string matching;
    if (o.midiFilter) matching = " matching \"" + *o.midiFilter + "\"";
    // For example two ports and a filter x print "  midi:    2 inputs open matching "x""; exactly
    // one port drops the plural s.
    logLine(LogStream::Out, "  midi:    %d input%s open%s\n", count, count == 1 ? "" : "s", matching.c_str());
    for (const std::string& name : names) logLine(LogStream::Out, "           %s\n", name.c_str());

    MidiBindings* bindings = &midi.bindings;
    // Every kPortPoll (2 s) the watcher refreshes the table's input list and, when a client is
    // connected, broadcasts the new bindings.
    midi.input->watch(kPortPoll, [bindings, c, srv](const std::vector<std::string>& open) {
        bindings->setInputs(open);
        if (srv->clientCount() > 0) srv->enqueue(-1, encodeMidiBindings(*c), false, false);
    });
}

void stopMidi(MidiRig& midi) {
    // Input first: its callbacks hold the echo pointer, so the echo must still exist until they
    // stop.
    midi.input.reset();
    midi.echo.reset();
}

}  // namespace virel
