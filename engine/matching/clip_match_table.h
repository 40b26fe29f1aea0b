#pragma once
// ClipMatchTable: the clip-matches file (a description of every library clip, prepared by an
// outside tool) and the ranking of those clips for one sample description from the instrument.
//
// Pure data and functions: no locks, no I/O, no logging. The clip chooser owns one table under
// its own lock and feeds it the file text; ranking runs on the audio link thread when a sample
// loads, never per frame.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace virel {

struct FeelWords {
    std::string pace;
    std::string texture;
    std::string space;
    std::string weight;
    std::vector<std::string> mood;
    std::vector<std::string> colour;
};

struct ClipVector {
    std::string path;
    std::string name;
    std::string series;  // clips of one series are a family: a ranking shows at most two
    FeelWords words;
    std::vector<double> vector;
    std::vector<double> sentence;
    double busy = 0.5;
    double bright = 0.5;
    double hub = 0.0;  // how generic the clip is; subtracted from its ranking key
};

struct ClipMatch {
    std::string path;
    std::string name;
    double score = 0.0;
    std::vector<std::string> shared;
};

struct SampleMatches {
    std::string name;
    std::string sentence;
    std::vector<std::string> words;
    std::vector<ClipMatch> matches;  // best first
    bool ranked = false;             // true: computed by rank; false: precomputed in the file
};

struct ClipMatchTable {
    static constexpr double kDefaultFields = 0.45;
    static constexpr double kDefaultSentence = 0.35;
    static constexpr double kDefaultMeasured = 0.2;
    static constexpr size_t kMaxMatches = 12;
    static constexpr int kPerSeries = 2;

    std::map<std::string, SampleMatches> samples;
    std::vector<ClipVector> clips;
    std::string vocab;
    std::string sentenceModel;
    double fields = kDefaultFields;
    double sentence = kDefaultSentence;
    double measured = kDefaultMeasured;

    // Replaces the whole table with the file text's contents. On failure the table is left as
    // it was and error is "not JSON", "not version 1 or 2" or "no samples".
    bool loadText(const std::string& text, std::string& error);

    // Ranks the clips for a sample description (the instrument's "meaning" object). Nothing when
    // there are no clips, the description does not parse, or it has no readable "vectors".
    std::optional<SampleMatches> rank(const std::string& meaning, std::string_view sampleKey) const;

    static void readWords(const std::string& text, FeelWords& out);
    // Array elements read with strtod; anything that is not a finite number reads as 0.
    static void numbers(const std::string& text, std::vector<double>& out);
    // An embedding quantised to signed bytes. A non-null model must be non-empty and equal the
    // object's "model", or out stays empty.
    static void sentenceOf(const std::string& text, const std::string* model, std::vector<double>& out);
    static void jsonStrings(const std::string& text, std::vector<std::string>& out);
    static std::string base64Decode(std::string_view text);
    static std::vector<std::string> flat(const FeelWords& w);
    static std::vector<std::string> shared(const FeelWords& a, const FeelWords& b);
    // The display name of a sample key: after the last '/', without its extension.
    static std::string sampleName(std::string_view key);
};

}  // namespace virel
