// Graph::render: the shape of the frame's plan, which textures each pass reads and writes, and
// that every frame returns its scratch targets.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <tuple>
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

// Live parameter values for every chain and slot, as the steppers read them; the fixture keeps it
// on the heap.
struct LiveGrid {
    ParamState s[kChainCount][kSlotsPerChain];
};

// Renders through a fake backend, which records each pass in log instead of drawing it.
class PlannerTest : public ::testing::Test {
protected:
    // The backend must be installed before the pool is sized, so that it is the one creating the
    // scratch targets.
    void SetUp() override {
        backend.install(pool);
        sizePool(6);
    }
    // Sizes the pool, remembers its scratch handles (the fake backend numbers them in order) and
    // points the channel chains at the ingest targets.
    void sizePool(int scratchCount) {
        const uint32_t first = backend.next;
        ASSERT_TRUE(pool.resize(8, 8, scratchCount, TexFormat::RGBA8));
        scratch.clear();
        for (int i = 0; i < scratchCount; ++i) scratch.insert(first + static_cast<uint32_t>(i));
        // The chain inputs are persistent targets under keys 4096 and 4097, so they are never in
        // the scratch set.
        graph.chain[0].input = pool.acquirePersistent(4096, TexFormat::RGBA8);
        graph.chain[1].input = pool.acquirePersistent(4097, TexFormat::RGBA8);
    }
    // Tells the pool's lent scratch targets apart from inputs and history targets.
    bool isScratch(const Frame& f) const { return scratch.count(f.handle) != 0; }
    // Returns the handle of history target k of chain c, slot s, or 0 once that target has been
    // dropped.
    uint32_t key(int c, int s, int k) const { return pool.findPersistent(historyKey(c, s, k)).handle; }

    // Each frame must give back every scratch target it borrowed and never hold more than four at
    // once.
    Frame renderFrame() {
        log.passes.clear();
        const Frame out = graph.render(pool, &PassLog::draw, &log);
        EXPECT_EQ(pool.acquired(), 0);
        EXPECT_LE(pool.peak(), 4);
        return out;
    }
    // Lists the effect passes of one slot in draw order; an echo slot can have several.
    std::vector<Pass> slotPasses(int c, int s) const {
        std::vector<Pass> out;
        for (const Pass& p : log.passes)
            if (p.kind == kPassEffect && p.chain == c && p.slot == s) out.push_back(p);
        return out;
    }
    // The first stage pass with this stage number.
    const Pass& stagePass(uint8_t stage) const {
        // After reporting the failure it returns the first logged pass, only so that the caller
        // still gets a reference.
        for (const Pass& p : log.passes)
            if (p.kind == kPassStage && p.stage == stage) return p;
        ADD_FAILURE() << "no stage pass " << int(stage);
        return log.passes.front();
    }

    FakeBackend backend;
    TexturePool pool;
    Graph graph;
    PassLog log;
    std::set<uint32_t> scratch;
    std::unique_ptr<LiveGrid> live = std::make_unique<LiveGrid>();
};

