// The clip chooser: the file's life cycle, rankings per instrument channel, the weighted pick
// that avoids what was just shown, and the "clipMatches" channel description.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "common/temp_dir.h"
#include "matching/clip_chooser.h"
#include "net/json.h"

namespace virel {
namespace {

// Clips c0..c(n-1), each in its own series with falling word-vector agreement, so a sample with
// the word vector [1] ranks them in that order; "u1" is a precomputed sample naming p0 and p1.
std::string matchesFile(int n) {
    std::string text = R"({"version":1,"vocab":"w","samples":{"u1":{"name":"Pre","clips":[{"path":"p0"},{"path":"p1"}]}},"clips":[)";
    for (int i = 0; i < n; ++i) {
        char clip[128];
        std::snprintf(clip, sizeof clip, R"(%s{"path":"c%d","series":"%d","vector":[%g]})", i ? "," : "", i, i,
                      1.0 - i * 0.1);
        text += clip;
    }
    return text + "]}";
}

const std::string kMeaning = R"({"heard":{"sentence":"s"},"vectors":{"vocab":"w","words":[1]}})";

void touch(const std::string& path, int seconds) {
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() + std::chrono::seconds(seconds));
}

TEST(ClipChooser, FileLifecycle) {
    test::TempDir dir;
    const std::string path = dir.file("clip-matches.json");
    ClipChooser chooser(path);
    chooser.refresh();  // no file yet
    EXPECT_EQ(chooser.rankable(), 0u);

    dir.write("clip-matches.json", matchesFile(3));
    chooser.refresh();
    EXPECT_EQ(chooser.rankable(), 3u);
    chooser.sampleLoaded(2, "/s/a.wav", "", kMeaning);

    // A broken rewrite keeps the table in force; a good one later replaces it.
    dir.write("clip-matches.json", "{broken");
    touch(path, 5);
    chooser.refresh();
    EXPECT_EQ(chooser.rankable(), 3u);
    dir.write("clip-matches.json", matchesFile(5));
    touch(path, 10);
    chooser.refresh();
    EXPECT_EQ(chooser.rankable(), 5u);

    // The file disappears: the table empties but rankings already stored still serve.
    std::filesystem::remove(path);
    chooser.refresh();
    EXPECT_EQ(chooser.rankable(), 0u);
    EXPECT_FALSE(chooser.pick(0, 2, "").empty());

    // A directory in the file's place is not read.
    std::filesystem::create_directory(path);
    chooser.refresh();
    EXPECT_EQ(chooser.rankable(), 0u);
}

std::unique_ptr<ClipChooser> loadedChooser(const test::TempDir& dir, int clips) {
    const std::string path = dir.write("m.json", matchesFile(clips));
    auto chooser = std::make_unique<ClipChooser>(path);
    chooser->refresh();
    return chooser;
}

TEST(ClipChooser, SampleKeysRankingsAndAnswers) {
    test::TempDir dir;
    auto owned = loadedChooser(dir, 3);
    ClipChooser& chooser = *owned;
    chooser.sampleLoaded(0, "/s/a.wav", "", kMeaning);
    chooser.sampleLoaded(1, "/s/b.wav", "u1", "");  // no description: the precomputed ranking serves
    chooser.sampleLoaded(3, "/s/c.wav", "nope", "");
    chooser.sampleLoaded(32, "/s/x.wav", "", kMeaning);
    chooser.sampleLoaded(-1, "/s/x.wav", "", kMeaning);

    EXPECT_EQ(chooser.sampleKey(0), "/s/a.wav");
    EXPECT_EQ(chooser.sampleKey(1), "u1");
    EXPECT_EQ(chooser.sampleKey(5), "");
    EXPECT_EQ(chooser.sampleKey(32), "");
    EXPECT_EQ(chooser.pick(0, 3, ""), "");  // no ranking of its own and no precomputed one
    EXPECT_EQ(chooser.pick(0, 5, ""), "");
    EXPECT_EQ(chooser.pick(8, 0, ""), "");
    EXPECT_EQ(chooser.pick(0, 32, ""), "");
    const std::string pre = chooser.pick(1, 1, "");
    EXPECT_TRUE(pre == "p0" || pre == "p1") << pre;

    EXPECT_FALSE(chooser.answered(0, 0));
    chooser.played(0, 0, "c1");
    EXPECT_TRUE(chooser.answered(0, 0));
    EXPECT_FALSE(chooser.answered(1, 0));
    EXPECT_FALSE(chooser.answered(0, 5));  // an empty sample key is never answered
    chooser.played(1, 5, "c0");
    EXPECT_FALSE(chooser.answered(1, 5));
    chooser.sampleLoaded(0, "/s/new.wav", "", kMeaning);
    EXPECT_FALSE(chooser.answered(0, 0));
    EXPECT_FALSE(chooser.answered(8, 0));
    EXPECT_FALSE(chooser.answered(-1, 0));
}

TEST(ClipChooser, PickPassesOverCurrentRecentAndMissingClips) {
    test::TempDir dir;
    struct Case { std::vector<std::string> recent; std::string current; std::set<std::string> missing; std::set<std::string> allowed; } cases[] = {
        {{}, "c0", {}, {"c1", "c2"}},
        {{"c1"}, "c0", {}, {"c2"}},
        {{"c1", "c2"}, "c0", {}, {"c1", "c2"}},  // nothing new: the recent clips come back
        {{}, "", {"c0", "c1"}, {"c2"}},
        {{}, "c2", {"c0", "c1"}, {}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        auto chooser = loadedChooser(dir, 3);
        ClipChooser& fresh = *chooser;
        fresh.seed(7);
        fresh.clipExists = [&](const std::string& clip) { return !c.missing.count(clip); };
        fresh.sampleLoaded(0, "/s/a.wav", "", kMeaning);
        for (auto it = c.recent.rbegin(); it != c.recent.rend(); ++it) fresh.played(0, 0, *it);
        for (int draw = 0; draw < 40; ++draw) {
            const std::string got = fresh.pick(0, 0, c.current);
            if (c.allowed.empty()) {
                EXPECT_EQ(got, "") << i;
            } else {
                EXPECT_TRUE(c.allowed.count(got)) << i << " got " << got;
            }
        }
    }
}

TEST(ClipChooser, DrawFavoursTheBestOfSixCandidates) {
    test::TempDir dir;
    auto owned = loadedChooser(dir, 10);
    ClipChooser& chooser = *owned;
    chooser.seed(0x2545F491u);
    chooser.sampleLoaded(4, "/s/a.wav", "", kMeaning);
    std::map<std::string, int> seen;
    const int draws = 4200;
    for (int i = 0; i < draws; ++i) ++seen[chooser.pick(2, 4, "")];
    // Weights 6..1 over 21: only the six best appear, in roughly those shares.
    ASSERT_EQ(seen.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        const double share = seen[std::string(1, 'c').append(std::to_string(i))] / double(draws);
        EXPECT_NEAR(share, (6 - i) / 21.0, 0.03) << i;
    }
}

TEST(ClipChooser, RecentListKeepsFourMostRecentFirst) {
    test::TempDir dir;
    auto owned = loadedChooser(dir, 6);
    ClipChooser& chooser = *owned;
    chooser.sampleLoaded(0, "/s/a.wav", "", kMeaning);
    for (const char* clip : {"c0", "c1", "c2", "c3", "c0", "c4"}) chooser.played(0, 0, clip);
    // recent now c4 c0 c3 c2: the first pass leaves only c1 and c5.
    for (int i = 0; i < 30; ++i) {
        const std::string got = chooser.pick(0, 0, "");
        EXPECT_TRUE(got == "c1" || got == "c5") << got;
    }
}

TEST(ClipChooser, EncodesAChannelForClients) {
    test::TempDir dir;
    auto owned = loadedChooser(dir, 8);
    ClipChooser& chooser = *owned;
    chooser.clipExists = [](const std::string& clip) { return clip != "c1"; };
    chooser.sampleLoaded(0, "/s/Kick \"1\".wav", "id9", kMeaning);
    chooser.sampleLoaded(1, "/s/b.wav", "u1", "");

    EXPECT_EQ(chooser.encodeChannel(1, 7), R"({"channel":1,"audio":7,"sample":null,"clips":[]})");
    EXPECT_EQ(chooser.encodeChannel(0, -1), R"({"channel":0,"audio":-1,"sample":null,"clips":[]})");

    JsonObject pushed(chooser.encodeChannel(0, 0));
    JsonObject sample(pushed.raw("sample"));
    EXPECT_EQ(sample.str("uid"), "id9");
    EXPECT_EQ(sample.str("name"), "Kick \"1\"");
    EXPECT_EQ(sample.str("from"), "pushed");
    std::vector<JsonObject> clips;
    ASSERT_TRUE(jsonObjectArray(pushed.raw("clips"), clips));
    ASSERT_EQ(clips.size(), 6u);
    const char* order[] = {"c0", "c2", "c3", "c4", "c5", "c6"};  // c1 cannot play
    for (int i = 0; i < 6; ++i) EXPECT_EQ(clips[i].str("path"), order[i]);
    EXPECT_EQ(clips[0].num("score", -1), 0.65);

    JsonObject table(chooser.encodeChannel(1, 1));
    EXPECT_EQ(JsonObject(table.raw("sample")).str("from"), "table");
    EXPECT_EQ(ClipChooser::strings({"a", "b\"c"}), R"(["a","b\"c"])");
    EXPECT_EQ(ClipChooser::strings({}), "[]");
}

}  // namespace
}  // namespace virel
