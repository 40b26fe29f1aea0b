// Thousands of random and malformed commands on one thread while another copies the rack under
// the rack lock, as the frame thread does. Nothing may crash or race, every answer must be a
// well-formed message, and the rack must stay in a state that valid commands can reach.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "modulation/mod_bus.h"
#include "net/json.h"
#include "rig.h"

namespace virel {
namespace {

using test::Rig;

// Holds everything faultIn checks, copied out as the frame thread would. The slot grid is
// flattened into kChainCount × kSlotsPerChain states.
struct RackCopy {
    Graph::Chain chain[kChainCount];
    float crossfade, curve, levelA, levelB;
    BlendMode blend;
    Graph::Follow follow[kChannels];
    std::vector<ParamState> grid;
};

void copyRack(Rig& rig, RackCopy& out) {
    // The lock is held for the whole copy, so no command can change the rack partway through.
    std::lock_guard<std::mutex> lock(rig.rackMutex);
    for (int c = 0; c < kChainCount; ++c) {
        for (int s = 0; s < kSlotsPerChain; ++s) out.chain[c].slot[s] = rig.graph.chain[c].slot[s];
        out.chain[c].enabled = rig.graph.chain[c].enabled;
    }
    out.crossfade = rig.graph.crossfade;
    out.curve = rig.graph.curve;
    out.levelA = rig.graph.levelA;
    out.levelB = rig.graph.levelB;
    out.blend = rig.graph.blend;
    out.follow[0] = rig.graph.follow[0];
    out.follow[1] = rig.graph.follow[1];
    // The grid's rows are contiguous, so one pointer range copies every chain's slots in order.
    out.grid.assign(&rig.grid[0][0], &rig.grid[0][0] + kChainCount * kSlotsPerChain);
}

// Closed interval. NaN fails both comparisons, so NaN always counts as out of range.
bool in(double v, double lo, double hi) { return v >= lo && v <= hi; }

// Empty when the copy is a state some sequence of valid commands reaches, else the first fault.
std::string faultIn(const RackCopy& r) {
    for (int c = 0; c < kChainCount; ++c) {
        for (int s = 0; s < kSlotsPerChain; ++s) {
            // The cast to unsigned makes a negative id fail the same bound.
            if (static_cast<unsigned>(r.chain[c].slot[s].effect) >= kEffectCount) return "effect id";
            if (r.chain[c].slot[s].bypass > 1) return "bypass flag";
        }
    }
    if (!in(r.crossfade, 0, 1) || !in(r.curve, 0, 1) || !in(r.levelA, 0, 1) || !in(r.levelB, 0, 1)) return "mixer";
    if (static_cast<unsigned>(r.blend) >= kBlendModeCount) return "blend";
    for (const Graph::Follow& f : r.follow) {
        // anchor must be finite and either non-negative or exactly -1. stutterDark is capped at
        // 0.9 and stutterCapHz at 60.
        if (!in(f.audio, -1, 11) || !std::isfinite(f.anchor) || !(f.anchor >= 0 || f.anchor == -1) ||
            !in(f.amount, 0, 1) || !in(f.stutterDark, 0, 0.9f) || !in(f.stutterCapHz, 0, 60))
            return "follow";
    }
    // For each slot's state, every parameter must have a binding, lie within its bounds (compared
    // as float), and be whole when the parameter is stepped.
    for (const ParamState& state : r.grid) {
        for (int row = 0; row < kParamCount; ++row) {
            const ParamInfo& info = VIREL_PARAMS[row];
            double v = 0;
            if (!state.get(info.key, v)) return std::string("no binding for ") + info.key;
            if (!in(v, static_cast<float>(info.min), static_cast<float>(info.max))) return std::string("range of ") + info.key;
            if (info.stepped() && v != std::floor(v)) return std::string("step of ") + info.key;
        }
        const Text& t = state.text;
        if (!in(t.uCount, 0, 32)) return "text count";
        // The 32 text cells are packed four to an int4, so cell i is component i % 4 of uCells[i /
        // 4]. Cells past uCount must be 0. Cells before it must be -1, or non-negative with low
        // byte at most 94 and the bits above it at most 7.
        for (int i = 0; i < 32; ++i) {
            const int4& q = t.uCells[i / 4];
            const int32_t cell = (&q.x)[i % 4];
            if (i >= t.uCount ? cell != 0 : (cell != -1 && (cell < 0 || (cell & 0xff) > 94 || (cell >> 8) > 7)))
                return "text cell";
        }
    }
    return {};
}

// Commands with their fields filled from pools that mix valid values with every wrong kind.
class MessageMaker {
public:
    // With modulation, half the commands are the bus's own.
    explicit MessageMaker(uint32_t seed, bool modulation = false) : rng_(seed), modulation_(modulation) {}

