// The MIDI binding fuzz target over its seed corpus, so that every build (the sanitizer builds
// too) runs it; the open-ended search runs under libFuzzer in CI (tests/midi/fuzz/run_fuzzer.sh).
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fuzz/midi_fuzz.h"

namespace {

TEST(MidiFuzzReplay, SeedCorpus) {
    const std::string dir = VIREL_SOURCE_DIR "/tests/midi/fuzz/corpus";
    int files = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream in(dir + "/" + e->d_name, std::ios::binary);
            std::stringstream s;
            s << in.rdbuf();
            const std::string bytes = s.str();
            virel::fuzz::midiBinding(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
            ++files;
        }
        closedir(d);
    }
    EXPECT_GT(files, 0);
}

}  // namespace
