// The modulation commands: matrix rows, triggers, manual lanes and the generators.
#include <cmath>
#include <string>

#include "modulation/mod_bus.h"
#include "protocol/control_internal.h"

namespace virel {

namespace {

constexpr const char* kNoModulation = "this engine has no modulation bus";

// Answers "noModulation" and returns false when there is no bus. Every command here checks this
// first.
bool needBus(Cmd& c) {
    if (c.ctx.bus) return true;
    c.error("noModulation", kNoModulation);
    return false;
}

// A number member that is finite, else def: an infinity from "1e999" counts as absent.
double finiteNum(const Cmd& c, std::string_view name, double def) {
    const double v = c.msg.num(name, def);
    return std::isfinite(v) ? v : def;
}

// A band as the signed byte cells and triggers carry (-1 = any), saturating.
int8_t bandField(const Cmd& c) {
    // Saturates instead of wrapping: 300 becomes 127, -500 becomes -128, and an absent band is 0.
    const int b = truncToInt(finiteNum(c, "band", 0));
    return static_cast<int8_t>(b < -128 ? -128 : (b > 127 ? 127 : b));
}

// Text for error messages: ("lane", "") gives "no lane", and ("lane", "x") gives "lane x".
std::string sourceText(std::string_view what, const std::string& name) {
    return name.empty() ? "no " + std::string(what) : std::string(what) + " " + name;
}

}  // namespace

void cmdModMatrix(Cmd& c) {
    if (!needBus(c)) return;
    c.out.reply(encodeModMatrix(*c.ctx.bus));
}

// The range test runs only when an index was sent. A missing index, read as -1, therefore falls
// through to its own error. Only the cleared row is broadcast.
void cmdClearModCell(Cmd& c) {
    if (!needBus(c)) return;
    const bool hasIndex = c.present("index");
    const int row = c.intField("index", -1);
    if (hasIndex && static_cast<unsigned>(row) >= static_cast<unsigned>(kModRows))
        return c.error("badCell", "index out of range");
    if (!hasIndex) return c.error("badCell", "clearModCell names an existing cell — it needs an index");
    c.ctx.bus->clearRow(row);
    c.out.broadcast(encodeModCell(*c.ctx.bus, row));
}

// The source is chosen by precedence: an onka key first, then sampleHold (lane plus trigger), then
// a trigger alone (envelope), then a lane alone. Without an index, findOrAllocate is checked
// before the key is interned, and storeCell gets -1.
void cmdSetModCell(Cmd& c) {
    if (!needBus(c)) return;
    ModBus& bus = *c.ctx.bus;
    const bool hasIndex = c.present("index");
    int row = c.intField("index", -1);
    if (hasIndex && static_cast<unsigned>(row) >= static_cast<unsigned>(kModRows))
        return c.error("badCell", "index out of range");

    int chain = -1, slot = -1;
    if (!ProtocolCtx::readAddress(c.msg, chain, slot)) return c.error("badAddress", "expected at:{channel,slot}");
    const std::string key = c.msg.str("key", "");
    const uint32_t dest = modDest(key, chain, slot);
    // The key and address must resolve together to a modulatable destination. A valid key at the
    // wrong slot is refused here.
    if (dest == kNoModDest) return c.error("badDest", key + " is not a modulatable parameter at that address");

    ModCell cell;
    cell.dest = dest;
    cell.enabled = c.msg.flag("enabled", true);
    // A missing or non-finite depth becomes 0.
    cell.depth = static_cast<float>(finiteNum(c, "depth", 0));

    // Without "mode" the cell keeps the mode ModCell starts with.
    if (c.present("mode")) {
        const std::string mode = c.msg.str("mode", "");
        const int m = modModeByName(mode);
        if (m >= kModModes) return c.error("badMode", "unknown mode " + mode);
        cell.mode = static_cast<uint8_t>(m);
    }

    const std::string lane = c.msg.str("lane", "");
    const std::string trigger = c.msg.str("trigger", "");
    const std::string onka = c.msg.str("onka", "");
    // An empty name maps to -1, meaning not given. An unknown name is caught by the count checks
    // that follow.
    const int laneIndex = lane.empty() ? -1 : laneByName(lane);
    const int triggerIndex = trigger.empty() ? -1 : triggerByName(trigger);
    if (laneIndex >= kLaneCount) return c.error("badSource", "unknown lane " + lane);
    if (triggerIndex >= kTriggerKinds) return c.error("badSource", "unknown trigger " + trigger);
    // The band is read for every cell but stored only by the sampleHold and envelope branches.
    const int8_t band = bandField(c);

    if (!onka.empty()) {
        if (cell.mode == kModSampleHold || !lane.empty() || !trigger.empty())
            return c.error("badSource", "a onka source stands alone: no lane, trigger or sampleHold with it");
        // Only checked here: the key is interned once the cell is certain to be stored, so a
        // refused cell leaves nothing behind in the append-only key table.
        if (!bus.keys.wouldIntern(onka))
            return c.error("badSource", "onka key " + onka + " is too long, or the key table is full");
        cell.source = kModSourceOnka;
        // find may return kNoOnkaKey when the key is new. The key is interned later, after the
        // matrix has room.
        cell.onkaKey = bus.keys.find(onka);
        cell.whileEngaged = c.msg.flag("whileEngaged", true);
    } else if (cell.mode == kModSampleHold) {
        if (lane.empty() || trigger.empty())
            return c.error("badSource", "sampleHold needs both a lane (the value) and a trigger (the latch) — got " +
                                            sourceText("lane", lane) + " and " + sourceText("trigger", trigger));
        cell.source = kModSourceLane;
        cell.lane = static_cast<uint8_t>(laneIndex);
        cell.trigger = static_cast<uint8_t>(triggerIndex);
        cell.band = band;
    } else if (!trigger.empty()) {
        cell.source = kModSourceEnvelope;
        cell.trigger = static_cast<uint8_t>(triggerIndex);
        cell.band = band;
    } else if (!lane.empty()) {
        cell.source = kModSourceLane;
        cell.lane = static_cast<uint8_t>(laneIndex);
    } else {
        return c.error("badSource", "a cell needs a lane, a trigger or a onka key");
    }
    // The "set" mode is tested after the source is settled, so it accepts only onka cells.
    if (cell.mode == kModSet && cell.source != kModSourceOnka) return c.error("badMode", "set needs a onka source");

    if (c.present("curve")) {
        const std::string curve = c.msg.str("curve", "");
        const int k = modCurveByName(curve);
        if (k >= kModCurves) return c.error("badCurve", "unknown curve " + curve);
        cell.curve = static_cast<uint8_t>(k);
    }
    // Steps default to 4 and are clamped to 0..255: 300 becomes 255, and -3 becomes 0.
    const int steps = truncToInt(finiteNum(c, "steps", 4));
    cell.steps = static_cast<uint8_t>(steps < 0 ? 0 : (steps > 255 ? 255 : steps));
    cell.riseMs = static_cast<float>(finiteNum(c, "riseMs", 20));
    cell.fallMs = static_cast<float>(finiteNum(c, "fallMs", 20));
    cell.attackMs = static_cast<float>(finiteNum(c, "attackMs", 0));
    cell.holdMs = static_cast<float>(finiteNum(c, "holdMs", 0));
    cell.decayMs = static_cast<float>(finiteNum(c, "decayMs", 120));

    constexpr const char* kFull = "all 256 cells are occupied; clear one before adding another";
    // Without an index, a full matrix is refused before any key is interned.
    if (!hasIndex && bus.findOrAllocate(cell) < 0) return c.error("matrixFull", kFull);
    if (cell.source == kModSourceOnka && cell.onkaKey == kNoOnkaKey) {
        cell.onkaKey = bus.internOnkaKey(onka);
        if (cell.onkaKey == kNoOnkaKey)  // another thread filled the table since the check
            return c.error("badSource", "onka key " + onka + " is too long, or the key table is full");
    }
    // An explicit row is overwritten. With -1 the bus chooses the row, and a negative result means
    // no row was free.
    row = bus.storeCell(cell, hasIndex ? row : -1);
    if (row < 0) return c.error("matrixFull", kFull);
    c.out.broadcast(encodeModCell(bus, row));
}

// Queues one trigger on the bus. Nothing is broadcast or replied.
void cmdFireTrigger(Cmd& c) {
    if (!needBus(c)) return;
    const std::string name = c.msg.str("trigger", "");
    const int kind = triggerByName(name);
    if (kind >= kTriggerKinds) return c.error("badSource", "unknown trigger " + name);
    Trigger t;
    t.kind = static_cast<uint8_t>(kind);
    // The signed band is reinterpreted as a byte: -1 (any) is stored as 255.
    t.band = static_cast<uint8_t>(bandField(c));
    const double s = finiteNum(c, "strength", 1);
    // The strength is clamped to 0..1: 1.7 becomes 1, and -0.2 or 0 becomes 0.
    t.strength = static_cast<float>(!(s > 0) ? 0.0 : (s > 1 ? 1.0 : s));
    // Without a clock the trigger carries time 0.
    t.timeNs = c.ctx.clockNs ? c.ctx.clockNs->load(std::memory_order_relaxed) : 0;
    c.ctx.bus->pushTrigger(t);
}

void cmdSetLane(Cmd& c) {
    if (!needBus(c)) return;
    const std::string name = c.msg.str("lane", "");
    const int lane = laneByName(name);
    if (lane >= kLaneCount) return c.error("badSource", "unknown lane " + name);
    // "release":true hands the lane back and ignores any "value". Otherwise the value is set,
    // defaulting to 0.
    if (c.msg.flag("release", false)) return c.ctx.bus->releaseManualLane(lane);
    c.ctx.bus->setManualLane(lane, static_cast<float>(finiteNum(c, "value", 0)));
}

void cmdSetLfo(Cmd& c) {
    if (!needBus(c)) return;
    const int index = c.intField("index", -1);
    const bool hasHz = c.present("hz"), hasBeats = c.present("beats");
    // A missing index reads as -1 and is refused. At least one of "hz" and "beats" must be
    // present.
    if ((index != 0 && index != 1) || (!hasHz && !hasBeats))
        return c.error("badLfo", "setLfo wants index 0 or 1 and hz, beats or both");
    // A member that is not a finite number reaches the bus as NaN: 0.5 Hz, or free running.
    const double hz = finiteNum(c, "hz", NAN);
    const double beats = finiteNum(c, "beats", NAN);
    // Only the members that were sent are passed, and an absent one is a null pointer. The bus is
    // therefore told which settings to keep.
    c.ctx.bus->setLfo(index, hasHz ? &hz : nullptr, hasBeats ? &beats : nullptr);
    c.out.broadcast(encodeGenerators(*c.ctx.bus));
}

void cmdSetRandom(Cmd& c) {
    if (!needBus(c)) return;
    const int every = ModBus::randomEveryByName(c.msg.str("every", ""));
    // Names that map above 2 are refused.
    if (every > 2) return c.error("badRandom", "setRandom wants every: frame, beat or bar");
    c.ctx.bus->setRandomEvery(every);
    c.out.broadcast(encodeGenerators(*c.ctx.bus));
}

}  // namespace virel
