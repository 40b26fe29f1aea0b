// Saves killed at random instants: a process saving presets over and over is killed with
// SIGKILL hundreds of times, and after every kill the preset file is whole and equal to one of
// the versions saved (never empty, half written, or gone once it existed).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "params/registry.h"
#include "presets/preset_store.h"

namespace virel {
namespace {

constexpr int kVersions = 7;

// Version v: a rack with something in every slot, hue v*10 in chain 0 slot 0. Big enough that
// a write takes a while, so kills land in the middle of writes as well as between them.
void saveForever(const std::string& dir) {
    std::mutex rackMutex;
    Graph graph;
    ParamState grid[kChainCount][kSlotsPerChain];
    PresetEngine engine;
    engine.rackMutex = &rackMutex;
    engine.graph = &graph;
    engine.paramGrid = grid;
    for (int c = 0; c < kChainCount; ++c)
        for (int s = 0; s < kSlotsPerChain; ++s) graph.chain[c].slot[s].effect = static_cast<EffectId>(1 + (c * 8 + s) % 13);
    PresetStore store(dir, PresetApplyWhen::nextFrame);
    store.bindEngine(engine);
    std::string id, error;
    for (unsigned i = 0;; ++i) {
        grid[0][0].set("colour.hue", (i % kVersions) * 10.0);
        if (!store.save("Crash", id, error)) _exit(3);
    }
}

TEST(PresetCrashSafety, KilledSavesNeverLeaveABrokenPreset) {
    char tmpl[] = "/tmp/virel-crash-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const std::string path = dir + "/crash.json";
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> delayUs(0, 15000);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    int kills = 0;
    bool existed = false;
    while (kills < 300 && std::chrono::steady_clock::now() < deadline) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) saveForever(dir);
        ::usleep(static_cast<useconds_t>(delayUs(rng)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saving process stopped by itself: " << status;
        ++kills;

        std::ifstream in(path, std::ios::binary);
        if (!in) {
            ASSERT_FALSE(existed) << "the preset vanished after kill " << kills;
            continue;
        }
        existed = true;
        std::stringstream text;
        text << in.rdbuf();
        Preset p;
        std::string error;
        ASSERT_TRUE(presetFromJson(text.str(), p, error)) << "kill " << kills << ": " << error;
        ASSERT_EQ(p.name, "Crash");
        ASSERT_EQ(p.assignments.size(), 24u);
        double hue = 0;  // at its default the hue is not written: the slot holds another effect
        for (const PresetParam& param : p.params)
            if (param.key == "colour.hue" && param.channel == 0 && param.slot == 0) hue = param.value;
        ASSERT_TRUE(hue >= 0 && hue <= (kVersions - 1) * 10 && static_cast<int>(hue) % 10 == 0) << hue;
    }
    EXPECT_GE(kills, 50);
    EXPECT_TRUE(existed);
    std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
}  // namespace virel
