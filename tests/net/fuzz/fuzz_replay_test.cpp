// Runs the fuzz entry points over their seed corpus and a bounded number of deterministic
// mutations of it, so that every build (including the sanitizer builds) exercises them. The
// open-ended search runs under libFuzzer in CI.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include "common/corpus.h"
#include "fuzz_targets.h"

namespace virel {
namespace {

std::vector<std::string> corpus(const std::string& name) {
    return test::readCorpus(VIREL_SOURCE_DIR "/tests/net/fuzz/corpus/" + name);
}

// Byte flips, insertions, deletions, splices and copies of "interesting" bytes.
std::string mutate(const std::string& seed, const std::vector<std::string>& all, std::mt19937& rng) {
    static const char kInteresting[] = "{}[]\",:\\u0e+-.tfn \x00\x7f\x80\xff\x7e\xfe";
    std::string s = seed;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < edits; ++i) {
        const size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
        switch (rng() % 6) {
            case 0:
                if (pos < s.size()) s[pos] = static_cast<char>(s[pos] ^ (1 << (rng() % 8)));
                break;
            case 1:
                s.insert(pos, 1, kInteresting[rng() % (sizeof(kInteresting) - 1)]);
                break;
            case 2:
                if (pos < s.size()) s.erase(pos, 1 + rng() % 4);
                break;
            case 3: {
                const std::string& other = all[rng() % all.size()];
                if (!other.empty()) {
                    const size_t from = rng() % other.size();
                    s.insert(pos, other.substr(from, 1 + rng() % 16));
                }
                break;
            }
            case 4:
                if (pos < s.size()) s[pos] = static_cast<char>(rng());
                break;
            default:
                s = s.substr(0, pos);
        }
    }
    return s;
}

void exercise(const char* name, void (*target)(const uint8_t*, size_t)) {
    const std::vector<std::string> seeds = corpus(name);
    ASSERT_FALSE(seeds.empty()) << name;
    for (const std::string& s : seeds) {
        // An exact-size heap copy, so that a read past the end is caught by ASan.
        std::vector<uint8_t> exact(s.begin(), s.end());
        target(exact.data(), exact.size());
    }
    std::mt19937 rng(20240611);
    for (int i = 0; i < 100000; ++i) {
        const std::string m = mutate(seeds[rng() % seeds.size()], seeds, rng);
        std::unique_ptr<uint8_t[]> exact(new uint8_t[m.size() + (m.empty() ? 1 : 0)]);
        std::memcpy(exact.get(), m.data(), m.size());
        target(exact.get(), m.size());
    }
}

TEST(FuzzReplay, JsonObjectParse) { exercise("json_object", fuzz::jsonObject); }
TEST(FuzzReplay, JsonArrayElements) { exercise("json_array", fuzz::jsonArray); }
TEST(FuzzReplay, WsAssemblerNext) { exercise("ws_assembler", fuzz::wsAssembler); }
TEST(FuzzReplay, CubeTableParse) { exercise("cube_table", fuzz::cubeTable); }
TEST(FuzzReplay, FeedFrame) { exercise("feed_frame", fuzz::feedFrame); }
TEST(FuzzReplay, FeedControl) { exercise("feed_control", fuzz::feedControl); }
TEST(FuzzReplay, MidiBindingRead) { exercise("midi_binding", fuzz::midiBinding); }
TEST(FuzzReplay, ClipMatchesLoadAndRank) { exercise("clip_matches", fuzz::clipMatches); }
TEST(FuzzReplay, OnkaFxFileParse) { exercise("onka_fx", fuzz::onkaFxFile); }
TEST(FuzzReplay, PresetFileRead) { exercise("preset_file", fuzz::presetFile); }

}  // namespace
}  // namespace virel
