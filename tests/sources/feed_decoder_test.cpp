// The feed's JPEG decoder: size limits before allocation, torn pictures refused, pooled buffers
// that stay valid for their holder.
#include <gtest/gtest.h>

#include "sources/feed_decoder.h"
#include "sources/feed_jpeg.h"

namespace virel {
namespace {

using test::declareSize;
using test::makeJpeg;

// Adapts a std::string to the decoder's pointer-and-size call.
bool decode(FeedJpegDecoder& d, const std::string& jpeg, FeedImage& out, std::string& error) {
    return d.decode(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size(), out, error);
}

// makeJpeg draws red across and green down, so the top-left is near 0 in both and the bottom-right
// near 255; blue is a fixed 128 and not checked.
TEST(FeedDecoder, DecodesToRgbaOfTheJpegsSize) {
    FeedJpegDecoder d;
    FeedImage img;
    std::string error;
    ASSERT_TRUE(decode(d, makeJpeg(32, 16), img, error)) << error;
    ASSERT_EQ(img.width, 32);
    ASSERT_EQ(img.height, 16);
    const uint8_t* p = img.pixels->bytes.get();
    // Top-left is dark red-free, bottom-right full red and green; alpha opaque everywhere.
    EXPECT_LT(p[0], 16);
    EXPECT_LT(p[1], 16);
    // Last pixel of 32x16: (16*32-1)*4 = 2044.
    const uint8_t* last = p + (16 * 32 - 1) * 4;
    EXPECT_GT(last[0], 235);
    EXPECT_GT(last[1], 235);
    EXPECT_EQ(p[3], 255);
    EXPECT_EQ(last[3], 255);
}

// Each refusal must leave the sentinel width -5 and a null pixel buffer, proving that nothing was
// written before the error.
TEST(FeedDecoder, RefusesWithoutTouchingTheOutput) {
    const std::string good = makeJpeg(32, 16);
    const std::string progressive = makeJpeg(32, 16, TJFLAG_PROGRESSIVE);
    struct Case {
        const char* name;
        std::string jpeg;
        FeedDecodeLimits limits;
        const char* errorHas;  // part of the message, "" for any
    } cases[] = {
        {"declares 65000x65000", declareSize(good, 65000, 65000), {}, "65000x65000"},
        {"declares 8193 wide", declareSize(good, 8193, 16), {}, "8193x16"},
        {"more pixels than 4096x4096", declareSize(good, 8192, 2049), {}, "8192x2049"},
        {"wider than the texture limit", good, {16, 1 << 30}, "32x16"},
        {"more pixels than asked", good, {8192, 511}, "32x16"},
        {"truncated", good.substr(0, good.size() / 2), {}, ""},
        {"truncated progressive", progressive.substr(0, progressive.size() * 2 / 3), {}, ""},
        {"not a JPEG", std::string("\xFF\xD8 not really a jpeg at all"), {}, ""},
        {"empty", std::string(), {}, ""},
    };
    for (const Case& c : cases) {
        FeedJpegDecoder d(c.limits);
        FeedImage img;
        img.width = -5;
        std::string error;
        EXPECT_FALSE(decode(d, c.jpeg, img, error)) << c.name;
        // An empty errorHas is found at position 0, so any message passes.
        EXPECT_NE(error.find(c.errorHas), std::string::npos) << c.name << ": " << error;
        // Checked for every case, including the limit cases, where the declared size is known
        // before any decoding.
        EXPECT_EQ(img.width, -5) << c.name;
        EXPECT_EQ(img.pixels, nullptr) << c.name;
    }
}

// A small progressive image stays within the decoder's scan limit, whereas the truncated
// progressive case above is refused.
TEST(FeedDecoder, ProgressiveWithinTheScanLimitDecodes) {
    FeedJpegDecoder d;
    FeedImage img;
    std::string error;
    EXPECT_TRUE(decode(d, makeJpeg(24, 24, TJFLAG_PROGRESSIVE), img, error)) << error;
    EXPECT_EQ(img.width, 24);
}

// Going by the case names above, the limits are maximum width then maximum pixels; {8192, 511}
// refuses 32x16 because 512 > 511, and 8192x2049 = 16785408 exceeds 4096*4096 = 16777216.
TEST(FeedDecoder, LentBufferSurvivesAPoolRebuildAndOnlySameSizeBuffersComeBack) {
    FeedJpegDecoder d;
    FeedImage big, small, again;
    std::string error;
    ASSERT_TRUE(decode(d, makeJpeg(64, 32), big, error));
    const std::vector<uint8_t> before(big.pixels->bytes.get(), big.pixels->bytes.get() + 64 * 32 * 4);
    // The frame thread still shows `big` while the peer switches to a smaller panel.
    ASSERT_TRUE(decode(d, makeJpeg(16, 16), small, error));
    ASSERT_TRUE(decode(d, makeJpeg(16, 16), again, error));
    // Two images alive at once must not share a buffer.
    EXPECT_NE(small.pixels, again.pixels);
    EXPECT_EQ(std::vector<uint8_t>(big.pixels->bytes.get(), big.pixels->bytes.get() + 64 * 32 * 4), before);
    big.pixels.reset();  // a buffer of the old size is freed, not recycled
    // After the pool switches to 16x16, the 64x32 buffer is released rather than kept idle.
    EXPECT_EQ(d.pool().idle(), 0u);
    const FeedPixels* recycled = small.pixels.get();
    small.pixels.reset();
    EXPECT_EQ(d.pool().idle(), 1u);
    FeedImage third;
    ASSERT_TRUE(decode(d, makeJpeg(16, 16), third, error));
    // The next same-size decode reuses exactly the buffer that was just returned.
    EXPECT_EQ(third.pixels.get(), recycled);
}

TEST(FeedDecoder, BufferOutlivesItsDecoder) {
    FeedImage img;
    {
        FeedJpegDecoder d;
        std::string error;
        ASSERT_TRUE(decode(d, makeJpeg(8, 8), img, error));
    }
    // Byte 3 is the first pixel's alpha, still readable after the decoder is destroyed.
    EXPECT_EQ(img.pixels->bytes[3], 255);
}

}  // namespace
}  // namespace virel
