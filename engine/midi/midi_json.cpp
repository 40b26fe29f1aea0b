/*
 * Converts one MIDI binding to and from a JSON object. Reading fills a local MidiBinding and
 * copies it out only after the key, kind and address checks pass, so a refused object leaves the
 * caller's binding as it was. Optional numbers are brought into range instead of failing. Writing
 * emits every field, nesting the address as "at".
 */
#include "midi/midi_json.h"

#include <cmath>

#include "net/json.h"
#include "protocol/context.h"

namespace virel {

namespace {

// A finite number member, else absent.
bool finiteNumber(const JsonObject& o, const char* name, double& out) {
    // An absent member, a non-number or an infinite or NaN value all leave out untouched.
    const JsonValue* v = o.find(name);
    if (!v || v->kind != JsonValue::Number || !std::isfinite(v->number)) return false;
    out = v->number;
    return true;
}

// Callers pass only finite values, so NaN never reaches this.
double clamp01(double v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }

}  // namespace

bool midiBindingFromJson(const JsonObject& o, MidiBinding& binding, std::string& error) {
    MidiBinding b;
    const JsonValue* key = o.find("key");
    // A key that is missing, not a string, or empty is refused.
    if (!key || key->kind != JsonValue::String || key->text.empty()) {
        error = "a binding needs a key";
        return false;
    }
    b.key = key->text;
    if (const JsonValue* kind = o.find("kind")) {
        // A "kind" that is not a string becomes an empty name and is refused as unknown. An absent
        // "kind" keeps the default.
        const std::string name = kind->kind == JsonValue::String ? kind->text : std::string();
        if (name == "cc")
            b.kind = kMidiCc;
        else if (name == "note")
            b.kind = kMidiNote;
        else if (name == "bend")
            b.kind = kMidiBend;
        else {
            error = "unknown binding kind \"" + name + "\"";
            return false;
        }
    }
    if (!ProtocolCtx::readAddress(o, b.channel, b.slot)) {
        error = "expected at:{channel,slot}";
        return false;
    }
    // The unsigned casts make negative addresses fail the same bound checks.
    if (static_cast<unsigned>(b.channel) >= kChainCount || static_cast<unsigned>(b.slot) >= kSlotsPerChain) {
        error = "channel or slot out of range";
        return false;
    }
    double n;
    if (finiteNumber(o, "midiChannel", n)) {
        const int ch = truncToInt(n);
        // A channel outside 0–15 becomes -1 instead of being clamped.
        b.midiChannel = ch >= 0 && ch <= 15 ? ch : -1;
    }
    if (finiteNumber(o, "number", n)) {
        const int num = truncToInt(n);
        // Out-of-range note numbers are clamped, so 200 becomes 127 and -5 becomes 0.
        b.number = num < 0 ? 0 : (num > 127 ? 127 : num);
    }
    b.input = o.str("input", "");
    // min and max are each clamped to 0–1 on their own. Their order is not checked.
    if (finiteNumber(o, "min", n)) b.min = clamp01(n);
    if (finiteNumber(o, "max", n)) b.max = clamp01(n);
    b.invert = o.flag("invert", false);
    midiTakeoverFromName(o.str("takeover", ""), b.takeover);
    midiNoteModeFromName(o.str("mode", ""), b.mode);
    // The caller's binding is replaced only here, after every check has passed.
    binding = std::move(b);
    return true;
}

std::string midiBindingToJson(const MidiBinding& b, int index, MidiNumberFn numberFn) {
    JsonWriter w;
    w.integer("index", index);
    w.str("kind", midiKindName(b.kind));
    w.integer("midiChannel", b.midiChannel);
    w.integer("number", b.number);
    w.str("input", b.input);
    w.str("key", b.key);
    JsonWriter at;
    at.integer("channel", b.channel);
    at.integer("slot", b.slot);
    w.raw("at", at.str());
    // With a formatter, "min" and "max" are written raw as its output.
    if (numberFn) {
        w.raw("min", numberFn(b.min));
        w.raw("max", numberFn(b.max));
    } else {
        w.num("min", b.min);
        w.num("max", b.max);
    }
    // sep() returns the buffer after the key, so the bare literal is appended unquoted.
    w.sep("invert") += b.invert ? "true" : "false";
    w.str("takeover", midiTakeoverName(b.takeover));
    w.str("mode", midiNoteModeName(b.mode));
    // "describes" appears only in the control-message form, not in files.
    if (!numberFn) w.str("describes", b.describe());
    return w.str();
}

}  // namespace virel
