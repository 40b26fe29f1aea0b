/*
 * Runs the JSON reader, the array helpers and the writer through tables of cases, each checked in
 * a loop that streams the input into the failure message so a bad row names itself. Reader tests
 * cover whole-object parsing, the typed lookups, `parseValue` and `parseString` on their own, and
 * the escaping of strings and surrogates. Writer tests cover member emission, control-byte
 * escaping, UTF-8 repair and number formatting. The round-trip test ties both halves together:
 * what `JsonWriter` emits must parse back to the same double or the same bytes.
 */
#include "net/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace virel {
namespace {

// Passes an explicit length rather than a C string, so inputs with embedded NUL bytes are not cut
// short; returns `parse`'s success flag and leaves the members in `o`.
bool parses(const std::string& text, JsonObject& o) { return o.parse(text.data(), text.size()); }

// A duplicated key still counts as two members: `members()` keeps every occurrence, while `find`
// returns the last one (see `KindsAndLookups`). Leading tab, CR and LF are skipped like spaces.
TEST(JsonReader, ObjectsThatParse) {
    struct Case {
        const char* text;
        size_t members;
    };
    const Case cases[] = {
        {"{}", 0},
        {"  {  }  ", 0},
        {"\t\r\n{\"a\":1}", 1},
        {"{\"a\":1} junk", 1},  // what follows the closing brace is not examined
        {"{ \"a\" : true , \"b\" : null }", 2},
        {"{\"a\":1,\"a\":2}", 2},
    };
    for (const Case& c : cases) {
        JsonObject o;
        EXPECT_TRUE(parses(c.text, o)) << c.text;
        EXPECT_EQ(o.members().size(), c.members) << c.text;
    }
}

// Each row must be refused. Besides plain syntax errors, this covers a top-level array, a trailing
// or missing comma, unquoted and single-quoted keys, misspelled literals, bad escapes, and `inf`,
// `nan` and `0x10`, which `strtod` alone would accept.
TEST(JsonReader, MalformedObjectsFailAndLeaveNoMembers) {
    const char* cases[] = {
        "", "   ", "[1]", "{", "{\"a\":1,}", "{\"a\":1 \"b\":2}", "{a:1}", "{\"a\":}", "{\"a\":1",
        "{\"a\":1e}", "{\"a\":-}", "{\"a\":inf}", "{\"a\":nan}", "{\"a\":0x10}", "{\"a\":True}",
        "{\"a\":nul}", "{\"a\":\"x}", "{\"a\":\"\\q\"}", "{\"a\":\"\\u12g4\"}", "{\"a\":\"\\u12\"}",
        "{\"a\":\"x\\", "{\"a\":[1,2}", "{\"a\":]}", "{\"a\":{\"b\":\"]\\x\"}}", "{\"a\" 1}",
        "{'a':1}",
    };
    for (const char* text : cases) {
        JsonObject o;
        // A previous good parse must not survive a failed one.
        ASSERT_TRUE(parses("{\"old\":1}", o));
        // The failed parse runs on an object that already holds `old`.
        EXPECT_FALSE(parses(text, o)) << text;
        // Both checks together show that a failure clears what the earlier parse left behind,
        // instead of keeping part of it.
        EXPECT_TRUE(o.members().empty()) << text;
        EXPECT_EQ(o.find("old"), nullptr) << text;
    }
}

// Numbers are converted with `strtod`, so forms outside strict JSON pass: `+7`, `007`, `.5` and
// `5.`. `1e400` overflows to `HUGE_VAL`, and a 20-digit integer becomes its nearest double.
TEST(JsonReader, NumbersAsStrtodReadsThem) {
    struct Case {
        const char* text;
        double value;
    };
    const Case cases[] = {
        {"{\"n\":-0.5e2}", -50.0}, {"{\"n\":+7}", 7.0},     {"{\"n\":007}", 7.0},
        {"{\"n\":.5}", 0.5},       {"{\"n\":5.}", 5.0},     {"{\"n\":1E3}", 1000.0},
        {"{\"n\":0}", 0.0},        {"{\"n\":-0}", -0.0},    {"{\"n\":1e400}", HUGE_VAL},
        {"{\"n\":12345678901234567890}", 12345678901234567890.0},
    };
    for (const Case& c : cases) {
        JsonObject o;
        ASSERT_TRUE(parses(c.text, o)) << c.text;
        const JsonValue* v = o.find("n");
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->kind, JsonValue::Number) << c.text;
        // The comparison is exact; each expected value is the double `strtod` yields for the same
        // text.
        EXPECT_EQ(v->number, c.value) << c.text;
    }
}

