// The feed's frame side: pictures reach the view's texture whole, a new size replaces the
// texture behind the same handle, and a picture that cannot be shown keeps the previous one.
#include <gtest/gtest.h>

#include "host/feed_view.h"
#include "support/gpu_fixture.h"

namespace virel {
namespace {

FeedImage picture(int w, int h, uint8_t seed) {
    auto px = std::make_shared<FeedPixels>();
    px->width = w;
    px->height = h;
    px->bytes = std::make_unique<uint8_t[]>(size_t(w) * h * 4);
    for (int i = 0; i < w * h * 4; ++i) px->bytes[i] = uint8_t(seed + i * 7);
    FeedImage img;
    img.width = w;
    img.height = h;
    img.pixels = px;
    return img;
}

std::vector<uint8_t> bytesOf(const FeedImage& img) {
    return {img.pixels->bytes.get(), img.pixels->bytes.get() + size_t(img.width) * img.height * 4};
}

TEST(FeedView, ShowsPicturesWholeAndKeepsTheLastOnRefusal) {
    std::string error;
    Gpu* gpu = test::sharedGpu(&error);
    ASSERT_NE(gpu, nullptr) << error;
    TextureStore& store = gpu->textures();
    FeedView view(store);
    EXPECT_EQ(view.texture(), 0u);

    const FeedImage first = picture(6, 4, 1);
    ASSERT_TRUE(view.show(first));
    const uint32_t handle = view.texture();
    std::vector<uint8_t> back;
    ASSERT_TRUE(store.readRGBA8(handle, back));
    EXPECT_EQ(back, bytesOf(first));

    const FeedImage smaller = picture(3, 5, 90);
    ASSERT_TRUE(view.show(smaller));
    EXPECT_EQ(view.texture(), handle);
    EXPECT_EQ(store.frame(handle).width, 3);
    ASSERT_TRUE(store.readRGBA8(handle, back));
    EXPECT_EQ(back, bytesOf(smaller));

    FeedImage noPixels;
    noPixels.width = 3;
    noPixels.height = 5;
    FeedImage mismatched = picture(3, 5, 4);
    mismatched.width = 4;  // a header that lies about its buffer never reaches the upload
    for (const FeedImage* bad : {&noPixels, &mismatched}) EXPECT_FALSE(view.show(*bad));
    ASSERT_TRUE(store.readRGBA8(handle, back));
    EXPECT_EQ(back, bytesOf(smaller));
}

}  // namespace
}  // namespace virel
