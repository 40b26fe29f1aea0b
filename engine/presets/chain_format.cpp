/*
 * Converts chain presets between JSON text and ChainPreset. chainFromJson parses into a local
 * preset and checks the format number, the kind and the absence of scene assignments. It then
 * reads slots, bypassed, luts, params and routes in that order, and moves the local preset into
 * out only when every step passed. chainToJson writes the same fields in a fixed order with kind
 * "chain" and no assignments key, so its output passes those checks. Routes go through
 * presetCellRead and presetCellJson with the same false argument, and hasRoutes records whether
 * the key was present.
 */
#include "presets/chain_format.h"

#include <cmath>

#include "net/json.h"
#include "protocol/context.h"

namespace virel {

namespace {

// False when the field is missing, is not an array, or jsonObjectArray rejects its text.
bool objectArray(const JsonObject& o, std::string_view name, std::vector<JsonObject>& out) {
    const JsonValue* v = o.find(name);
    return v && v->kind == JsonValue::Array && jsonObjectArray(v->text, out);
}

// Leading decimal digits of an element's text; anything else counts as 0.
long leadingInt(const std::string& text) {
    // Once v reaches 1000000, further digits are dropped, so it stays below 10000000 and cannot
    // overflow. "3.7" gives 3, and text starting with a non-digit gives 0.
    long v = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') break;
        if (v < 1000000) v = v * 10 + (ch - '0');
    }
    return v;
}

}  // namespace

// On failure error is set and out is left untouched. On success only out changes.
bool chainFromJson(const std::string& text, ChainPreset& out, std::string& error) {
    JsonObject o;
    if (!o.parse(text.data(), text.size())) {
        error = "not a JSON object";
        return false;
    }
    ChainPreset p;
    {
        const JsonValue* f = o.find("format");
        // A missing or non-numeric format counts as 1.
        p.format = f && f->kind == JsonValue::Number ? truncToInt(f->number) : 1;
    }
    // Only formats newer than kPresetFormat are refused; older ones load.
    if (p.format > kPresetFormat) {
        error = "chain format " + std::to_string(p.format) + " is newer than this build understands";
        return false;
    }
    // kind is optional, but if present it must be the string "chain". For a non-string kind the
    // message quotes an empty name.
    if (const JsonValue* kind = o.find("kind"); kind && !(kind->kind == JsonValue::String && kind->text == "chain")) {
        error = "this is a \"" + (kind->kind == JsonValue::String ? kind->text : std::string()) +
                "\" file, not a chain preset";
        return false;
    }
    // The mere presence of the key rejects the file, whatever its value.
    if (o.find("assignments")) {
        error = "this is a scene preset, not a chain preset";
        return false;
    }
    p.name = o.str("name", "");
    if (const JsonValue* slots = o.find("slots")) {
        std::vector<std::string> el;
        if (slots->kind != JsonValue::Array || !jsonArrayElements(slots->text, el)) {
            error = "slots is not an array";
            return false;
        }
        // At most 8 elements are read and any further ones are ignored. An empty string is stored
        // as "off".
        for (size_t i = 0; i < el.size() && i < 8; ++i) {
            JsonValue v;
            const char* end = el[i].data() + el[i].size();
            if (JsonObject::parseValue(el[i].data(), end, v) == nullptr || v.kind != JsonValue::String) {
                error = "a slot is not a string";
                return false;
            }
            p.slots[i] = v.text.empty() ? "off" : v.text;
        }
    }
    if (const JsonValue* bypassed = o.find("bypassed")) {
        std::vector<std::string> el;
        if (bypassed->kind != JsonValue::Array || !jsonArrayElements(bypassed->text, el)) {
            error = "bypassed is not an array";
            return false;
        }
        // Elements outside 0..7 are skipped silently, and repeats set the same flag.
        for (const std::string& e : el) {
            const long slot = leadingInt(e);
            if (slot >= 0 && slot < 8) p.bypassed[slot] = true;
        }
    }
    std::vector<JsonObject> items;
    if (o.find("luts")) {
        if (!objectArray(o, "luts", items)) {
            error = "luts is not an array of objects";
            return false;
        }
        for (const JsonObject& e : items) {
            const JsonValue* s = e.find("slot");
            // The slot must be an integral number in 0..7. The negated range test also rejects
            // NaN. A bad entry is skipped, not treated as an error, and a later entry for the same
            // slot overwrites an earlier one.
            if (!s || s->kind != JsonValue::Number || !(s->number >= 0 && s->number <= 7) ||
                s->number != std::floor(s->number))
                continue;
            p.luts[static_cast<int>(s->number)] = e.str("name", "");
        }
    }
    if (o.find("params")) {
        if (!objectArray(o, "params", items)) {
            error = "params is not an array of objects";
            return false;
        }
        for (const JsonObject& e : items) {
            ChainParam param;
            param.key = e.str("key", "");
            const JsonValue* s = e.find("slot");
            // A missing or non-numeric slot becomes −1, and no range check is made here.
            param.slot = s && s->kind == JsonValue::Number ? truncToInt(s->number) : -1;
            const double v = e.num("value", 0);
            // Non-finite values load as 0.
            param.value = std::isfinite(v) ? v : 0;
            // One param without a key fails the whole load.
            if (param.key.empty()) {
                error = "a param has no key";
                return false;
            }
            p.params.push_back(std::move(param));
        }
    }
    if (o.find("routes")) {
        if (!objectArray(o, "routes", items)) {
            error = "routes is not an array of objects";
            return false;
        }
        // Set even for an empty array, so "routes": [] survives a round trip as distinct from no
        // routes at all.
        p.hasRoutes = true;
        for (const JsonObject& e : items) {
            PresetCell cell;
            // presetCellRead fills error, and the first bad cell aborts the load.
            if (!presetCellRead(e, cell, false, error)) return false;
            p.routes.push_back(std::move(cell));
        }
    }
    out = std::move(p);
    return true;
}