// Two channelOut markers plus five stage passes make seven entries.
TEST_F(PlannerTest, EmptyRackDrawsTheFiveStagesInOrder) {
    graph.channelOut = [](int c, Frame out, void* user) {
        auto* l = static_cast<PassLog*>(user);
        Pass marker;  // channelOut receives the draw's user data; record it as a pseudo pass
        // A chain of 100 + c tells the markers apart from real passes, whose chain field is a
        // slot's chain or -1.
        marker.chain = 100 + c;
        marker.input = out;
        l->passes.push_back(marker);
    };
    const Frame out = renderFrame();
    ASSERT_EQ(log.passes.size(), 7u);
    EXPECT_EQ(log.passes[0].chain, 100);
    EXPECT_EQ(log.passes[0].input.handle, graph.chain[0].input.handle);
    EXPECT_EQ(log.passes[1].chain, 101);
    EXPECT_EQ(log.passes[1].input.handle, graph.chain[1].input.handle);

    // Only the crossfade has a kernel; the other stages would copy a picture that already has
    // the scratch format and size, so they hand their input on.
    const Pass* st = &log.passes[2];
    // a and b are the two channel inputs. With empty chains they flow straight into the stages.
    const uint32_t a = graph.chain[0].input.handle;
    const uint32_t b = graph.chain[1].input.handle;
    // Stages 0 and 1 hand on a and b. Stage 2, the crossfade, draws into scratch. Stages 3 and 4
    // hand on stage 2's output.
    struct Expect {
        uint32_t input, input2;
        bool elided;
    } expect[5] = {{a, b, true}, {a, b, true}, {a, b, false}, {st[2].output.handle, 0, true},
                   {st[2].output.handle, 0, true}};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(st[i].kind, kPassStage);
        EXPECT_EQ(st[i].stage, i);
        EXPECT_EQ(st[i].effect, EffectId::Off);
        EXPECT_EQ(st[i].chain, -1);
        EXPECT_EQ(st[i].slot, -1);
        EXPECT_EQ(st[i].input.handle, expect[i].input);
        EXPECT_EQ(st[i].input2.handle, expect[i].input2);
        EXPECT_EQ(st[i].elided, expect[i].elided);
        if (expect[i].elided) EXPECT_EQ(st[i].output.handle, st[i].input.handle);
        else EXPECT_TRUE(isScratch(st[i].output));
        EXPECT_EQ(st[i].frame, 0u);
        EXPECT_EQ(st[i].echoPass, 0u);
    }
    // The frame's result is the crossfade's scratch output, because the two stages after it were
    // elided.
    EXPECT_EQ(out.handle, st[2].output.handle);
    EXPECT_TRUE(isScratch(out));
    EXPECT_EQ(graph.chainOut[0].handle, a);
    // The frame counter goes up once per render. Each pass carries the count from before its own
    // frame, so 0 now and 1 on the next frame.
    EXPECT_EQ(graph.frameCount, 1u);
    renderFrame();
    EXPECT_EQ(log.passes[2].frame, 1u);
}

TEST_F(PlannerTest, ChainsSkipOffBypassedSlotsAndDisabledChains) {
    // Slot 2's Mirror is given a second field of 1, and the plan below shows no pass for it. That
    // leaves three slot passes, five stages and the master's gradient, nine in all.
    graph.chain[0].slot[1].effect = EffectId::Colour;
    graph.chain[0].slot[2] = {EffectId::Mirror, 1};
    graph.chain[0].slot[5].effect = EffectId::Transform;
    graph.chain[1].slot[0].effect = EffectId::Threshold;
    graph.chain[2].slot[7].effect = EffectId::Gradient;
    renderFrame();
    ASSERT_EQ(log.passes.size(), 9u);
    const Pass& colour = log.passes[0];
    const Pass& transform = log.passes[1];
    const Pass& threshold = log.passes[2];
    EXPECT_EQ(colour.effect, EffectId::Colour);
    EXPECT_EQ(colour.slot, 1);
    EXPECT_EQ(colour.input.handle, graph.chain[0].input.handle);
    // The first slot pass of a chain has no second texture.
    EXPECT_FALSE(colour.input2.valid());
    EXPECT_EQ(transform.input.handle, colour.output.handle);
    EXPECT_EQ(threshold.chain, 1);
    EXPECT_EQ(stagePass(0).input.handle, transform.output.handle);
    EXPECT_EQ(stagePass(0).input2.handle, threshold.output.handle);
    // Gradient sits on chain 2, which is drawn between stage 2 and stage 3 and so comes at index
    // 6.
    EXPECT_EQ(log.passes[6].effect, EffectId::Gradient);
    EXPECT_EQ(log.passes[6].input.handle, stagePass(2).output.handle);
    EXPECT_EQ(stagePass(3).input.handle, log.passes[6].output.handle);

    // With chain 0 disabled, none of its slots draws, and stage 0 reads the chain's input
    // directly.
    graph.chain[0].enabled = false;
    renderFrame();
    EXPECT_TRUE(slotPasses(0, 1).empty());
    EXPECT_TRUE(slotPasses(0, 5).empty());
    EXPECT_EQ(stagePass(0).input.handle, graph.chain[0].input.handle);
}

