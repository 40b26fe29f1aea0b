#pragma once
// The binding's JSON object, shared by scene preset files and control messages.
#include <string>

#include "midi/midi_binding.h"

namespace virel {

class JsonObject;

// Reads a binding from an object (its "index" is the caller's). On failure the binding is left
// as it was and error holds one of: "a binding needs a key", "unknown binding kind \"K\"",
// "expected at:{channel,slot}", "channel or slot out of range". Out-of-range numbers are
// brought into range rather than refused; a number that is not finite counts as absent.
bool midiBindingFromJson(const JsonObject& object, MidiBinding& binding, std::string& error);

// Writes "index", "kind", "midiChannel", "number", "input", "key", "at", "min", "max", "invert",
// "takeover", "mode". Files pass their number formatter for "min" and "max"; without one the
// numbers are written as in every control message and "describes" is appended.
using MidiNumberFn = std::string (*)(double);
std::string midiBindingToJson(const MidiBinding& binding, int index, MidiNumberFn numberFn = nullptr);

}  // namespace virel
