// Text layout into the cells of the Text block, and loading the font atlas into an R8 texture.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gpu/atlas.h"
#include "support/gpu_fixture.h"

namespace virel {
namespace {

// A printable byte becomes (font << 8) | (byte - 32): 'A' (65) in font 2 gives (2 << 8) | 33; a
// space gives just font << 8, never 0; cells past the count read 0.
TEST(LayoutText, Cells) {
    struct Case {
        const char* name;
        std::string text;
        int32_t font;
        int32_t count;
        std::vector<int32_t> firstCells;
    } cases[] = {
        {"printable bytes carry the font", "A~ ", 2, 3, {(2 << 8) | 33, (2 << 8) | 94, (2 << 8) | 0, 0}},
        {"a tab and a non-ASCII byte become empty cells", "a\tb\xc3\xa9", 0, 5, {65, -1, 66, -1, -1, 0}},
        {"font 8 empties every cell", "AB", 8, 2, {-1, -1, 0}},
        {"negative font empties every cell", "A", -1, 1, {-1}},
        {"empty text", "", 3, 0, {0, 0}},
    };
    // Each byte is its own cell, so the two bytes of a non-ASCII letter become two empty cells.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TextLayout layout = layoutText(c.text, c.font);
        EXPECT_EQ(layout.count, c.count);
        for (size_t i = 0; i < c.firstCells.size(); ++i) EXPECT_EQ(layout.cell(int(i)), c.firstCells[i]) << i;
    }

    // 40 characters keep the first 32; the cells go into the block in order.
    const std::string forty = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
    const TextLayout long40 = layoutText(forty, 7);
    EXPECT_EQ(long40.count, 32);
    Text block;
    block.uOpacity = 0.5f;
    // Copies the count and the cells only; the block's opacity must stay 0.5.
    long40.storeInto(block);
    EXPECT_EQ(block.uCount, 32);
    // Four cells pack into each uCells entry, so cell 31, the '5' of the text, lands in
    // uCells[7].w.
    EXPECT_EQ(block.uCells[0].x, (7 << 8) | ('a' - 32));
    EXPECT_EQ(block.uCells[7].w, (7 << 8) | ('5' - 32));
    EXPECT_EQ(block.uOpacity, 0.5f);
}

// Each test gets a fresh directory named from the run's random seed and the test name, removed
// again in TearDown.
class LoadAtlas : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        gpu_ = test::sharedGpu(&why);
        ASSERT_NE(gpu_, nullptr) << why;
        dir_ = std::filesystem::temp_directory_path() /
               ("virel-atlas-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    Gpu* gpu_ = nullptr;
    std::filesystem::path dir_;
};

// A missing file and a file that is not a PNG each give their own message, and neither leaves a
// texture behind.
TEST_F(LoadAtlas, ReportsFilesItCannotUse) {
    const std::string missing = (dir_ / "absent.png").string();
    const std::string notPng = (dir_ / "atlas.png").string();
    std::ofstream(notPng) << "this is not a picture\n";
    const size_t before = gpu_->textures().size();
    struct Case {
        std::string path;
        std::string error;
    } cases[] = {
        {missing, "cannot open " + missing},
        {notPng, "cannot decode " + notPng},
    };
    for (const Case& c : cases) {
        std::string error;
        const Frame f = loadAtlas(gpu_->textures(), c.path, error);
        EXPECT_FALSE(f.valid());
        EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(gpu_->textures().size(), before) << "a failed load stores no texture";
}

// Grey is taken from both colour and alpha, with alpha compositing onto black.
TEST_F(LoadAtlas, ConvertsColourAndAlphaToGrey) {
    // 2 x 1 RGBA: opaque pure green, white at half alpha (composited onto black).
    const std::string path = (dir_ / "colour.png").string();
    const uint8_t rgba[] = {0, 255, 0, 255, 255, 255, 255, 128};
    png_image image;
    std::memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    image.width = 2;
    image.height = 1;
    image.format = PNG_FORMAT_RGBA;
    ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, rgba, 0, nullptr));

    std::string error;
    const Frame f = loadAtlas(gpu_->textures(), path, error);
    ASSERT_TRUE(f.valid()) << error;
    EXPECT_EQ(f.format, TexFormat::R8);
    std::vector<uint8_t> back;
    // The R8 texture reads back as four bytes a pixel, so back[4] is the second pixel's grey.
    ASSERT_TRUE(gpu_->textures().readRGBA8(f.handle, back));
    // Green weighs about 0.72 of luminance; half-covered white lands well inside 100..200.
    EXPECT_NEAR(back[0], 220, 20);
    EXPECT_GT(back[4], 100);
    EXPECT_LT(back[4], 200);
}

TEST_F(LoadAtlas, LoadsTheCommittedAtlas) {
    std::string error;
    const Frame f = loadAtlas(gpu_->textures(), VIREL_SOURCE_DIR "/engine/atlas/atlas.png", error);
    ASSERT_TRUE(f.valid()) << error;
    EXPECT_EQ(f.format, TexFormat::R8);
    EXPECT_EQ(f.width % kAtlasColumns, 0);
    EXPECT_EQ(f.height % kAtlasRows, 0);
    std::vector<uint8_t> back;
    ASSERT_TRUE(gpu_->textures().readRGBA8(f.handle, back));
    ASSERT_EQ(back.size(), size_t(f.width) * f.height * 4);

    // Ink in the cell of 'A' for every font, none in the space cells and past the last glyph.
    const int cellW = f.width / kAtlasColumns, cellH = f.height / kAtlasRows;
    // Counts pixels brighter than 128 in a glyph cell; cells run across the columns first, so
    // index % kAtlasColumns picks the column.
    auto inkIn = [&](int index) {
        int ink = 0;
        const int cx = (index % kAtlasColumns) * cellW, cy = (index / kAtlasColumns) * cellH;
        for (int y = cy; y < cy + cellH; ++y)
            for (int x = cx; x < cx + cellW; ++x) ink += back[(size_t(y) * f.width + x) * 4] > 128;
        return ink;
    };
    for (int font = 0; font < kAtlasFonts; ++font) {
        SCOPED_TRACE(font);
        // 'A' is glyph 33 of each font and must cover more than a twentieth of its cell.
        EXPECT_GT(inkIn(font * kAtlasGlyphs + ('A' - 32)), cellW * cellH / 20);
        EXPECT_EQ(inkIn(font * kAtlasGlyphs), 0);
    }
    // The first cell after the last font's glyphs must be blank.
    EXPECT_EQ(inkIn(kAtlasFonts * kAtlasGlyphs), 0);
}

}  // namespace
}  // namespace virel
