/*
 * Reads and writes scene preset JSON. presetFromJson parses the top-level object section by
 * section into a Preset. It fills defaults for missing members but refuses the whole file on a
 * structural error. presetToJson writes the same sections back, one member per line, with arrays
 * of one-line compact objects. presetCellRead and presetCellJson convert matrix cells, including
 * the route form that has a slot but no channel. Every number written goes through presetNumber:
 * the shortest text that reads back to the same float.
 */
#include "presets/preset_format.h"

#include <atomic>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "midi/midi_json.h"
#include "net/json.h"
#include "protocol/context.h"
#include "sources/live_request.h"

namespace virel {

// Writes the shortest decimal that reads back to the same float. 0.1 becomes 0.1f; one significant
// digit already reads back to that float, so "0.1" is written.
std::string presetNumber(double x) {
    // NaN and both infinities are written as JSON null.
    if (!std::isfinite(x)) return "null";
    // A finite number beyond single precision saturates to the largest float rather than
    // converting with undefined behaviour (or turning into null and losing its sign).
    const double limit = std::numeric_limits<float>::max();
    const float a = static_cast<float>(x > limit ? limit : (x < -limit ? -limit : x));
    char buf[64];
    // Whole values are written as integers, so 3.0 gives "3" and 1e10 gives "10000000000". The
    // 9e15 bound keeps the cast to long long in range.
    if (std::fabs(a) < 9e15f && a == std::trunc(a)) {
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(a));
        return buf;
    }
    // to_chars in general format with a precision writes what "%.*g" writes, and from_chars
    // reads what strtof reads, without the locale look-ups that dominate a large preset's write.
    for (int precision = 1; precision <= 9; ++precision) {
        const auto end = std::to_chars(buf, buf + sizeof buf, static_cast<double>(a), std::chars_format::general, precision).ptr;
        float back = 0;
        std::from_chars(buf, end, back);
        // Nine significant digits round-trip any float, so the loop always returns by precision 9.
        if (back == a || precision == 9) return std::string(buf, end);
    }
    return buf;  // not reached
}

namespace {

// A member that is present but not a number falls back to def, exactly as a missing one does.
int intOr(const JsonObject& o, std::string_view name, int def) {
    const JsonValue* v = o.find(name);
    return v && v->kind == JsonValue::Number ? truncToInt(v->number) : def;
}

// Non-finite numbers cannot come out of the reader (it has no literal for them), but a file
// may hold 1e999, which parses as infinity: that counts as absent.
double numOr(const JsonObject& o, std::string_view name, double def) {
    const double v = o.num(name, def);
    return std::isfinite(v) ? v : def;
}

// False when the member is missing, is not an array, or when jsonObjectArray rejects its text.
// Callers test presence with find first, so only the last two cases reach them as errors.
bool objectArray(const JsonObject& o, std::string_view name, std::vector<JsonObject>& out) {
    const JsonValue* v = o.find(name);
    return v && v->kind == JsonValue::Array && jsonObjectArray(v->text, out);
}

// Appends an address object such as {"channel":1,"slot":4}; the caller has already written the
// member name.
void atJson(std::string& s, int channel, int slot) {
    s += "{\"channel\":" + std::to_string(channel) + ",\"slot\":" + std::to_string(slot) + "}";
}

// Adds "name":value to a compact object under construction (first member without comma).
struct Compact {
    std::string s = "{";
    void key(const char* name) {
        // s starts as "{", so a size above 1 means a member has been written and a comma is due.
        if (s.size() > 1) s += ',';
        s += '"';
        s += name;
        s += "\":";
    }
    void str(const char* name, const std::string& v) {
        key(name);
        s += '"' + jsonEscape(v) + '"';
    }
    void integer(const char* name, long long v) {
        key(name);
        s += std::to_string(v);
    }
    void num(const char* name, double v) {
        key(name);
        s += presetNumber(v);
    }
    void flag(const char* name, bool v) {
        key(name);
        s += v ? "true" : "false";
    }
    // Inserts v unescaped, for text that is already JSON.
    void raw(const char* name, const std::string& v) {
        key(name);
        s += v;
    }
    std::string done() { return s + "}"; }
};

}  // namespace

