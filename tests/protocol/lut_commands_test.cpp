// "lutList" and "setLut" over a real LUT folder: refusals answer before the rack lock is taken
// (a slow or hostile file never holds a frame), a good name is written under the lock and
// announced, an empty name clears, and an engine without a name table has no LUT folder.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

#include "common/temp_dir.h"
#include "rack/lut_library.h"
#include "rig.h"

namespace {

using namespace virel;
using test::Rig;
using test::TempDir;

std::string zeros2() {
    std::string text = "LUT_3D_SIZE 2\n";
    for (int i = 0; i < 8; ++i) text += "0 0 0\n";
    return text;
}

class LutCommands : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        dir_.write("good.cube", zeros2());
        dir_.write("bad.cube", "LUT_1D_SIZE 4\n");
        dir_.write("notes.txt", "");
        lib_.dir = dir_.path();
        lib_.list = listCubeFiles;
        rig_.ctx.luts = &lib_;
    }
    TempDir dir_{"virel-lut-cmd"};
    LutLibrary lib_;
    Rig rig_;
};

TEST_F(LutCommands, RefusalsAnswerWhileTheRackIsLocked) {
    std::future<void> refused, accepted;  // declared first: on a failed check the lock goes first
    std::unique_lock<std::mutex> rack(rig_.rackMutex);
    refused = std::async(std::launch::async, [this] {
        rig_.send("{\"event\":\"setLut\",\"at\":{\"channel\":1,\"slot\":2},\"name\":\"bad.cube\"}");
    });
    // A deadlock guard, not a timing check: the refusal must not wait for the lock at all.
    ASSERT_EQ(refused.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(rig_.replies,
              std::vector<std::string>{encodeError("badLut", "bad.cube: a 1D table; only 3D tables are taken")});
    EXPECT_TRUE(rig_.broadcasts.empty());

    accepted = std::async(std::launch::async, [this] {
        rig_.send("{\"event\":\"setLut\",\"at\":{\"channel\":1,\"slot\":2},\"name\":\"good.cube\"}");
    });
    rack.unlock();
    accepted.get();
    EXPECT_EQ(rig_.lutNames.get(1, 2), "good.cube");
    EXPECT_TRUE(rig_.replies.empty());
    EXPECT_EQ(rig_.broadcasts, std::vector<std::string>{encodeChainMessage(rig_.ctx)});
}

TEST_F(LutCommands, ListSetAndClear) {
    rig_.send("{\"event\":\"lutList\"}");
    EXPECT_EQ(rig_.replies, std::vector<std::string>{encodeLutList(dir_.path(), {"bad.cube", "good.cube"})});

    rig_.lutNames.set(2, 0, "good.cube");
    rig_.send("{\"event\":\"setLut\",\"at\":{\"channel\":2,\"slot\":0}}");  // no name: clears
    EXPECT_EQ(rig_.lutNames.get(2, 0), "");
    EXPECT_EQ(rig_.broadcasts.size(), 1u);

    rig_.send("{\"event\":\"setLut\",\"at\":{\"channel\":2,\"slot\":0},\"name\":7}");  // not a string: clears
    EXPECT_EQ(rig_.broadcasts.size(), 1u);

    rig_.graph.lutNames = nullptr;
    rig_.send("{\"event\":\"setLut\",\"at\":{\"channel\":2,\"slot\":0},\"name\":\"good.cube\"}");
    EXPECT_EQ(rig_.replies, std::vector<std::string>{encodeError("noLuts", "this engine has no LUT folder")});
}

}  // namespace
