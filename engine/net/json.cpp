/*
 * Hand-written JSON for control messages: a writer for flat objects and a reader that decodes one
 * object level at a time. JsonWriter opens with "{", appends each escaped name and value, and
 * closes on str(). JsonObject::parse reads the top-level members into a list. Nested objects and
 * arrays are only bracket-checked by skipContainer and kept as raw text. Callers get that text
 * through raw() and parse it again with JsonObject, jsonArrayElements or jsonObjectArray. Strings
 * written through escapeInto come out as valid UTF-8, and numbers use the fewest of 15 to 17
 * digits that read back exactly.
 */
#include "net/json.h"

#include <charconv>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace virel {

namespace {

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Skips only the four JSON whitespace bytes; returns end when nothing else remains.
inline const char* skipSpace(const char* p, const char* end) {
    while (p < end && isSpace(*p)) ++p;
    return p;
}

// Only marks where a number run ends; strtod decides how much of the run is a number.
inline bool isNumberByte(char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

inline int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hex digits at p (caller checked that they are in range); -1 if any is not hex.
inline long readHex4(const char* p) {
    long v = 0;
    for (int i = 0; i < 4; ++i) {
        const int h = hexValue(p[i]);
        if (h < 0) return -1;
        v = (v << 4) | h;
    }
    return v;
}

// Picks the 1- to 4-byte form by range. For example, 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29
// = 0xA9.
void appendUtf8(std::string& out, unsigned long c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Checks a string literal at p with the same rules as parseString without decoding it; used
// where only validity matters (container scans, array elements).
const char* skipString(const char* p, const char* end) {
    if (p >= end || *p != '"') return nullptr;
    ++p;
    while (p < end) {
        const char c = *p;
        if (c == '"') return p + 1;
        if (c != '\\') {
            ++p;
            continue;
        }
        // A backslash as the last byte leaves the escape, and so the string, unterminated.
        if (p + 1 >= end) return nullptr;
        switch (p[1]) {
            case '"': case '/': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
                p += 2;
                break;
            case 'u':
                // Needs a backslash, a u and four hex digits. Each escape is checked alone here,
                // with no surrogate pairing.
                if (end - p < 6 || readHex4(p + 2) < 0) return nullptr;
                p += 6;
                break;
            default:
                return nullptr;
        }
    }
    // The input ended before the closing quote.
    return nullptr;
}

// Depth scan of a container starting at its opening bracket; returns the position after the
// closer that brings the depth back to zero. Closers of either kind count for either opener.
const char* skipContainer(const char* p, const char* end) {
    int64_t depth = 0;
    while (p < end) {
        const char c = *p;
        // Strings are skipped whole, so brackets inside them do not change the depth.
        if (c == '"') {
            p = skipString(p, end);
            if (!p) return nullptr;
            continue;
        }
        if (c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}') {
            // A closer at depth zero means p did not start at an opener.
            if (depth == 0) return nullptr;
            if (depth == 1) return p + 1;
            --depth;
        }
        ++p;
    }
    return nullptr;
}

// Matches a lower-case literal (true, false, null) exactly.
inline const char* matchWord(const char* p, const char* end, const char* word, size_t n) {
    // Compares exactly n bytes and does not look at what follows. In "trueX" it returns the
    // position of X, which the caller's separator check then rejects.
    if (static_cast<size_t>(end - p) < n || std::memcmp(p, word, n) != 0) return nullptr;
    return p + n;
}

// Returns the position after what strtod consumed, which can be short of the run: in "1-2" only
// "1" is read, and the caller rejects the "-2" that follows. A run such as "." that strtod cannot
// read gives nullptr.
const char* parseNumber(const char* p, const char* end, double& out) {
    const char* run = p;
    while (run < end && isNumberByte(*run)) ++run;
    const size_t n = static_cast<size_t>(run - p);
    if (n == 0) return nullptr;
    // strtod needs a terminated copy; control messages carry short numbers, so the stack
    // buffer covers practically everything.
    char small[64];
    std::string big;
    char* buf = small;
    // Strictly less than the buffer size, so the terminator still fits.
    if (n < sizeof(small)) {
        std::memcpy(small, p, n);
        small[n] = '\0';
    } else {
        big.assign(p, n);
        buf = big.data();
    }
    char* stop = nullptr;
    const double v = std::strtod(buf, &stop);
    if (stop == buf) return nullptr;
    out = v;
    return p + (stop - buf);
}

// Length of the well-formed UTF-8 sequence that starts at p (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 when p does not start one.
size_t utf8SequenceAt(const unsigned char* p, size_t avail) {
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    size_t n;
    // These bounds on the second byte reject overlong 3- and 4-byte forms (E0, F0), surrogates
    // (ED) and values above U+10FFFF (F4). Lead bytes C0, C1 and F5 and above fail in the final
    // else.
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // The length is checked before the continuation bytes are read.
    if (avail < n || p[1] < lo || p[1] > hi) return 0;
    for (size_t k = 2; k < n; ++k) {
        if ((p[k] & 0xC0) != 0x80) return 0;
    }
    return n;
}

// Unchanged bytes build up in a pending run, from runStart to i, that is appended in one go. The
// run is flushed only at a byte that must be replaced or escaped.
void escapeInto(std::string& out, std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    size_t runStart = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = bytes[i];
        if (c >= 0x80) {
            const size_t n = utf8SequenceAt(bytes + i, text.size() - i);
            if (n > 0) {
                // The whole valid sequence stays in the pending run; the loop's ++i steps past its
                // last byte.
                i += n - 1;
                continue;
            }
            // Every text the engine sends must be valid UTF-8 (a browser fails the connection
            // otherwise), whatever bytes a client's string or a lone surrogate escape brought.
            out.append(text.data() + runStart, i - runStart);
            runStart = i + 1;
            // Only the one bad byte is replaced, and scanning resumes at the next byte. Each stray
            // byte therefore gets its own fixed three-byte sequence.
            out += "\xEF\xBF\xBD";
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + runStart, i - runStart);
        runStart = i + 1;
        switch (c) {
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default: {
                const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                out.append(u, 6);
            }
        }
    }
    // Flushes the run still pending after the last change.
    out.append(text.data() + runStart, text.size() - runStart);
}

}  // namespace