TEST_F(PlannerTest, FeedbackWritesAlternateHistoryUnlessHeld) {
    graph.chain[0].slot[3].effect = EffectId::Feedback;
    graph.chain[1].slot[4].effect = EffectId::Scope;
    struct Step {
        bool hold;
        int reads, writes;  // history k read and written; writes -1 = scratch output
    } steps[] = {{false, 1, 0}, {false, 0, 1}, {true, 1, -1}, {true, 1, -1}, {false, 1, 0}};
    uint64_t scopeFrames = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(graph.frameCount);
        graph.lapHold[0][3] = step.hold;
        renderFrame();
        auto fb = slotPasses(0, 3);
        ASSERT_EQ(fb.size(), 1u);
        EXPECT_EQ(fb[0].input.handle, graph.chain[0].input.handle);
        EXPECT_EQ(fb[0].input2.handle, key(0, 3, step.reads));
        // Feedback history is kept as RGBA16F, unlike the RGBA8 scratch targets.
        EXPECT_EQ(fb[0].input2.format, TexFormat::RGBA16F);
        if (step.writes < 0) {
            EXPECT_TRUE(isScratch(fb[0].output));
        } else {
            EXPECT_EQ(fb[0].output.handle, key(0, 3, step.writes));
            EXPECT_EQ(fb[0].output.format, TexFormat::RGBA16F);
        }
        // Stage 0 reads whatever the feedback slot produced, whether a history target or scratch.
        EXPECT_EQ(stagePass(0).input.handle, fb[0].output.handle);

        // The scope is never held, so it swaps its two targets on every frame.
        auto sc = slotPasses(1, 4);  // scope advances every frame
        ASSERT_EQ(sc.size(), 1u);
        const int p = static_cast<int>(scopeFrames++ & 1);
        EXPECT_EQ(sc[0].output.handle, key(1, 4, p));
        EXPECT_EQ(sc[0].input2.handle, key(1, 4, p ^ 1));
    }
    // Only the three unheld frames advanced the feedback parity.
    EXPECT_EQ(graph.parity[0][3], 3u);
}

TEST_F(PlannerTest, TextAndLutReadTheirSecondTexture) {
    // The text atlas is shared by every Text slot, while LUT frames are per chain and slot; a Lut
    // slot with no table gets handle 0.
    graph.atlas = Frame{777, TexFormat::R8, 64, 64};
    graph.lutFrame[2][6] = Frame{555, TexFormat::RGBA8, 16, 256};
    graph.chain[0].slot[0].effect = EffectId::Text;
    graph.chain[2].slot[6].effect = EffectId::Lut;
    graph.chain[2].slot[7].effect = EffectId::Lut;  // no table assigned
    renderFrame();
    struct Case {
        int c, s;
        uint32_t input2;
    } cases[] = {{0, 0, 777}, {2, 6, 555}, {2, 7, 0}};
    for (const Case& k : cases) {
        auto p = slotPasses(k.c, k.s);
        ASSERT_EQ(p.size(), 1u);
        EXPECT_EQ(p[0].input2.handle, k.input2);
        EXPECT_TRUE(isScratch(p[0].output));
    }
}

// The echo passes of one slot for a given stepper decision, with the slot's input f.
struct EchoCase {
    // name becomes the instantiated test's name.
    const char* name;
    // Set on the graph directly, as if the echo stepper had decided it.
    Graph::EchoState state;
    // per pass: echo code, input ("f", "A", "B", "D"), input2, output ("K<k>" or "S" for scratch, "D")
    std::vector<std::tuple<uint32_t, std::string, std::string, std::string>> passes;
};

