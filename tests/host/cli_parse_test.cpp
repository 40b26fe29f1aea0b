// parseArgs in process: what each option stores, and the overriding and implying rules.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/log.h"
#include "host/cli.h"
#include "host/paths.h"
#include "params/param_state.h"

namespace {

using namespace virel;

// Copies the words into a by-value vector and points argv at their buffers. The copy gives
// parseArgs mutable char pointers that stay valid for the whole call. Both streams are captured
// and then thrown away, so parser messages do not clutter the test output. logFlush runs before
// the captures are read, so late log lines land inside the capture instead of in the real output.
int parse(std::vector<std::string> words, Options& o) {
    words.insert(words.begin(), "virel-engine");
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = parseArgs(static_cast<int>(argv.size()), argv.data(), o);
    logFlush(10000);  // log lines go out on the writer's thread
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return status;
}

// uAspect 1.7777778 is 1280 / 720, which matches the default width and height checked above.
TEST(ParseArgs, DefaultsBeforeAnyOption) {
    Options o;
    ASSERT_EQ(parse({}, o), kParseRun);
    EXPECT_EQ(o.port, 9997u);
    EXPECT_EQ(o.bindAddress, "127.0.0.1");
    EXPECT_EQ(o.width, 1280u);
    EXPECT_EQ(o.height, 720u);
    EXPECT_FALSE(o.headless);
    EXPECT_EQ(o.frames, 0u);
    EXPECT_FALSE(o.dumpPath);
    EXPECT_FALSE(o.feedbackOn);
    EXPECT_FALSE(o.feedback8bit);
    EXPECT_EQ(o.fit, FitMode::Fit);
    EXPECT_TRUE(o.loop);
    EXPECT_FLOAT_EQ(o.rate, 1.0f);
    EXPECT_FALSE(o.audioOn);
    EXPECT_EQ(o.audio.host, "127.0.0.1");
    EXPECT_EQ(o.audio.port, 9998);
    EXPECT_EQ(o.audio.path, "/");
    EXPECT_TRUE(o.audio.onsets);
    EXPECT_FALSE(o.audio.autoMode);
    EXPECT_TRUE(o.outputOn);
    EXPECT_FALSE(o.child);
    // The command line's own feedback spiral, not the registry's neutral defaults.
    EXPECT_FLOAT_EQ(o.feedback.uAmount, 0.94f);
    EXPECT_FLOAT_EQ(o.feedback.uRotate, 0.35f);
    EXPECT_FLOAT_EQ(o.feedback.uZoom, 1.006f);
    EXPECT_FLOAT_EQ(o.feedback.uHueShift, 0.6f);
    EXPECT_FLOAT_EQ(o.feedback.uDesaturate, 0.02f);
    EXPECT_FLOAT_EQ(o.feedback.uDecay, 0.015f);
    EXPECT_FLOAT_EQ(o.feedback.uAspect, 1.7777778f);
    // Colour starts neutral.
    EXPECT_FLOAT_EQ(o.colour.uBrightness, 1.0f);
    EXPECT_FLOAT_EQ(o.colour.uGamma.x, 1.0f);
    EXPECT_FLOAT_EQ(o.colour.uLift.x, 0.0f);
}

// The last occurrence of a repeated option wins: --width 640 followed by --width 320 leaves 320,
// and --fit fill followed by --fit stretch leaves Stretch.
TEST(ParseArgs, LaterOptionsOverrideEarlierOnes) {
    Options o;
    ASSERT_EQ(parse({"--width", "640", "--width", "320", "--fit", "fill", "--fit", "stretch", "--port", "1234",
                     "--bind", "0.0.0.0"},
                    o),
              kParseRun);
    EXPECT_EQ(o.width, 320u);
    EXPECT_EQ(o.fit, FitMode::Stretch);
    EXPECT_EQ(o.port, 1234u);
    EXPECT_EQ(o.bindAddress, "0.0.0.0");
}

// Each row gets a fresh Options, so a mode implied by one row cannot leak into the next. --dump
// implies headless, every --fb-* option implies feedbackOn, and only --fb-8bit also sets
// feedback8bit.
TEST(ParseArgs, ImpliedModes) {
    struct Case {
        std::vector<std::string> words;
        bool headless, feedbackOn, feedback8bit;
    };
    const Case cases[] = {
        {{"--dump", "out.ppm"}, true, false, false},
        {{"--headless"}, true, false, false},
        {{"--feedback"}, false, true, false},
        {{"--fb-8bit"}, false, true, true},
        {{"--fb-amount", "0.5"}, false, true, false},
        {{"--fb-rotate", "1"}, false, true, false},
        {{"--fb-zoom", "1"}, false, true, false},
        {{"--fb-decay", "0.1"}, false, true, false},
        {{"--fb-hue", "3"}, false, true, false},
        {{"--fb-anchor", "0.2", "0.8"}, false, true, false},
        {{"--fb-bound", "mirror"}, false, true, false},
    };
    // Each failure is tagged with the row's first word, which names the option under test.
    for (const Case& c : cases) {
        Options o;
        ASSERT_EQ(parse(c.words, o), kParseRun) << c.words[0];
        EXPECT_EQ(o.headless, c.headless) << c.words[0];
        EXPECT_EQ(o.feedbackOn, c.feedbackOn) << c.words[0];
        EXPECT_EQ(o.feedback8bit, c.feedback8bit) << c.words[0];
    }
}

// A single long command line sets every field, so the order of options is part of the test. For
// example, --midi nano followed by --no-midi still keeps "nano" in midiFilter and also sets
// noMidi.
TEST(ParseArgs, ValuesLandInTheirFields) {
    Options o;
    ASSERT_EQ(parse({"--no-loop", "--clip", "a.mov", "--rate", "-2", "--dump", "x.ppm", "--frames", "3", "--bright",
                     "1.5", "--contrast", "0.5", "--sat", "0", "--hue", "90", "--fb-anchor", "0.25", "0.75",
                     "--fb-bound", "clear", "--fb-amount", "0.5", "--fb-hue", "-4", "--presets", "/p", "--media-root",
                     "/m", "--clip-matches", "/c.json", "--onka-fx", "/f.json", "--preset", "live", "--midi", "nano",
                     "--no-midi", "--child", "--no-output", "--midi-list", "--audio", "ws://10.0.0.5:9996/link",
                     "--audio-trim", "35"},
                    o),
              kParseRun);
    EXPECT_FALSE(o.loop);  // --no-loop before --clip still applies
    EXPECT_EQ(o.clipPath.value_or(""), "a.mov");
    EXPECT_FLOAT_EQ(o.rate, -2.0f);
    EXPECT_EQ(o.dumpPath.value_or(""), "x.ppm");
    EXPECT_EQ(o.frames, 3u);
    EXPECT_FLOAT_EQ(o.colour.uBrightness, 1.5f);
    EXPECT_FLOAT_EQ(o.colour.uContrast, 0.5f);
    EXPECT_FLOAT_EQ(o.colour.uSaturation, 0.0f);
    EXPECT_FLOAT_EQ(o.colour.uHue, 90.0f);
    EXPECT_FLOAT_EQ(o.feedback.uAnchorX, 0.25f);
    EXPECT_FLOAT_EQ(o.feedback.uAnchorY, 0.75f);
    // clear is third in the wrap|clamp|clear|mirror list and is stored as 2.
    EXPECT_EQ(o.feedback.uBoundMode, 2);
    EXPECT_FLOAT_EQ(o.feedback.uAmount, 0.5f);
    EXPECT_FLOAT_EQ(o.feedback.uHueShift, -4.0f);
    EXPECT_EQ(o.presetsDir, "/p");
    EXPECT_EQ(o.mediaRoot, "/m");
    EXPECT_EQ(o.clipMatches, "/c.json");
    EXPECT_EQ(o.onkaFxFile, "/f.json");
    EXPECT_EQ(o.presetId.value_or(""), "live");
    EXPECT_EQ(o.midiFilter.value_or(""), "nano");
    // --no-output clears outputOn, and --child and --midi-list are plain switches that each set
    // their flag.
    EXPECT_TRUE(o.noMidi && o.child && !o.outputOn && o.midiList);
    EXPECT_TRUE(o.audioOn);
    EXPECT_EQ(o.audio.host, "10.0.0.5");
    EXPECT_EQ(o.audio.port, 9996);
    EXPECT_EQ(o.audio.path, "/link");
    EXPECT_FLOAT_EQ(o.audio.trimMs, 35.0f);
}

// X is stored before the missing Y is found, so a kParseError return can leave Options partly
// written. Y keeps its 0.5 default.
TEST(ParseArgs, AnchorXIsKeptWhenYIsMissing) {
    Options o;
    EXPECT_EQ(parse({"--fb-anchor", "0.3"}, o), kParseError);
    EXPECT_FLOAT_EQ(o.feedback.uAnchorX, 0.3f);
    EXPECT_FLOAT_EQ(o.feedback.uAnchorY, 0.5f);
}

// A path that ends in engine/host/virel-engine gives the directory above engine:
// "/home/u/virel/engine/host/virel-engine" becomes "/home/u/virel". Any other layout gives the
// executable's own directory, so "/usr/local/myengine/host" stays as it is because myengine is not
// engine. A bare name gives an empty string.
TEST(DefaultPaths, InstallRootFollowsTheCheckoutLayout) {
    struct Case {
        const char* exe;
        const char* root;
    };
    const Case cases[] = {
        {"/home/u/virel/engine/host/virel-engine", "/home/u/virel"},
        {"/opt/virel/bin/virel-engine", "/opt/virel/bin"},
        {"/engine/host/virel-engine", ""},  // the root is the file system root: nothing above it
        {"virel-engine", ""},
        {"/usr/local/myengine/host/virel-engine", "/usr/local/myengine/host"},
    };
    for (const Case& c : cases) EXPECT_EQ(installRootFor(c.exe), c.root) << c.exe;
}

TEST(DefaultPaths, HomeSetAndUnset) {
    // HOME is copied into keep because setenv may overwrite the string that getenv returned.
    const char* saved = std::getenv("HOME");
    const std::string keep = saved ? saved : "";
    setenv("HOME", "/home/perf", 1);
    EXPECT_EQ(defaultMediaRoot(), "/home/perf/qz-volumes/virel/clips");
    EXPECT_EQ(defaultClipMatches(), "/home/perf/.tessolm/virel/clip-matches.json");
    EXPECT_EQ(defaultOnkaFxFile(), "/home/perf/.tessolm/virel/onka-fx.json");
    unsetenv("HOME");
    // With HOME unset, all three defaults become relative to the working directory and start with
    // "./".
    EXPECT_EQ(defaultMediaRoot(), "./qz-volumes/virel/clips");
    EXPECT_EQ(defaultClipMatches(), "./.tessolm/virel/clip-matches.json");
    EXPECT_EQ(defaultOnkaFxFile(), "./.tessolm/virel/onka-fx.json");
    // HOME is put back only if it was set at the start. Otherwise it stays unset, as it was before
    // the test.
    if (saved) setenv("HOME", keep.c_str(), 1);
}

TEST(DefaultPaths, PresetAndAtlasHangOffTheInstallRoot) {
    // This uses the real install root of the running test binary. The emptiness check stops the
    // comparisons below from reducing to a bare "/presets".
    const std::string root = virelInstallRoot();
    ASSERT_FALSE(root.empty());
    EXPECT_EQ(defaultPresetDir(), root + "/presets");
    EXPECT_EQ(defaultAtlasPath(), root + "/engine/atlas/atlas.png");
}

}  // namespace