    std::string next() {
        // With modulation, pick(2) sends half the commands to modCommand.
        std::string m = modulation_ && pick(2) ? modCommand() : command();
        // Cases 0 and 1 damage the message, so two sixths are cut to a random length (0 up to the
        // full size) or get one byte replaced. The other four sixths go out intact.
        switch (pick(6)) {
            case 0:  // cut anywhere
                m.resize(pick(static_cast<int>(m.size()) + 1));
                break;
            case 1: {  // one byte replaced by anything
                if (!m.empty()) m[pick(static_cast<int>(m.size()))] = static_cast<char>(pick(256));
                break;
            }
            default:
                break;
        }
        return m;
    }

private:
    // Uniform over 0 to n-1 inclusive, so n must be at least 1. Both callers in next() ensure
    // that.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    std::string number() {
        static const char* const odd[] = {"1e300", "-1e999", "1e999", "-0", "0.5", "2.5", "-3", "7.9", "255", "\"2\"",
                                          "null", "true", "{}", "[1]", "1e", "+4", "007"};
        // One time in three an odd token: a string, a literal, an object, an array, a non-finite,
        // or text that is not valid JSON, such as 1e, +4 or 007. Otherwise an integer from -2 to
        // 9.
        if (pick(3) == 0) return odd[pick(sizeof odd / sizeof odd[0])];
        return std::to_string(pick(12) - 2);
    }
    std::string at() {
        // One in eight a string, one in eight a channel only, one in eight a slot only, and five
        // in eight both.
        switch (pick(8)) {
            case 0: return "\"0,1\"";
            case 1: return "{\"channel\":" + number() + "}";
            case 2: return "{\"slot\":" + number() + "}";
            default: return "{\"channel\":" + number() + ",\"slot\":" + number() + "}";
        }
    }
    std::string key() {
        if (pick(10) == 0) return "\"no.such\"";
        return std::string("\"") + VIREL_PARAMS[pick(kParamCount)].key + "\"";
    }
    std::string word(std::initializer_list<const char*> words) {
        // One time in six a number is sent where a word belongs.
        if (pick(6) == 0) return number();
        return std::string("\"") + words.begin()[pick(static_cast<int>(words.size()))] + "\"";
    }
    std::string flag() { return pick(4) == 0 ? number() : (pick(2) ? "true" : "false"); }

    std::string command() {
        // Cases 0 to 15 build commands. The one remaining value in 17 gives up to 29 random bytes.
        switch (pick(17)) {
            case 0: return "{\"event\":\"setParam\",\"key\":" + key() + ",\"at\":" + at() + ",\"value\":" + number() + "}";
            case 1: return "{\"event\":\"getParam\",\"key\":" + key() + ",\"at\":" + at() + "}";
            case 2:
                return "{\"event\":\"setSlot\",\"at\":" + at() + ",\"effect\":" +
                       word({"off", "colour", "echo", "text", "scope", "Colour", ""}) + "}";
            case 3: return "{\"event\":\"setSlotBypass\",\"at\":" + at() + ",\"bypass\":" + flag() + "}";
            case 4: return "{\"event\":\"moveSlot\",\"at\":" + at() + ",\"to\":" + number() + "}";
            case 5: return "{\"event\":\"insertSlot\",\"at\":" + at() + "}";
            case 6: return "{\"event\":\"setChannel\",\"channel\":" + number() + ",\"enabled\":" + flag() + "}";
            case 7:
                return "{\"event\":\"setMix\",\"crossfade\":" + number() + ",\"levelB\":" + number() +
                       ",\"blend\":" + word({"mix", "add", "darken", "nope"}) + "}";
            case 8: return "{\"event\":\"setMix\",\"curve\":" + number() + ",\"levelA\":" + number() + "}";
            case 9: {
                std::string text;
                for (int i = pick(45); i > 0; --i) text += static_cast<char>(' ' + pick(95));
                // Quotes and backslashes become the byte 0xE9, which on its own is not valid
                // UTF-8, so the text can carry invalid UTF-8 into the handler.
                for (char& ch : text)
                    if (ch == '"' || ch == '\\') ch = '\xe9';
                if (pick(4) == 0) text += "\\udbff";  // a lone surrogate escape
                return "{\"event\":\"setText\",\"at\":" + at() + ",\"text\":\"" + text + "\"}";
            }
            case 10:
                return "{\"event\":\"setFollow\",\"channel\":" + number() + ",\"audio\":" + number() +
                       ",\"anchor\":" + number() + ",\"amount\":" + number() + ",\"stutterDark\":" + number() +
                       ",\"stutterCapHz\":" + number() + ",\"level\":" + flag() + "}";
            case 11: return "{\"event\":" + word({"ping", "getMix", "paramList", "Ping", "modMatrix", "lutList"}) + "}";
            case 12: return "{\"event\":\"setLut\",\"at\":" + at() + ",\"name\":\"x\"}";
            case 13: return "{\"event\":\"setSource\",\"at\":" + at() + ",\"action\":" + word({"play", "clip", "feed", "load"}) + "}";
            case 14: return pick(40) == 0 ? "{\"event\":\"snapshot\"}" : "{\"event\":\"ping\"}";
            // A valid command wrapped in an array instead of an object.
            case 15: return "[{\"event\":\"ping\"}]";
            default: {
                std::string junk;
                for (int i = pick(30); i > 0; --i) junk += static_cast<char>(pick(256));
                return junk;
            }
        }
    }