// Nested containers hold strings containing `]`, `}` and an escaped quote. So `raw()` must skip
// brackets inside strings while it finds a container's end, or `x` and `o` would be cut short.
TEST(JsonReader, KindsAndLookups) {
    JsonObject o(std::string(
        "{\"a\":1,\"a\":2,\"v\":\"5\",\"x\":[1,{\"y\":\"]\"}],\"z\":true,\"f\":false,\"o\":{\"k\":"
        "\"}\\\"\"},\"nul\":null,\"ab\":3}"));
    ASSERT_FALSE(o.empty());
    const JsonValue* a = o.find("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->number, 2.0);  // the last duplicate wins

    // A string "5" is not a number; the caller's default applies.
    EXPECT_EQ(o.num("v", -1.0), -1.0);
    // `str` hands back the decoded string; for a number member (`a`) or a missing key it gives the
    // caller's default.
    EXPECT_EQ(o.str("v", "d"), "5");
    EXPECT_EQ(o.str("a", "d"), "d");
    EXPECT_EQ(o.str("missing", "d"), "d");

    EXPECT_EQ(o.raw("x"), "[1,{\"y\":\"]\"}]");
    EXPECT_EQ(o.find("x")->kind, JsonValue::Array);
    EXPECT_EQ(o.raw("o"), "{\"k\":\"}\\\"\"}");
    EXPECT_EQ(o.find("o")->kind, JsonValue::Object);
    // `raw` gives an empty string for a member that is not an array or object.
    EXPECT_EQ(o.raw("v"), "");

    EXPECT_TRUE(o.flag("z", false));
    EXPECT_FALSE(o.flag("f", true));
    EXPECT_TRUE(o.flag("a", true));  // a number is not a bool
    EXPECT_EQ(o.find("nul")->kind, JsonValue::Null);

    // Keys compare byte for byte and whole: "a" does not match "ab" nor "A".
    EXPECT_EQ(o.num("ab", 0), 3.0);
    EXPECT_EQ(o.find("A"), nullptr);
    // The empty key matches nothing here, because no member has an empty name.
    EXPECT_EQ(o.find(""), nullptr);

    // A member's raw container text parses again on its own.
    JsonObject inner(o.raw("o"));
    EXPECT_EQ(inner.str("k"), "}\"");
}

// `parseString` starts at the opening quote, writes the decoded bytes to `out` and returns the
// position just past the closing quote. A surrogate pair becomes one four-byte sequence, an
// unpaired half is encoded as three bytes instead of being dropped, and raw bytes are copied
// without UTF-8 checks.
TEST(JsonReader, StringDecoding) {
    struct Case {
        const char* literal;
        std::string decoded;
    };
    const Case cases[] = {
        {R"("\u00e9\ud83d\ude00")", "\xC3\xA9\xF0\x9F\x98\x80"},
        {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},         // upper-case hex
        {R"("\ud83dx")", "\xED\xA0\xBD" "x"},               // lone high surrogate: 3 bytes
        {R"("\ud83d\u0041")", "\xED\xA0\xBD" "A"},          // high then a non-surrogate escape
        {R"("\ud83d\ud83d\ude00")", "\xED\xA0\xBD\xF0\x9F\x98\x80"},
        {R"("\ude00")", "\xED\xB8\x80"},                    // lone low surrogate
        {R"("\u0041\u07ff\u0800")", "A\xDF\xBF\xE0\xA0\x80"},
        {R"("\"\/\\\b\f\n\r\t")", "\"/\\\b\f\n\r\t"},
        {"\"raw\x01\xff\"", "raw\x01\xff"},                 // no UTF-8 validation
        {R"("")", ""},
    };
    for (const Case& c : cases) {
        // Starting from `stale` shows that `out` is replaced, not appended to, including the
        // empty-string case.
        std::string out = "stale";
        const char* begin = c.literal;
        const char* end = begin + std::strlen(begin);
        // Each literal is exactly one string, so the returned pointer must be `end`.
        EXPECT_EQ(json_detail::parseString(begin, end, out), end) << c.literal;
        EXPECT_EQ(out, c.decoded) << c.literal;
    }
}

