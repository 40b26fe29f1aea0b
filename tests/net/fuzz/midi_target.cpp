// The MIDI binding reader and the controller messages that run through what it read.
#include "fuzz_targets.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "midi/midi_bindings.h"
#include "midi/midi_json.h"
#include "net/json.h"

namespace virel::fuzz {

namespace {

// Aborts on a failed property, so both libFuzzer and the replay test report the input.
void require(bool ok) {
    if (!ok) std::abort();
}

// A number formatter in MidiNumberFn form, so that writing is checked both with a null formatter
// and with jsonNumberToString.
std::string plainNumber(double x) { return jsonNumberToString(x); }

}  // namespace

// The JSON before the first NUL is read as a binding, which must stay in range and round trip. The
// bytes after the NUL are three-byte controller messages, run through a table holding that
// binding.
void midiBinding(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    const void* nul = std::memchr(text, 0, size);
    const size_t jsonSize = nul ? static_cast<size_t>(static_cast<const char*>(nul) - text) : size;
    JsonObject o;
    if (!o.parse(text, jsonSize)) return;
    MidiBinding b;
    // A known key lets the refusal branch check that b was left untouched.
    b.key = "before";
    std::string error;
    if (!midiBindingFromJson(o, b, error)) {
        require(!error.empty() && b.key == "before");
        return;
    }
    require(!b.key.empty());
    require(b.kind >= 0 && b.kind <= 2 && b.takeover >= 0 && b.takeover <= 1 && b.mode >= 0 && b.mode <= 2);
    require(b.midiChannel >= -1 && b.midiChannel <= 15 && b.number >= 0 && b.number <= 127);
    require(b.min >= 0 && b.min <= 1 && b.max >= 0 && b.max <= 1);
    require(b.channel >= 0 && b.channel < kChainCount && b.slot >= 0 && b.slot < kSlotsPerChain);
    // With each formatter, writing, parsing, reading and writing again must give the same text.
    for (MidiNumberFn fn : {static_cast<MidiNumberFn>(nullptr), &plainNumber}) {
        const std::string written = midiBindingToJson(b, 0, fn);
        JsonObject again;
        require(again.parse(written.data(), written.size()));
        MidiBinding back;
        require(midiBindingFromJson(again, back, error));
        require(midiBindingToJson(back, 0, fn) == written);
    }

    // At least one whole message must follow the NUL. With jsonSize 10, for example, size must be
    // 14 or more, and the first message is bytes 11..13.
    if (jsonSize + 3 >= size) return;
    // Built once: a fresh grid costs more than the rest of a run. Each run starts its one
    // destination slot from the defaults again and rewrites binding slot 0 (which resets it).
    static const ParamState pristine;
    static std::unique_ptr<ParamState[][kSlotsPerChain]> grid(new ParamState[kChainCount][kSlotsPerChain]);
    static MidiBindings table;
    // bindGrid runs once, as the initializer of this static.
    static const bool bound = (table.bindGrid(grid.get()), true);
    (void)bound;
    grid[b.channel][b.slot] = pristine;
    table.set(0, b);
    const ParamInfo* info = findParam(b.key);
    for (size_t i = jsonSize + 1; i + 3 <= size; i += 3) {
        MidiMessage m;
        // The high nibble is the status and the low nibble the channel, so 0xB3 gives status 0xB0
        // and channel 3.
        m.status = data[i] & 0xF0;
        m.channel = data[i] & 0x0F;
        m.data1 = data[i + 1];
        m.data2 = data[i + 2];
        m.port = b.input;
        const MidiBindings::Result r = table.ingest(m);
        for (const MidiBindings::Write& w : r.writes) {
            // Every write must land on the bound key's row, with its value inside the parameter's
            // range give or take 1e-6.
            require(info != nullptr && w.row == paramIndex(b.key));
            require(w.value >= info->min - 1e-6 && w.value <= info->max + 1e-6);
        }
    }
}

}  // namespace virel::fuzz