    std::string modCommand() {
        // One modulation command in three names an explicit row.
        const std::string index = pick(3) == 0 ? ",\"index\":" + number() : std::string();
        // Cases 0 and 1 both build setModCell, so it makes up two of the seven.
        switch (pick(7)) {
            case 0:
            case 1:
                return "{\"event\":\"setModCell\",\"at\":" + at() + ",\"key\":" + key() + index +
                       ",\"mode\":" + word({"add", "mul", "replace", "sampleHold", "set", "Add"}) +
                       ",\"lane\":" + word({"lfo0", "manual1", "random", "followed", "bpm", ""}) +
                       (pick(2) ? ",\"trigger\":" + word({"beat", "manual", "onset", "clap", ""}) : std::string()) +
                       (pick(4) == 0 ? ",\"onka\":" + word({"delay.mix", "filter.cut", "send.reverb", ""}) : std::string()) +
                       ",\"depth\":" + number() + ",\"curve\":" + word({"lin", "exp", "steps", "inv", "x"}) +
                       ",\"steps\":" + number() + ",\"band\":" + number() + ",\"riseMs\":" + number() +
                       ",\"attackMs\":" + number() + ",\"decayMs\":" + number() + ",\"enabled\":" + flag() + "}";
            case 2: return "{\"event\":\"clearModCell\"" + index + "}";
            case 3:
                return "{\"event\":\"fireTrigger\",\"trigger\":" + word({"beat", "manual", "bar", "x"}) +
                       ",\"band\":" + number() + ",\"strength\":" + number() + "}";
            case 4:
                return "{\"event\":\"setLane\",\"lane\":" + word({"manual0", "manual1", "bpm", "lfo0", "level", "x"}) +
                       ",\"value\":" + number() + ",\"release\":" + flag() + "}";
            case 5:
                return "{\"event\":\"setLfo\",\"index\":" + number() + ",\"hz\":" + number() +
                       ",\"beats\":" + number() + "}";
            default: return "{\"event\":\"setRandom\",\"every\":" + word({"frame", "beat", "bar", "x"}) + "}";
        }
    }