// `parseValue` does not skip leading whitespace: `" 1"` gives `nullptr`. On success it returns the
// first byte after the value, which for `"12,"` is the comma at offset 2.
TEST(JsonReader, ParseValueStartsExactlyAtItsArgument) {
    const std::string text = " 1";
    JsonValue v;
    EXPECT_EQ(JsonObject::parseValue(text.data(), text.data() + text.size(), v), nullptr);
    const std::string num = "12,";
    EXPECT_EQ(JsonObject::parseValue(num.data(), num.data() + num.size(), v), num.data() + 2);
    EXPECT_EQ(v.number, 12.0);
    // The conversion may stop inside the run; the rest is left for the caller.
    const std::string run = "1e5e5";
    // `strtod` stops after `1e5`, so the returned pointer is at offset 3 and the value is `1e5`;
    // the second `e5` is left for the caller to reject.
    EXPECT_EQ(JsonObject::parseValue(run.data(), run.data() + run.size(), v), run.data() + 3);
    EXPECT_EQ(v.number, 1e5);
}

// `jsonArrayElements` returns each element's text trimmed of surrounding spaces, with strings
// still escaped. Commas inside strings and nested containers do not split elements, and text after
// the closing bracket is ignored.
TEST(JsonArrays, Elements) {
    struct Case {
        const char* text;
        bool ok;
        std::vector<std::string> elements;
    };
    const Case cases[] = {
        {"[]", true, {}},
        {" [ ] ", true, {}},
        {"[1, \"a,b\", {\"k\":[2,3]}, null]", true, {"1", "\"a,b\"", "{\"k\":[2,3]}", "null"}},
        {"[true,false,-1.5e3,\"\\u00e9\"] trailing", true, {"true", "false", "-1.5e3", "\"\\u00e9\""}},
        {"[[],[[]],{}]", true, {"[]", "[[]]", "{}"}},
        {"[1,]", false, {}},
        {"[,1]", false, {}},
        {"[1 2]", false, {}},
        {"[1", false, {}},
        {"", false, {}},
        {"   ", false, {}},
        {"{}", false, {}},
        {"[tru]", false, {}},
        {"[x]", false, {}},
        {"[\"unterminated]", false, {}},
        {"[\"bad \\x escape\"]", false, {}},
        {"[{]", false, {}},
    };
    for (const Case& c : cases) {
        // `out` starts non-empty, so every row also proves the vector is replaced; on failure it
        // must end up empty.
        std::vector<std::string> out = {"stale"};
        EXPECT_EQ(jsonArrayElements(c.text, std::strlen(c.text), out), c.ok) << c.text;
        EXPECT_EQ(out, c.elements) << c.text;
    }
}

// Every element must be an object that parses. A number, a string, a malformed object, an unclosed
// array or a top-level object fails the whole call.
TEST(JsonArrays, ObjectArray) {
    std::vector<JsonObject> out;
    ASSERT_TRUE(jsonObjectArray("[{\"a\":1}, {\"b\":\"x\"}]", out));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].num("a", 0), 1.0);
    EXPECT_EQ(out[1].str("b"), "x");

    // Success also replaces earlier contents: the two objects from the previous call are gone.
    EXPECT_TRUE(jsonObjectArray("[]", out));
    EXPECT_TRUE(out.empty());

    const char* failing[] = {"[{\"a\":1},2]", "[\"s\"]", "[{\"a\":}]", "[{\"a\":1}", "{}"};
    for (const char* text : failing) {
        // Three default objects are planted before each failing call, so `empty()` afterwards
        // shows that failure clears `out`.
        out.resize(3);
        EXPECT_FALSE(jsonObjectArray(text, out)) << text;
        EXPECT_TRUE(out.empty()) << text;
    }
}

TEST(JsonWriter, Members) {
    // A writer built with a name opens with an `event` member carrying it.
    JsonWriter w("ping");
    w.integer("t", 5);
    EXPECT_EQ(w.str(), "{\"event\":\"ping\",\"t\":5}");
    // `str()` closes the object only once, so it can be read repeatedly.
    EXPECT_EQ(w.str(), "{\"event\":\"ping\",\"t\":5}");  // closing twice adds no brace

    JsonWriter e;
    EXPECT_EQ(e.str(), "{}");

    JsonWriter m;
    // Empty raw text is written as `null`.
    m.raw("x", "");
    m.raw("list", "[1,2]");
    // `sep` writes the key and separator and returns the buffer, so the caller appends the value
    // text itself.
    m.sep("on") += "true";
    m.num("v", 0.25);
    // The most negative 64-bit value is written exactly, without a double conversion.
    m.integer("big", -9223372036854775807LL - 1);
    m.str("q\"\\\x1f", "a\"b\\c\x1f\n/\x7f\xc3\xa9");
    EXPECT_EQ(m.str(),
              "{\"x\":null,\"list\":[1,2],\"on\":true,\"v\":0.25,\"big\":-9223372036854775808,"
              "\"q\\\"\\\\\\u001f\":\"a\\\"b\\\\c\\u001f\\n/\x7f\xc3\xa9\"}");
}

