// FeedbackStepper and EchoStepper driven over simulated time, and what the planner draws from
// their decisions.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "params/param_state.h"
#include "rack/graph.h"
#include "rack/pass.h"
#include "rack/steppers.h"
#include "rack_fixtures.h"

namespace virel {
namespace {

using test::FakeBackend;
using test::PassLog;

constexpr double kFps = 60.0;
constexpr double kBpm = 120.0;  // 2 s a bar

struct Rig {
    Rig() {
        backend.install(pool);
        // Six scratch targets of 8x8; every frame() below checks that all of them come back after
        // rendering.
        EXPECT_TRUE(pool.resize(8, 8, 6, TexFormat::RGBA8));
        // Only chains 0 and 1 get persistent inputs, under keys 4096 and 4097; the other chains
        // keep a default input frame.
        graph.chain[0].input = pool.acquirePersistent(4096, TexFormat::RGBA8);
        graph.chain[1].input = pool.acquirePersistent(4097, TexFormat::RGBA8);
    }
    // One frame at frame index i: both steppers, then the plan.
    void frame(int i, int chains = kChainCount) {
        const double now = i / kFps;
        // The feedback stepper counts time in bars: seconds × bpm / 240, so at 120 bpm frame 120
        // (2 s) is bar 1.0. The echo stepper gets seconds and bpm separately.
        feedback.tick(graph, live->s, chains, now * kBpm / 240.0);
        echo.tick(graph, live->s, chains, now, kBpm);
        log.passes.clear();
        graph.render(pool, &PassLog::draw, &log);
        // Every render must return all scratch targets it borrowed.
        EXPECT_EQ(pool.acquired(), 0);
    }
    // Picks out the effect passes of one chain slot in the order they were drawn.
    std::vector<Pass> slotPasses(int c, int s) const {
        std::vector<Pass> out;
        for (const Pass& p : log.passes)
            if (p.kind == kPassEffect && p.chain == c && p.slot == s) out.push_back(p);
        return out;
    }
    // Looks up a slot's history entry by key; the result is invalid if that entry was never
    // allocated or has been dropped.
    Frame history(int c, int s, int k) const { return pool.findPersistent(historyKey(c, s, k)); }

