// Graph::render: turns the rack into the passes of one frame.
//
// Scratch targets are returned the moment the pass after them has been drawn, so the plan holds
// at most four at once (a chain's current picture, an echo's combine target and the pass output,
// plus chain 0's result waiting for the mixer). Persistent history targets are never owned by the
// walk: a slot that writes its history hands that target on as its output.
#include "rack/graph.h"
#include "rack/pass.h"

namespace virel {

namespace {

struct Picture {
    Frame frame;
    bool owned = false;  // a scratch target this frame must release
};

class Planner {
public:
    Planner(Graph& graph, TexturePool& pool, DrawFn draw, void* user)
        : g_(graph), pool_(pool), draw_(draw), user_(user), frame_(graph.frameCount) {}

    void dropStaleHistory();
    Picture walk(int c, Picture in);
    // Draws one stage over `in` and releases `in`; a stage without a kernel hands `in` on.
    Picture stage(uint8_t stage, Picture in, Frame input2) {
        Pass pass;
        pass.kind = kPassStage;
        pass.stage = stage;
        pass.input = in.frame;
        pass.input2 = input2;
        pass.frame = frame_;
        if (!stageHasKernel(stage) && canHandOn(in.frame)) {
            elide(pass);
            return in;
        }
        pass.output = pool_.acquire();
        emit(pass);
        release(in);
        return Picture{pass.output, true};
    }
    void release(const Picture& p) {
        if (p.owned) pool_.release(p.frame);
    }

private:
    void emit(const Pass& pass) { draw_(pass, user_); }
    // A copy drawn into a scratch target converts the picture to the scratch format and size
    // (an RGBA16F history comes out rounded to 8 bits); only a picture that already has both can
    // skip the copy and still give the next pass the same values.
    bool canHandOn(const Frame& f) const {
        return f.valid() && f.format == pool_.format() && f.width == pool_.width() && f.height == pool_.height();
    }
    void elide(Pass& pass) {
        pass.output = pass.input;
        pass.elided = true;
        emit(pass);
    }
    void dropCrossSet(int c, int s) {
        for (int k = kEchoSetB; k < kEchoSetB + kEchoDelayEntries; ++k) pool_.dropPersistent(historyKey(c, s, k));
    }
    Frame history(int c, int s, int k, TexFormat format) {
        return pool_.acquirePersistent(historyKey(c, s, k), format);
    }
    // Plans the echo passes of one slot; returns the slot's (scratch) output.
    Frame echo(int c, int s, const Pass& effectPass);