// One element per line, indented four spaces. The closing bracket is indented two spaces to line
// up with the member lines presetToJson writes. An empty list stays as [] on one line.
std::string presetArrayText(const std::vector<std::string>& elements) {
    if (elements.empty()) return "[]";
    std::string s = "[\n";
    for (size_t i = 0; i < elements.size(); ++i) {
        s += "    " + elements[i];
        if (i + 1 < elements.size()) s += ',';
        s += '\n';
    }
    return s + "  ]";
}

// The matrix form needs at:{channel,slot}. The route form needs only a numeric, non-negative slot
// and leaves the channel at PresetCell's default. The cell's shape follows which members are
// present: onka first, then lane with trigger, then trigger alone, and otherwise a plain lane
// defaulting to "level". A cell with both onka and trigger therefore reads as an onka cell.
bool presetCellRead(const JsonObject& o, PresetCell& out, bool matrixForm, std::string& error) {
    PresetCell cell;
    if (matrixForm) {
        if (!ProtocolCtx::readAddress(o, cell.channel, cell.slot)) {
            error = "a matrix cell has no at:{channel,slot}";
            return false;
        }
    } else {
        const JsonValue* s = o.find("slot");
        // A negative slot is refused here; a slot past the chain's end is refused when the route
        // is applied.
        if (!s || s->kind != JsonValue::Number || !(s->number >= 0)) {
            error = "a route has no slot";
            return false;
        }
        cell.slot = truncToInt(s->number);
    }
    cell.index = intOr(o, "index", -1);
    cell.enabled = o.flag("enabled", true);
    cell.key = o.str("key", "");
    cell.depth = numOr(o, "depth", 0);
    cell.mode = o.str("mode", "add");
    cell.curve = o.str("curve", "lin");
    cell.steps = intOr(o, "steps", 4);
    cell.riseMs = numOr(o, "riseMs", 20);
    cell.fallMs = numOr(o, "fallMs", 20);
    if (o.find("onka")) {
        cell.onka = o.str("onka", "");
        cell.whileEngaged = o.flag("whileEngaged", true);
    } else if (o.find("lane") && o.find("trigger")) {
        cell.isSampleHold = true;
        cell.lane = o.str("lane", "");
        cell.trigger = o.str("trigger", "");
        cell.band = intOr(o, "band", 0);
    } else if (o.find("trigger")) {
        cell.isEnvelope = true;
        cell.trigger = o.str("trigger", "");
        cell.band = intOr(o, "band", 0);
        cell.attackMs = numOr(o, "attackMs", 0);
        cell.holdMs = numOr(o, "holdMs", 0);
        cell.decayMs = numOr(o, "decayMs", 120);
    } else {
        cell.lane = o.str("lane", "level");
    }
    // out changes only when the cell was read.
    out = std::move(cell);
    return true;
}

// Members follow the precedence presetCellRead tests, so a cell written and read back keeps its
// form. A non-empty onka is written instead of the sample-and-hold or envelope members. The route
// form writes "slot" where the matrix form writes "at".
std::string presetCellJson(const PresetCell& c, bool matrixForm) {
    Compact w;
    w.integer("index", c.index);
    w.flag("enabled", c.enabled);
    w.str("key", c.key);
    if (matrixForm) {
        w.key("at");
        atJson(w.s, c.channel, c.slot);
    } else {
        w.integer("slot", c.slot);
    }
    w.num("depth", c.depth);
    w.str("mode", c.mode);
    w.str("curve", c.curve);
    w.integer("steps", c.steps);
    w.num("riseMs", c.riseMs);
    w.num("fallMs", c.fallMs);
    if (!c.onka.empty()) {
        w.str("onka", c.onka);
        w.flag("whileEngaged", c.whileEngaged);
    } else if (c.isSampleHold) {
        w.str("lane", c.lane);
        w.str("trigger", c.trigger);
        w.integer("band", c.band);
    } else if (c.isEnvelope) {
        w.str("trigger", c.trigger);
        w.integer("band", c.band);
        w.num("attackMs", c.attackMs);
        w.num("holdMs", c.holdMs);
        w.num("decayMs", c.decayMs);
    } else {
        w.str("lane", c.lane);
    }
    return w.done();
}

