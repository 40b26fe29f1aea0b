#pragma once
// The engine's only JSON code: a writer for flat objects and a one-level reader.
//
// There is no document tree. A member that is itself an object or an array is kept as its raw
// text; whoever needs its content parses that text again with a fresh JsonObject (objects) or
// with jsonArrayElements / jsonObjectArray (arrays). Arrays are written by callers as hand-built
// text and inserted with JsonWriter::raw.
//
// Everything here is pure: no global state, no locale changes, no logging, safe from any thread
// on distinct objects. Nesting depth is only counted, never recursed into, so it has no limit.
// The reader puts no size limit of its own on its input; the transport bounds message sizes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace virel {

// One parsed member value.
struct JsonValue {
    enum Kind : uint32_t { Null = 0, Bool = 1, Number = 2, String = 3, Object = 4, Array = 5 };

    uint32_t kind = Null;
    bool flag = false;    // kind Bool
    double number = 0.0;  // kind Number
    // kind String: the decoded string (UTF-8). kind Object / Array: the raw text of the
    // container from its opening bracket through its closing bracket, exactly as in the input.
    std::string text;
};

// Shortest of a few fixed renderings: NaN and infinities give null; integral values up to 2^53
// in magnitude print as integers (3.0 -> 3, -0.0 -> 0); anything else prints with %.15g, or
// %.16g / %.17g when fewer digits do not read back to exactly x.
std::string jsonNumberToString(double x);

// Escapes each byte on its own: \b \t \n \f \r \" \\, other bytes below 0x20 as \u00xx (lower
// case hex); '/', 0x7F and well-formed UTF-8 are copied unchanged. Each byte that does not
// belong to a well-formed UTF-8 sequence (a stray byte, a cut or overlong sequence, an encoded
// surrogate) becomes U+FFFD, so the result is always valid UTF-8.
std::string jsonEscape(std::string_view text);
// Whether text is well-formed UTF-8 (RFC 3629).
bool utf8Valid(std::string_view text);

// Builds one flat JSON object, member by member. The text always begins with '{'.
//
//   JsonWriter w("paramValue");      // {"event":"paramValue"
//   w.integer("slot", 2);            // ,"slot":2
//   w.num("value", 0.25);            // ,"value":0.25
//   w.sep("on") += "true";           // booleans: sep() then the bare word
//   w.raw("list", "[1,2]");          // pre-built JSON text
//   std::string text = w.str();      // closes with '}'
class JsonWriter {
public:
    JsonWriter();
    // Writes the string member "event" first: every event and reply the engine sends starts so.
    explicit JsonWriter(const char* event);

    // Appends ',' (except before the first member), the escaped name in quotes and ':'.
    // Returns the text under construction so that a caller can append a bare literal.
    std::string& sep(std::string_view name);
    // String member, value escaped with jsonEscape.
    void str(std::string_view name, std::string_view value);
    // The text as given (the caller guarantees valid JSON); an empty text is written as null.
    void raw(std::string_view name, std::string_view text);
    // Integer member printed with %lld.
    void integer(std::string_view name, long long v);
    // Number member rendered by jsonNumberToString.
    void num(std::string_view name, double v);

    // Closes the object on the first call (appends '}') and returns a copy of the text; later
    // calls return the same text. Members written after closing would land after the brace.
    std::string str();

private:
    std::string text_;
    bool first_ = true;
    bool closed_ = false;
};

// One JSON object parsed one level deep: its members in document order, duplicates kept.
class JsonObject {
public:
    using Member = std::pair<std::string, JsonValue>;

    JsonObject() = default;
    // Parses at once; a failed parse leaves the object empty and is not reported.
    explicit JsonObject(const std::string& text);

    // Clears the members and parses; true on success. On failure no members are left.
    // Whatever follows the closing brace is not examined ({"a":1} junk parses).
    bool parse(const char* text, size_t len);

    // Value of the LAST member whose key equals name byte for byte, or null.
    const JsonValue* find(std::string_view name) const;
    // The member's text if it exists and is a string, else def. A number is never a string.
    std::string str(std::string_view name, std::string_view def = {}) const;
    // The member's raw text if it exists and is an object or an array, else empty.
    std::string raw(std::string_view name) const;
    // Conveniences applying the kind rule: a number only from a number member, a bool only
    // from a bool member; a member of any other kind counts as absent and def applies.
    double num(std::string_view name, double def) const;
    bool flag(std::string_view name, bool def) const;

    const std::vector<Member>& members() const { return members_; }
    bool empty() const { return members_.empty(); }

    // Parses one value starting exactly at p (no leading whitespace skipped); returns the
    // position just after it, or null on failure. Containers are kept as raw text.
    static const char* parseValue(const char* p, const char* end, JsonValue& value);

private:
    std::vector<Member> members_;
};

namespace json_detail {
// Parses one string literal starting exactly at p (which must be '"'); returns the position just
// after the closing quote, or null. \uXXXX escapes become UTF-8; a valid surrogate pair becomes
// one 4-byte sequence, a lone surrogate 3 bytes. Raw control and high bytes are copied as is.
const char* parseString(const char* p, const char* end, std::string& out);
}  // namespace json_detail

// Splits a JSON array into the raw texts of its elements (strings keep their quotes and
// escapes). Each element is checked for form, not converted. On failure out is empty and the
// result false. What follows the closing bracket is not examined.
bool jsonArrayElements(const char* text, size_t len, std::vector<std::string>& out);
inline bool jsonArrayElements(std::string_view text, std::vector<std::string>& out) {
    return jsonArrayElements(text.data(), text.size(), out);
}

// Splits an array whose every element must be an object, parsing each. Any other element fails:
// out is left empty and the result is false. An empty array gives true.
bool jsonObjectArray(const std::string& text, std::vector<JsonObject>& out);

}  // namespace virel