class EchoPlanTest : public PlannerTest, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(EchoPlanTest, PlansThePassesOfTheStepperDecision) {
    const EchoCase& c = GetParam();
    // Colour on slot 0 makes the echo's input f a scratch target owned by the chain, not the
    // unowned chain input.
    graph.chain[1].slot[2].effect = EffectId::Echo;
    graph.chain[1].slot[0].effect = EffectId::Colour;  // so that the echo's input is owned scratch
    graph.echoState[1][2] = c.state;
    renderFrame();
    const Frame f = slotPasses(1, 0).at(0).output;
    const auto passes = slotPasses(1, 2);
    ASSERT_EQ(passes.size(), c.passes.size());
    Frame combined;
    // Maps a name from the table to a handle: "f" is the slot input, "-" means no texture, "D" is
    // the last scratch output marked D, and "K<k>" is history target k of this slot, also
    // returning its format.
    auto resolve = [&](const std::string& name, TexFormat* fmt) -> uint32_t {
        if (name == "f") return f.handle;
        if (name == "-") return 0;
        if (name == "D") return combined.handle;
        const int k = std::stoi(name.substr(1));
        const Frame h = pool.findPersistent(historyKey(1, 2, k));
        if (fmt) *fmt = h.format;
        return h.handle;
    };
    for (size_t i = 0; i < passes.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& [code, in, in2, out] = c.passes[i];
        const Pass& p = passes[i];
        EXPECT_EQ(p.effect, EffectId::Echo);
        EXPECT_EQ(p.echoPass, code);
        EXPECT_EQ(p.input.handle, resolve(in, nullptr));
        EXPECT_EQ(p.input2.handle, resolve(in2, nullptr));
        // S and D outputs must be scratch and different from f. An S output must also differ from
        // the D it reads.
        if (out == "S" || out == "D") {
            EXPECT_TRUE(isScratch(p.output));
            EXPECT_NE(p.output.handle, f.handle);
            if (out == "D") {
                combined = p.output;
            } else {
                EXPECT_NE(p.output.handle, combined.handle);
            }
        } else {
            TexFormat fmt{};
            EXPECT_EQ(p.output.handle, resolve(out, &fmt));
            EXPECT_NE(p.output.handle, 0u);
            // History indices from kEchoSetA up are delay-line entries in RGBA8; lower ones are
            // RGBA16F live-loop targets.
            const bool delayLine = std::stoi(out.substr(1)) >= kEchoSetA;
            EXPECT_EQ(fmt, delayLine ? TexFormat::RGBA8 : TexFormat::RGBA16F);
        }
    }
    // Chain 1's result, and so stage 0's second input, is the last echo pass's output.
    EXPECT_EQ(stagePass(0).input2.handle, passes.back().output.handle);
    // The graph marks the slot's history for dropping exactly when the state's live field is 0.
    EXPECT_EQ(graph.dropHistory[1][2], c.state.live == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, EchoPlanTest,
    ::testing::Values(
        EchoCase{"LiveFirstFrame", {0, -1, 1, 0}, {{8, "f", "f", "K0"}, {9, "f", "f", "S"}}},
        EchoCase{"LiveReadsOtherTarget", {1, 0, 1, 0}, {{0, "f", "K0", "K1"}, {1, "f", "K0", "S"}}},
        EchoCase{"DelayWriteNoRead", {4, -1, 0, 0}, {{8, "f", "f", "K6"}, {9, "f", "f", "S"}}},
        EchoCase{"DelayWriteAndRead", {31, 7, 0, 0}, {{0, "f", "K9", "K33"}, {1, "f", "K9", "S"}}},
        EchoCase{"DelayReadOnly", {-1, 7, 0, 0}, {{1, "f", "K9", "S"}}},
        EchoCase{"CrossFirstEntry",
                 {0, -1, 0, 1},
                 {{11, "f", "f", "K34"}, {10, "f", "f", "K2"}, {28, "f", "f", "D"}, {5, "f", "D", "S"}}},
        EchoCase{"CrossWriteAndRead",
                 {5, 3, 0, 1},
                 {{3, "f", "K5", "K39"}, {2, "f", "K37", "K7"}, {4, "K5", "K37", "D"}, {5, "f", "D", "S"}}},
        EchoCase{"CrossReadOnly", {-1, 3, 0, 1}, {{4, "K5", "K37", "D"}, {5, "f", "D", "S"}}}),
    [](const ::testing::TestParamInfo<EchoCase>& param) { return std::string(param.param.name); });

// log.copies lists the (chain, slot) pairs the hook calls exact copies. log.asked records each
// pair the planner asks about, in order.
TEST_F(PlannerTest, ExactCopiesHandTheirInputOnUnlessItWouldChangeFormat) {
    graph.passIsCopy = &PassLog::isCopy;
    // Chain 0: colour, text (copy), displace (copy): two copies in a row after a drawn pass.
    graph.chain[0].slot[0].effect = EffectId::Colour;
    graph.chain[0].slot[1].effect = EffectId::Text;
    graph.chain[0].slot[2].effect = EffectId::Displace;
    // Chain 1: a copy straight off the (unowned) chain input, then feedback and a copy of its
    // RGBA16F history, which must still be drawn into an RGBA8 target.
    graph.chain[1].slot[0].effect = EffectId::Lut;
    graph.chain[1].slot[1].effect = EffectId::Feedback;
    graph.chain[1].slot[2].effect = EffectId::Shake;
    // Master: a history-keeping effect the hook would call a copy is never asked.
    graph.chain[2].slot[0].effect = EffectId::Scope;
    graph.chain[2].slot[1].effect = EffectId::Gradient;
    // The hook would call scope, gradient and shake copies too. The list of questions below shows
    // which pairs the planner never asks about.
    log.copies = {{0, 1}, {0, 2}, {1, 0}, {1, 2}, {2, 0}, {2, 1}};
    // Two frames, so the scope writes each of its two history targets once.
    for (int frame = 0; frame < 2; ++frame) {
        SCOPED_TRACE(frame);
        log.asked.clear();
        renderFrame();
        const Pass colour = slotPasses(0, 0).at(0);
        const Pass text = slotPasses(0, 1).at(0);
        const Pass displace = slotPasses(0, 2).at(0);
        EXPECT_FALSE(colour.elided);
        EXPECT_TRUE(text.elided);
        EXPECT_TRUE(displace.elided);
        EXPECT_EQ(text.input.handle, colour.output.handle);
        EXPECT_EQ(text.output.handle, colour.output.handle);
        EXPECT_EQ(displace.output.handle, colour.output.handle);
        EXPECT_EQ(graph.chainOut[0].handle, colour.output.handle);

        const Pass lut = slotPasses(1, 0).at(0);
        const Pass feedback = slotPasses(1, 1).at(0);
        const Pass shake = slotPasses(1, 2).at(0);
        EXPECT_TRUE(lut.elided);
        // The LUT copy hands on the chain input itself, so feedback reads that input.
        EXPECT_EQ(lut.output.handle, graph.chain[1].input.handle);
        EXPECT_EQ(feedback.input.handle, graph.chain[1].input.handle);
        EXPECT_FALSE(shake.elided);
        // Shake reads feedback's RGBA16F history and must convert it into an RGBA8 scratch target,
        // so it is drawn without asking the hook.
        EXPECT_EQ(shake.input.format, TexFormat::RGBA16F);
        EXPECT_TRUE(isScratch(shake.output));
        // Chain 1 ends in a scratch target; stage 0 reads chain 0's colour output as is.
        EXPECT_TRUE(stagePass(0).elided);

        const Pass scope = slotPasses(2, 0).at(0);
        EXPECT_FALSE(scope.elided);
        EXPECT_EQ(scope.output.handle, key(2, 0, frame & 1));
        // Gradient follows the scope's RGBA16F history: drawn, and then the output stages copy
        // nothing, as its scratch output already has the target's format.
        EXPECT_FALSE(slotPasses(2, 1).at(0).elided);
        EXPECT_TRUE(stagePass(3).elided);
        const std::vector<std::pair<int, int>> asked = {{0, 0}, {0, 1}, {0, 2}, {1, 0}};
        EXPECT_EQ(log.asked, asked);  // never for history keepers or pictures in another format
    }
}

// Two echo slots, on chain 0 and on the master chain, are driven through the stepper so that their
// history targets are created and dropped as modes change.
TEST_F(PlannerTest, HistoryMemoryReturnsWhenEchoLeavesDelayOrCrossMode) {
    graph.chain[0].slot[1].effect = EffectId::Echo;
    graph.chain[2].slot[4].effect = EffectId::Echo;
    EchoStepper echo;
    double now = 0;
    auto run = [&](float time, int ping, int frames) {
        for (ParamState* p : {&live->s[0][1], &live->s[2][4]}) {
            p->echo.uTime = time;
            p->echo.uPingPong = ping;
        }
        for (int i = 0; i < frames; ++i) {
            now += 0.1;  // past every entry's spacing: each frame writes a new delay entry
            echo.tick(graph, live->s, kChainCount, now, 120.0);
            renderFrame();
        }
    };
    // The baseline is taken after three frames with time 0 and ping 0, the mode the cycle below
    // returns to.
    run(0.0f, 0, 3);
    const int64_t first = pool.liveBytes();
    const int persistentFirst = pool.persistentCount();
    struct Step {
        float time;
        int ping;
    } cycle[] = {{0.25f, 0}, {0.0f, 0}, {0.25f, 2}, {0.0f, 0}, {0.25f, 2}, {0.25f, 0}, {0.0f, 2}, {0.0f, 0}};
    for (int k = 0; k < 100; ++k) {
        for (const Step& step : cycle) run(step.time, step.ping, 4);
        // Any history target left behind would grow the memory on each of the 100 cycles.
        ASSERT_EQ(pool.liveBytes(), first) << "cycle " << k;
    }
    EXPECT_EQ(pool.persistentCount(), persistentFirst);
    // Cross mode left while still a delay line: set B goes, set A stays in use.
    run(0.25f, 2, 4);
    EXPECT_NE(key(0, 1, kEchoSetB + 1), 0u);
    run(0.25f, 0, 1);
    EXPECT_EQ(key(0, 1, kEchoSetB + 1), 0u);
    EXPECT_NE(key(0, 1, kEchoSetA + 1), 0u);
    // Every backend allocation except the live persistent targets and the six scratch targets has
    // been freed.
    EXPECT_EQ(backend.freed.size(), static_cast<size_t>(backend.allocations - pool.persistentCount() - 6));
}

TEST_F(PlannerTest, BusiestRackHoldsAtMostFourScratchTargets) {
    // Four scratch targets only: one more lent at once would stop the process.
    sizePool(4);
    const EffectId mix[] = {EffectId::Colour, EffectId::Echo,  EffectId::Feedback, EffectId::Text,
                            EffectId::Lut,    EffectId::Scope, EffectId::Displace, EffectId::Echo};
    for (int c = 0; c < kChainCount; ++c) {
        for (int s = 0; s < kSlotsPerChain; ++s) {
            // The offset (s + c) % 8 gives each chain a different order of the eight effects.
            // Every slot is set to time 1 with ping 2, so echo slots plan their longest pass
            // sequences.
            graph.chain[c].slot[s].effect = mix[(s + c) % 8];
            live->s[c][s].echo.uTime = 1.0f;
            live->s[c][s].echo.uPingPong = 2;
        }
    }
    EchoStepper echo;
    for (int frame = 0; frame < 200; ++frame) {
        echo.tick(graph, live->s, kChainCount, frame / 60.0, 120.0);
        renderFrame();
    }
    // The busiest rack reaches exactly four scratch targets at its peak.
    EXPECT_EQ(pool.peak(), 4);
}

}  // namespace
}  // namespace virel