std::string jsonNumberToString(double x) {
    // JSON has no literal for NaN or the infinities, so these become null.
    if (std::isnan(x) || std::isinf(x)) return "null";
    char buf[40];
    // Whole values up to this magnitude print as plain integers with no exponent. For example, 3.0
    // gives "3" and -0.0 gives "0".
    if (std::fabs(x) <= 9007199254740992.0 && x == std::trunc(x)) {
        std::snprintf(buf, sizeof(buf), "%lld", static_cast<long long>(x));
        return buf;
    }
    // to_chars with a precision prints exactly what "%.*g" prints, and from_chars reads back
    // exactly what strtod reads, both without the locale lookups that make the C functions
    // slow; a snapshot renders thousands of these.
    for (int precision = 15; precision <= 17; ++precision) {
        // One byte of the buffer is held back for the terminator written next.
        const auto written = std::to_chars(buf, buf + sizeof(buf) - 1, x, std::chars_format::general, precision);
        *written.ptr = '\0';
        if (precision == 17) break;
        double back = 0;
        const auto read = std::from_chars(buf, written.ptr, back);
        if (read.ec == std::errc() && back == x) break;
    }
    return buf;
}

bool utf8Valid(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8SequenceAt(bytes + i, text.size() - i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string jsonEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    escapeInto(out, text);
    return out;
}

// ---- JsonWriter

JsonWriter::JsonWriter() : text_("{") {}

// The event member is written first, so it comes before every other field.
JsonWriter::JsonWriter(const char* event) : JsonWriter() { str("event", event); }

// Puts a comma before every member but the first. Names are escaped the same way as string values.
std::string& JsonWriter::sep(std::string_view name) {
    if (first_) {
        first_ = false;
    } else {
        text_ += ',';
    }
    text_ += '"';
    escapeInto(text_, name);
    text_ += "\":";
    return text_;
}

void JsonWriter::str(std::string_view name, std::string_view value) {
    sep(name);
    text_ += '"';
    escapeInto(text_, value);
    text_ += '"';
}

// The text goes in unchanged and unchecked. Empty text becomes null, so the member still has a
// value.
void JsonWriter::raw(std::string_view name, std::string_view text) {
    sep(name);
    if (text.empty()) {
        text_ += "null";
    } else {
        text_ += text;
    }
}

void JsonWriter::integer(std::string_view name, long long v) {
    sep(name);
    char buf[24];
    std::snprintf(buf, sizeof(buf), "%lld", v);
    text_ += buf;
}

void JsonWriter::num(std::string_view name, double v) {
    sep(name);
    text_ += jsonNumberToString(v);
}

std::string JsonWriter::str() {
    // The brace is appended on the first call only, so repeated calls return the same text.
    if (!closed_) {
        text_ += '}';
        closed_ = true;
    }
    return text_;
}

// ---- reader

const char* json_detail::parseString(const char* p, const char* end, std::string& out) {
    if (p >= end || *p != '"') return nullptr;
    // Cleared first, so on failure out holds only the part decoded so far.
    out.clear();
    ++p;
    while (p < end) {
        // Copy the plain run up to the next quote or backslash in one go.
        const char* q = p;
        while (q < end && *q != '"' && *q != '\\') ++q;
        out.append(p, static_cast<size_t>(q - p));
        p = q;
        if (p >= end) return nullptr;
        if (*p == '"') return p + 1;
        // Backslash.
        if (p + 1 >= end) return nullptr;
        const char e = p[1];
        switch (e) {
            case '"': out += '"'; p += 2; continue;
            case '/': out += '/'; p += 2; continue;
            case '\\': out += '\\'; p += 2; continue;
            case 'b': out += '\b'; p += 2; continue;
            case 'f': out += '\f'; p += 2; continue;
            case 'n': out += '\n'; p += 2; continue;
            case 'r': out += '\r'; p += 2; continue;
            case 't': out += '\t'; p += 2; continue;
            case 'u': break;
            default: return nullptr;
        }
        if (end - p < 6) return nullptr;
        const long c = readHex4(p + 2);
        if (c < 0) return nullptr;
        p += 6;
        // A high surrogate followed by a low-surrogate escape combines into one code point. For
        // example, D801 and DC37 give 0x10000 + (1 << 10) + 0x37 = 0x10437. Otherwise p is not
        // advanced, and the next escape is decoded on its own.
        if (c >= 0xD800 && c <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
            const long low = readHex4(p + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                appendUtf8(out, 0x10000 + ((static_cast<unsigned long>(c) - 0xD800) << 10) +
                                    (static_cast<unsigned long>(low) - 0xDC00));
                p += 6;
                continue;
            }
        }
        // A lone surrogate of either half is written as its own 3-byte sequence.
        appendUtf8(out, static_cast<unsigned long>(c));
    }
    return nullptr;
}

const char* JsonObject::parseValue(const char* p, const char* end, JsonValue& value) {
    if (p >= end) return nullptr;
    // Reset before the dispatch, so a non-bool value reads flag false and a non-number reads 0.
    value.flag = false;
    value.number = 0.0;
    switch (*p) {
        case '"':
            value.kind = JsonValue::String;
            return json_detail::parseString(p, end, value.text);
        case '{':
        case '[': {
            const char* after = skipContainer(p, end);
            if (!after) return nullptr;
            value.kind = *p == '{' ? JsonValue::Object : JsonValue::Array;
            // The raw text keeps its brackets, so it can be passed straight back to a parser.
            value.text.assign(p, static_cast<size_t>(after - p));
            return after;
        }
        case 't':
            value.kind = JsonValue::Bool;
            value.flag = true;
            value.text.clear();
            return matchWord(p, end, "true", 4);
        case 'f':
            value.kind = JsonValue::Bool;
            value.text.clear();
            return matchWord(p, end, "false", 5);
        case 'n':
            value.kind = JsonValue::Null;
            value.text.clear();
            return matchWord(p, end, "null", 4);
        default:
            // Any other first byte is tried as a number; it fails when no number byte starts
            // there.
            value.kind = JsonValue::Number;
            value.text.clear();
            return parseNumber(p, end, value.number);
    }
}

JsonObject::JsonObject(const std::string& text) { parse(text.data(), text.size()); }

bool JsonObject::parse(const char* text, size_t len) {
    members_.clear();
    if (!text) return false;
    const char* p = text;
    const char* end = text + len;
    p = skipSpace(p, end);
    if (p >= end || *p != '{') return false;
    p = skipSpace(p + 1, end);
    if (p < end && *p == '}') return true;
    for (;;) {
        p = skipSpace(p, end);
        // The member is added before parsing so its key and value decode in place. Any failure
        // below leaves the loop and clears the whole list, so a caller never sees a partial
        // object.
        Member& m = members_.emplace_back();
        p = json_detail::parseString(p, end, m.first);
        if (!p) break;
        p = skipSpace(p, end);
        if (p >= end || *p != ':') break;
        p = skipSpace(p + 1, end);
        p = parseValue(p, end, m.second);
        if (!p) break;
        p = skipSpace(p, end);
        if (p < end && *p == '}') return true;
        if (p >= end || *p != ',') break;
        // A comma directly before "}" fails on the next pass, because parseString expects a quote.
        ++p;
    }
    members_.clear();
    return false;
}

const JsonValue* JsonObject::find(std::string_view name) const {
    // Searches from the back, so a duplicated key yields its last value.
    for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
        if (it->first == name) return &it->second;
    }
    return nullptr;
}

