/*
 * Parses the clip-matches JSON text into a table and ranks the table's clips against one sample's
 * "meaning" JSON. loadText builds a fresh table and replaces the old one only once every required
 * part has been read. rank scores each clip as a weighted blend of a word-vector dot product, a
 * sentence-embedding dot product and how close the measured busy and bright values are. Clips are
 * ordered by that score minus the clip's hub value, capped per series and in total. The helpers
 * decode base64 signed-byte embeddings and collect the feel words two descriptions share.
 */
#include "matching/clip_match_table.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <unordered_map>

#include "net/json.h"

namespace virel {
namespace {

// The file is written by an outside tool: a number that is not finite must not poison a score
// (NaN would make the ranking sort's order undefined) or be written back as null.
double finiteOr(double x, double def) { return std::isfinite(x) ? x : def; }

// A missing member, or one that is not a number, gives def; a number that is present but not
// finite gives nonFinite, so a caller can treat the two cases differently.
double numberOf(const JsonObject& o, std::string_view name, double def, double nonFinite) {
    const JsonValue* v = o.find(name);
    if (!v || v->kind != JsonValue::Number) return def;
    return finiteOr(v->number, nonFinite);
}

// Walks a's length only, so b must be at least as long; rank calls it only when both sizes are
// equal and non-zero.
double dot(const std::vector<double>& a, const std::vector<double>& b) {
    double sum = 0.0;
    for (size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
    return sum;
}

// Characters outside the 64-symbol alphabet, including '=' padding and whitespace, give -1, and
// base64Decode skips them.
int base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Words of a's list, once per occurrence in b, sorted and without repeats.
std::vector<std::string> sharedList(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // The nested loop pushes w once for every match, so a={"warm","warm"} with b={"warm"} pushes
    // it twice; the sort and unique then reduce the result to one "warm".
    std::vector<std::string> out;
    for (const std::string& w : a) {
        for (const std::string& x : b) {
            if (x == w) out.push_back(w);
        }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace

// A failure at any of the three checks below returns before next replaces *this, so a bad file
// leaves the previous table in use.
bool ClipMatchTable::loadText(const std::string& text, std::string& error) {
    JsonObject top;
    if (!top.parse(text.data(), text.size())) {
        error = "not JSON";
        return false;
    }
    const JsonValue* version = top.find("version");
    // The version is truncated before the range check: 1.9 passes as version 1, 0.5 fails, and a
    // missing or non-numeric "version" reads as 0 and fails.
    const double v = version && version->kind == JsonValue::Number ? version->number : 0.0;
    if (!std::isfinite(v) || std::trunc(v) < 1.0 || std::trunc(v) > 2.0) {
        error = "not version 1 or 2";
        return false;
    }
    const JsonValue* samplesValue = top.find("samples");
    if (!samplesValue || samplesValue->kind != JsonValue::Object) {
        error = "no samples";
        return false;
    }

    // Everything is read into next first; only the final move into *this replaces the live table.
    ClipMatchTable next;
    next.vocab = top.str("vocab");
    next.sentenceModel = top.str("sentenceModel");
    JsonObject weights(top.raw("weights"));
    // A missing weight keeps its default, while a non-finite one becomes 0 and drops that term
    // from every score.
    next.fields = numberOf(weights, "fields", kDefaultFields, 0.0);
    next.sentence = numberOf(weights, "sentence", kDefaultSentence, 0.0);
    next.measured = numberOf(weights, "measured", kDefaultMeasured, 0.0);

    std::vector<JsonObject> clipObjects;
    const JsonValue* clipsValue = top.find("clips");
    // Without a "clips" array the table has no clips, and rank then returns nothing for every
    // sample.
    if (clipsValue && clipsValue->kind == JsonValue::Array) jsonObjectArray(clipsValue->text, clipObjects);
    for (const JsonObject& o : clipObjects) {
        ClipVector c;
        c.path = o.str("path");
        // A clip without a path can never be played or matched, so it is dropped.
        if (c.path.empty()) continue;
        c.name = o.str("name");
        c.series = o.str("series");
        readWords(o.raw("words"), c.words);
        numbers(o.raw("vector"), c.vector);
        // No model check happens here; only the sample's embedding is checked against
        // sentenceModel when rank runs.
        sentenceOf(o.raw("sentence"), nullptr, c.sentence);
        // A missing or non-finite busy or bright value reads as the midpoint 0.5, so that clip's
        // measured score stays neutral rather than extreme.
        c.busy = numberOf(o, "busy", 0.5, 0.5);
        c.bright = numberOf(o, "bright", 0.5, 0.5);
        c.hub = numberOf(o, "hub", 0.0, 0.0);
        next.clips.push_back(std::move(c));
    }

    JsonObject samplesObject(samplesValue->text);
    for (const auto& [key, value] : samplesObject.members()) {
        // A member that is not an object is skipped and does not fail the load.
        if (value.kind != JsonValue::Object) continue;
        JsonObject s(value.text);
        SampleMatches m;
        m.name = s.str("name");
        m.sentence = s.str("sentence");
        jsonStrings(s.raw("words"), m.words);
        std::vector<JsonObject> matchObjects;
        const JsonValue* list = s.find("clips");
        if (list && list->kind == JsonValue::Array) jsonObjectArray(list->text, matchObjects);
        for (const JsonObject& mo : matchObjects) {
            ClipMatch cm;
            cm.path = mo.str("path");
            if (cm.path.empty()) continue;
            cm.name = mo.str("name");
            cm.score = numberOf(mo, "score", 0.0, 0.0);
            jsonStrings(mo.raw("shared"), cm.shared);
            m.matches.push_back(std::move(cm));
        }
        // Entries read from the file are precomputed rankings, unlike those rank returns.
        m.ranked = false;
        next.samples[key] = std::move(m);
    }

    *this = std::move(next);
    return true;
}

void ClipMatchTable::readWords(const std::string& text, FeelWords& out) {
    // Resetting first means unparsable text leaves every field empty rather than keeping old
    // words.
    out = FeelWords{};
    JsonObject o;
    if (!o.parse(text.data(), text.size())) return;
    out.pace = o.str("pace");
    out.texture = o.str("texture");
    out.space = o.str("space");
    out.weight = o.str("weight");
    jsonStrings(o.raw("mood"), out.mood);
    jsonStrings(o.raw("colour"), out.colour);
}

void ClipMatchTable::numbers(const std::string& text, std::vector<double>& out) {
    out.clear();
    std::vector<std::string> elements;
    if (!jsonArrayElements(text, elements)) return;
    out.reserve(elements.size());
    // strtod returns 0 when an element is not a number, and finiteOr turns inf or NaN into 0, so
    // the vector keeps one entry per element.
    for (const std::string& e : elements) out.push_back(finiteOr(std::strtod(e.c_str(), nullptr), 0.0));
}

void ClipMatchTable::sentenceOf(const std::string& text, const std::string* model, std::vector<double>& out) {
    out.clear();
    JsonObject o;
    if (!o.parse(text.data(), text.size())) return;
    // With a model given, an empty sentenceModel rejects every embedding, so sentenceScore is 0
    // for all clips when the file names no model.
    if (model && (model->empty() || o.str("model") != *model)) return;
    const double scale = numberOf(o, "scale", 0.0, 0.0);
    const std::string bytes = base64Decode(o.str("q"));
    out.reserve(bytes.size());
    // Each byte is reinterpreted as int8 (-128..127) and multiplied by scale; a missing scale
    // gives a vector of the right length that is all zeros.
    for (char b : bytes) out.push_back(scale * static_cast<double>(static_cast<int8_t>(b)));
}

void ClipMatchTable::jsonStrings(const std::string& text, std::vector<std::string>& out) {
    out.clear();
    std::vector<std::string> elements;
    if (!jsonArrayElements(text, elements)) return;
    for (const std::string& e : elements) {
        JsonObject wrapped;
        // Each element is wrapped as the value of an object so JsonObject's string decoding can be
        // reused; an element that does not parse is dropped.
        const std::string probe = "{\"s\":" + e + "}";
        if (wrapped.parse(probe.data(), probe.size())) out.push_back(wrapped.str("s"));
    }
}

std::string ClipMatchTable::base64Decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    // Each valid character adds 6 bits, and a byte is emitted whenever 8 are pending; "AAE" gives
    // values 0,0,4 and emits bytes 0 and 1. acc is never masked, because the unsigned shift drops
    // high bits and only the low bits+8 are read.
    for (unsigned char c : text) {
        const int v = base64Value(c);
        if (v < 0) continue;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

std::vector<std::string> ClipMatchTable::flat(const FeelWords& w) {
    std::vector<std::string> out;
    // The slot words come first in a fixed order with empty ones skipped, then every mood and
    // colour entry, repeats included.
    for (const std::string* s : {&w.pace, &w.texture, &w.space, &w.weight}) {
        if (!s->empty()) out.push_back(*s);
    }
    out.insert(out.end(), w.mood.begin(), w.mood.end());
    out.insert(out.end(), w.colour.begin(), w.colour.end());
    return out;
}

std::vector<std::string> ClipMatchTable::shared(const FeelWords& a, const FeelWords& b) {
    std::vector<std::string> out;
    const std::string* as[] = {&a.pace, &a.texture, &a.space, &a.weight};
    const std::string* bs[] = {&b.pace, &b.texture, &b.space, &b.weight};
    // A slot word counts only when both sides hold the same non-empty word in the same slot.
    for (int i = 0; i < 4; ++i) {
        if (!as[i]->empty() && *as[i] == *bs[i]) out.push_back(*as[i]);
    }
    for (const auto& list : {sharedList(a.mood, b.mood), sharedList(a.colour, b.colour)}) {
        out.insert(out.end(), list.begin(), list.end());
    }
    // Slot matches were appended first, so the cap of four keeps them ahead of mood and colour
    // overlaps.
    if (out.size() > 4) out.resize(4);
    return out;
}

std::string ClipMatchTable::sampleName(std::string_view key) {
    const size_t slash = key.rfind('/');
    std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
    const size_t dot = name.rfind('.');
    // "kits/snare.wav" gives "snare" and "a/b.c.d" gives "b.c"; ".hidden" keeps its leading dot
    // because a dot at position 0 is not treated as an extension.
    if (dot != std::string_view::npos && dot != 0) name = name.substr(0, dot);
    return std::string(name);
}

std::optional<SampleMatches> ClipMatchTable::rank(const std::string& meaning, std::string_view sampleKey) const {
    if (clips.empty() || meaning.empty()) return std::nullopt;
    JsonObject m;
    if (!m.parse(meaning.data(), meaning.size())) return std::nullopt;
    JsonObject vectors;
    const std::string vectorsText = m.raw("vectors");
    if (!vectors.parse(vectorsText.data(), vectorsText.size())) return std::nullopt;

    std::vector<double> sampleWords;
    // Word vectors are comparable only when built from the same vocabulary; otherwise sampleWords
    // stays empty and every fieldScore is the neutral 0.5.
    if (vectors.str("vocab") == vocab) numbers(vectors.raw("words"), sampleWords);
    std::vector<double> sampleSentence;
    sentenceOf(vectors.raw("sentence"), &sentenceModel, sampleSentence);
    JsonObject measuredObject(m.raw("measured"));
    const double busy = numberOf(measuredObject, "busy", 0.5, 0.5);
    const double bright = numberOf(measuredObject, "bright", 0.5, 0.5);

    const size_t n = clips.size();
    std::vector<double> scores(n);
    std::vector<double> keys(n);
    for (size_t i = 0; i < n; ++i) {
        const ClipVector& c = clips[i];
        // Maps a dot product from -1..1 onto 0..1, so 0.6 becomes 0.8.
        const double fieldScore = !sampleWords.empty() && sampleWords.size() == c.vector.size()
                                      ? (dot(sampleWords, c.vector) + 1.0) / 2.0
                                      : 0.5;
        const double sentenceScore = !sampleSentence.empty() && sampleSentence.size() == c.sentence.size()
                                         ? dot(sampleSentence, c.sentence)
                                         : 0.0;
        // This is 1 minus the mean distance: busy 0.8 vs 0.4 and bright 0.5 vs 0.7 give
        // 1-(0.4+0.2)/2 = 0.7; with the default weights and no sentence, 0.45*0.8+0.2*0.7 = 0.50.
        const double measuredScore = 1.0 - (std::fabs(busy - c.busy) + std::fabs(bright - c.bright)) / 2.0;
        // Finite inputs can still overflow (huge vectors): inf - inf is NaN, and a NaN key
        // breaks the sort's ordering, so such a clip ranks last with a score of 0.
        const double score = finiteOr(fields * fieldScore + sentence * sentenceScore + measured * measuredScore, 0.0);
        scores[i] = score;
        // The hub value lowers only the sort key, so a generic clip ranks lower while its reported
        // score excludes the hub.
        const double key = score - c.hub;
        keys[i] = std::isnan(key) ? -HUGE_VAL : key;
    }
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t{0});
    // stable_sort keeps file order among equal keys, so ties rank the same way on every call.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] > keys[b]; });

    SampleMatches out;
    out.name = sampleName(sampleKey);
    JsonObject heard(m.raw("heard"));
    out.sentence = heard.str("sentence");
    FeelWords sampleFeel;
    readWords(m.raw("heard"), sampleFeel);
    out.words = flat(sampleFeel);
    out.ranked = true;

    std::unordered_map<std::string, int> perSeries;
    // perSeries counts every clip it visits, including skipped ones, so only the first two of a
    // series get in; clips with an empty series all share the "" family and are capped too.
    for (size_t i : order) {
        if (out.matches.size() >= kMaxMatches) break;
        const ClipVector& c = clips[i];
        if (++perSeries[c.series] > kPerSeries) continue;
        ClipMatch match;
        match.path = c.path;
        match.name = c.name;
        // Rounded to three decimals for display, so 0.50049 becomes 0.5.
        match.score = std::round(scores[i] * 1000.0) / 1000.0;
        match.shared = shared(sampleFeel, c.words);
        out.matches.push_back(std::move(match));
    }
    return out;
}

}  // namespace virel
