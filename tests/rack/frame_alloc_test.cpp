// Planning a frame allocates nothing on the heap once the history targets exist: the pool lends
// fixed scratch targets and the planner keeps its state in the Graph.
#include <gtest/gtest.h>

#include <memory>

#include "common/alloc_count.h"
#include "params/param_state.h"
#include "rack/graph.h"
#include "rack/pass.h"
#include "rack/steppers.h"
#include "rack_fixtures.h"

namespace virel {
namespace {

struct PassCounter {
    long passes = 0;
    static void draw(const Pass&, void* user) { ++static_cast<PassCounter*>(user)->passes; }
};

struct LiveGrid {
    ParamState s[kChainCount][kSlotsPerChain];
};

TEST(FrameAllocationTest, SteadyStateFramesAllocateNothing) {
    test::FakeBackend backend;
    TexturePool pool;
    backend.install(pool);
    ASSERT_TRUE(pool.resize(8, 8, 6, TexFormat::RGBA8));
    Graph graph;
    graph.chain[0].input = pool.acquirePersistent(4096, TexFormat::RGBA8);
    graph.chain[1].input = pool.acquirePersistent(4097, TexFormat::RGBA8);
    auto live = std::make_unique<LiveGrid>();
    const EffectId mix[] = {EffectId::Feedback, EffectId::Echo, EffectId::Colour, EffectId::Scope,
                            EffectId::Text,     EffectId::Lut,  EffectId::Echo,   EffectId::Mirror};
    for (int c = 0; c < kChainCount; ++c) {
        for (int s = 0; s < kSlotsPerChain; ++s) {
            graph.chain[c].slot[s].effect = mix[(s + c) % 8];
            live->s[c][s].echo.uTime = s == 1 ? 0.0f : 0.5f;  // live loops and delay lines
            live->s[c][s].echo.uPingPong = c == 1 ? 2 : 0;
            live->s[c][s].feedback.uLap = 0.25f;
        }
    }
    FeedbackStepper feedback;
    EchoStepper echo;
    PassCounter counter;
    auto frame = [&](int i) {
        const double now = i / 60.0;
        feedback.tick(graph, live->s, kChainCount, now / 2.0);
        echo.tick(graph, live->s, kChainCount, now, 120.0);
        graph.render(pool, &PassCounter::draw, &counter);
    };
    // Warm-up: every delay line fills its 32 entries (one per frame at this delay).
    for (int i = 0; i < 120; ++i) frame(i);
    const long before = gAllocations.load();
    const long passesBefore = counter.passes;
    for (int i = 120; i < 240; ++i) frame(i);
    EXPECT_EQ(gAllocations.load() - before, 0);
    EXPECT_GT(counter.passes - passesBefore, 120 * 20);
}

}  // namespace
}  // namespace virel