    std::mt19937 rng_;
    bool modulation_;
};

// Sends `count` messages from the maker while `frames` counts the frame thread's passes, then
// waits until the frame thread has looked at least twice more and stops it. Returns how many
// answers were not well-formed events.
int storm(Rig& rig, MessageMaker& maker, int count, std::atomic<int>& frames, std::atomic<bool>& done) {
    // Every answer goes out in a text frame: besides being a message, it must be valid UTF-8.
    int badAnswers = 0;
    // An answer counts as bad unless it parses, its first member is "event", and it is valid
    // UTF-8.
    auto check = [&](const std::string& text) {
        JsonObject o;
        if (!o.parse(text.data(), text.size()) || o.members().empty() || o.members()[0].first != "event" ||
            !utf8Valid(text))
            ++badAnswers;
    };
    // Replaces the rig's recording callbacks, so answers are checked, not stored.
    rig.ctx.reply = check;
    rig.ctx.broadcast = check;
    for (int i = 0; i < count; ++i) {
        const std::string m = maker.next();
        handleControl(rig.ctx, m.data(), m.size());
    }
    // One frame pass may have started before the last command. Waiting for two more guarantees at
    // least one whole copy taken after the storm.
    const int seen = frames.load();
    while (frames.load() < seen + 2) std::this_thread::yield();
    done.store(true);
    return badAnswers;
}

TEST(ControlRobustness, RandomCommandsDuringRenderingLeaveAReachableState) {
    Rig rig;
    std::atomic<bool> done{false};
    std::atomic<int> frames{0};
    // Written only by the frame thread and read only after join.
    std::string frameFault;

    std::thread frameThread([&] {
        RackCopy copy;
        while (!done.load()) {
            copyRack(rig, copy);
            // Only the first fault is kept.
            if (frameFault.empty()) frameFault = faultIn(copy);
            frames.fetch_add(1);
        }
    });

    // A fixed seed makes every run send the same messages.
    MessageMaker maker(20240611);
    // the frame thread keeps going until it has seen the rack at least once after the storm
    const int badAnswers = storm(rig, maker, 20000, frames, done);
    frameThread.join();

    EXPECT_EQ(badAnswers, 0);
    EXPECT_EQ(frameFault, "");
    RackCopy last;
    copyRack(rig, last);
    EXPECT_EQ(faultIn(last), "");
    // the storm reached the rack: slots were filled and the mixer moved
    int filled = 0;
    for (const Graph::Chain& ch : last.chain)
        for (const Graph::Slot& slot : ch.slot) filled += slot.effect != EffectId::Off;
    EXPECT_GT(filled, 0);
    EXPECT_NE(last.crossfade, 0.5f);
    for (int c = 0; c < kChainCount; ++c)
        for (int s = 0; s < kSlotsPerChain; ++s) EXPECT_EQ(rig.lutNames.get(c, s), "");
}

// The same storm with a modulation bus that the frame thread ticks over its rack copy: every
// published value is a finite value inside its parameter's range, whatever the cells hold.
double baseFromCopy(int chain, int slot, const ParamInfo& info, const void* grid) {
    // The opaque pointer is the copy's grid vector. Its contiguous states are viewed as rows of
    // kSlotsPerChain for the base lookup.
    const auto* states = static_cast<const std::vector<ParamState>*>(grid);
    return modBaseFromSlotGrid(chain, slot, info, reinterpret_cast<const ParamState(*)[kSlotsPerChain]>(states->data()));
}

TEST(ControlRobustness, ModulationCommandsWhileTheBusTicks) {
    Rig rig;
    ModBus bus;
    // The frame thread stores each frame's time here, so commands are stamped with the current
    // frame clock.
    std::atomic<uint64_t> clock{1};
    rig.ctx.bus = &bus;
    rig.ctx.clockNs = &clock;
    std::atomic<bool> done{false};
    std::atomic<int> frames{0};
    std::string frameFault;
    int maxCount = 0;

    std::thread frameThread([&] {
        RackCopy copy;
        uint64_t now = 1'000'000'000ull;
        while (!done.load()) {
            copyRack(rig, copy);
            now += 16'666'667;
            clock.store(now);
            // Folds the cells over base values read from this pass's rack copy and returns the
            // published snapshot.
            const ParamSnapshot& snap = bus.beginFrame(1.0 / 60, now, baseFromCopy, &copy.grid);
            const int count = snap.count.load();
            // Touched only by the frame thread and read after join. It shows whether any cell ever
            // produced an entry.
            maxCount = std::max(maxCount, count);
            for (int i = 0; i < count && frameFault.empty(); ++i) {
                const ParamSnapshot::Entry e = snap.entry(i);
                // Each entry must address a real parameter, chain and slot, and hold a value
                // within that parameter's bounds compared as float. NaN fails the range check.
                if (e.param >= kParamCount || e.chain >= kChainCount || e.slot >= kSlotsPerChain) frameFault = "address";
                else if (!in(e.value, static_cast<float>(VIREL_PARAMS[e.param].min), static_cast<float>(VIREL_PARAMS[e.param].max)))
                    frameFault = std::string("value of ") + VIREL_PARAMS[e.param].key;
            }
            frames.fetch_add(1);
        }
    });

    MessageMaker maker(20261217, true);
    const int badAnswers = storm(rig, maker, 8000, frames, done);
    frameThread.join();

    EXPECT_EQ(badAnswers, 0);
    EXPECT_EQ(frameFault, "");
    EXPECT_GT(maxCount, 0);  // the storm built cells that folded
    ModCell cells[kModRows];
    bus.copyCells(cells);
    // After the storm, each occupied cell's destination must re-encode from its own parts to a
    // real destination. Its mode and curve must be below their counts, and depth, riseMs and
    // decayMs must be finite.
    for (const ModCell& c : cells) {
        if (!c.occupied()) continue;
        EXPECT_NE(modDest(VIREL_PARAMS[modDestParam(c.dest)].key, modDestChain(c.dest), modDestSlot(c.dest)), kNoModDest);
        EXPECT_LT(c.mode, kModModes);
        EXPECT_LT(c.curve, kModCurves);
        EXPECT_TRUE(std::isfinite(c.depth) && std::isfinite(c.riseMs) && std::isfinite(c.decayMs));
    }
}

}  // namespace
}  // namespace virel
