// The LUT library without a GPU: which names are LUT names, what the folder lists, where each
// .cube entry lands in the table and how it is rounded, every refusal with its text, and what
// loading a file refuses (missing, not a regular file, too large).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "rack/lut_library.h"

namespace {

using namespace virel;
using test::TempDir;

// A size-n cube whose entry i is the line entry(i).
template <class F>
std::string cube(int n, F entry) {
    std::string text = "LUT_3D_SIZE " + std::to_string(n) + "\n";
    for (int i = 0; i < n * n * n; ++i) text += entry(i) + "\n";
    return text;
}

std::string zeros(int n) {
    return cube(n, [](int) { return std::string("0 0 0"); });
}

TEST(LutName, AcceptsPlainCubeFileNamesOnly) {
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {
        {"film.cube", true},
        {"x.cube", true},                            // 6 bytes, the shortest
        {std::string(123, 'a') + ".cube", true},     // 128 bytes, the longest
        {std::string(124, 'a') + ".cube", false},    // 129 bytes
        {"caf\xc3\xa9 warm.cube", true},             // UTF-8 and spaces are plain bytes
        {"a\x7f.cube", true},                        // DEL is not below 32
        {".cube", false},
        {"", false},
        {"a.CUBE", false},
        {"a.Cube", false},
        {"a.cube.txt", false},
        {"a.cubes", false},
        {".hidden.cube", false},
        {"..cube", false},
        {"dir/x.cube", false},
        {"../x.cube", false},
        {"/etc/x.cube", false},
        {"c:x.cube", false},
        {"a\\x.cube", false},
        {"a\tb.cube", false},
        {"a\nb.cube", false},
        {std::string("a\0b.cube", 8), false},
        {"x.cube\n", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isLutName(c.name), c.ok) << '"' << c.name << '"';
}

TEST(LutParse, EntriesLandRedFastestThenGreenThenBlueSlices) {
    // Domain 0..255 makes every entry's value its own byte.
    std::string text = "DOMAIN_MAX 255 255 255\n" + cube(2, [](int i) {
        return std::to_string(i) + " " + std::to_string(10 + i) + " " + std::to_string(20 + i);
    });
    LutTable t;
    std::string error;
    ASSERT_TRUE(parseCube(text, t, &error)) << error;
    EXPECT_EQ(t.size, 2);
    // A 4 x 2 image: row 0 holds green 0, row 1 green 1; columns 0-1 blue 0, columns 2-3 blue 1.
    const int order[8] = {0, 1, 4, 5, 2, 3, 6, 7};
    std::vector<uint8_t> expected;
    for (int e : order) {
        for (int v : {e, 10 + e, 20 + e, 255}) expected.push_back(static_cast<uint8_t>(v));
    }
    EXPECT_EQ(t.data, expected);
}

TEST(LutParse, ValuesMapThroughTheDomainAndRoundToBytes) {
    struct Case {
        std::string domain;  // lines before the size
        std::string entry;   // entry 0; the others are zero
        int r, g, b;
    } cases[] = {
        {"", "1.5 -0.2 0.5", 255, 0, 128},
        {"", "1 0 0.1", 255, 0, 26},
        {"", "0.002 0.001 0.998", 1, 0, 254},  // 0.51 + 0.5 truncates to 1; 0.255 + 0.5 to 0
        {"", "-inf nan inf", 0, 0, 255},
        {"", "+.5 .25 -0", 128, 64, 0},
        {"", "1e-30 1e30 0x1p-1", 0, 255, 128},
        {"DOMAIN_MIN 0 0 0\nDOMAIN_MAX 2 2 2\n", "1 2 3", 128, 255, 255},
        {"DOMAIN_MIN -1 0 0\nDOMAIN_MAX 1 1 4\n", "0 0.5 1", 128, 128, 64},
        {"DOMAIN_MIN 0.5 0.5 0.5\n", "0.25 0.75 1", 0, 128, 255},
    };
    for (const Case& c : cases) {
        const std::string text = c.domain + cube(2, [&](int i) { return i == 0 ? c.entry : std::string("0 0 0"); });
        LutTable t;
        std::string error;
        ASSERT_TRUE(parseCube(text, t, &error)) << c.entry << ": " << error;
        EXPECT_EQ(t.data[0], c.r) << c.domain << c.entry;
        EXPECT_EQ(t.data[1], c.g) << c.domain << c.entry;
        EXPECT_EQ(t.data[2], c.b) << c.domain << c.entry;
        EXPECT_EQ(t.data[3], 255);
    }
}

TEST(LutParse, CommentsTitlesWhitespaceAndUnknownLinesAreTolerated) {
    struct Case {
        std::string text;
        std::string title;
    } cases[] = {
        {"TITLE \"Warm film\"\n" + zeros(2), "Warm film"},
        {"TITLE no quotes\n" + zeros(2), ""},
        {"TITLE \"one quote\n" + zeros(2), ""},
        {"TITLE \"a \"quoted\" word\"\n" + zeros(2), "a \"quoted\" word"},
        {"TITLE \"cut # here\"\n" + zeros(2), ""},  // the comment takes the closing quote
        {"# made by hand\n\n  \t\r\nLUT_3D_INPUT_RANGE 0 1\nsome words\n" + zeros(2), ""},
        {"LUT_3D_SIZE 2\r\n" + std::string("0 0 0 # a comment\r\n") + "  0 0 0\r\n\t0 0 0 extra\r\n0 0 0\n0 0 0\n0 0 0\n"
             "0 0 0\n0 0 0",  // CRLF, indents, trailing words, no final line feed
         ""},
    };
    for (const Case& c : cases) {
        LutTable t;
        std::string error;
        EXPECT_TRUE(parseCube(c.text, t, &error)) << c.text << ": " << error;
        EXPECT_EQ(t.title, c.title) << c.text;
        EXPECT_EQ(t.data.size(), 32u);
    }
}

TEST(LutParse, EachRefusalHasItsText) {
    std::string twentySeven;
    for (int i = 0; i < 27; ++i) twentySeven += "0.5 0.5 0.5\n";
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"0 0 0\nLUT_3D_SIZE 2\n", "data before LUT_3D_SIZE"},
        {"LUT_3D_SIZE 2\n0 0\n", "a data line without three numbers"},
        {"LUT_3D_SIZE 2\n0 0 x\n", "a data line without three numbers"},
        {"LUT_3D_SIZE 2\n0 0 # 0\n", "a data line without three numbers"},
        {zeros(2) + "0 0 0\n", "more entries than LUT_3D_SIZE says"},
        {"LUT_3D_SIZE 1\n", "LUT_3D_SIZE must be 2..128"},
        {"LUT_3D_SIZE 129\n", "LUT_3D_SIZE must be 2..128"},
        {"LUT_3D_SIZE\n", "LUT_3D_SIZE must be 2..128"},
        {"LUT_3D_SIZE x\n", "LUT_3D_SIZE must be 2..128"},
        {"LUT_3D_SIZE 99999999999999999999\n", "LUT_3D_SIZE must be 2..128"},
        {"LUT_1D_SIZE 16\n", "a 1D table; only 3D tables are taken"},
        {"DOMAIN_MIN 0 0\n", "a bad DOMAIN_MIN"},
        {"DOMAIN_MAX 1 1 x\n", "a bad DOMAIN_MAX"},
        {"DOMAIN_MAX 1 0 1\n" + zeros(2), "DOMAIN_MAX must be above DOMAIN_MIN"},
        {"DOMAIN_MIN 1 1 1\n" + zeros(2), "DOMAIN_MAX must be above DOMAIN_MIN"},
        {"DOMAIN_MAX nan 1 1\n" + zeros(2), "DOMAIN_MAX must be above DOMAIN_MIN"},
        {"DOMAIN_MAX 1 1 0\n", "DOMAIN_MAX must be above DOMAIN_MIN"},  // checked before the size
        {"", "no LUT_3D_SIZE"},
        {"TITLE \"x\"\n# nothing else\n", "no LUT_3D_SIZE"},
        {"LUT_3D_SIZE 2\n0 0 0\n0 0 0\n0 0 0\n0 0 0\n0 0 0\n0 0 0\n0 0 0\n", "expected 8 entries, found 7"},
        {"LUT_3D_SIZE 3\n", "expected 27 entries, found 0"},
        // A second size after the table was filled for the first: entries 27 onwards must not
        // be placed into the smaller table (by entry 52 they would be past the first one's
        // storage too, which AddressSanitizer reports).
        {"LUT_3D_SIZE 3\n" + twentySeven + "LUT_3D_SIZE 2\n" + twentySeven + twentySeven, "LUT_3D_SIZE given twice"},
        {zeros(2) + "LUT_3D_SIZE 2\n", "LUT_3D_SIZE given twice"},
    };
    for (const Case& c : cases) {
        LutTable t;
        std::string error;
        EXPECT_FALSE(parseCube(c.text, t, &error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
    LutTable t;
    EXPECT_FALSE(parseCube("", t, nullptr));  // the reason is optional
}

TEST(LutParse, StartsAfreshOnEveryCall) {
    LutTable t;
    std::string error;
    ASSERT_TRUE(parseCube("TITLE \"first\"\n" + zeros(3), t, &error)) << error;
    ASSERT_TRUE(parseCube(zeros(2), t, &error)) << error;
    EXPECT_EQ(t.size, 2);
    EXPECT_EQ(t.data.size(), 32u);
    EXPECT_EQ(t.title, "");
}

class LutFolder : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        lib_.dir = dir_.path();
        lib_.list = listCubeFiles;
    }
    TempDir dir_{"virel-luts"};
    LutLibrary lib_;
};

TEST_F(LutFolder, ListsLutNamesOnlyInByteOrder) {
    for (const char* name : {"warm.cube", "B.cube", "a.cube", "a.CUBE", ".hidden.cube", "notes.txt", "x.cube.bak"})
        dir_.write(name, zeros(2));
    std::filesystem::create_directory(dir_.file("folder.cube"));
    ASSERT_EQ(mkfifo(dir_.file("pipe.cube").c_str(), 0600), 0);
    const std::vector<std::string> expected = {"B.cube", "a.cube", "folder.cube", "pipe.cube", "warm.cube"};
    EXPECT_EQ(lib_.names(), expected);
    EXPECT_TRUE(listCubeFiles(dir_.file("missing")).empty());
    EXPECT_TRUE(LutLibrary{}.names().empty());  // no list function
}

TEST_F(LutFolder, LoadsARegularFileAndRefusesEverythingElse) {
    dir_.write("good.cube", "TITLE \"good\"\n" + zeros(2));
    dir_.write("short.cube", "LUT_3D_SIZE 2\n0 0 0\n");
    std::filesystem::create_directory(dir_.file("folder.cube"));
    // A FIFO with no writer: a blocking open would hang this test.
    ASSERT_EQ(mkfifo(dir_.file("pipe.cube").c_str(), 0600), 0);
    // Past 64 MiB without writing it: a sparse file.
    {
        const int fd = open(dir_.file("huge.cube").c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kLutMaxFileBytes) + 1), 0);
        close(fd);
    }
    dir_.write("..cube", zeros(2));  // exists, but the name rule refuses it

    LutTable t;
    std::string error;
    ASSERT_TRUE(lib_.load("good.cube", t, &error)) << error;
    EXPECT_EQ(t.size, 2);
    EXPECT_EQ(t.title, "good");

    const std::string missing = "no such file in " + dir_.path();
    struct Case {
        std::string name;
        std::string error;
    } cases[] = {
        {"short.cube", "expected 8 entries, found 1"},
        {"absent.cube", missing},
        {"folder.cube", missing},
        {"pipe.cube", missing},
        {"huge.cube", "too large"},
        {"..cube", "not a .cube file name"},
        {"../good.cube", "not a .cube file name"},
        {"", "not a .cube file name"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(lib_.load(c.name, t, &error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
}

TEST_F(LutFolder, AMissingFolderListsNothingAndLoadsNothing) {
    dir_.write("good.cube", zeros(2));
    for (const std::string& dir : {dir_.file("luts"), std::string()}) {
        LutLibrary lib{dir, listCubeFiles};
        EXPECT_TRUE(lib.names().empty()) << dir;
        LutTable t;
        std::string error;
        EXPECT_FALSE(lib.load("good.cube", t, &error)) << dir;
        EXPECT_EQ(error, "no such file in " + dir);
    }
}

}  // namespace
