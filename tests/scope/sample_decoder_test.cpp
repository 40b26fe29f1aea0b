// The sample decoder: which announced paths become local files, which files decode and to
// what, the stderr line of a failure, and the thread's hand-over to the scope feed.
#include "scope/sample_decoder.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "common/temp_dir.h"
#include "scope/sample_files.h"
#include "scope/scope_feed.h"

namespace virel {
namespace {

namespace fs = std::filesystem;

// Creates any missing parent directories and writes one byte, so the path exists as a regular,
// non-empty file.
void touch(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x";
}

TEST(SampleDecoderPaths, AnnouncedPathsResolveUnderTheRootsInOrder) {
    test::TempDir home("virel-scope-home");
    const std::string h = home.path();
    // The settings file names its own root, written with "~".
    fs::create_directories(h + "/.tessolm/onka");
    // The "~" in the settings root expands against the home passed to resolve(), so this root
    // becomes h + "/fromsettings".
    home.write(".tessolm/onka/system.json", R"({"engines":{"native":{"root":"~/fromsettings"}}})");
    touch(h + "/snd/kits/a.wav");
    touch(h + "/fromsettings/kits/a.wav");
    touch(h + "/fromsettings/kits/b.wav");
    touch(h + "/onka/samples/kits/a.wav");
    touch(h + "/onka/samples/kits/c.wav");
    // A directory with an audio file's name: resolve() only checks that the path exists, so this
    // case still resolves.
    fs::create_directories(h + "/snd/kits/dir.wav");
    touch(h + "/outside.wav");

    struct Case {
        std::string path;
        const char* root;
        const char* trust;
        std::string want;
    };
    // Length 22 keeps the embedded NUL: 19 characters of "/samples/kits/a.wav", the NUL, then
    // "/x". The cases expect it to resolve to nothing, even when trusted.
    const std::string nul = std::string("/samples/kits/a.wav\0/x", 22);
    const std::string snd = h + "/snd";
    // The search order is the given root, then the settings file's root, then h + "/onka/samples".
    // Path a.wav exists under all three, b.wav only under the last two, and c.wav only under the
    // third. "/samples/..." paths are looked up below each root, and paths containing ".." never
    // resolve. Paths outside "/samples/" resolve only when trust is a non-empty string, so an
    // empty trust counts as none.
    const Case cases[] = {
        {"/samples/kits/a.wav", "~/snd", nullptr, h + "/snd/kits/a.wav"},
        {"/samples/kits/b.wav", "~/snd", nullptr, h + "/fromsettings/kits/b.wav"},
        {"/samples/kits/c.wav", "~/snd", nullptr, h + "/onka/samples/kits/c.wav"},
        {"/samples/kits/a.wav", "", nullptr, h + "/fromsettings/kits/a.wav"},  // an empty root is no root
        {"/samples/kits/a.wav", snd.c_str(), nullptr, h + "/snd/kits/a.wav"},
        {"/samples/kits/dir.wav", "~/snd", nullptr, h + "/snd/kits/dir.wav"},  // read() refuses it later
        {"/samples/kits/missing.wav", "~/snd", nullptr, ""},
        {"/samples/../outside.wav", "~/snd", nullptr, ""},
        {"/samples/kits/..a.wav", "~/snd", "1", ""},
        {"/samples/", "~/snd", nullptr, ""},
        {nul, "~/snd", "1", ""},
        {h + "/outside.wav", "~/snd", nullptr, ""},
        {h + "/outside.wav", "~/snd", "", ""},
        {h + "/outside.wav", "~/snd", "1", h + "/outside.wav"},
    };
    // Each case passes h as the home, so "~/snd" means h + "/snd".
    for (const Case& c : cases) EXPECT_EQ(SampleDecoder::resolve(c.path, c.root, c.trust, h.c_str()), c.want) << c.path;

    // Without HOME only SAMPLES_ROOT is a candidate; "~" then means nothing.
    const std::string onka = h + "/onka/samples";
    // An absolute root works without a home. Without one, the settings file under the home is not
    // read either.
    EXPECT_EQ(SampleDecoder::resolve("/samples/kits/c.wav", onka.c_str(), nullptr, nullptr),
              h + "/onka/samples/kits/c.wav");
    // An empty home counts as no home: a.wav exists under h + "/fromsettings", yet nothing
    // resolves. The unexpanded "~/snd" finds nothing either.
    EXPECT_EQ(SampleDecoder::resolve("/samples/kits/a.wav", "~/snd", nullptr, ""), "");
    // A bare "~" expands to the home itself, and the given root comes first in the list.
    EXPECT_EQ(SampleDecoder::samplesRoots("~", h.c_str()).front(), h);
}

TEST(SampleDecoderPaths, ABrokenSettingsFileOnlyDropsItsRoot) {
    test::TempDir home("virel-scope-home");
    const std::string h = home.path();
    fs::create_directories(h + "/.tessolm/onka");
    // Three settings files: unparsable JSON, an empty root, and a root that is not a string. Each
    // must leave only the default root.
    for (const char* text : {"{not json", R"({"engines":{"native":{"root":""}}})", R"({"engines":{"native":{"root":7}}})"}) {
        home.write(".tessolm/onka/system.json", text);
        // A null root adds no candidate, so any second entry could only come from the settings
        // file.
        const std::vector<std::string> roots = SampleDecoder::samplesRoots(nullptr, h.c_str());
        ASSERT_EQ(roots.size(), 1u) << text;
        EXPECT_EQ(roots[0], h + "/onka/samples") << text;
    }
}

// Two-channel files are averaged per frame into mono. For example, the stereo frames (1,0), (1,0),
// (0.5,-0.5), (-1,0) give 0.5, 0.5, 0, -0.5. The 1e-4 tolerance leaves room for 16-bit
// quantisation.
TEST(SampleDecoderRead, FormatsDecodeToMonoAndBadFilesGiveTheirText) {
    test::TempDir dir("virel-scope-read");
    const std::vector<float> stereo = {1, 0, 1, 0, 0.5f, -0.5f, -1, 0};
    const std::vector<float> mono = {0.25f, -0.5f, 0.75f};
    struct Case {
        const char* name;
        int format, channels;
        std::vector<float> frames, want;
    };
    const Case cases[] = {
        {"s16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, stereo, {0.5f, 0.5f, 0, -0.5f}},
        {"s24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1, mono, mono},
        {"f32.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, stereo, {0.5f, 0.5f, 0, -0.5f}},
        {"s16.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, mono, mono},
        {"s16.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, mono, mono},
    };
    for (const Case& c : cases) {
        const std::string p = dir.file(c.name);
        ASSERT_TRUE(test::writeSound(p, c.format, c.channels, 44100, c.frames)) << c.name;
        std::string error;
        auto s = SampleDecoder::read(p, error);
        ASSERT_TRUE(s) << c.name << ": " << error;
        EXPECT_EQ(s->sampleRate, 44100) << c.name;
        EXPECT_EQ(s->path, p);
        ASSERT_EQ(s->samples.size(), c.want.size()) << c.name;
        for (size_t i = 0; i < c.want.size(); ++i) EXPECT_NEAR(s->samples[i], c.want[i], 1e-4) << c.name << " " << i;
    }

    // writeSound accepts zero frames, so this writes a valid file that holds no audio.
    ASSERT_TRUE(test::writeSound(dir.file("empty.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100, {}));
    fs::create_directories(dir.file("folder.wav"));
    // Long enough to be a plausible header size, but not audio. The library refuses it with its
    // own message.
    dir.write("text.wav", "this is not audio at all, only words and more words to fill a header\n");
    struct Bad {
        std::string path, error;
    };
    const Bad bad[] = {
        {dir.file("empty.wav"), "not a sample Virel will hold"},
        {dir.file("folder.wav"), "not a regular file"},
        {dir.file("missing.wav"), "not a regular file"},
        {dir.file("text.wav"), ""},  // the library's own words
    };
    // A failed read returns an empty result and fills error.
    for (const Bad& b : bad) {
        std::string error;
        EXPECT_FALSE(SampleDecoder::read(b.path, error)) << b.path;
        if (!b.error.empty()) {
            EXPECT_EQ(error, b.error) << b.path;
        } else {
            // The library's text is not fixed, so the check only requires some message other than
            // the not-a-file one.
            EXPECT_FALSE(error.empty());
            EXPECT_NE(error, "not a regular file");
        }
    }
}

TEST(SampleDecoderRead, FailureLinesNumberChannelsFromOneAndEscapeControlBytes) {
    // Channel indices are zero-based on input and printed from one: 0 becomes "channel 1", and 11
    // becomes "channel 12".
    EXPECT_EQ(SampleDecoder::failureLine(0, "/samples/a.wav", "not found under onka's samples root"),
              "virel: scope cannot read onka channel 1's sample /samples/a.wav: not found under onka's samples root\n");
    // The length 11 keeps the trailing NUL and "b". Newline, ESC and NUL become \x0a, \x1b and
    // \x00, while printable bytes such as "[2J" pass through unchanged.
    EXPECT_EQ(SampleDecoder::failureLine(11, std::string("/s/a\n\x1b[2J\0b", 11), "no audio in it"),
              "virel: scope cannot read onka channel 12's sample /s/a\\x0a\\x1b[2J\\x00b: no audio in it\n");
}

// The thread: announcements decode and reach the feed through collect(); an unload clears the
// feed's copy; a replaced sample is freed on the decoder thread; failures print their line.
class DecoderThread : public testing::Test {
protected:
    // These tests announce absolute paths in a temp directory, which resolve() accepts only with a
    // non-empty trust value. The variable with that name is set for each test.
    void SetUp() override { setenv("VIREL_TRUST_SAMPLE_PATHS", "1", 1); }
    // Unset again so later tests start without trust.
    void TearDown() override { unsetenv("VIREL_TRUST_SAMPLE_PATHS"); }

    // Collects until pred holds or two seconds pass.
    template <class Pred>
    bool collectUntil(SampleDecoder& d, ScopeFeed& feed, Pred pred) {
        // 400 rounds of 5 ms make the two seconds. collect() always runs on the test thread, which
        // plays the frame thread here.
        for (int i = 0; i < 400; ++i) {
            d.collect(feed);
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // A fresh temp directory per test, where the sound files are written.
    test::TempDir dir_{"virel-scope-thread"};
};

TEST_F(DecoderThread, SamplesReachTheFeedAndReplacedOnesAreFreedOffTheFrameThread) {
    const std::string a = dir_.file("a.wav"), b = dir_.file("b.wav");
    ASSERT_TRUE(test::writeSound(a, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 48000, {0.1f, 0.2f}));
    ASSERT_TRUE(test::writeSound(b, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 48000, {0.3f, 0.4f, 0.5f}));
    SampleDecoder d;
    ScopeFeed feed;
    testing::internal::CaptureStderr();
    d.start();
    d.start();  // a second start does nothing
    d.sampleLoaded(3, a);
    ASSERT_TRUE(collectUntil(d, feed, [&] { return feed.hasSample(3); }));
    // A weak pointer watches the first sample without keeping it alive.
    std::weak_ptr<const MonoSample> first;
    {
        // Taking the sample out and putting it straight back is the only way to get a shared
        // pointer to it. held then dies at the end of the block, so the feed is left as the sole
        // owner.
        auto held = feed.swapSample(3, nullptr);
        first = held;
        feed.swapSample(3, held);
    }
    EXPECT_EQ(feed.sample(3)->samples.size(), 2u);
    d.sampleLoaded(3, b);
    // Announcing a new path on the same channel replaces the sample. The feed hands the old one
    // back through collect().
    ASSERT_TRUE(collectUntil(d, feed, [&] { return feed.sample(3) && feed.sample(3)->samples.size() == 3; }));
    // The old sample went back to the decoder thread, which lets it go.
    ASSERT_TRUE(collectUntil(d, feed, [&] { return first.expired() && d.retiredWaiting() == 0; }));
    // Flushes pending log output before stderr is read back.
    logFlush(2000);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // decodes that worked say nothing

    // An unload reaches the feed only through collect(), so the loop keeps collecting until
    // channel 3 is empty.
    d.sampleUnloaded(3);
    ASSERT_TRUE(collectUntil(d, feed, [&] { return !feed.hasSample(3); }));
    // No expectation follows: channel 12 and channel -1 only have to pass through without failing
    // the test.
    d.sampleLoaded(12, a);  // outside the instrument's channels
    d.sampleUnloaded(-1);
}

// A sample the feed lets go of is freed on the decoder thread, never inside collect().
TEST_F(DecoderThread, ReleasedSamplesAreFreedOnTheDecoderThread) {
    SampleDecoder d;
    ScopeFeed feed;
    d.start();
    std::atomic<bool> freed{false};
    std::thread::id freedOn;
    // Allocated by hand so the deleter can record which thread frees it and when.
    auto own = new MonoSample;
    own->sampleRate = 48000;
    own->samples.assign(1000, 0.5f);
    // The deleter writes freedOn before setting freed, so once freed reads true, freedOn is set.
    feed.swapSample(4, std::shared_ptr<const MonoSample>(own, [&](const MonoSample* m) {
        freedOn = std::this_thread::get_id();
        delete m;
        freed = true;
    }));
    d.sampleUnloaded(4);
    // A single collect() must remove the feed's copy, yet the memory itself is released elsewhere.
    d.collect(feed);
    EXPECT_FALSE(feed.hasSample(4));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!freed && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(freed);
    // The free happened off the test thread, and so not inside collect().
    EXPECT_NE(freedOn, std::this_thread::get_id());
}

// Two announcements in a row: whatever the thread started first, the newest path wins.
TEST_F(DecoderThread, TheNewestAnnouncementWins) {
    const std::string big = dir_.file("big.wav"), small = dir_.file("small.wav");
    // 960000 values over two channels make 480000 frames, ten seconds at 48 kHz, so its decode
    // takes far longer than the 7-frame file's.
    ASSERT_TRUE(test::writeSound(big, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000, std::vector<float>(2 * 480000, 0.1f)));
    ASSERT_TRUE(test::writeSound(small, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 48000, std::vector<float>(7, 0.1f)));
    SampleDecoder d;
    ScopeFeed feed;
    d.start();
    d.sampleLoaded(3, big);
    d.sampleLoaded(3, small);
    ASSERT_TRUE(collectUntil(d, feed, [&] { return feed.hasSample(3); }));
    // Give a decode of the big file that had already started time to finish (a few ms), then
    // look again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    // Stops early once both decodes have finished or once the sample on channel 3 is no longer the
    // 7-frame one. A late result of the big file would show up as the latter.
    while (std::chrono::steady_clock::now() < deadline && d.decodesFinished() < 2 && feed.sample(3)->samples.size() == 7) {
        d.collect(feed);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A few more collects drain anything still queued before the final check.
    for (int i = 0; i < 5; ++i) d.collect(feed);
    EXPECT_EQ(feed.sample(3)->path, small);
    EXPECT_EQ(feed.sample(3)->samples.size(), 7u);
}

TEST_F(DecoderThread, AnUnloadBeforeTheDecodeLeavesNothingAndFailuresPrintTheirLine) {
    const std::string a = dir_.file("a.wav");
    ASSERT_TRUE(test::writeSound(a, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 48000, std::vector<float>(48000, 0.5f)));
    SampleDecoder d;
    ScopeFeed feed;
    // Announced and unloaded before start(): the thread must never put this sample into the feed.
    d.sampleLoaded(2, a);
    d.sampleUnloaded(2);  // before the thread even starts
    testing::internal::CaptureStderr();
    d.start();
    // gone.wav is never written, so it does not exist and its decode fails; channel 5 is printed
    // as channel 6.
    d.sampleLoaded(5, dir_.file("gone.wav"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Waits up to two seconds for a decode to finish.
    while (d.decodesFinished() < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    logFlush(2000);
    const std::string err = testing::internal::GetCapturedStderr();
    // Exactly one line: the failing channel prints, and channel 2 prints nothing.
    EXPECT_EQ(err, "virel: scope cannot read onka channel 6's sample " + dir_.file("gone.wav") + ": not a regular file\n");
    // Repeated collects give any late result a chance to arrive before the checks.
    for (int i = 0; i < 10; ++i) d.collect(feed);
    EXPECT_FALSE(feed.hasSample(2));
    EXPECT_FALSE(feed.hasSample(5));
}

}  // namespace
}  // namespace virel
