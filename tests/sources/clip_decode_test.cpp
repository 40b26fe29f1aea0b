// Decoding every kind of clip a performer brings: the picture's colour, size and display
// aspect, the colour matrix rules, and every broken file refused with a clear message.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "sources/clip_decoder.h"
#include "sources/clip_source.h"
#include "sources/clip_fixtures.h"

namespace {

using virel::ClipDecoder;
using virel::ClipFrame;
using virel::test::ClipFixtures;

// Channels are kept as plain ints so expected and measured values can be compared with EXPECT_NEAR
// and a tolerance.
struct Rgb {
    int r, g, b;
};

// Finds the centre pixel in tightly packed 4-byte RGBA rows (row height/2, column width/2) and
// ignores alpha; for 65x49 that is (24*65+32)*4 = 6368.
Rgb centre(const ClipFrame& f) {
    const size_t i = (static_cast<size_t>(f.height / 2) * f.width + f.width / 2) * 4;
    return {f.rgba[i], f.rgba[i + 1], f.rgba[i + 2]};
}

// The first picture the decoder delivers, waiting at most a few seconds.
std::shared_ptr<ClipFrame> firstPicture(ClipDecoder& d) {
    // Polls up to 1000 times with 5 ms sleeps, so about five seconds at most; nullptr lets the
    // caller's ASSERT name the file that never produced a picture.
    for (int i = 0; i < 1000; ++i) {
        if (auto f = d.pop()) return f;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return nullptr;
}

// The width and height are what the decoder delivers after rotation; the aspect is the display
// aspect, meaning width/height times the pixel aspect.
struct DecodeCase {
    const char* file;
    Rgb colour;
    int width, height;
    double aspect;
};

class DecodeMatrix : public testing::TestWithParam<DecodeCase> {
public:
    // Builds every clip once before any case runs, so the fixtures' parallel ffmpeg runs are not
    // repeated for each parameter.
    static void SetUpTestSuite() {
        ClipFixtures::get().prepare({"red_h264.mp4", "green_hevc.mp4", "blue_vp9.webm", "white_mpeg2.mpg",
                                     "yellow_mjpeg.avi", "cyan_prores.mov", "magenta_10bit.mkv", "red_444.mp4",
                                     "odd_65x49.mkv", "anamorphic.mp4", "rotated.mp4", "tagged709.mp4",
                                     "untagged601.mp4", "untagged720.mp4", "part_a.ts", "part_b.ts", "audio_only.mp4"});
    }
};

TEST_P(DecodeMatrix, CentreColourSizeAndDisplayAspect) {
    const DecodeCase& c = GetParam();
    auto& fx = ClipFixtures::get();
    // A clip that ffmpeg failed to make stops here, showing ffmpeg's complaint rather than a
    // decoder error.
    ASSERT_EQ(fx.error(c.file), "");
    std::string error;
    auto d = ClipDecoder::open(fx.path(c.file), {}, error);
    ASSERT_TRUE(d) << error;
    auto f = firstPicture(*d);
    ASSERT_TRUE(f) << c.file;
    EXPECT_EQ(f->width, c.width);
    EXPECT_EQ(f->height, c.height);
    // The anamorphic case expects 64*4/3/48 ≈ 1.7778; the 1e-3 tolerance still tells this apart
    // from plain 64/48 ≈ 1.3333.
    EXPECT_NEAR(f->aspect, c.aspect, 1e-3);
    // 0.06 s is less than one picture at 10 per second, so the first picture must be the stream's
    // first.
    EXPECT_NEAR(f->pts, 0.0, 0.06) << "media time counts from the stream's start";
    const Rgb got = centre(*f);
    // A tolerance of 12 per channel absorbs YUV rounding; the tagged and untagged cases fail only
    // when the chosen matrix or range moves a channel further than that.
    EXPECT_NEAR(got.r, c.colour.r, 12) << c.file;
    EXPECT_NEAR(got.g, c.colour.g, 12) << c.file;
    EXPECT_NEAR(got.b, c.colour.b, 12) << c.file;
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, DecodeMatrix,
    testing::Values(DecodeCase{"red_h264.mp4", {255, 0, 0}, 64, 48, 64.0 / 48},
                    DecodeCase{"green_hevc.mp4", {0, 255, 0}, 64, 48, 64.0 / 48},
                    DecodeCase{"blue_vp9.webm", {0, 0, 255}, 64, 48, 64.0 / 48},
                    // MPEG-TS streams start at 1.4 s; media time still starts at 0.
                    DecodeCase{"white_mpeg2.mpg", {255, 255, 255}, 64, 48, 64.0 / 48},
                    DecodeCase{"yellow_mjpeg.avi", {255, 255, 0}, 64, 48, 64.0 / 48},
                    DecodeCase{"cyan_prores.mov", {0, 255, 255}, 64, 48, 64.0 / 48},
                    DecodeCase{"magenta_10bit.mkv", {255, 0, 255}, 64, 48, 64.0 / 48},
                    DecodeCase{"red_444.mp4", {255, 0, 0}, 64, 48, 64.0 / 48},
                    DecodeCase{"odd_65x49.mkv", {0, 0, 255}, 65, 49, 65.0 / 49},
                    // 4:3 pixels: 64 x 4/3 / 48.
                    DecodeCase{"anamorphic.mp4", {255, 0, 0}, 64, 48, 64.0 * 4 / 3 / 48},
                    // A 64x32 picture turned a quarter: shown upright as 32x64.
                    DecodeCase{"rotated.mp4", {255, 0, 0}, 32, 64, 0.5},
                    // One colour that each wrong matrix or range shifts visibly.
                    DecodeCase{"tagged709.mp4", {0x30, 0x80, 0xC0}, 64, 48, 64.0 / 48},
                    DecodeCase{"untagged601.mp4", {0x30, 0x80, 0xC0}, 64, 48, 64.0 / 48},
                    DecodeCase{"untagged720.mp4", {0x30, 0x80, 0xC0}, 1280, 720, 1280.0 / 720}),
    [](const testing::TestParamInfo<DecodeCase>& i) {
        // Test names may hold only letters, digits and underscores, so "red_h264.mp4" becomes
        // "red_h264_mp4".
        std::string n = i.param.file;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// The fixtures build size_change.mpg by appending part_b.ts (32x24 blue) to part_a.ts (64x48 red)
// byte for byte.
TEST(ClipDecode, SizeChangeMidStreamDeliversBothSizes) {
    auto& fx = ClipFixtures::get();
    std::string error;
    auto d = ClipDecoder::open(fx.path("size_change.mpg"), {}, error);
    ASSERT_TRUE(d) << error;
    bool small = false, large = false;
    // The loop sleeps only when pop returns nothing and stops once the decoder reports drained or
    // after 2000 tries.
    for (int i = 0; i < 2000 && !d->drained(); ++i) {
        if (auto f = d->pop()) {
            if (f->width == 64 && f->height == 48) large = true;
            if (f->width == 32 && f->height == 24) {
                small = true;
                // A strongly blue centre shows that the small pictures come from the second part,
                // not from the red part scaled down.
                EXPECT_GT(centre(*f).b, 200);
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    EXPECT_TRUE(large);
    EXPECT_TRUE(small);
}

TEST(ClipDecode, BrokenFilesAreRefusedWithTheirMessage) {
    auto& fx = ClipFixtures::get();
    struct Broken {
        std::string path;
        std::string error;  // exact when it starts with "cannot read ", else a prefix
    };
    // The NUL case checks that the whole string, including the bytes after the NUL, is kept in the
    // message.
    const Broken cases[] = {
        {fx.path("missing.mp4"), "cannot read " + fx.path("missing.mp4")},
        {fx.path("fifo.mp4"), "cannot read " + fx.path("fifo.mp4")},
        {fx.path("folder.mp4"), "cannot read " + fx.path("folder.mp4")},
        {"/dev/zero", "cannot read /dev/zero"},
        {fx.path("red_h264.mp4") + std::string(1, '\0') + "x", "cannot read " + fx.path("red_h264.mp4") + std::string(1, '\0') + "x"},
        {fx.path("bad\xff.mp4"), "path is not valid UTF-8"},
        {fx.path("empty.mp4"), "cannot open "},
        {fx.path("text.mp4"), "cannot open "},
        {fx.path("random.mp4"), "cannot open "},
        {fx.path("audio_only.mp4"), "no video in "},
    };
    for (const Broken& b : cases) {
        std::string error;
        auto d = ClipDecoder::open(b.path, {}, error);
        EXPECT_FALSE(d) << b.path;
        // A prefix check: if the error is shorter than the expected text, substr returns the
        // shorter string and the comparison fails.
        EXPECT_EQ(error.substr(0, b.error.size()), b.error) << b.path;
        // rfind with position 0 is a starts-with test; these messages must match exactly, path
        // included.
        if (b.error.rfind("cannot read ", 0) == 0) {
            EXPECT_EQ(error, b.error);
        }
    }
}

TEST(ClipDecode, TruncatedClipShowsWhatItHasAndEndsWithoutCrashing) {
    auto& fx = ClipFixtures::get();
    std::string error;
    auto d = ClipDecoder::open(fx.path("truncated.mp4"), {}, error);
    if (!d) {
        EXPECT_FALSE(error.empty());  // the index was cut off: refused at open
        return;
    }
    // Ends on drained, on failure, or after 2000 polls, so a decoder that hangs makes the final
    // expectation fail instead of blocking the run.
    for (int i = 0; i < 2000 && !d->drained() && !d->failed(nullptr); ++i) {
        if (!d->pop()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(d->drained() || d->failed(nullptr));
}

// The MJPEG and ProRes clips must report intraOnly while H.264 must not; the transport's reverse
// play depends on this.
TEST(ClipDecode, IntraOnlyCodecsAreTheOnlyOnesThatReverse) {
    auto& fx = ClipFixtures::get();
    std::string error;
    EXPECT_TRUE(ClipDecoder::open(fx.path("yellow_mjpeg.avi"), {}, error)->intraOnly());
    EXPECT_TRUE(ClipDecoder::open(fx.path("cyan_prores.mov"), {}, error)->intraOnly());
    EXPECT_FALSE(ClipDecoder::open(fx.path("red_h264.mp4"), {}, error)->intraOnly());
}

}  // namespace
