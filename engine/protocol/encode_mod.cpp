// Builders of the modulation messages and of telemetry.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "modulation/mod_bus.h"
#include "net/json.h"
#include "params/registry.h"
#include "protocol/encode.h"

namespace virel {

namespace {

// Builds a JSON array of the names for indexes 0 to count-1 by calling `name` on each and copying
// the result between quotes as it comes. A count of 0 gives "[]".
std::string nameArray(const char* (*name)(unsigned), unsigned count) {
    std::string out = "[";
    for (unsigned i = 0; i < count; ++i) {
        if (i) out += ',';
        out += '"';
        out += name(i);
        out += '"';
    }
    out += ']';
    return out;
}

// A two-element number array, used for the pair of LFOs, which are always indexed 0 and 1.
std::string pairArray(double a, double b) {
    std::string out = "[";
    out += jsonNumberToString(a);
    out += ',';
    out += jsonNumberToString(b);
    out += ']';
    return out;
}

// Shared by "modMatrix" and "generators", so both messages carry the same three generator members
// in the same order.
void writeGenerators(JsonWriter& w, const ModBus& bus) {
    w.raw("lfoRates", pairArray(bus.lfoRate(0), bus.lfoRate(1)));
    w.raw("lfoBeats", pairArray(bus.lfoBeats(0), bus.lfoBeats(1)));
    w.str("randomEvery", randomEveryName(static_cast<unsigned>(bus.randomEvery())));
}

// An unoccupied cell is reported as index plus "occupied":false and nothing more. An occupied cell
// adds its destination and shaping fields, then the fields of exactly one source branch.
std::string modCellJson(const ModBus& bus, const ModCell& cell, int row) {
    JsonWriter w("modCell");
    w.integer("index", row);
    w.sep("occupied") += cell.occupied() ? "true" : "false";
    if (!cell.occupied()) return w.str();
    w.sep("enabled") += cell.enabled ? "true" : "false";
    const int param = modDestParam(cell.dest);
    // A destination whose parameter lies beyond the registry is reported with an empty key instead
    // of indexing past VIREL_PARAMS.
    w.str("key", param < kParamCount ? VIREL_PARAMS[param].key : "");
    w.raw("at", encodeAddress(modDestChain(cell.dest), modDestSlot(cell.dest)));
    w.num("depth", cell.depth);
    w.str("mode", modModeName(cell.mode));
    w.str("curve", modCurveName(cell.curve));
    w.integer("steps", cell.steps);
    w.num("riseMs", cell.riseMs);
    w.num("fallMs", cell.fallMs);
    // The mode is tested before the source. A sampleHold cell, which setModCell stores with a lane
    // source, therefore still reports its trigger and band.
    if (cell.mode == kModSampleHold) {
        w.str("lane", laneName(cell.lane));
        w.str("trigger", triggerName(cell.trigger));
        w.integer("band", cell.band);
    } else if (cell.source == kModSourceEnvelope) {
        w.str("trigger", triggerName(cell.trigger));
        w.integer("band", cell.band);
        w.num("attackMs", cell.attackMs);
        w.num("holdMs", cell.holdMs);
        w.num("decayMs", cell.decayMs);
    } else if (cell.source == kModSourceOnka) {
        w.str("onka", bus.keys.name(cell.onkaKey));
        w.sep("whileEngaged") += cell.whileEngaged ? "true" : "false";
    } else {
        w.str("lane", laneName(cell.lane));
    }
    return w.str();
}

}  // namespace

// Formats a single row. Commands broadcast this after changing one cell rather than resending the
// whole matrix.
std::string encodeModCell(const ModBus& bus, int row) { return modCellJson(bus, bus.cell(row), row); }

// All rows are copied in one copyCells call and then formatted from the local array. The cell list
// therefore comes from one copy rather than from separate reads, one per row. The name tables are
// included so a client can offer the valid lanes, triggers, modes and curves.
std::string encodeModMatrix(const ModBus& bus) {
    ModCell cells[kModRows];
    bus.copyCells(cells);
    std::string list = "[";
    for (int r = 0; r < kModRows; ++r) {
        if (r) list += ',';
        list += modCellJson(bus, cells[r], r);
    }
    list += ']';
    JsonWriter w("modMatrix");
    w.integer("capacity", kModRows);
    w.raw("cells", list);
    w.raw("lanes", nameArray(laneName, kLaneCount));
    w.raw("triggers", nameArray(triggerName, kTriggerKinds));
    w.raw("modes", nameArray(modModeName, kModModes));
    w.raw("curves", nameArray(modCurveName, kModCurves));
    writeGenerators(w, bus);
    return w.str();
}

std::string encodeGenerators(const ModBus& bus) {
    JsonWriter w("generators");
    writeGenerators(w, bus);
    return w.str();
}

// Each member appears only when its context pointer is set. The atomics are read relaxed and one
// after another, so fps, GPU time and lag may come from different frames.
std::string encodeTelemetry(const ProtocolCtx& ctx) {
    JsonWriter w("telemetry");
    if (ctx.fps) w.num("fps", ctx.fps->load(std::memory_order_relaxed));
    if (ctx.gpuMs) w.num("gpuMs", ctx.gpuMs->load(std::memory_order_relaxed));
    if (ctx.dropped) w.integer("dropped", static_cast<long long>(ctx.dropped->load(std::memory_order_relaxed)));
    if (ctx.uploadMs) w.num("uploadMs", ctx.uploadMs->load(std::memory_order_relaxed));
    // Each of the two lags is printed to one decimal, or as null when it is not finite. The member
    // is left out when neither is finite. Example: {12.34, NaN} gives [12.3,null].
    if (ctx.feedLag) {
        char text[2][32];
        bool any = false;
        for (int i = 0; i < 2; ++i) {
            const double v = ctx.feedLag[i].load(std::memory_order_relaxed);
            if (std::isfinite(v)) {
                std::snprintf(text[i], sizeof text[i], "%.1f", v);
                any = true;
            } else {
                std::snprintf(text[i], sizeof text[i], "null");
            }
        }
        if (any) {
            std::string lag = "[";
            lag += text[0];
            lag += ',';
            lag += text[1];
            lag += ']';
            w.raw("feedLagMs", lag);
        }
    }
    if (ctx.bus) {
        const LaneFrame& lanes = ctx.bus->publishedLanes();
        JsonWriter lw;
        for (int i = 0; i < kLaneCount; ++i) lw.num(kLanes[i].name, lanes.at(i));
        w.raw("lanes", lw.str());

        const ParamSnapshot& snap = ctx.bus->publishedSnapshot();
        // The published count is clamped to kModRows. A negative count runs no iterations and
        // reserves only the two bracket bytes.
        int count = snap.count.load(std::memory_order_relaxed);
        if (count > kModRows) count = kModRows;
        std::string mods = "[";
        // The reservation assumes about 40 bytes per entry. It only sizes the string and does not
        // limit it.
        mods.reserve(static_cast<size_t>(count > 0 ? count : 0) * 40 + 2);
        bool first = true;
        for (int i = 0; i < count; ++i) {
            const ParamSnapshot::Entry e = snap.entry(i);
            // Entries with an out-of-registry parameter or a non-finite value are skipped. `first`
            // tracks emitted entries, not the index, so no leading comma appears when entry 0 was
            // skipped.
            if (e.param >= kParamCount || !std::isfinite(e.value)) continue;
            // [chain,slot,"key",value] with the value as %.6g would print it (to_chars with a
            // precision is specified to match printf, without its locale and format parsing).
            char item[128];
            // Example: a non-first entry with chain 1, slot 2, key "hue" and value 0.25 is written
            // as ,[1,2,"hue",0.25].
            char* p = item;
            char* const end = item + sizeof item;
            if (!first) *p++ = ',';
            *p++ = '[';
            // Bounds leave room for the separators written after each field.
            p = std::to_chars(p, end - 4, static_cast<int>(e.chain)).ptr;
            *p++ = ',';
            p = std::to_chars(p, end - 4, static_cast<int>(e.slot)).ptr;
            *p++ = ',';
            *p++ = '"';
            const char* key = VIREL_PARAMS[e.param].key;
            const size_t keyLen = std::strlen(key);  // registry keys are short and need no escaping
            std::memcpy(p, key, keyLen);
            p += keyLen;
            *p++ = '"';
            *p++ = ',';
            p = std::to_chars(p, end - 1, static_cast<double>(e.value), std::chars_format::general, 6).ptr;
            *p++ = ']';
            // The item buffer is not NUL-terminated, so it is appended by its measured length.
            mods.append(item, static_cast<size_t>(p - item));
            first = false;
        }
        mods += ']';
        w.raw("mods", mods);
    }
    // The audio status needs both the input and the clock, so it is omitted unless both pointers
    // are set.
    if (ctx.audioIn && ctx.clockNs) writeAudioInputStatus(w, ctx);
    return w.str();
}

}  // namespace virel
