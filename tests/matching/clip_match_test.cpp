// The clip-matches file and the ranking of clips for a sample description.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "matching/clip_match_table.h"

namespace virel {
namespace {

// Each refused load must report its own error string and leave the loaded table in force, with one
// clip and vocab "v" after every case. A version given as a string, as an infinite number or not
// at all is refused like version 3, and samples that are an array or are absent both count as no
// samples.
TEST(ClipMatchTable, LoadRefusesWithItsErrorAndKeepsTheTableInForce) {
    ClipMatchTable t;
    std::string error;
    // A table with one clip and a known vocab gives each refused load below something to leave
    // unchanged.
    ASSERT_TRUE(t.loadText(R"({"version":1,"vocab":"v","samples":{},"clips":[{"path":"a.mp4"}]})", error));
    struct Case { const char* text; const char* error; } cases[] = {
        {"{not json", "not JSON"},
        {R"({"version":3,"samples":{}})", "not version 1 or 2"},
        {R"({"version":"1","samples":{}})", "not version 1 or 2"},
        {R"({"version":1e999,"samples":{}})", "not version 1 or 2"},
        {R"({"samples":{}})", "not version 1 or 2"},
        {R"({"version":2,"clips":[]})", "no samples"},
        {R"({"version":2,"samples":[]})", "no samples"},
    };
    for (const Case& c : cases) {
        error.clear();
        EXPECT_FALSE(t.loadText(c.text, error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
        // ASSERT stops the case when a refused load has already replaced the clips, so later
        // checks do not read a different table.
        ASSERT_EQ(t.clips.size(), 1u) << c.text;
        EXPECT_EQ(t.vocab, "v");
    }
    // 2.9's integer part is 2: both versions read the same way.
    EXPECT_TRUE(t.loadText(R"({"version":2.9,"samples":{}})", error));
    // A load that succeeds replaces the whole table: the clip list is emptied, and with no weights
    // object the fields weight falls back to 0.45.
    EXPECT_TRUE(t.clips.empty());
    EXPECT_DOUBLE_EQ(t.fields, 0.45);
}

// Bad values fall back to defaults rather than failing the load. Sentence weight is absent and
// reads 0.35; busy 1e999 reads 0.5 and hub -1e999 reads 0. The absent bright also reads 0.5. A
// clip without a path is dropped, a string where a word list belongs reads empty, a non-string
// list entry becomes "", and non-finite or non-number vector entries become 0. The sample "u2" is
// not an object and is skipped. In "u1", a match without a path is dropped and an infinite score
// reads 0.
TEST(ClipMatchTable, ReadsClipsWeightsAndPrecomputedSamplesWithSafeDefaults) {
    ClipMatchTable t;
    std::string error;
    const char* text = R"({"version":1,"vocab":"w1","sentenceModel":"m",
        "weights":{"fields":0.5,"measured":1e999},
        "clips":[{"name":"no path"},
                 {"path":"a/one.mp4","name":"one","series":"s","busy":1e999,"hub":-1e999,
                  "words":{"pace":"slow","mood":["calm",3],"colour":"red"},
                  "vector":[0.5,"x",1e999,-0.25],
                  "sentence":{"model":"m","scale":0.5,"q":"Av4="}},
                 {"path":"b.mp4","bright":0.25,"vector":{}}],
        "samples":{"u1":{"name":"Kick","sentence":"dry","words":["dry"],
                         "clips":[{"path":"a/one.mp4","score":0.7,"shared":["dry"]},{"score":1},
                                  {"path":"b.mp4","score":1e999}]},
                   "u2":5}})";
    ASSERT_TRUE(t.loadText(text, error)) << error;
    EXPECT_DOUBLE_EQ(t.fields, 0.5);
    EXPECT_DOUBLE_EQ(t.sentence, 0.35);
    EXPECT_DOUBLE_EQ(t.measured, 0.0);  // not finite reads as 0
    ASSERT_EQ(t.clips.size(), 2u);
    const ClipVector& a = t.clips[0];
    EXPECT_EQ(a.words.pace, "slow");
    EXPECT_EQ(a.words.mood, (std::vector<std::string>{"calm", ""}));
    EXPECT_TRUE(a.words.colour.empty());
    EXPECT_EQ(a.vector, (std::vector<double>{0.5, 0.0, 0.0, -0.25}));
    // The sentence bytes 0x02 and 0xFE, read as signed 2 and -2 and multiplied by scale 0.5, give
    // 1.0 and -1.0.
    EXPECT_EQ(a.sentence, (std::vector<double>{1.0, -1.0}));
    EXPECT_DOUBLE_EQ(a.busy, 0.5);
    EXPECT_DOUBLE_EQ(a.bright, 0.5);
    EXPECT_DOUBLE_EQ(a.hub, 0.0);
    EXPECT_DOUBLE_EQ(t.clips[1].bright, 0.25);
    EXPECT_TRUE(t.clips[1].vector.empty());

    ASSERT_EQ(t.samples.size(), 1u);
    // Loaded samples carry ranked false, unlike the results of rank(), which carry ranked true.
    const SampleMatches& s = t.samples.at("u1");
    EXPECT_FALSE(s.ranked);
    EXPECT_EQ(s.name, "Kick");
    ASSERT_EQ(s.matches.size(), 2u);
    EXPECT_DOUBLE_EQ(s.matches[0].score, 0.7);
    EXPECT_DOUBLE_EQ(s.matches[1].score, 0.0);
}

// The decoder skips characters outside the alphabet, such as the newline in "TW\nFu", and stops at
// padding. sentenceOf clears out before it decodes, so a refused model leaves it empty rather than
// holding the earlier result. An empty model name is refused like "n", and a null model pointer
// skips the check.
TEST(ClipMatchTable, Base64SkipsForeignCharactersAndSentenceChecksTheModel) {
    EXPECT_EQ(ClipMatchTable::base64Decode("Av4="), std::string("\x02\xfe", 2));
    EXPECT_EQ(ClipMatchTable::base64Decode("TW\nFu"), "Man");
    EXPECT_EQ(ClipMatchTable::base64Decode("TWE="), "Ma");
    EXPECT_EQ(ClipMatchTable::base64Decode(""), "");

    std::vector<double> out;
    const std::string sentence = R"({"model":"m","scale":0.5,"q":"Av4="})";
    const std::string m = "m", other = "n", none;
    ClipMatchTable::sentenceOf(sentence, &m, out);
    EXPECT_EQ(out, (std::vector<double>{1.0, -1.0}));
    ClipMatchTable::sentenceOf(sentence, &other, out);
    EXPECT_TRUE(out.empty());
    ClipMatchTable::sentenceOf(sentence, &none, out);
    EXPECT_TRUE(out.empty());
    ClipMatchTable::sentenceOf(sentence, nullptr, out);
    EXPECT_EQ(out.size(), 2u);
}

TEST(ClipMatchTable, SharedWordsAndNames) {
    FeelWords sample{"fast", "grainy", "", "heavy", {"calm", "dark"}, {"red"}};
    FeelWords clip{"fast", "smooth", "", "heavy", {"dark", "calm", "calm"}, {"red", "red"}};
    // Shared words follow the sample's order (calm before dark), and the clip's duplicates appear
    // once. This list stops at four words and leaves out red, which the mood-only sample below
    // does get.
    EXPECT_EQ(ClipMatchTable::shared(sample, clip), (std::vector<std::string>{"fast", "heavy", "calm", "dark"}));
    FeelWords moodOnly{"", "", "", "", {"calm", "dark"}, {"red"}};
    EXPECT_EQ(ClipMatchTable::shared(moodOnly, clip), (std::vector<std::string>{"calm", "dark", "red"}));
    // flat lists every non-empty word in field order and skips the empty third field.
    EXPECT_EQ(ClipMatchTable::flat(sample),
              (std::vector<std::string>{"fast", "grainy", "heavy", "calm", "dark", "red"}));

    // Only the last directory part and its final extension are removed. A dot inside a directory
    // name is not an extension, and a leading-dot name is kept whole.
    struct Case { const char* key; const char* name; } cases[] = {
        {"/samples/kit/Kick 01.wav", "Kick 01"}, {".hidden", ".hidden"}, {"a/b.c.d", "b.c"},
        {"plain", "plain"}, {"dir.x/noext", "noext"}, {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(ClipMatchTable::sampleName(c.key), c.name) << c.key;
}

// A clip line for the ranking fixtures: unit word vector (x, y), busy, bright, series, hub.
std::string clip(const char* path, double x, double y, const char* series, double busy = 0.5, double hub = 0) {
    // Every clip carries mood ["dark"], so each one shares "dark" with kMeaning. Bright is left
    // out and reads the default 0.5.
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  R"({"path":"%s","name":"%s","series":"%s","vector":[%g,%g],"busy":%g,"hub":%g,)"
                  R"("words":{"mood":["dark"]}})",
                  path, path, series, x, y, busy, hub);
    return buf;
}

// For example, ("e", 3) gives "e3", and an empty prefix gives the series names "0" to "19".
std::string numbered(const char* prefix, int i) {
    std::string s(prefix);
    s.append(std::to_string(i));
    return s;
}

ClipMatchTable tableOf(const std::vector<std::string>& clips) {
    // Vocab "w" matches the vocab of kMeaning's word vector, so its vectors are compared with the
    // clips' vectors.
    std::string text = R"({"version":2,"vocab":"w","sentenceModel":"m","samples":{},"clips":[)";
    for (size_t i = 0; i < clips.size(); ++i) {
        if (i) text += ',';
        text += clips[i];
    }
    text += "]}";
    ClipMatchTable t;
    std::string error;
    EXPECT_TRUE(t.loadText(text, error)) << error;
    return t;
}

// Measured busy and bright of 0.5 equal the clip defaults, so only clips given another busy value
// lose points there.
const char* kMeaning = R"({"heard":{"sentence":"a dark hit","mood":["dark"],"pace":"fast"},
    "measured":{"busy":0.5,"bright":0.5},"vectors":{"vocab":"w","words":[1,0]}})";

// The expected scores fit 0.2 + 0.45 × (1 + cosine) / 2: same (cosine 1) gives 0.65, across (0)
// gives 0.425 and opposite (-1) gives 0.2. Busy loses 0.05 against the measured 0.5. Generic
// scores like same but is ranked last, so hub moves a clip in the order without changing its
// score. Across stays ahead of tie on equal scores.
TEST(ClipMatchTable, ScoresAndStableRanking) {
    ClipMatchTable t = tableOf({clip("same", 1, 0, "a"), clip("opposite", -1, 0, "b"),
                                clip("across", 0, 1, "c"), clip("tie", 0, 1, "d"), clip("busy", 1, 0, "e", 1.0),
                                clip("generic", 1, 0, "f", 0.5, 0.5)});
    auto r = t.rank(kMeaning, "/s/Hit.wav");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->ranked);
    EXPECT_EQ(r->name, "Hit");
    EXPECT_EQ(r->sentence, "a dark hit");
    // Pace comes before mood in the sample's words.
    EXPECT_EQ(r->words, (std::vector<std::string>{"fast", "dark"}));
    struct Want { const char* path; double score; } want[] = {
        {"same", 0.65}, {"busy", 0.6}, {"across", 0.425}, {"tie", 0.425}, {"opposite", 0.2}, {"generic", 0.65},
    };
    ASSERT_EQ(r->matches.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(r->matches[i].path, want[i].path) << i;
        EXPECT_DOUBLE_EQ(r->matches[i].score, want[i].score) << i;
    }
    EXPECT_EQ(r->matches[0].shared, (std::vector<std::string>{"dark"}));

