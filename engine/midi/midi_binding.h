#pragma once
// What a controller sends and what the engine makes of it: one channel message, and one binding
// from a control (a CC number, a note or a channel's pitch bend) onto one parameter of one rack
// slot. Plain values, copied freely between threads.
#include <cstdint>
#include <string>

namespace virel {

struct MidiMessage {
    int32_t status = 0;   // channel bits cleared: 0x80 note off, 0x90 note on, 0xB0 cc, 0xE0 bend
    int32_t channel = 0;  // 0..15
    int32_t data1 = 0;    // note or controller number; low 7 bits of a bend
    int32_t data2 = 0;    // velocity or value; high 7 bits of a bend; 0 for a two-byte message
    std::string port;     // the input port it came from
};

enum MidiKind : int32_t { kMidiCc = 0, kMidiNote = 1, kMidiBend = 2 };
enum MidiTakeover : int32_t { kTakeoverPickup = 0, kTakeoverJump = 1 };
enum MidiNoteMode : int32_t { kNoteMomentary = 0, kNoteLatch = 1, kNoteToggle = 2 };

struct MidiBinding {
    int32_t kind = kMidiCc;
    int32_t midiChannel = -1;  // 0..15, -1 any channel
    int32_t number = 0;        // controller or note 0..127; unused for bend
    std::string input;         // exact port name; empty = any port
    std::string key;           // parameter key; empty marks a free slot
    int32_t channel = 0;       // destination chain 0..2
    int32_t slot = 0;          // destination slot 0..7
    double min = 0;            // normalised value at the controller's minimum
    double max = 1;            // at its maximum; below min reverses the direction
    bool invert = false;
    int32_t takeover = kTakeoverPickup;
    int32_t mode = kNoteMomentary;

    // "CC 7 (omni) — port", "note 60 ch 3", "pitch bend ch 1".
    std::string describe() const;
};

// Runtime only; every write of a slot resets it.
struct MidiBindingState {
    bool pickedUp = false;
    bool hasLast = false;
    double last = 0;      // the last mapped value seen
    bool toggle = false;  // a toggle note's state
};

// Names as the JSON object writes them; "?" outside the table.
const char* midiKindName(int32_t kind);
const char* midiTakeoverName(int32_t takeover);
const char* midiNoteModeName(int32_t mode);
// "pickup" / "jump" and "momentary" / "latch" / "toggle"; false for any other name, leaving
// the output unchanged.
bool midiTakeoverFromName(const std::string& name, int32_t& takeover);
bool midiNoteModeFromName(const std::string& name, int32_t& mode);

}  // namespace virel