    struct LiveGrid {
        ParamState s[kChainCount][kSlotsPerChain];
    };
    FakeBackend backend;
    TexturePool pool;
    Graph graph;
    PassLog log;
    // The parameter grid lives on the heap and is indexed [chain][slot] like the graph.
    std::unique_ptr<LiveGrid> live = std::make_unique<LiveGrid>();
    FeedbackStepper feedback;
    EchoStepper echo;
};

TEST(FeedbackStepperTest, AdvancesOncePerLapAndHoldsInBetween) {
    struct Case {
        float lapBars;
        std::set<int> advancing;  // frames (60 fps, 120 bpm) in 0..299 whose history is written
    };
    std::set<int> everyFrame;
    for (int i = 0; i < 300; ++i) everyFrame.insert(i);
    // A lap of 0 or 0.01 bars writes every frame. A 1-bar lap is 120 frames at 60 fps, giving
    // frames 0, 120 and 240. A half-bar lap gives every 60th frame.
    const Case cases[] = {{0.0f, everyFrame}, {0.01f, everyFrame}, {1.0f, {0, 120, 240}}, {0.5f, {0, 60, 120, 180, 240}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lapBars);
        Rig rig;
        rig.graph.chain[2].slot[5].effect = EffectId::Feedback;
        rig.graph.lapHold[0][1] = true;  // not a feedback slot: cleared by the stepper
        rig.live->s[2][5].feedback.uLap = c.lapBars;
        std::set<int> written;
        for (int i = 0; i < 300; ++i) {
            rig.frame(i);
            const auto p = rig.slotPasses(2, 5);
            ASSERT_EQ(p.size(), 1u);
            const bool wroteHistory = p[0].output.handle == rig.history(2, 5, 0).handle ||
                                      p[0].output.handle == rig.history(2, 5, 1).handle;
            // A frame writes history exactly when the stepper has left lapHold clear for the slot.
            EXPECT_EQ(wroteHistory, !rig.graph.lapHold[2][5]);
            if (wroteHistory) written.insert(i);
            // Held frames draw from the entry written last.
            const int lastWritten = static_cast<int>((rig.graph.parity[2][5] + 1) & 1);
            if (!wroteHistory) {
                EXPECT_EQ(p[0].input2.handle, rig.history(2, 5, lastWritten).handle);
            }
        }
        EXPECT_EQ(written, c.advancing);
        // The hold flag set by hand on a slot with no Feedback effect is cleared by the stepper.
        EXPECT_FALSE(rig.graph.lapHold[0][1]);
    }
}

TEST(EchoStepperTest, LiveModeAlternatesTwoTargets) {
    Rig rig;
    rig.graph.chain[0].slot[6].effect = EffectId::Echo;
    rig.graph.chain[2].slot[0].effect = EffectId::Echo;
    struct Expect {
        int write, read;
    } expect[] = {{0, -1}, {1, 0}, {0, 1}, {1, 0}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        // With only chains 0 and 1 stepped, the echo on chain 2 keeps its idle state of write and
        // read -1.
        rig.frame(i, 2);  // chain 2 is outside the stepped chains
        const Graph::EchoState st = rig.graph.echoState[0][6];
        EXPECT_EQ(st.write, expect[i].write);
        EXPECT_EQ(st.read, expect[i].read);
        EXPECT_EQ(st.live, 1);
        EXPECT_EQ(st.ping, 0);
        const auto p = rig.slotPasses(0, 6);
        ASSERT_EQ(p.size(), 2u);
        // The no-history flag is added to both pass codes whenever there is no entry to read.
        const uint32_t noHistory = expect[i].read < 0 ? kEchoNoHistory : 0;
        EXPECT_EQ(p[0].echoPass, kEchoWrite | noHistory);
        EXPECT_EQ(p[1].echoPass, kEchoOutput | noHistory);
        EXPECT_EQ(p[0].output.handle, rig.history(0, 6, expect[i].write).handle);
        const uint32_t read =
            expect[i].read < 0 ? rig.graph.chain[0].input.handle : rig.history(0, 6, expect[i].read).handle;
        EXPECT_EQ(p[0].input2.handle, read);
        EXPECT_EQ(p[1].input2.handle, read);

        const Graph::EchoState outside = rig.graph.echoState[2][0];
        EXPECT_EQ(outside.write, -1);
        EXPECT_EQ(outside.read, -1);
        EXPECT_EQ(outside.live, 1);
    }
    // Leaving the slot and coming back starts the loop afresh.
    rig.graph.chain[0].slot[6].effect = EffectId::Colour;
    // One frame with a different effect on the slot resets its echo state, so the loop starts
    // again with write 0 and no read.
    rig.frame(4);
    rig.graph.chain[0].slot[6].effect = EffectId::Echo;
    rig.frame(5);
    EXPECT_EQ(rig.graph.echoState[0][6].write, 0);
    EXPECT_EQ(rig.graph.echoState[0][6].read, -1);
}

TEST(EchoStepperTest, DelayLineOfOneBarWritesEveryThirtiethAndReadsTwoSecondsBack) {
    Rig rig;
    rig.graph.chain[1].slot[1].effect = EffectId::Echo;
    rig.live->s[1][1].echo.uTime = 1.0f;  // one bar at 120 bpm: D = 2 s, an entry every ~66 ms
    for (int i = 0; i < 300; ++i) {
        SCOPED_TRACE(i);
        rig.frame(i);
        const Graph::EchoState st = rig.graph.echoState[1][1];
        EXPECT_EQ(st.live, 0);
        EXPECT_EQ(st.ping, 0);
        // 60 fps: three frames (50 ms) are too soon, four (66.7 ms) are enough.
        const bool writes = i % 4 == 0;
        EXPECT_EQ(st.write, writes ? (i / 4) % 32 : -1);
        // The newest entry at least 2 s (120 frames) old; none before 2 s.
        const int expectRead = i < 120 ? -1 : ((i - 120) / 4) % 32;
        EXPECT_EQ(st.read, expectRead);

        const auto p = rig.slotPasses(1, 1);
        // Frames that do not write draw only the output pass.
        ASSERT_EQ(p.size(), writes ? 2u : 1u);
        const uint32_t noHistory = expectRead < 0 ? kEchoNoHistory : 0;
        const Pass& out = p.back();
        EXPECT_EQ(out.echoPass, kEchoOutput | noHistory);
        EXPECT_EQ(out.input2.handle, expectRead < 0 ? rig.graph.chain[1].input.handle
                                                    : rig.history(1, 1, expectRead + kEchoSetA).handle);
        if (writes) {
            EXPECT_EQ(p[0].echoPass, kEchoWrite | noHistory);
            const Frame entry = rig.history(1, 1, st.write + kEchoSetA);
            EXPECT_EQ(p[0].output.handle, entry.handle);
            EXPECT_EQ(entry.format, TexFormat::RGBA8);
        }
        // dropHistory stays set for as long as the slot runs as a delay line.
        EXPECT_TRUE(rig.graph.dropHistory[1][1]);
    }
}

TEST(EchoStepperTest, CrossModeWritesEachEntryTwiceAndCombines) {
    Rig rig;
    rig.graph.chain[0].slot[0].effect = EffectId::Echo;
    rig.live->s[0][0].echo.uTime = 1.0f;
    rig.live->s[0][0].echo.uPingPong = 2;
    // Frame 124 is a writing frame, (124 / 4) % 32 = 31, and it reads (124 − 120) / 4 = 1.
    for (int i = 0; i <= 124; ++i) rig.frame(i);
    const Graph::EchoState st = rig.graph.echoState[0][0];
    ASSERT_EQ(st.ping, 1);
    ASSERT_EQ(st.write, 31);
    ASSERT_EQ(st.read, 1);
    const auto p = rig.slotPasses(0, 0);
    ASSERT_EQ(p.size(), 4u);
    const uint32_t codes[] = {kEchoWriteB, kEchoWriteA, kEchoCombine, kEchoOutputCombined};
    for (int k = 0; k < 4; ++k) EXPECT_EQ(p[k].echoPass, codes[k]);
    EXPECT_EQ(p[0].output.handle, rig.history(0, 0, 31 + kEchoSetB).handle);
    // The two writes cross over: the write into set B reads the set-A entry, and the write into
    // set A reads the set-B entry.
    EXPECT_EQ(p[0].input2.handle, rig.history(0, 0, 1 + kEchoSetA).handle);
    EXPECT_EQ(p[1].output.handle, rig.history(0, 0, 31 + kEchoSetA).handle);
    EXPECT_EQ(p[1].input2.handle, rig.history(0, 0, 1 + kEchoSetB).handle);
    EXPECT_EQ(p[2].input.handle, rig.history(0, 0, 1 + kEchoSetA).handle);
    EXPECT_EQ(p[3].input.handle, rig.graph.chain[0].input.handle);
    // The final pass combines the chain's input with the output of the combine pass.
    EXPECT_EQ(p[3].input2.handle, p[2].output.handle);
}

TEST(EchoStepperTest, LeavingDelayModeDropsTheDelayLine) {
    struct Case {
        const char* name;
        void (*leave)(Rig&);
        int chains;
        bool dropped;
    } cases[] = {
        {"live mode", [](Rig& r) { r.live->s[2][3].echo.uTime = 0.0f; }, 3, true},
        {"effect removed", [](Rig& r) { r.graph.chain[2].slot[3].effect = EffectId::Off; }, 3, true},
        {"other effect", [](Rig& r) { r.graph.chain[2].slot[3].effect = EffectId::Feedback; }, 3, true},
        {"chain not stepped", [](Rig&) {}, 2, true},
        {"bypassed delay line", [](Rig& r) { r.graph.chain[2].slot[3].bypass = 1; }, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.graph.chain[2].slot[3].effect = EffectId::Echo;
        // A quarter bar is 0.5 s at 120 bpm. In cross mode, 20 frames fill at least two entries in
        // each set.
        rig.live->s[2][3].echo.uTime = 0.25f;
        rig.live->s[2][3].echo.uPingPong = 2;
        for (int i = 0; i < 20; ++i) rig.frame(i);
        std::vector<uint32_t> entries;
        // The scan runs from the start of set A to the end of set B and collects every entry that
        // exists.
        for (int k = kEchoSetA; k < kEchoSetB + kEchoDelayEntries; ++k) {
            const Frame f = rig.history(2, 3, k);
            if (f.valid()) entries.push_back(f.handle);
        }
        ASSERT_GE(entries.size(), 4u);
        ASSERT_TRUE(rig.graph.dropHistory[2][3]);

        c.leave(rig);
        rig.frame(20, c.chains);
        rig.frame(21, c.chains);
        // Every way of leaving the delay line frees all of its entries, except bypass, which keeps
        // them.
        for (uint32_t h : entries) EXPECT_EQ(rig.backend.wasFreed(h), c.dropped) << h;
        EXPECT_EQ(rig.graph.dropHistory[2][3], !c.dropped);
        // Once the entries are dropped, the first set-A key is no longer found in the pool.
        EXPECT_EQ(rig.history(2, 3, kEchoSetA).valid(), !c.dropped);
    }
}

}  // namespace
}  // namespace virel
