// FeedbackStepper and EchoStepper: the per-frame clocks of the rack's history effects.
#include "rack/steppers.h"

#include <algorithm>
#include <cmath>

namespace virel {

namespace {

// A lap or echo time below 1/64 bar means "every frame" (feedback) or "live mode" (echo).
constexpr double kMinBars = 1.0 / 64.0;
constexpr double kNeverStamped = -1e300;
// One delay entry every D/30 seconds, with a little slack so that frames arriving a hair early
// on a steady display clock still write on the intended frame.
constexpr double kEntrySpacing = 1.0 / 30.0;
constexpr double kSpacingSlack = 0.9952501335176057;

int clampChains(int chains) { return std::clamp(chains, 0, kChainCount); }

}  // namespace

FeedbackStepper::FeedbackStepper() {
    for (auto& row : lastStep_) std::fill(std::begin(row), std::end(row), kNoStep);
}

void FeedbackStepper::tick(Graph& graph, const ParamState (*live)[kSlotsPerChain], int chains, double barPosition) {
    const int n = clampChains(chains);
    for (int c = 0; c < n; ++c) {
        for (int s = 0; s < kSlotsPerChain; ++s) {
            if (graph.chain[c].slot[s].effect != EffectId::Feedback) {
                graph.lapHold[c][s] = false;
                continue;
            }
            const double lap = live[c][s].feedback.uLap;
            const double steps = std::floor(barPosition / lap);
            // A non-finite position or an absurd quotient has no step to hold on; converting it
            // to an integer would be undefined, so it counts as "no lap".
            if (lap >= kMinBars && std::isfinite(steps) && std::fabs(steps) < 9.0e18) {
                const auto step = static_cast<int64_t>(steps);
                graph.lapHold[c][s] = step == lastStep_[c][s];
                lastStep_[c][s] = step;
            } else {
                lastStep_[c][s] = kNoStep;
                graph.lapHold[c][s] = false;
            }
        }
    }
}

EchoStepper::EchoStepper() {
    for (auto& row : state_) {
        for (auto& st : row) reset(st);
    }
}

void EchoStepper::reset(SlotState& st) {
    st.live = true;
    st.parity = 0;
    st.write = -1;
    std::fill(std::begin(st.stamps), std::end(st.stamps), kNeverStamped);
}

void EchoStepper::tick(Graph& graph, const ParamState (*live)[kSlotsPerChain], int chains, double nowSeconds,
                       double bpm) {
    for (auto& row : graph.echoState) {
        for (auto& es : row) es = Graph::EchoState{};
    }
    const int n = clampChains(chains);
    for (int c = 0; c < kChainCount; ++c) {
        for (int s = 0; s < kSlotsPerChain; ++s) {
            SlotState& st = state_[c][s];
            if (c >= n || graph.chain[c].slot[s].effect != EffectId::Echo) {
                reset(st);
                continue;
            }
            const Echo& params = live[c][s].echo;
            Graph::EchoState& out = graph.echoState[c][s];
            const double bars = params.uTime;

            if (bars < kMinBars) {
                if (!st.live) reset(st);
                st.live = true;
                const uint64_t q = st.parity;
                out.write = static_cast<int32_t>(q & 1u);
                out.read = q > 0 ? static_cast<int32_t>((q & 1u) ^ 1u) : -1;
                st.parity += 1;
                continue;
            }

            if (st.live) {
                reset(st);
                st.live = false;
            }
            out.live = 0;
            out.ping = params.uPingPong == 2 ? 1 : 0;
            const double delay = bars * (bpm > 1.0 ? 240.0 / bpm : 2.0);
            if (st.write < 0 || nowSeconds - st.stamps[st.write] >= (delay * kEntrySpacing) * kSpacingSlack) {
                st.write = (st.write + 1) % kEntries;
                st.stamps[st.write] = nowSeconds;
                out.write = st.write;
            } else {
                out.write = -1;
            }
            const double newestAllowed = nowSeconds - delay + 1e-6;
            int read = -1;
            for (int k = 0; k < kEntries; ++k) {
                if (k == st.write) continue;
                const double t = st.stamps[k];
                if (t > -1e299 && t <= newestAllowed && (read < 0 || t > st.stamps[read])) read = k;
            }
            out.read = read;
        }
    }
}

}  // namespace virel
