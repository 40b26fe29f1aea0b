// Runs the audio link's fuzz entry over its seed corpus, every prefix of each seed (messages cut
// anywhere) and each seed with one byte at a time replaced by a byte that changes meaning, so
// every build, the sanitizer builds included, exercises it. libFuzzer searches further in CI.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/corpus.h"
#include "fuzz_targets.h"

namespace {

std::vector<std::string> seeds() { return virel::test::readCorpus(VIREL_SOURCE_DIR "/tests/audiolink/fuzz/corpus"); }

void run(const std::string& s) { virel::fuzz::audioLinkMessages(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

TEST(AudioLinkFuzzReplay, SeedsPrefixesAndSubstitutions) {
    const std::vector<std::string> all = seeds();
    ASSERT_GE(all.size(), 4u);
    for (const std::string& seed : all) {
        for (size_t n = 0; n <= seed.size(); ++n) run(seed.substr(0, n));
        for (size_t i = 0; i < seed.size(); i += 3) {
            for (char c : {'9', '-', '}', ']', '"', '\n'}) {
                std::string s = seed;
                s[i] = c;
                run(s);
            }
        }
    }
}

}  // namespace
