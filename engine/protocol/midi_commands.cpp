// The MIDI binding commands: list, learn, set and clear.
#include <string>

#include "midi/midi_bindings.h"
#include "midi/midi_json.h"
#include "protocol/control_internal.h"

namespace virel {

namespace {

// Answers "noMidi" and returns false when the engine has no binding table. Every command here
// checks this first.
bool needMidi(Cmd& c) {
    if (c.ctx.midi) return true;
    c.error("noMidi", "this engine has no MIDI binding table");
    return false;
}

bool readBindingIndex(Cmd& c, int& index) {
    index = c.intField("index", -1);
    // The unsigned cast makes negative indexes fail the same range check. This includes the -1
    // used when "index" is absent, which becomes a huge value.
    if (static_cast<unsigned>(index) < MidiBindings::kSlots) return true;
    c.error("badBinding", "index out of range");
    return false;
}

}  // namespace

void cmdMidiBindings(Cmd& c) {
    if (!needMidi(c)) return;
    c.out.reply(encodeMidiBindings(c.ctx));
}

// A missing or null "key" disarms learning. Otherwise the key must name a registry parameter and
// the address must parse before arming.
void cmdMidiLearn(Cmd& c) {
    if (!needMidi(c)) return;
    const JsonValue* key = c.msg.find("key");
    if (!key || key->kind == JsonValue::Null) {
        c.ctx.midi->disarm();
        return c.out.broadcast(encodeMidiBindings(c.ctx));
    }
    const std::string name = c.msg.str("key", "");
    if (paramIndex(name) < 0) return c.error("unknownParam", name);
    int chain, slot;
    if (!ProtocolCtx::readAddress(c.msg, chain, slot)) return c.error("badAddress", "expected at:{channel,slot}");
    // arm refuses an address that parsed but lies outside the rack, and that is reported as out of
    // range.
    if (!c.ctx.midi->arm(name, chain, slot)) return c.error("badAddress", "channel or slot out of range");
    c.out.broadcast(encodeMidiBindings(c.ctx));
}

void cmdClearMidiBinding(Cmd& c) {
    int index;
    if (!needMidi(c) || !readBindingIndex(c, index)) return;
    c.ctx.midi->clear(index);
    c.out.broadcast(encodeMidiBindings(c.ctx));
}

void cmdSetMidiBinding(Cmd& c) {
    int index;
    if (!needMidi(c) || !readBindingIndex(c, index)) return;
    MidiBinding binding;
    std::string error;
    // The binding's key is checked against the registry only after the JSON parsed, so a malformed
    // binding gets "badBinding" first.
    if (!midiBindingFromJson(c.msg, binding, error)) return c.error("badBinding", error);
    if (paramIndex(binding.key) < 0) return c.error("unknownParam", binding.key);
    c.ctx.midi->set(index, binding);
    c.out.broadcast(encodeMidiBindings(c.ctx));
}

}  // namespace virel