TEST(JsonWriter, EscapeEveryControlByte) {
    struct Case {
        std::string in;
        const char* out;
    };
    const Case cases[] = {
        {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
        {std::string("\x00", 1), "\\u0000"},
        {"\x01\x0b\x0e\x1f", "\\u0001\\u000b\\u000e\\u001f"},
        {" ~/\x7f\xc3\xa9", " ~/\x7f\xc3\xa9"},
    };
    for (const Case& c : cases) EXPECT_EQ(jsonEscape(c.in), c.out);
}

// What the engine writes goes out in text frames, which must be valid UTF-8: well-formed
// sequences pass unchanged, every byte of an ill-formed one becomes U+FFFD.
TEST(JsonWriter, EscapeKeepsUtf8AndReplacesTheRest) {
    // `r` is the three-byte UTF-8 replacement sequence; each rejected input byte becomes one copy
    // of it.
    const std::string r = "\xef\xbf\xbd";
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // Each byte of a bad sequence is replaced on its own: a three-byte prefix cut short gives two
    // replacements, and the three overlong forms (2 + 3 + 4 bytes) give nine.
    const Case cases[] = {
        {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"},
        {"stray continuation and invalid lead bytes", "a\x80" "b\xff" "c\xc0\xaf" "d", "a" + r + "b" + r + "c" + r + r + "d"},
        {"a sequence cut short, mid-text and at the end", "\xe2\x82x\xf0\x9f\x98", r + r + "x" + r + r + r},
        {"overlong forms", "\xc1\xbf\xe0\x9f\xbf\xf0\x8f\xbf\xbf", r + r + r + r + r + r + r + r + r},
        {"an encoded surrogate, as a lone \\ud800 escape decodes", "\xed\xa0\x80", r + r + r},
        {"past U+10FFFF", "\xf4\x90\x80\x80", r + r + r + r},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(jsonEscape(c.in), c.out) << c.name;
        // Whatever the input, the escaped output must pass `utf8Valid`.
        EXPECT_TRUE(utf8Valid(jsonEscape(c.in))) << c.name;
        // `utf8Valid` on the input agrees with whether escaping left it unchanged.
        EXPECT_EQ(utf8Valid(c.in), c.in == c.out) << c.name;
    }
    // the decoder's own output for a lone surrogate escape comes back valid
    JsonObject o("{\"s\":\"a\\ud800b\"}");
    JsonWriter w("text");
    w.str("text", o.str("s", ""));
    EXPECT_EQ(w.str(), "{\"event\":\"text\",\"text\":\"a" + r + r + r + "b\"}");
}

// Non-finite values become `null`. Integral values up to 2^53 print as integers, with `-0` printed
// as `0`; the literal `9007199254740993.0` already rounds to 2^53, so it prints `…992`. Other
// values use the fewest significant digits, from 15 up, that read back to the same double: `0.1`
// needs 15, `1/3` needs 16 and `0.1+0.2` needs 17.
TEST(JsonWriter, NumberRenderings) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {2.0, "2"},
        {3.0, "3"},
        {-0.0, "0"},
        {-42.0, "-42"},
        {9007199254740993.0, "9007199254740992"},
        {-9007199254740992.0, "-9007199254740992"},
        {18014398509481984.0, "18014398509481984"},  // 2^54: past the integer path, %.17g
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e21, "1e+21"},
        {1e300, "1e+300"},
        {-2.5, "-2.5"},
        {5e-324, "4.94065645841247e-324"},  // 15 digits already read back
    };
    for (const Case& c : cases) EXPECT_EQ(jsonNumberToString(c.value), c.text) << c.text;
}

// Each number written with `num` must parse back bit-equal. Then a string holding every byte from
// 1 to 127 plus multibyte UTF-8 serves as both key and value, so escaping and decoding must invert
// each other for keys too.
TEST(JsonRoundTrip, WriterOutputReadsBack) {
    const double numbers[] = {0.1, 1.0 / 3.0, -1e-7, 123456.789, 1e300, -0.5};
    for (double x : numbers) {
        JsonWriter w("n");
        w.num("v", x);
        JsonObject o(w.str());
        EXPECT_EQ(o.num("v", 0), x) << x;
    }
    std::string every;
    for (int b = 1; b < 128; ++b) every += static_cast<char>(b);
    every += "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
    JsonWriter w;
    w.str(every, every);
    JsonObject o(w.str());
    EXPECT_EQ(o.str(every, "missing"), every);
}

}  // namespace
}  // namespace virel