std::string JsonObject::str(std::string_view name, std::string_view def) const {
    const JsonValue* v = find(name);
    // A member of another kind falls back to def: with {"x":5}, str("x", "a") gives "a".
    if (v && v->kind == JsonValue::String) return v->text;
    return std::string(def);
}

std::string JsonObject::raw(std::string_view name) const {
    const JsonValue* v = find(name);
    // The empty string stands both for a missing member and for one of another kind.
    if (v && (v->kind == JsonValue::Object || v->kind == JsonValue::Array)) return v->text;
    return {};
}

double JsonObject::num(std::string_view name, double def) const {
    const JsonValue* v = find(name);
    return v && v->kind == JsonValue::Number ? v->number : def;
}

bool JsonObject::flag(std::string_view name, bool def) const {
    const JsonValue* v = find(name);
    return v && v->kind == JsonValue::Bool ? v->flag : def;
}

// ---- arrays

bool jsonArrayElements(const char* text, size_t len, std::vector<std::string>& out) {
    // Splits the top-level elements into their source text without decoding them; string elements
    // keep their quotes and escapes.
    out.clear();
    if (!text) return false;
    const char* p = text;
    const char* end = text + len;
    p = skipSpace(p, end);
    if (p >= end || *p != '[') return false;
    p = skipSpace(p + 1, end);
    if (p < end && *p == ']') return true;
    for (;;) {
        p = skipSpace(p, end);
        if (p >= end) break;
        const char* start = p;
        switch (*p) {
            case '"': p = skipString(p, end); break;
            case '{':
            case '[': p = skipContainer(p, end); break;
            case 't': p = matchWord(p, end, "true", 4); break;
            case 'f': p = matchWord(p, end, "false", 5); break;
            case 'n': p = matchWord(p, end, "null", 4); break;
            default:
                while (p < end && isNumberByte(*p)) ++p;
                if (p == start) p = nullptr;
        }
        if (!p) break;
        out.emplace_back(start, static_cast<size_t>(p - start));
        p = skipSpace(p, end);
        if (p < end && *p == ']') return true;
        if (p >= end || *p != ',') break;
        ++p;
    }
    out.clear();
    return false;
}

bool jsonObjectArray(const std::string& text, std::vector<JsonObject>& out) {
    out.clear();
    std::vector<std::string> elements;
    // Each element must itself be an object: [{"a":1},2] fails at the 2, while [] succeeds with
    // out empty.
    if (!jsonArrayElements(text.data(), text.size(), elements)) return false;
    out.resize(elements.size());
    for (size_t i = 0; i < elements.size(); ++i) {
        if (!out[i].parse(elements[i].data(), elements[i].size())) {
            // One bad element empties the whole result rather than leaving the objects parsed
            // before it.
            out.clear();
            return false;
        }
    }
    return true;
}

}  // namespace virel
