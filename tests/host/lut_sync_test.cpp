// LUT slots on the GPU (llvmpipe): a loaded table grades a lut pass (identity passes through,
// an inverting table inverts), a name is loaded once per change, a failure is reported once,
// clearing keeps the slot's texture handle for its next table, and a texture that cannot be
// made is reported naming its size.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.h"
#include "common/temp_dir.h"
#include "host/frame_steps.h"
#include "host/lut_sync.h"
#include "host/startup.h"
#include "support/core_fixture.h"

namespace {

using namespace virel;
using test::TempDir;

// A size-2 table whose entry for corner (r, g, b) is f(r, g, b), each 0 or 1.
template <class F>
std::string cube2(F f) {
    // Entries go out with r changing fastest, then g, then b: eight lines for a size-2 table.
    std::string text = "LUT_3D_SIZE 2\n";
    for (int b = 0; b < 2; ++b)
        for (int g = 0; g < 2; ++g)
            for (int r = 0; r < 2; ++r) text += f(r, g, b) + "\n";
    return text;
}

std::string identity2() {
    return cube2([](int r, int g, int b) { return std::to_string(r) + " " + std::to_string(g) + " " + std::to_string(b); });
}

std::string invert2() {
    return cube2([](int r, int g, int b) {
        return std::to_string(1 - r) + " " + std::to_string(1 - g) + " " + std::to_string(1 - b);
    });
}

// 3 * 3 * 3 = 27 black entries. The later tests expect a size-n table to become an n*n by n
// texture, here 9x3.
std::string zeros3() {
    std::string text = "LUT_3D_SIZE 3\n";
    for (int i = 0; i < 27; ++i) text += "0 0 0\n";
    return text;
}

class LutSync : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::startQuietCore(r_, 8, 4));
        ASSERT_FALSE(dir_.path().empty());
        // Both the folder and the listing function must be set for names to resolve; clearing the
        // folder stops every load.
        r_.lutLibrary.dir = dir_.path();
        r_.lutLibrary.list = listCubeFiles;
        // Points the command rack at the test's name table so that syncRack carries the names set
        // below into the frame copy.
        r_.rackGraph.lutNames = &r_.lutNames;
    }
    void TearDown() override { test::stopCore(r_); }

    // Names as a command leaves them, then the frame's copy and the LUT step; returns stdout.
    std::string frame(const std::string& name, int chain = 0, int slot = 0) {
        r_.lutNames.set(chain, slot, name);
        testing::internal::CaptureStdout();
        // syncRack must run before syncLuts: the LUT step reads the names from the frame copy, not
        // from the command side.
        syncRack(r_);
        syncLuts(r_);
        // Pending log lines are flushed before the capture ends, so any report a load prints lands
        // in the returned text.
        logFlush(10000);
        return testing::internal::GetCapturedStdout();
    }

    // Draws chain 0 slot 0's lut pass over the picture and reads the result back.
    std::vector<uint8_t> grade(const std::vector<uint8_t>& picture, int w, int h) {
        TextureStore& store = r_.gpu->textures();
        // Fresh input and output textures on every call keep one grade from reading another's
        // result.
        const uint32_t in = store.make(w, h, TexFormat::RGBA8);
        const uint32_t out = store.make(w, h, TexFormat::RGBA8);
        EXPECT_TRUE(store.upload(in, picture.data(), picture.size()));
        Pass pass;
        pass.effect = EffectId::Lut;
        pass.chain = 0;
        pass.slot = 0;
        pass.input = store.frame(in);
        // The slot's loaded table is the pass's second input; if nothing is loaded there, the
        // frame is invalid.
        pass.input2 = r_.graph.lutFrame[0][0];
        pass.output = store.frame(out);
        // The pass is recorded into its own command buffer and committed before readback, so the
        // draw has been submitted when the bytes are read.
        r_.frameCommands = r_.gpu->commandBuffer();
        drawPass(pass, &r_);
        r_.frameCommands->commit();
        r_.frameCommands.reset();
        std::vector<uint8_t> result;
        EXPECT_TRUE(store.readRGBA8(out, result));
        return result;
    }

    Renderer r_;
    TempDir dir_{"virel-lut-sync"};
};

TEST_F(LutSync, IdentityPassesThroughAndAnInvertingTableInverts) {
    dir_.write("identity.cube", identity2());
    dir_.write("invert.cube", invert2());
    // A 4x2 picture holding black, white, primaries, mid grey and odd values, so both corners and
    // interpolated colours are checked.
    const std::vector<uint8_t> picture = {
        0,   0,   0,   255, 255, 255, 255, 255, 255, 0,  0,   255, 0,   255, 0,  255,  //
        0,   0,   255, 255, 40,  128, 220, 255, 200, 90, 10,  255, 128, 128, 128, 255,
    };
    struct Case {
        const char* name;
        bool inverted;
    } cases[] = {{"identity.cube", false}, {"invert.cube", true}};
    for (const Case& c : cases) {
        // A successful load prints nothing.
        EXPECT_EQ(frame(c.name), "");
        ASSERT_EQ(r_.graph.lutSize[0][0], 2) << c.name;
        const std::vector<uint8_t> out = grade(picture, 4, 2);
        ASSERT_EQ(out.size(), picture.size());
        for (size_t i = 0; i < out.size(); ++i) {
            // Alpha bytes (every fourth) pass unchanged even through the inverting table. Colour
            // bytes invert, so 40 should read near 215; the tolerance of 2 allows for filtering
            // and rounding.
            const int want = (i % 4 == 3 || !c.inverted) ? picture[i] : 255 - picture[i];
            EXPECT_NEAR(out[i], want, 2) << c.name << " byte " << i;
        }
    }
}