    Graph& g_;
    TexturePool& pool_;
    DrawFn draw_;
    void* user_;
    uint64_t frame_;
};

void Planner::dropStaleHistory() {
    for (int c = 0; c < kChainCount; ++c) {
        for (int s = 0; s < kSlotsPerChain; ++s) {
            if (!g_.dropHistory[c][s]) continue;
            // Still a delay line: its entries are in use.
            if (g_.chain[c].slot[s].effect == EffectId::Echo && !g_.echoState[c][s].live) continue;
            for (int k = kEchoSetA; k < kEchoSetB + kEchoDelayEntries; ++k) pool_.dropPersistent(historyKey(c, s, k));
            g_.dropHistory[c][s] = false;
            g_.crossHistory[c][s] = false;
        }
    }
}

Frame Planner::echo(int c, int s, const Pass& effectPass) {
    const Graph::EchoState st = g_.echoState[c][s];
    const Frame f = effectPass.input;
    if (!st.live) g_.dropHistory[c][s] = true;
    const uint32_t n = st.read < 0 ? kEchoNoHistory : 0;

    if (!st.ping) {
        // Set B is only read in cross mode: a delay line that left it gives those targets back.
        if (g_.crossHistory[c][s]) {
            dropCrossSet(c, s);
            g_.crossHistory[c][s] = false;
        }
        Pass pass = effectPass;
        if (st.read < 0) {
            pass.input2 = f;
        } else {
            pass.input2 = st.live ? history(c, s, st.read, g_.historyFormat)
                                  : history(c, s, st.read + kEchoSetA, TexFormat::RGBA8);
        }
        if (st.write >= 0) {
            Pass write = pass;
            write.output = st.live ? history(c, s, st.write, g_.historyFormat)
                                   : history(c, s, st.write + kEchoSetA, TexFormat::RGBA8);
            write.echoPass = kEchoWrite | n;
            emit(write);
        }
        pass.output = pool_.acquire();
        pass.echoPass = kEchoOutput | n;
        emit(pass);
        return pass.output;
    }

    g_.crossHistory[c][s] = true;
    Frame a = f;
    Frame b = f;
    if (st.read >= 0) {
        a = history(c, s, st.read + kEchoSetA, TexFormat::RGBA8);
        b = history(c, s, st.read + kEchoSetB, TexFormat::RGBA8);
    }
    if (st.write >= 0) {
        Pass intoB = effectPass;
        intoB.input2 = a;
        intoB.output = history(c, s, st.write + kEchoSetB, TexFormat::RGBA8);
        intoB.echoPass = kEchoWriteB | n;
        emit(intoB);
        Pass intoA = effectPass;
        intoA.input2 = b;
        intoA.output = history(c, s, st.write + kEchoSetA, TexFormat::RGBA8);
        intoA.echoPass = kEchoWriteA | n;
        emit(intoA);
    }
    Pass combine = effectPass;
    combine.input = a;
    combine.input2 = b;
    combine.output = pool_.acquire();
    combine.echoPass = st.read < 0 ? (kEchoCombine | kEchoNoHistory | kEchoNoSource) : kEchoCombine;
    emit(combine);

    Pass out = effectPass;
    out.input = f;
    out.input2 = combine.output;
    out.output = pool_.acquire();
    out.echoPass = kEchoOutputCombined;  // D already holds nothing when there was no history
    emit(out);
    pool_.release(combine.output);
    return out.output;
}

Picture Planner::walk(int c, Picture in) {
    Graph::Chain& chain = g_.chain[c];
    if (!chain.enabled) return in;
    Picture cur = in;
    for (int s = 0; s < kSlotsPerChain; ++s) {
        const Graph::Slot slot = chain.slot[s];
        if (slot.effect == EffectId::Off || slot.bypass) continue;

        Pass pass;
        pass.kind = kPassEffect;
        pass.effect = slot.effect;
        pass.chain = c;
        pass.slot = s;
        pass.input = cur.frame;
        pass.frame = frame_;

        const bool keepsHistory =
            slot.effect == EffectId::Feedback || slot.effect == EffectId::Scope || slot.effect == EffectId::Echo;
        if (!keepsHistory && g_.passIsCopy && canHandOn(cur.frame) && g_.passIsCopy(pass, user_)) {
            elide(pass);
            continue;
        }

        Frame out;
        bool owned = true;
        switch (slot.effect) {
        case EffectId::Feedback:
        case EffectId::Scope: {
            const int p = static_cast<int>(g_.parity[c][s] & 1u);
            pass.input2 = history(c, s, p ^ 1, g_.historyFormat);
            if (g_.lapHold[c][s]) {
                pass.output = pool_.acquire();
            } else {
                g_.parity[c][s] += 1;
                pass.output = history(c, s, p, g_.historyFormat);
                owned = false;
            }
            emit(pass);
            out = pass.output;
            break;
        }
        case EffectId::Text:
            pass.input2 = g_.atlas;
            pass.output = pool_.acquire();
            emit(pass);
            out = pass.output;
            break;
        case EffectId::Lut:
            pass.input2 = g_.lutFrame[c][s];
            pass.output = pool_.acquire();
            emit(pass);
            out = pass.output;
            break;
        case EffectId::Echo:
            out = echo(c, s, pass);
            break;
        default:
            pass.output = pool_.acquire();
            emit(pass);
            out = pass.output;
            break;
        }
        release(cur);
        cur = Picture{out, owned};
    }
    return cur;
}

}  // namespace

Frame Graph::render(TexturePool& pool, DrawFn draw, void* user) {
    Planner plan(*this, pool, draw, user);
    plan.dropStaleHistory();

    Picture out[kChannels];
    for (int c = 0; c < kChannels; ++c) {
        out[c] = plan.walk(c, Picture{chain[c].input, false});
        chainOut[c] = out[c].frame;
        if (channelOut) channelOut(c, out[c].frame, user);
    }

    // Stage 0 reads chain 0's result and releases it; each later stage releases the one before.
    Picture mixed = plan.stage(kMixerOrder[0], out[0], out[1].frame);
    for (size_t k = 1; k < kMixerOrder.size(); ++k) mixed = plan.stage(kMixerOrder[k], mixed, out[1].frame);
    plan.release(out[1]);

    const Picture master = plan.walk(kMasterChain, mixed);
    const Picture outputStage = plan.stage(kStageOutput, master, Frame{});
    const Picture finalStage = plan.stage(kStageFinal, outputStage, Frame{});
    plan.release(finalStage);

    pool.endFrame();
    frameCount += 1;
    return finalStage.frame;
}

}  // namespace virel
