#pragma once
// Fuzz entry points for the parsers that read outside input. Each one feeds the bytes to a
// parser and checks properties that must hold for any input; a violation aborts, so that both
// libFuzzer and the replay test report it.
#include <cstddef>
#include <cstdint>

#include <cstdio>
#include <cstdlib>

namespace virel::fuzz {

// Aborts naming the property when it does not hold.
inline void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz property violated: %s\n", what);
        std::abort();
    }
}

// JsonObject::parse, then the writer round trip of every member it produced.
void jsonObject(const uint8_t* data, size_t size);
// jsonArrayElements and jsonObjectArray.
void jsonArray(const uint8_t* data, size_t size);
// WsAssembler::next: the same messages or the same error whatever the chunking.
void wsAssembler(const uint8_t* data, size_t size);
// parseCube: a table it accepts is whole (size 2..128, size³ opaque texels); a refusal says why.
void cubeTable(const uint8_t* data, size_t size);
// checkFeedFrame, then the feed's JPEG decoder on what it accepts: an accepted header starts a
// JPEG; a decoded picture is inside the size limits and fully backed.
void feedFrame(const uint8_t* data, size_t size);
// readFeedControl: numbers saturate, fps is never negative; the subscription carries any panel
// name through the JSON reader unchanged.
void feedControl(const uint8_t* data, size_t size);
// A MIDI binding's JSON object, optionally followed by a NUL and raw controller bytes (three a
// message): a binding it reads keeps every field in range and writes back to the same JSON;
// the messages through it store only values inside the parameter's range.
void midiBinding(const uint8_t* data, size_t size);
// ClipMatchTable::loadText of the bytes before the first NUL, then rank of the bytes after it:
// a refusal names its error and keeps the table empty; what loads and ranks is finite.
void clipMatches(const uint8_t* data, size_t size);
// OnkaFx::parse and inOrder: nine links, and only rows and layers that name real effects.
void onkaFxFile(const uint8_t* data, size_t size);

// The audio link's message intake (defined beside its tests, tests/audiolink/fuzz/link_fuzz.cpp):
// the bytes split at line feeds into instrument messages, fed with a clock that moves 7 ms per
// message and a tick after each.
void audioLinkMessages(const uint8_t* data, size_t size);
// presetFromJson and chainFromJson: a refusal leaves the preset as it was; what they read
// writes back to a text that reads again to the same text.
void presetFile(const uint8_t* data, size_t size);

}  // namespace virel::fuzz
