#pragma once
// The glue between controller messages and the rest of the engine.
#include "midi/midi_binding.h"
#include "protocol/context.h"

namespace virel {
class MidiEcho;
}

namespace virel {

// Feeds one message to ctx.midi (nothing without a table) under the rack lock, then, after both
// locks are released and only when send is given: "midiLearned" and "midiBindings" when the
// message completed a learn, then one "paramValue" per parameter it changed. MIDI thread; the
// caller passes no send while no client is connected. With an echo the parameter values go to
// it instead, which folds a fast control into one message per parameter per period.
void midiIngest(const ProtocolCtx& ctx, const MidiMessage& message, const SendFn& send, MidiEcho* echo = nullptr);

}  // namespace virel
