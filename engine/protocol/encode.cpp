/*
 * Builds the JSON text messages the protocol sends to control clients: errors, parameter values
 * and lists, the chain layout, mix, follow, source, mirror, MIDI, audio input, preset and chain
 * lists, and the full state snapshot. Most encoders fill a JsonWriter made with a message type and
 * nest already-encoded pieces with raw(), so small helpers in the anonymous namespace build the
 * arrays that both the chain message and the snapshot reuse. Data comes from the context: the
 * graph, the parameter grid and optional subsystems, each of which may be null. A null subsystem
 * usually yields a placeholder ("none", false, "[]", "{}"), but some fields such as chainLuts,
 * build and release are left out entirely. lockedStateSnapshot wraps the snapshot in the rack
 * mutex when the context has one.
 */
#include "protocol/encode.h"

#include <cstdio>
#include <cstring>

#include "matching/clip_chooser.h"
#include "audioin/audio_in.h"
#include "midi/midi_bindings.h"
#include "midi/midi_json.h"
#include "net/json.h"
#include "presets/preset_control.h"

namespace virel {

namespace {

// Already-encoded JSON, so it is inserted through raw() as the "fits" member without escaping.
constexpr const char* kFitNames = "[\"fit\",\"fill\",\"stretch\"]";

// Bare JSON literals, written unquoted.
const char* boolWord(bool b) { return b ? "true" : "false"; }

// Writes the separator and key through sep, then appends the literal straight after it as a JSON
// boolean member.
void flag(JsonWriter& w, std::string_view name, bool b) { w.sep(name) += boolWord(b); }

// Effect ids start at 1, so id 0 never appears in the list; the comma test is id > 1 because the
// first element written is id 1. With kEffectCount 5 this gives ids 1 to 4.
std::string effectList() {
    std::string out = "[";
    for (int id = 1; id < kEffectCount; ++id) {
        if (id > 1) out += ',';
        out += '"';
        out += effectName(static_cast<unsigned>(id));
        out += '"';
    }
    out += ']';
    return out;
}

// Unlike the effect list, blend modes are listed from 0, so every mode up to kBlendModeCount - 1
// appears.
std::string blendList() {
    std::string out = "[";
    for (int m = 0; m < kBlendModeCount; ++m) {
        if (m) out += ',';
        out += '"';
        out += blendModeName(static_cast<unsigned>(m));
        out += '"';
    }
    out += ']';
    return out;
}

// One boolean per chain, in chain index order.
std::string chainEnabledArray(const Graph& g) {
    std::string out = "[";
    for (int c = 0; c < kChainCount; ++c) {
        if (c) out += ',';
        out += boolWord(g.chain[c].enabled);
    }
    out += ']';
    return out;
}

// A JSON array of the three chains, each an array of its eight slots written by `slot`.
template <class SlotWriter>
std::string rackArray(SlotWriter slot) {
    std::string out = "[";
    for (int c = 0; c < kChainCount; ++c) {
        // The first chain opens with "[" and each later one with ",[", so the text reads
        // [[...],[...],...] with no stray comma. `slot` appends one element per call and must not
        // write its own separator.
        out += c ? ",[" : "[";
        for (int s = 0; s < kSlotsPerChain; ++s) {
            if (s) out += ',';
            slot(out, c, s);
        }
        out += ']';
    }
    out += ']';
    return out;
}

std::string chainEffectsArray(const Graph& g) {
    return rackArray([&g](std::string& out, int c, int s) {
        out += '"';
        // The stored effect number is cast to unsigned for effectName.
        out += effectName(static_cast<unsigned>(g.chain[c].slot[s].effect));
        out += '"';
    });
}

std::string chainBypassArray(const Graph& g) {
    // The stored bypass is numeric; any nonzero value is written as true.
    return rackArray([&g](std::string& out, int c, int s) { out += boolWord(g.chain[c].slot[s].bypass != 0); });
}

// Each name is read under the table's own lock (LutNames::get).
std::string chainLutsArray(const LutNames& names) {
    return rackArray([&names](std::string& out, int c, int s) {
        out += '"';
        // LUT names are escaped before quoting, because they are free text.
        out += jsonEscape(names.get(c, s));
        out += '"';
    });
}

// One object per follow channel. It holds the audio index, the level, clip and position switches
// with their amounts, and the stutter settings.
std::string followChannel(const Graph::Follow& f) {
    JsonWriter w;
    w.integer("audio", f.audio);
    flag(w, "level", f.level);
    w.num("amount", f.amount);
    flag(w, "clips", f.clips);
    flag(w, "position", f.position);
    w.num("anchor", f.anchor);
    flag(w, "stutter", f.stutter);
    w.num("stutterDark", f.stutterDark);
    w.num("stutterCapHz", f.stutterCapHz);
    return w.str();
}

// A two-element JSON array of already-encoded values (one per channel).
std::string channelPair(const std::string& a, const std::string& b) {
    std::string out = "[";
    out += a;
    out += ',';
    out += b;
    out += ']';
    return out;
}

std::string followArray(const Graph& g) {
    // Only follow[0] and follow[1] are encoded, as a two-element array.
    return channelPair(followChannel(g.follow[0]), followChannel(g.follow[1]));
}

// Writes one of three shapes after the channel address. With no source there are only kind "none"
// and loaded/ready false. A file source gets its path and playback fields. A live source gets its
// state and request. Clients must therefore expect the field set to change with the kind.
void writeSourceFields(JsonWriter& w, const ProtocolCtx& ctx, int channel) {
    w.raw("at", encodeChannelAddress(channel));
    const SourceControl* s = channelSource(ctx, channel);
    if (!s) {
        w.str("kind", "none");
        flag(w, "loaded", false);
        flag(w, "ready", false);
        return;
    }
    w.str("kind", s->kind());
    if (!s->live()) {
        // The path goes out through mediaRoot.identify, not as the raw path.
        w.str("path", ctx.mediaRoot.identify(s->path()));
        flag(w, "loaded", s->loaded());
        flag(w, "ready", s->ready());
        flag(w, "playing", s->playing());
        flag(w, "loop", s->looping());
        w.num("rate", static_cast<double>(s->rate()));
        w.num("position", s->position());
        w.num("duration", s->duration());
        w.integer("width", s->width());
        w.integer("height", s->height());
        w.num("displayAspect", s->displayAspect());
        w.str("fit", fitModeName(s->fit()));
        return;
    }
    flag(w, "live", true);
    // A live source with no reported state yet is shown as "connecting".
    w.str("state", s->liveState().value_or("connecting"));
    flag(w, "loaded", s->loaded());
    flag(w, "ready", s->ready());
    if (const std::optional<LiveRequest> req = s->liveRequest()) {
        const bool camera = req->kind == LiveRequest::Kind::Camera;
        w.str("action", camera ? "camera" : "feed");
        if (camera) {
            w.str("device", req->device);
        } else {
            w.str("endpoint", req->endpoint);
            w.str("panel", req->panel);
            // onkaChannel is written only when it is 0 or more; a negative value leaves the field
            // out.
            if (req->onkaChannel >= 0) w.integer("onkaChannel", req->onkaChannel);
        }
    }
    w.integer("width", s->width());
    w.integer("height", s->height());
    w.num("displayAspect", s->displayAspect());
    w.str("fit", fitModeName(s->fit()));
}

// A standalone object, used to build the snapshot's two-entry "sources" array.
std::string sourceFieldsObject(const ProtocolCtx& ctx, int channel) {
    JsonWriter w;
    writeSourceFields(w, ctx, channel);
    return w.str();
}

void writeMirrorFields(JsonWriter& w, const ProtocolCtx& ctx, int m) {
    w.integer("stream", m);
    // Stream 0 carries no channel address, and stream m > 0 is addressed as channel m - 1; for
    // example m = 2 gives {"channel":1}.
    if (m > 0) w.raw("at", encodeChannelAddress(m - 1));
    // Full details only for streams 0 to 2 when a mirror controller exists. Any other index, or no
    // controller, gets available/enabled false and zero viewers.
    if (m >= 0 && m < 3 && ctx.mirrors) {
        const MirrorControl& mc = *ctx.mirrors;
        const int viewers = mc.viewers(m);
        flag(w, "available", true);
        // "enabled" is derived from the viewer count rather than stored separately.
        flag(w, "enabled", viewers > 0);
        w.integer("viewers", viewers);
        w.num("fps", mc.fps(m));
        w.integer("width", mc.width(m));
        w.integer("height", mc.height(m));
        w.str("format", mc.format(m));
        w.integer("dropped", static_cast<long long>(mc.dropped(m)));
    } else {
        flag(w, "available", false);
        flag(w, "enabled", false);
        w.integer("viewers", 0);
    }
}

// Without a run controller the engine reports itself as running. Without an output controller the
// output reports as off.
bool runningState(const ProtocolCtx& ctx) { return ctx.run ? ctx.run->running() : true; }
bool outputState(const ProtocolCtx& ctx) { return ctx.output ? ctx.output->on() : false; }

// The tail of a parameter entry, from ","value": on, for one value of one row.
std::string paramEntryTail(const ParamInfo& info, double v) {
    char text[64];
    int n = value_to_text(info, v, text, sizeof text);
    // value_to_text's count is clamped: a negative result is treated as empty text, and a count of
    // 64 or more is cut to 63 bytes, the most the buffer holds before its terminator.
    if (n < 0) n = 0;
    if (n >= static_cast<int>(sizeof text)) n = sizeof text - 1;
    std::string out = ",\"value\":";
    out += jsonNumberToString(v);
    out += ",\"text\":\"";
    out += jsonEscape(std::string_view(text, static_cast<size_t>(n)));
    out += "\"}";
    return out;
}

// The "params" array of the snapshot. Most slots hold the same values (defaults, or what a
// preset wrote everywhere), so the rendering of each row's last value is reused while it
// repeats: number and text formatting would otherwise be most of the snapshot's cost.
void appendParamsArray(std::string& out, const ProtocolCtx& ctx) {
    // Heads depend only on the row, so each is escaped and built once, not once for every slot.
    std::string heads[kParamCount];  // {"key":"...","at":
    for (int r = 0; r < kParamCount; ++r) heads[r] = "{\"key\":\"" + jsonEscape(VIREL_PARAMS[r].key) + "\",\"at\":";
    std::string tails[kParamCount];
    // The last value is compared by bit pattern, not by ==. So 0.0 and -0.0 get separate text, and
    // a repeated NaN, which never equals itself, still reuses its cached tail.
    uint64_t lastBits[kParamCount] = {};
    bool haveLast[kParamCount] = {};

    // `out` already holds the snapshot head. The comma test below therefore measures from this
    // position: only once something follows the '[' is a comma needed.
    const size_t start = out.size();
    out += '[';
    for (int c = 0; c < kChainCount; ++c) {
        for (int s = 0; s < kSlotsPerChain; ++s) {
            // Without a grid no slot holds a state, so every value reads as 0.
            const ParamState* state = ctx.paramGrid ? &ctx.paramGrid[c][s] : nullptr;
            // The address is built once per slot and shared by all of that slot's rows. Entries
            // come out in chain, slot, row order.
            const std::string at = encodeAddress(c, s);
            for (int r = 0; r < kParamCount; ++r) {
                const double v = state ? storedParamValue(*state, r) : 0.0;
                uint64_t bits;
                std::memcpy(&bits, &v, sizeof bits);
                if (!haveLast[r] || bits != lastBits[r]) {
                    tails[r] = paramEntryTail(VIREL_PARAMS[r], v);
                    lastBits[r] = bits;
                    haveLast[r] = true;
                }
                if (out.size() > start + 1) out += ',';
                out += heads[r];
                out += at;
                out += tails[r];
            }
        }
    }
    out += ']';
}

}  // namespace

std::string encodeError(std::string_view code, std::string_view detail) {
    // The message type is "error"; `what` carries the code.
    JsonWriter w("error");
    w.str("what", code);
    w.str("detail", detail);
    return w.str();
}

std::string encodePong() { return JsonWriter("pong").str(); }

std::string encodeAddress(int chain, int slot) {
    JsonWriter w;
    w.integer("channel", chain);
    w.integer("slot", slot);
    return w.str();
}

std::string encodeChannelAddress(int channel) {
    JsonWriter w;
    w.integer("channel", channel);
    return w.str();
}

// A row that readRow cannot read reports 0, the same value the snapshot uses when there is no
// grid.
double storedParamValue(const ParamState& state, int paramRow) {
    double v = 0;
    return state.readRow(paramRow, v) ? v : 0.0;
}

std::string encodeParamValue(const ProtocolCtx& ctx, int paramRow, int chain, int slot) {
    // The caller must pass a chain and slot inside the grid; they are used as indexes with no
    // range check.
    const double v = ctx.paramGrid ? storedParamValue(ctx.paramGrid[chain][slot], paramRow) : 0.0;
    return encodeParamValueOf(paramRow, chain, slot, v);
}

std::string encodeParamValueOf(int paramRow, int chain, int slot, double v) {
    const ParamInfo& info = VIREL_PARAMS[paramRow];
    char text[64];
    // Same clamping as the snapshot's entries: a negative count gives empty text, and long text is
    // cut to 63 bytes.
    int n = value_to_text(info, v, text, sizeof text);
    if (n < 0) n = 0;
    if (n >= static_cast<int>(sizeof text)) n = sizeof text - 1;
    JsonWriter w("paramValue");
    w.str("key", info.key);
    w.raw("at", encodeAddress(chain, slot));
    w.num("value", v);
    w.str("text", std::string_view(text, static_cast<size_t>(n)));
    return w.str();
}

std::string encodeParamList(std::string_view module) {
    std::string list = "[";
    bool first = true;
    for (const ParamInfo& p : VIREL_PARAMS) {
        // An empty module lists every parameter; otherwise only rows whose module matches exactly
        // are listed.
        if (!module.empty() && module != p.module) continue;
        JsonWriter w;
        w.str("key", p.key);
        w.str("module", p.module);
        w.str("name", p.name);
        w.num("min", p.min);
        w.num("max", p.max);
        w.num("default", p.def);
        w.str("curve", curveName(p.curve));
        w.num("shape", p.shape);
        w.num("centre", p.centre);
        // A null unit is sent as an empty string.
        w.str("unit", p.unit ? p.unit : "");
        flag(w, "stepped", p.stepped());
        flag(w, "periodic", p.periodic());
        if (!first) list += ',';
        first = false;
        list += w.str();
    }
    list += ']';
    JsonWriter w("paramList");
    w.raw("params", list);
    return w.str();
}

std::string encodeChainMessage(const ProtocolCtx& ctx) {
    const Graph& g = *ctx.graph;
    JsonWriter w("chain");
    w.integer("channels", kChannels);
    w.integer("chainCount", kChainCount);
    w.integer("masterChain", kMasterChain);
    w.raw("chainEnabled", chainEnabledArray(g));
    w.integer("slots", kSlotsPerChain);
    w.raw("chain", chainEffectsArray(g));
    w.raw("chainBypass", chainBypassArray(g));
    // chainLuts is left out, not sent empty, when the graph has no LUT name table.
    if (g.lutNames) w.raw("chainLuts", chainLutsArray(*g.lutNames));
    w.raw("effects", effectList());
    return w.str();
}

std::string encodeMix(const Graph& g) {
    JsonWriter w("mix");
    w.num("crossfade", g.crossfade);
    w.num("curve", g.curve);
    w.num("levelA", g.levelA);
    w.num("levelB", g.levelB);
    w.str("blend", blendModeName(static_cast<unsigned>(g.blend)));
    w.raw("blends", blendList());
    // True only for the Mix blend, the one mode where the curve value applies.
    flag(w, "curveApplies", g.blend == BlendMode::Mix);
    flag(w, "live", true);
    return w.str();
}

std::string encodeFollowEvent(const Graph& g) {
    JsonWriter w("follow");
    w.raw("channels", followArray(g));
    return w.str();
}

std::string encodeClipMatchChannels(const ProtocolCtx& ctx) {
    // Without a chooser or a graph this yields an empty array. Otherwise each channel is encoded
    // with the audio index its follow settings use.
    if (!ctx.chooser || !ctx.graph) return "[]";
    std::string out = "[";
    out += ctx.chooser->encodeChannel(0, ctx.graph->follow[0].audio);
    out += ',';
    out += ctx.chooser->encodeChannel(1, ctx.graph->follow[1].audio);
    out += ']';
    return out;
}

std::string encodeClipMatchesEvent(const ProtocolCtx& ctx) {
    JsonWriter w("clipMatches");
    w.raw("channels", encodeClipMatchChannels(ctx));
    return w.str();
}

std::string encodeText(int chain, int slot, std::string_view text, int glyphs) {
    JsonWriter w("text");
    w.raw("at", encodeAddress(chain, slot));
    w.str("text", text);
    w.integer("glyphs", glyphs);
    return w.str();
}

std::string encodeSourceMessage(const ProtocolCtx& ctx, int channel) {
    JsonWriter w("source");
    writeSourceFields(w, ctx, channel);
    // The fit list is sent with every source message, so a client can fill its choices from any
    // one of them.
    w.raw("fits", kFitNames);
    return w.str();
}

std::string encodeMirrorMessage(const ProtocolCtx& ctx, int index) {
    JsonWriter w("mirror");
    writeMirrorFields(w, ctx, index);
    return w.str();
}

std::string encodeRunState(const ProtocolCtx& ctx) {
    JsonWriter w("running");
    flag(w, "running", runningState(ctx));
    return w.str();
}

std::string encodeLutList(std::string_view dir, const std::vector<std::string>& names) {
    JsonWriter w("lutList");
    w.str("dir", dir);
    w.raw("luts", jsonStringArray(names));
    return w.str();
}

std::string encodeOutputState(const ProtocolCtx& ctx) {
    JsonWriter w("output");
    flag(w, "on", outputState(ctx));
    return w.str();
}

// Reads the binding table under its own lock, once; never hold that lock when calling in.
std::string encodeMidiState(const ProtocolCtx& ctx) {
    // "armed" stays the JSON literal null when no learn is armed or there is no MIDI table.
    std::string bindings = "[";
    std::string armed = "null";
    std::string inputs = "[";
    if (ctx.midi) {
        const MidiBindings::View view = ctx.midi->view();
        for (const auto& [index, binding] : view.bindings) {
            // A comma is added only once something follows the opening '['; the same test builds
            // the inputs list.
            if (bindings.size() > 1) bindings += ',';
            bindings += midiBindingToJson(binding, index);
        }
        if (view.armed) {
            JsonWriter a;
            a.str("key", view.armedKey);
            a.raw("at", encodeAddress(view.armedChain, view.armedSlot));
            armed = a.str();
        }
        for (const std::string& name : view.inputs) {
            if (inputs.size() > 1) inputs += ',';
            JsonWriter n;
            n.str("name", name);
            inputs += n.str();
        }
    }
    bindings += ']';
    inputs += ']';
    JsonWriter w;
    w.raw("bindings", bindings);
    w.raw("armed", armed);
    w.raw("inputs", inputs);
    return w.str();
}

std::string encodeMidiBindings(const ProtocolCtx& ctx) {
    JsonWriter w("midiBindings");
    w.raw("midi", encodeMidiState(ctx));
    return w.str();
}

std::string encodeMidiLearned(const MidiBinding& binding, int index) {
    JsonWriter w("midiLearned");
    w.str("key", binding.key);
    w.raw("at", encodeAddress(binding.channel, binding.slot));
    w.integer("index", index);
    w.str("binding", binding.describe());
    w.raw("bound", midiBindingToJson(binding, index));
    return w.str();
}

std::string encodeCapabilities(const ProtocolCtx& ctx) {
    JsonWriter w;
    // Each flag tells the client whether the matching optional part of the context is present.
    flag(w, "mirror", ctx.mirrors != nullptr);
    flag(w, "modulation", ctx.bus != nullptr);
    flag(w, "onkaFx", ctx.onkaFx != nullptr);
    flag(w, "presetLibrary", ctx.presets != nullptr);
    flag(w, "chainLibrary", ctx.chains != nullptr);
    flag(w, "lutLibrary", ctx.luts != nullptr);
    // outputWindow needs both an output controller and the context's outputWindow switch.
    flag(w, "outputWindow", ctx.output != nullptr && ctx.outputWindow);
    flag(w, "clipLibrary", ctx.media != nullptr);
    // Callback members count as present when they convert to true, meaning they hold a target.
    flag(w, "feed", static_cast<bool>(ctx.openFeed));
    flag(w, "camera", static_cast<bool>(ctx.openCamera));
    flag(w, "audioLink", static_cast<bool>(ctx.audioLink));
    flag(w, "audioInput", ctx.audioIn != nullptr);
    flag(w, "gpuTiming", ctx.gpuMs != nullptr);
    return w.str();
}

std::string encodeAudioInputSettings(const AudioIn& in) {
    JsonWriter w;
    w.num("gain", in.gain());
    w.num("threshold", in.threshold());
    return w.str();
}

std::string encodeAudioInputStatus(const AudioIn& in, uint64_t nowNs) {
    // A stamp of 0 means no block has been seen yet. The last >= nowNs test must come first,
    // because nowNs - last on uint64 would otherwise wrap to a huge value. Example: now at 2.0 s
    // with the last block at 1.6 s is live; a last block at 1.4 s is not.
    const uint64_t last = in.lastActivityNs();
    // A last block stamped after the frame's time began is as live as one just before it.
    const bool live = last != 0 && (last >= nowNs || nowNs - last <= 500'000'000);
    JsonWriter w;
    flag(w, "live", live);
    w.num("level", in.level());
    w.integer("onsets", static_cast<long long>(in.onsets()));
    w.num("raw", in.rawLevel());
    return w.str();
}

void writeAudioInputStatus(JsonWriter& w, const ProtocolCtx& ctx) {
    // Needs both ctx.audioIn and ctx.clockNs to be non-null. The frame clock is read with a
    // relaxed load.
    w.raw("input", encodeAudioInputStatus(*ctx.audioIn, ctx.clockNs->load(std::memory_order_relaxed)));
}

std::string encodeAudioInput(const ProtocolCtx& ctx) {
    JsonWriter w("audioInput");
    // Only gain and threshold are sent here; the live status is written by writeAudioInputStatus.
    w.raw("settings", encodeAudioInputSettings(*ctx.audioIn));
    return w.str();
}

// Reads the graph and the parameter grid directly, so the caller must hold the rack lock, as
// lockedStateSnapshot does.
std::string encodeStateSnapshot(const ProtocolCtx& ctx, const PresetApplyReport* applied) {
    const Graph& g = *ctx.graph;
    JsonWriter w("stateSnapshot");
    w.integer("channels", kChannels);
    w.integer("chainCount", kChainCount);
    w.integer("masterChain", kMasterChain);
    w.raw("capabilities", encodeCapabilities(ctx));
    w.str("host", ctx.hostName);
    if (ctx.build) w.str("build", *ctx.build);
    if (ctx.release) w.str("release", *ctx.release);
    if (ctx.audioIn) w.raw("audioInput", encodeAudioInputSettings(*ctx.audioIn));
    w.integer("slots", kSlotsPerChain);
    w.raw("effects", effectList());
    w.raw("chain", chainEffectsArray(g));
    w.raw("chainBypass", chainBypassArray(g));
    if (g.lutNames) w.raw("chainLuts", chainLutsArray(*g.lutNames));
    w.raw("chainEnabled", chainEnabledArray(g));
    w.raw("sources", channelPair(sourceFieldsObject(ctx, 0), sourceFieldsObject(ctx, 1)));
    w.raw("fits", kFitNames);
    std::string mirrors = "[";
    // Always three entries, one per stream index 0 to 2, each filled by writeMirrorFields.
    for (int m = 0; m < 3; ++m) {
        if (m) mirrors += ',';
        JsonWriter mw;
        writeMirrorFields(mw, ctx, m);
        mirrors += mw.str();
    }
    mirrors += ']';
    w.raw("mirrors", mirrors);
    // Without a modulation bus the matrix is an empty object, not an absent field.
    w.raw("modMatrix", ctx.bus ? encodeModMatrix(*ctx.bus) : std::string("{}"));
    w.raw("mix", encodeMix(g));
    w.raw("follow", followArray(g));
    if (ctx.chooser) w.raw("clipMatches", encodeClipMatchChannels(ctx));
    if (ctx.onkaFx) w.raw("onkaFx", ctx.onkaFx->encode());
    flag(w, "running", runningState(ctx));
    flag(w, "output", outputState(ctx));
    // Uses the cached preset and chain lists. refreshPresetLists is the call that rebuilds them.
    w.raw("presets", ctx.presets ? ctx.presets->cachedListJson() : std::string("[]"));
    w.str("preset", ctx.presets ? ctx.presets->current() : std::string());
    w.raw("chains", ctx.chains ? ctx.chains->cachedListJson() : std::string("[]"));
    w.raw("midi", encodeMidiState(ctx));
    // The parameter entries are nine tenths of the text: they are appended in place to one
    // buffer sized up front rather than copied through the writer.
    const std::string head = w.str();
    std::string out;
    // Reserves about 84 bytes per parameter entry: chains × slots × rows entries in all, on top of
    // the head.
    out.reserve(head.size() + static_cast<size_t>(kChainCount * kSlotsPerChain * kParamCount) * 84);
    // This relies on w.str() ending with the object's closing brace. Dropping it lets params and
    // applied be added inside the same object; the brace is put back at the end.
    out.append(head, 0, head.size() - 1);  // without the closing brace
    out += ",\"params\":";
    appendParamsArray(out, ctx);
    if (applied) {
        out += ",\"applied\":";
        out += encodeApplyReport(*applied);
    }
    out += '}';
    return out;
}

void refreshPresetLists(const ProtocolCtx& ctx) {
    // listJson is called only for its side effect and its text is discarded. Snapshots and
    // non-fresh list messages read cachedListJson instead.
    if (ctx.presets) ctx.presets->listJson();
    if (ctx.chains) ctx.chains->listJson();
}

std::string lockedStateSnapshot(const ProtocolCtx& ctx, const PresetApplyReport* applied) {
    // Without a rack mutex the snapshot is built unlocked. With one, the lock is held for the
    // whole encode, so callers must not already hold it, since std::mutex is not recursive.
    if (!ctx.rackMutex) return encodeStateSnapshot(ctx, applied);
    std::lock_guard<std::mutex> lock(*ctx.rackMutex);
    return encodeStateSnapshot(ctx, applied);
}

std::string encodeApplyReport(const PresetApplyReport& report) {
    JsonWriter w;
    flag(w, "clean", report.clean());
    w.integer("unknownKeys", report.unknownKeys);
    w.integer("unknownEffects", report.unknownEffects);
    w.integer("rejectedCells", report.rejectedCells);
    w.integer("sourceFailures", report.sourceFailures);
    std::string list = "[";
    for (const std::string& line : report.warnings) {
        // A comma goes in only after the first warning; each line is escaped and quoted.
        if (list.size() > 1) list += ',';
        list += '"' + jsonEscape(line) + '"';
    }
    list += ']';
    w.raw("warnings", list);
    return w.str();
}

std::string encodePresetList(const ProtocolCtx& ctx, bool fresh) {
    JsonWriter w("presetList");
    flag(w, "available", ctx.presets != nullptr);
    if (ctx.presets) {
        // `fresh` chooses between rebuilding the list with listJson and reusing the cached text.
        w.raw("presets", fresh ? ctx.presets->listJson() : ctx.presets->cachedListJson());
        w.str("current", ctx.presets->current());
    } else {
        w.raw("presets", "[]");
        w.str("current", "");
    }
    return w.str();
}

std::string encodeChainList(const ProtocolCtx& ctx, bool fresh) {
    JsonWriter w("chainList");
    flag(w, "available", ctx.chains != nullptr);
    w.raw("chains", !ctx.chains ? std::string("[]") : fresh ? ctx.chains->listJson() : ctx.chains->cachedListJson());
    // One current chain name per chain, or an empty string for each when there is no chain
    // library.
    std::string current = "[";
    for (int c = 0; c < kChainCount; ++c) {
        if (c) current += ',';
        current += '"' + jsonEscape(ctx.chains ? ctx.chains->current(c) : std::string()) + '"';
    }
    current += ']';
    w.raw("current", current);
    return w.str();
}

}  // namespace virel
