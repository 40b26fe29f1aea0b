// The command line as the user meets it: the real binary, its exit status and both streams.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "common/process.h"

namespace {

using virel::test::runProcess;

// Reads the golden usage text from the source tree on every call, so editing that file changes
// what every usage comparison expects. If the file cannot be opened, nothing is streamed and the
// result is an empty string.
std::string usageText() {
    std::ifstream in(VIREL_SOURCE_DIR "/tests/host/usage.golden");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One row of the error table: the words that follow the program name, the expected exit status,
// the exact stderr text, and whether stdout must equal the usage text or be empty.
struct CliCase {
    std::vector<std::string> args;
    int status;
    std::string err;
    bool usageOnStdout;
};

class CommandLineErrors : public testing::TestWithParam<CliCase> {};

// The binary path is put in front, so each table row holds only the user's words. Status, stderr
// and stdout are each compared whole, so any extra or missing trailing text fails the case.
TEST_P(CommandLineErrors, ReportsTheOffendingWordAndExits2) {
    const CliCase& c = GetParam();
    std::vector<std::string> argv{VIREL_ENGINE_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = runProcess(argv);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    if (c.usageOnStdout)
        EXPECT_EQ(r.out, usageText());
    else
        EXPECT_EQ(r.out, "");
}

// These option-specific messages spell out the accepted forms. Rows that use them expect an empty
// stdout, while rows with the generic bad-argument message also expect the usage text on stdout.
const std::string kFit = "virel-engine: --fit fit|fill|stretch\n";
const std::string kBound = "virel-engine: --fb-bound wrap|clamp|clear|mirror\n";
const std::string kAnchor = "virel-engine: --fb-anchor needs X and Y\n";
const std::string kFrames = "virel-engine: --frames needs a count\n";
const std::string kAudio = "virel-engine: --audio wants a port, host:port or ws://host:port/path\n";

// A rejected value is quoted in the message ('0', 'abc'), while a missing value or an unknown
// option quotes the option word itself ('--port', '--bogus'). For --audio, a malformed value gets
// kAudio, but a missing value falls back to the generic message together with the usage text.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineErrors,
    testing::Values(
        CliCase{{"--port", "0"}, 2, "virel-engine: bad argument '0'\n", true},
        CliCase{{"--port", "abc"}, 2, "virel-engine: bad argument 'abc'\n", true},
        CliCase{{"--width", "-5"}, 2, "virel-engine: bad argument '-5'\n", true},
        CliCase{{"--height", "0"}, 2, "virel-engine: bad argument '0'\n", true},
        CliCase{{"--port", "70000"}, 2, "virel-engine: bad argument '70000'\n", true},
        CliCase{{"--port"}, 2, "virel-engine: bad argument '--port'\n", true},
        CliCase{{"--clip"}, 2, "virel-engine: bad argument '--clip'\n", true},
        CliCase{{"--fit"}, 2, "virel-engine: bad argument '--fit'\n", true},
        CliCase{{"--bogus"}, 2, "virel-engine: bad argument '--bogus'\n", true},
        CliCase{{"--bogus", "x"}, 2, "virel-engine: bad argument '--bogus'\n", true},
        CliCase{{"--bind", "localhost"}, 2, "virel-engine: bad argument 'localhost'\n", true},
        CliCase{{"--bind", "300.1.1.1"}, 2, "virel-engine: bad argument '300.1.1.1'\n", true},
        CliCase{{"--bind"}, 2, "virel-engine: bad argument '--bind'\n", true},
        CliCase{{"--fit", "Fill"}, 2, kFit, false},
        CliCase{{"--fb-bound", "spiral"}, 2, kBound, false},
        CliCase{{"--fb-anchor", "0.3"}, 2, kAnchor, false},
        CliCase{{"--fb-anchor"}, 2, kAnchor, false},
        CliCase{{"--frames", "0"}, 2, kFrames, false},
        CliCase{{"--frames", "-3"}, 2, kFrames, false},
        CliCase{{"--frames"}, 2, kFrames, false},
        CliCase{{"--audio", "wss://h:1"}, 2, kAudio, false},
        CliCase{{"--audio", "h:12a"}, 2, kAudio, false},
        CliCase{{"--audio", "70000"}, 2, kAudio, false},
        CliCase{{"--audio"}, 2, "virel-engine: bad argument '--audio'\n", true},
        CliCase{{"--audio-trim", "1e999"}, 2, "virel-engine: bad argument '1e999'\n", true},
        CliCase{{"--audio-trim", "-inf"}, 2, "virel-engine: bad argument '-inf'\n", true},
        CliCase{{"--audio-trim", "nan"}, 2, "virel-engine: bad argument 'nan'\n", true},
        // Left to right: the first problem met decides, even before --help.
        CliCase{{"--port", "0", "--help"}, 2, "virel-engine: bad argument '0'\n", true}));

// Both spellings are checked in one loop. The streamed flag tags any failure with the spelling
// that broke.
TEST(CommandLine, HelpPrintsTheUsageAndExits0) {
    for (const char* flag : {"--help", "-h"}) {
        const auto r = runProcess({VIREL_ENGINE_BIN, flag});
        EXPECT_EQ(r.status, 0) << flag;
        EXPECT_EQ(r.out, usageText()) << flag;
        EXPECT_EQ(r.err, "") << flag;
    }
    // Help stops parsing, so a later bad word is never read.
    const auto r = runProcess({VIREL_ENGINE_BIN, "--help", "--port", "0"});
    // Status 0 and an empty stderr show that the '0' after --port was never examined; stdout is
    // not compared here.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

TEST(CommandLine, VersionPrintsOnlyTheBuildStamp) {
    const auto r = runProcess({VIREL_ENGINE_BIN, "--version"});
    EXPECT_EQ(r.status, 0);
    // regex_match must cover the whole string, so the output may only be the name, then 4 to 40
    // lowercase hex characters or the word unknown, then a single newline.
    EXPECT_TRUE(std::regex_match(r.out, std::regex("virel-engine ([0-9a-f]{4,40}|unknown)\n"))) << r.out;
    EXPECT_EQ(r.err, "");
}

}  // namespace