// Always writes format, kind, name, all 8 slots and params. bypassed and luts appear only when
// non-empty, for example "[1,4]" when slots 1 and 4 are bypassed. routes appears only when
// hasRoutes is set.
std::string chainToJson(const ChainPreset& p) {
    std::string t = "{\n";
    t += "  \"format\": " + std::to_string(p.format) + ",\n";
    t += "  \"kind\": \"chain\",\n";
    t += "  \"name\": \"" + jsonEscape(p.name) + "\",\n";
    t += "  \"slots\": [";
    for (int i = 0; i < 8; ++i) {
        if (i) t += ',';
        t += '"' + jsonEscape(p.slots[i]) + '"';
    }
    t += "],\n";
    std::string list;
    for (int i = 0; i < 8; ++i) {
        if (!p.bypassed[i]) continue;
        if (!list.empty()) list += ',';
        list += std::to_string(i);
    }
    if (!list.empty()) t += "  \"bypassed\": [" + list + "],\n";
    list.clear();
    for (int i = 0; i < 8; ++i) {
        if (p.luts[i].empty()) continue;
        if (!list.empty()) list += ", ";
        list += "{\"slot\":" + std::to_string(i) + ",\"name\":\"" + jsonEscape(p.luts[i]) + "\"}";
    }
    if (!list.empty()) t += "  \"luts\": [" + list + "],\n";
    std::vector<std::string> el;
    el.reserve(p.params.size());
    for (const ChainParam& param : p.params) {
        el.push_back("{\"key\":\"" + jsonEscape(param.key) + "\",\"slot\":" + std::to_string(param.slot) +
                     ",\"value\":" + presetNumber(param.value) + "}");
    }
    // params ends without a comma, so the routes line carries its own leading ",\n" and the object
    // stays valid whether or not routes follows.
    t += "  \"params\": " + presetArrayText(el);
    if (p.hasRoutes) {
        el.clear();
        for (const PresetCell& cell : p.routes) el.push_back(presetCellJson(cell, false));
        t += ",\n  \"routes\": " + presetArrayText(el);
    }
    t += "\n}\n";
    return t;
}

}  // namespace virel
