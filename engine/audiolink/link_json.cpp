// The audio link's small JSON readers: number arrays and object walks over raw member text.
#include "audiolink/link_json.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "audiolink/audio_link_core.h"
#include "net/json.h"

namespace virel {

double linkNum(const JsonObject& o, std::string_view name, double def) {
    const JsonValue* v = o.find(name);
    if (!v || v->kind != JsonValue::Number || !std::isfinite(v->number)) return def;
    return v->number;
}

float narrowToFloat(double v) {
    if (std::isnan(v)) return static_cast<float>(v);
    // Casting a double outside float's range is undefined, so out-of-range values are clamped
    // first: 1e39 becomes FLT_MAX and -1e39 becomes -FLT_MAX.
    if (v > FLT_MAX) return FLT_MAX;
    if (v < -FLT_MAX) return -FLT_MAX;
    return static_cast<float>(v);
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Returns the element count, or -1 when the text is not an array. Only the first max values are
// stored, but every element is counted, so a result above max tells the caller the array was cut
// short. Example: "[1, null, 2e999]" with max 2 stores {1, 0} and returns 3.
int audioJsonNumArray(const std::string& text, double* out, int max) {
    const char* p = text.c_str();
    const char* end = p + text.size();
    while (p < end && isSpace(*p)) ++p;
    if (p >= end || *p != '[') return -1;
    ++p;
    int count = 0;
    for (;;) {
        while (p < end && (isSpace(*p) || *p == ',')) ++p;
        if (p >= end) return -1;
        if (*p == ']') return count;
        double v = 0;
        if (end - p >= 4 && std::memcmp(p, "null", 4) == 0) {
            p += 4;
        } else if ((*p >= '0' && *p <= '9') || *p == '+' || *p == '-' || *p == '.') {
            char* stop = nullptr;
            // text is a std::string, so strtod always meets a terminator.
            v = std::strtod(p, &stop);
            if (stop == p) return -1;
            p = stop;
            if (!std::isfinite(v)) v = 0;  // non-finite counts as absent, like null
        } else {
            return -1;
        }
        if (count < max) out[count] = v;
        // The count stops growing at 2^30 so that a huge array cannot overflow int.
        if (count < 1 << 30) ++count;
    }
}

// Calls fn with each element's raw object text, in order, and returns the count. It returns -1 on
// malformed input, but fn has already run for every object read before the bad spot.
int audioJsonForEachObject(const std::string& text, const std::function<void(const std::string&)>& fn) {
    const char* begin = text.c_str();
    const char* p = begin;
    const char* end = p + text.size();
    while (p < end && isSpace(*p)) ++p;
    if (p >= end || *p != '[') return -1;
    ++p;
    int count = 0;
    for (;;) {
        while (p < end && isSpace(*p)) ++p;
        if (p >= end) return -1;
        if (*p == ']') return count;
        if (*p != '{') return -1;
        JsonValue value;
        const char* after = JsonObject::parseValue(p, end, value);
        if (!after || value.kind != JsonValue::Object) return -1;
        fn(value.text);
        ++count;
        p = after;
        while (p < end && isSpace(*p)) ++p;
        // After each object only ',' or ']' is accepted, so "[{} {}]" gives -1. A trailing comma,
        // as in "[{},]", is still accepted.
        if (p < end && *p == ',') {
            ++p;
        } else if (p >= end || *p != ']') {
            return -1;
        }
    }
}

}  // namespace virel