// Builds a local Preset and moves it into out only when every section parsed, so a failed read
// leaves out unchanged. A missing format counts as 1, and a missing kind is accepted; only a kind
// other than the string "scene" is refused.
bool presetFromJson(const std::string& text, Preset& out, std::string& error) {
    JsonObject o;
    if (!o.parse(text.data(), text.size())) {
        error = "not a JSON object";
        return false;
    }
    Preset p;
    p.format = intOr(o, "format", 1);
    // Older formats go through the same code; only a newer one is refused.
    if (p.format > kPresetFormat) {
        error = "preset format " + std::to_string(p.format) + " is newer than this build understands";
        return false;
    }
    if (const JsonValue* kind = o.find("kind"); kind && !(kind->kind == JsonValue::String && kind->text == "scene")) {
        error = "this is a \"" + (kind->kind == JsonValue::String ? kind->text : std::string()) +
                "\" file, not a scene preset";
        return false;
    }
    p.name = o.str("name", "");

    std::vector<JsonObject> items;
    if (o.find("assignments")) {
        if (!objectArray(o, "assignments", items)) {
            error = "assignments is not an array of objects";
            return false;
        }
        for (const JsonObject& e : items) {
            PresetAssignment a;
            if (!ProtocolCtx::readAddress(e, a.channel, a.slot)) {
                error = "an assignment has no at:{channel,slot}";
                return false;
            }
            a.effect = e.str("effect", "off");
            a.bypassed = e.flag("bypassed", false);
            a.lut = e.str("lut", "");
            p.assignments.push_back(std::move(a));
        }
    }
    if (o.find("channelsEnabled")) {
        if (!objectArray(o, "channelsEnabled", items)) {
            error = "channelsEnabled is not an array of objects";
            return false;
        }
        for (const JsonObject& e : items) {
            int channel = -1;
            if (!ProtocolCtx::readChannelAddress(e, channel)) {
                error = "a channel entry has no at:{channel}";
                return false;
            }
            // Channel entries outside 0..2 are skipped instead of failing the file.
            if (channel >= 0 && channel < 3) p.chainEnabled[channel] = e.flag("enabled", true);
        }
    }
    if (const JsonValue* mix = o.find("mix")) {
        JsonObject m;
        if (mix->kind != JsonValue::Object || !m.parse(mix->text.data(), mix->text.size())) {
            error = "mix is not an object";
            return false;
        }
        p.crossfade = numOr(m, "crossfade", 0.5);
        p.curve = numOr(m, "curve", 1);
        p.levelA = numOr(m, "levelA", 1);
        p.levelB = numOr(m, "levelB", 1);
        p.blend = m.str("blend", "mix");
    }
    if (o.find("follow")) {
        if (!objectArray(o, "follow", items)) {
            error = "follow is not an array of objects";
            return false;
        }
        // Only the first two follow entries are read. hasFollow is set even for an empty array, so
        // recall then writes the default follow values.
        for (size_t i = 0; i < items.size() && i < 2; ++i) {
            PresetFollow& f = p.follow[i];
            f.audio = intOr(items[i], "audio", -1);
            f.level = items[i].flag("level", false);
            f.amount = numOr(items[i], "amount", 1);
            f.position = items[i].flag("position", true);
            f.clips = items[i].flag("clips", true);
        }
        p.hasFollow = true;
    }
    if (const JsonValue* gen = o.find("generators")) {
        JsonObject g;
        if (gen->kind != JsonValue::Object || !g.parse(gen->text.data(), gen->text.size())) {
            error = "generators is not an object";
            return false;
        }
        p.lfo0Hz = numOr(g, "lfo0Hz", 0.5);
        p.lfo1Hz = numOr(g, "lfo1Hz", 0.125);
        p.lfo0Beats = numOr(g, "lfo0Beats", 0);
        p.lfo1Beats = numOr(g, "lfo1Beats", 0);
        p.randomEvery = g.str("randomEvery", "frame");
        p.hasGenerators = true;
    }
    if (o.find("sources")) {
        if (!objectArray(o, "sources", items)) {
            error = "sources is not an array of objects";
            return false;
        }
        for (const JsonObject& e : items) {
            int channel = -1;
            if (!ProtocolCtx::readChannelAddress(e, channel)) {
                error = "a source entry has no at:{channel}";
                return false;
            }
            // Only channels 0 and 1 carry sources; entries for other channels are skipped.
            if (channel != 0 && channel != 1) continue;
            PresetSource s;
            s.present = true;
            s.fit = e.str("fit", "fit");
            s.action = e.str("action", "");
            // A bad action or live request does not fail the file. The message is kept in s.error
            // and reported by the source step at recall.
            if (!s.action.empty()) {
                LiveRequest::Kind kind;
                if (!liveKindFromAction(s.action, kind)) {
                    s.error = "unknown source action \"" + s.action + "\"";
                } else {
                    std::string code, message;
                    if (!readLiveRequest(e, kind, s.live, code, message)) s.error = message;
                }
            } else {
                s.kind = e.str("kind", "");
                s.path = e.str("path", "");
                s.loop = e.flag("loop", true);
                s.playing = e.flag("playing", false);
                s.rate = numOr(e, "rate", 1);
            }
            p.sources[channel] = std::move(s);
        }
    }
    if (o.find("params")) {
        if (!objectArray(o, "params", items)) {
            error = "params is not an array of objects";
            return false;
        }
        p.params.reserve(items.size());
        for (const JsonObject& e : items) {
            PresetParam param;
            if (!ProtocolCtx::readAddress(e, param.channel, param.slot)) {
                error = "a param has no at:{channel,slot}";
                return false;
            }
            param.key = e.str("key", "");
            // A param without a key fails the whole file, unlike most missing members, which fall
            // back to defaults.
            if (param.key.empty()) {
                error = "a param has no key";
                return false;
            }
            param.value = numOr(e, "value", 0);
            p.params.push_back(std::move(param));
        }
    }
    if (o.find("matrix")) {
        if (!objectArray(o, "matrix", items)) {
            error = "matrix is not an array of objects";
            return false;
        }
        for (const JsonObject& e : items) {
            PresetCell cell;
            // A malformed cell fails the file with presetCellRead's message.
            if (!presetCellRead(e, cell, true, error)) return false;
            p.matrix.push_back(std::move(cell));
        }
    }
    if (o.find("midi")) {
        if (!objectArray(o, "midi", items)) {
            error = "midi is not an array of objects";
            return false;
        }
        p.hasMidi = true;
        for (const JsonObject& e : items) {
            const JsonValue* index = e.find("index");
            // Entries whose index is outside 0..63, or that midiBindingFromJson rejects, are
            // skipped without an error.
            if (!index || index->kind != JsonValue::Number || !(index->number >= 0 && index->number < 64)) continue;
            MidiBinding binding;
            std::string ignored;
            if (!midiBindingFromJson(e, binding, ignored)) continue;
            p.midi.emplace_back(truncToInt(index->number), std::move(binding));
        }
    }
    out = std::move(p);
    return true;
}