TEST_F(LutSync, ANameIsLoadedOnceAndAFailureIsReportedOnce) {
    dir_.write("a.cube", identity2());
    // A size-2 table needs 2^3 = 8 entries, but this file has one.
    dir_.write("broken.cube", "LUT_3D_SIZE 2\n0 0 0\n");
    EXPECT_EQ(frame("a.cube"), "");
    const Frame loaded = r_.graph.lutFrame[0][0];
    // A size-2 table is stored as a 4x2 texture (2*2 by 2).
    EXPECT_EQ(loaded.width, 4);
    EXPECT_EQ(loaded.height, 2);
    EXPECT_TRUE(r_.gpu->textures().get(loaded.handle));

    // Unchanged names are not read again, so a file spoilt on disk goes unnoticed.
    dir_.write("a.cube", "not a table");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(frame("a.cube"), "");
    EXPECT_EQ(r_.graph.lutFrame[0][0].handle, loaded.handle);
    EXPECT_EQ(r_.graph.lutSize[0][0], 2);

    std::string printed;
    // Three frames with the same failing name must print the report only once.
    for (int i = 0; i < 3; ++i) printed += frame("broken.cube");
    EXPECT_EQ(printed, "  lut:     broken.cube - expected 8 entries, found 1\n");
    EXPECT_FALSE(r_.graph.lutFrame[0][0].valid());
    EXPECT_EQ(r_.graph.lutSize[0][0], 0);

    // Chain 2 slot 7 checks a different slot. The missing file is reported naming the folder, and
    // the repeat stays silent.
    EXPECT_EQ(frame("gone.cube", 2, 7), "  lut:     gone.cube - no such file in " + dir_.path() + "\n");
    EXPECT_EQ(frame("gone.cube", 2, 7), "");
}

TEST_F(LutSync, ClearingKeepsTheHandleForTheSlotsNextTable) {
    dir_.write("two.cube", identity2());
    dir_.write("three.cube", zeros3());
    frame("two.cube", 1, 4);
    const uint32_t handle = r_.graph.lutFrame[1][4].handle;
    ASSERT_NE(handle, 0u);

    // An empty name invalidates the frame and zeroes the size, but lutSlots still holds the slot's
    // handle.
    frame("", 1, 4);
    EXPECT_FALSE(r_.graph.lutFrame[1][4].valid());
    EXPECT_EQ(r_.graph.lutSize[1][4], 0);
    EXPECT_EQ(r_.lutSlots.handle[1][4], handle);

    const size_t texturesBefore = r_.gpu->textures().size();
    frame("three.cube", 1, 4);
    const Frame three = r_.graph.lutFrame[1][4];
    EXPECT_EQ(three.handle, handle);
    EXPECT_EQ(three.width, 9);
    EXPECT_EQ(three.height, 3);
    EXPECT_EQ(r_.graph.lutSize[1][4], 3);
    // The texture count is unchanged: the kept handle was given a 9x3 texture in place of the 4x2
    // one.
    EXPECT_EQ(r_.gpu->textures().size(), texturesBefore);  // replaced, not added
    const GpuTexture* t = r_.gpu->textures().get(handle);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->width(), 9);

    // Another slot gets a handle of its own.
    frame("two.cube", 1, 5);
    EXPECT_NE(r_.graph.lutFrame[1][5].handle, handle);
}

TEST_F(LutSync, ATextureThatCannotBeMadeIsReportedOnceWithItsSize) {
    dir_.write("three.cube", zeros3());
    // Every texture creation now returns an empty texture, so the load fails at the texture step
    // rather than at parsing.
    r_.lutSlots.createTexture = [](int, int, TexFormat) { return GpuTexture{}; };
    std::string printed;
    for (int i = 0; i < 3; ++i) printed += frame("three.cube");
    EXPECT_EQ(printed, "  lut:     three.cube - could not create a 9x3 texture\n");
    EXPECT_FALSE(r_.graph.lutFrame[0][0].valid());
    EXPECT_EQ(r_.graph.lutSize[0][0], 0);
    // A failed creation leaves the slot with no handle at all.
    EXPECT_EQ(r_.lutSlots.handle[0][0], 0u);
}

TEST_F(LutSync, AFrameLoadsTheTablesItsSlotsAskFor) {
    dir_.write("invert.cube", invert2());
    r_.rackGraph.chain[0].slot[0].effect = EffectId::Lut;
    r_.lutNames.set(0, 0, "invert.cube");
    // renderFrame runs the LUT step itself. Its command buffer is then committed and reset, as
    // grade does with its own.
    renderFrame(r_, 0.0);
    r_.frameCommands->commit();
    r_.frameCommands.reset();
    EXPECT_EQ(r_.graph.lutSize[0][0], 2);
    EXPECT_TRUE(r_.graph.lutFrame[0][0].valid());
}

TEST_F(LutSync, WithoutAFolderNoNameLoads) {
    dir_.write("a.cube", identity2());
    // With no folder the name stays unloaded, and nothing is printed about it.
    r_.lutLibrary.dir.clear();
    EXPECT_EQ(frame("a.cube"), "");
    EXPECT_EQ(r_.graph.lutSize[0][0], 0);
}

}  // namespace
