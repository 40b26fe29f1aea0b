#pragma once
// Fuzz entry point for the MIDI side's outside input: a binding's JSON object (preset files,
// control clients) and the controller messages that then run through it. Properties that must
// hold for any input abort when broken, so libFuzzer and the replay test both report them.
#include <cstddef>
#include <cstdint>

namespace virel::fuzz {

// The input is a JSON object, optionally followed by a NUL and raw controller bytes (three per
// message). A binding read from the object keeps every field in range, writes back to the same
// JSON, and the messages through it store only values inside the parameter's range.
void midiBinding(const uint8_t* data, size_t size);

}  // namespace virel::fuzz