// Members are collected as name and text pairs, then joined with two-space indentation, one per
// line. The channel, chain and slot counts are written as fixed text and are not read back by
// presetFromJson.
std::string presetToJson(const Preset& p) {
    std::vector<std::pair<const char*, std::string>> members;
    members.emplace_back("format", std::to_string(p.format));
    members.emplace_back("kind", "\"scene\"");
    members.emplace_back("name", '"' + jsonEscape(p.name) + '"');
    members.emplace_back("channels", "2");
    members.emplace_back("chainCount", "3");
    members.emplace_back("slotsPerChain", "8");

    std::vector<std::string> el;
    for (const PresetAssignment& a : p.assignments) {
        Compact w;
        w.key("at");
        atJson(w.s, a.channel, a.slot);
        w.str("effect", a.effect);
        // Bypass and LUT are written only when set; the reader defaults them to false and empty.
        if (a.bypassed) w.flag("bypassed", true);
        if (!a.lut.empty()) w.str("lut", a.lut);
        el.push_back(w.done());
    }
    members.emplace_back("assignments", presetArrayText(el));

    el.clear();
    // All three chains are always written, so recall sets each chain's enable flag.
    for (int c = 0; c < 3; ++c) {
        el.push_back("{\"at\":{\"channel\":" + std::to_string(c) + "},\"enabled\":" +
                     (p.chainEnabled[c] ? "true" : "false") + "}");
    }
    members.emplace_back("channelsEnabled", presetArrayText(el));

    {
        Compact w;
        w.num("crossfade", p.crossfade);
        w.num("curve", p.curve);
        w.num("levelA", p.levelA);
        w.num("levelB", p.levelB);
        w.str("blend", p.blend);
        members.emplace_back("mix", w.done());
    }
    // follow and generators are written only when captured. A file without them leaves those
    // settings untouched on recall.
    if (p.hasFollow) {
        el.clear();
        for (const PresetFollow& f : p.follow) {
            Compact w;
            w.integer("audio", f.audio);
            w.flag("level", f.level);
            w.num("amount", f.amount);
            w.flag("position", f.position);
            w.flag("clips", f.clips);
            el.push_back(w.done());
        }
        members.emplace_back("follow", presetArrayText(el));
    }
    if (p.hasGenerators) {
        Compact w;
        w.num("lfo0Hz", p.lfo0Hz);
        w.num("lfo1Hz", p.lfo1Hz);
        w.num("lfo0Beats", p.lfo0Beats);
        w.num("lfo1Beats", p.lfo1Beats);
        w.str("randomEvery", p.randomEvery);
        members.emplace_back("generators", w.done());
    }

    el.clear();
    for (int c = 0; c < 2; ++c) {
        const PresetSource& s = p.sources[c];
        if (!s.present) continue;
        Compact w;
        w.raw("at", "{\"channel\":" + std::to_string(c) + "}");
        if (!s.action.empty()) {
            w.str("action", s.action);
            // A live source stores only its request: the device for a camera; otherwise endpoint
            // and panel, plus onkaChannel when it is zero or more.
            if (s.live.kind == LiveRequest::Kind::Camera) {
                w.str("device", s.live.device);
            } else {
                w.str("endpoint", s.live.endpoint);
                w.str("panel", s.live.panel);
                if (s.live.onkaChannel >= 0) w.integer("onkaChannel", s.live.onkaChannel);
            }
            w.str("fit", s.fit);
        } else {
            w.str("kind", s.kind);
            w.str("path", s.path);
            w.str("fit", s.fit);
            w.flag("loop", s.loop);
            w.flag("playing", s.playing);
            w.num("rate", s.rate);
        }
        el.push_back(w.done());
    }
    members.emplace_back("sources", presetArrayText(el));

    el.clear();
    el.reserve(p.params.size());
    for (const PresetParam& param : p.params) {
        Compact w;
        w.str("key", param.key);
        w.key("at");
        atJson(w.s, param.channel, param.slot);
        w.num("value", param.value);
        el.push_back(w.done());
    }
    members.emplace_back("params", presetArrayText(el));

    el.clear();
    for (const PresetCell& cell : p.matrix) el.push_back(presetCellJson(cell, true));
    members.emplace_back("matrix", presetArrayText(el));

    el.clear();
    // Bindings write their numbers through presetNumber too, so they follow the same
    // shortest-float rule.
    for (const auto& [index, binding] : p.midi) el.push_back(midiBindingToJson(binding, index, presetNumber));
    members.emplace_back("midi", presetArrayText(el));

    std::string text = "{\n";
    for (size_t i = 0; i < members.size(); ++i) {
        text += "  \"";
        text += members[i].first;
        text += "\": ";
        text += members[i].second;
        if (i + 1 < members.size()) text += ',';
        text += '\n';
    }
    text += "}\n";
    return text;
}

}  // namespace virel