    // A different vocabulary drops the word vectors: every field score is 0.5.
    auto other = t.rank(R"({"vectors":{"vocab":"x","words":[1,0]}})", "k");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->matches[0].path, "same");  // ties keep library order
    EXPECT_DOUBLE_EQ(other->matches[0].score, 0.425);
}

TEST(ClipMatchTable, SeriesLimitAndMatchCap) {
    std::vector<std::string> clips = {clip("s1", 1, 0, "one"), clip("s2", 0.9, 0, "one"), clip("s3", 0.8, 0, "one"),
                                      clip("other", 0.1, 0, "two")};
    for (int i = 0; i < 20; ++i) clips.push_back(clip(numbered("e", i).c_str(), 0, 0, ""));
    // The e-clips have zero vectors, so "other", at (0.1, 0), ranks above them.
    auto r = ClipMatchTable(tableOf(clips)).rank(kMeaning, "k");
    ASSERT_TRUE(r);
    // Each series gives at most two matches: s3 is dropped, and the empty series name is limited
    // to two like any other.
    ASSERT_EQ(r->matches.size(), 5u);  // two of "one", "other", two of the unnamed series
    EXPECT_EQ(r->matches[0].path, "s1");
    EXPECT_EQ(r->matches[1].path, "s2");
    EXPECT_EQ(r->matches[2].path, "other");

    std::vector<std::string> many;
    for (int i = 0; i < 20; ++i) many.push_back(clip(numbered("c", i).c_str(), 0, 0, numbered("", i).c_str()));
    auto capped = tableOf(many).rank(kMeaning, "k");
    ASSERT_TRUE(capped);
    // Twenty clips in twenty distinct series are still cut to twelve matches.
    EXPECT_EQ(capped->matches.size(), 12u);
}

TEST(ClipMatchTable, NothingToRankAndOverflowingVectorsRankLast) {
    ClipMatchTable empty;
    // An empty table ranks nothing. Each malformed meaning below (empty, an array, broken JSON, an
    // empty heard object, or vectors that are not an object) also gives no result.
    EXPECT_FALSE(empty.rank(kMeaning, "k"));
    ClipMatchTable t = tableOf({clip("huge", 1e300, 1e300, "a"), clip("plain", 1, 0, "b")});
    for (const char* bad : {"", "[1]", "{broken", R"({"heard":{}})", R"({"vectors":5})"}) {
        EXPECT_FALSE(t.rank(bad, "k")) << bad;
    }
    // 1e300 * 1e300 overflows to inf in one clip and to -inf against the other word vector;
    // their sum is NaN, which must not reach the sort or the score.
    auto r = t.rank(R"({"vectors":{"vocab":"w","words":[1e300,-1e300]}})", "k");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->matches.size(), 2u);
    for (const ClipMatch& m : r->matches) EXPECT_TRUE(std::isfinite(m.score)) << m.path;
}

}  // namespace
}  // namespace virel
