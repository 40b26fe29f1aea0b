/*
 * Parses each control message as a flat JSON object, finds its handler by the "event" name, runs
 * it, then sends what the handler queued. Each handler gets a Cmd holding the context, the message
 * and an Outbox; it answers an error or queues replies and broadcasts there, and deliver sends the
 * queue only after the handler has returned. Commands in kCommands run with the rack lock held for
 * their whole run. Commands in kUnlockedCommands touch files, sources or the audio link, and take
 * the lock only around their own rack writes. The shared helpers check indices by casting to
 * unsigned, so a negative value and the -1 that marks "not a number" fail the same bound check as
 * a value that is too large.
 */
#include "protocol/control.h"

#include <climits>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "audioin/audio_in.h"
#include "matching/clip_chooser.h"
#include "modulation/mod_bus.h"
#include "net/json.h"
#include "net/ws_frame.h"
#include "protocol/control_internal.h"
#include "protocol/encode.h"
#include "protocol/preset_commands.h"
#include "rack/lut_library.h"
#include "sources/live_request.h"

namespace virel {

// Order matters. NaN compares false with everything, so it is caught first. The bounds are
// compared as doubles before the cast, because casting an out-of-range double to int is undefined.
// Examples: 2.9 gives 2, -2.9 gives -2, and 3e9 gives INT_MAX.
int truncToInt(double v) {
    if (std::isnan(v)) return -1;
    if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(v);  // truncates toward zero
}

// A default-constructed unique_lock owns no mutex, so callers hold the returned lock the same way
// whether or not a rack mutex exists. Returning it by move keeps the mutex locked until the
// caller's lock leaves scope.
std::unique_lock<std::mutex> lockRack(const ProtocolCtx& ctx) {
    return ctx.rackMutex ? std::unique_lock<std::mutex>(*ctx.rackMutex) : std::unique_lock<std::mutex>();
}

// The unsigned cast turns a negative channel into a huge value, so -1 and kChannels both give
// null. The lock covers only the pointer read; callers use the pointer after it is released.
SourceControl* channelSource(const ProtocolCtx& ctx, int channel) {
    if (static_cast<unsigned>(channel) >= kChannels) return nullptr;
    if (!ctx.sourcesMutex) return ctx.sources[channel];
    std::lock_guard<std::mutex> lock(*ctx.sourcesMutex);
    return ctx.sources[channel];
}

// The "at" member keeps its object as raw text, so that text is parsed again into a second
// JsonObject to find the fields. Both keys must exist. A value that is not a number still returns
// true, with -1 in its output, so the caller reports one range error for both cases:
// {"channel":1,"slot":"x"} gives channel 1 and slot -1.
bool ProtocolCtx::readAddress(const JsonObject& msg, int& channel, int& slot) {
    const JsonValue* at = msg.find("at");
    if (!at || at->kind != JsonValue::Object) return false;
    JsonObject inner;
    if (!inner.parse(at->text.data(), at->text.size())) return false;
    const JsonValue* c = inner.find("channel");
    const JsonValue* s = inner.find("slot");
    if (!c || !s) return false;
    channel = c->kind == JsonValue::Number ? truncToInt(c->number) : -1;
    slot = s->kind == JsonValue::Number ? truncToInt(s->number) : -1;
    return true;
}

// Same steps as readAddress, but only the channel is looked up; an extra "slot" is ignored.
bool ProtocolCtx::readChannelAddress(const JsonObject& msg, int& channel) {
    const JsonValue* at = msg.find("at");
    if (!at || at->kind != JsonValue::Object) return false;
    JsonObject inner;
    if (!inner.parse(at->text.data(), at->text.size())) return false;
    const JsonValue* c = inner.find("channel");
    if (!c) return false;
    channel = c->kind == JsonValue::Number ? truncToInt(c->number) : -1;
    return true;
}

// Fills all 32 cells, zeroing the unused tail, and returns how many bytes were laid out (at most
// 32). Each printable ASCII byte becomes font<<8 plus its offset from the space character: 'A'
// (65) in font 2 gives 512+33 = 545. Any other byte, or a font outside 0..7, gives -1 for that
// cell.
int layoutGlyphs(std::string_view text, int32_t font, int32_t cells[32]) {
    const int count = text.size() < 32 ? static_cast<int>(text.size()) : 32;
    for (int i = 0; i < 32; ++i) cells[i] = 0;
    for (int i = 0; i < count; ++i) {
        const unsigned char b = static_cast<unsigned char>(text[static_cast<size_t>(i)]);
        cells[i] = (b >= 32 && b <= 126 && font >= 0 && font <= 7) ? ((font << 8) | (b - 32)) : -1;
    }
    return count;
}

// Swaps everything tied to a slot position together: the slot record, its LUT name, its base
// parameters and its modulation routes, so an effect that moves keeps its settings. Out-of-range
// indices, or a equal to b, change nothing.
void exchangeSlots(const ProtocolCtx& ctx, int chain, int a, int b) {
    if (a == b) return;
    if (static_cast<unsigned>(chain) >= kChainCount || static_cast<unsigned>(a) >= kSlotsPerChain ||
        static_cast<unsigned>(b) >= kSlotsPerChain)
        return;
    Graph& g = *ctx.graph;
    std::swap(g.chain[chain].slot[a], g.chain[chain].slot[b]);
    if (g.lutNames) {
        // LutNames has no swap of its own; the frame loop reads the names only while it holds
        // the rack lock (which the caller holds), so it never sees the two halves apart.
        const std::string nameA = g.lutNames->get(chain, a);
        const std::string nameB = g.lutNames->get(chain, b);
        g.lutNames->set(chain, a, nameB);
        g.lutNames->set(chain, b, nameA);
    }
    if (ctx.paramGrid) std::swap(ctx.paramGrid[chain][a], ctx.paramGrid[chain][b]);
    if (ctx.bus) ctx.bus->moveRoutes(chain, a, b);
}

namespace {

// Negative chain or slot values fail through the unsigned cast, the same as values past the end.
bool onRack(int chain, int slot) {
    return static_cast<unsigned>(chain) < kChainCount && static_cast<unsigned>(slot) < kSlotsPerChain;
}

// NaN maps to lo instead of passing through, so a bad number never reaches a float field. For
// example, clampf(1.7, 0, 1) is 1 and clampf(NaN, 1, 50) is 1.
float clampf(double v, double lo, double hi) {
    if (std::isnan(v)) return static_cast<float>(lo);
    return static_cast<float>(v < lo ? lo : (v > hi ? hi : v));
}

// ---- parameters --------------------------------------------------------------------------

// The checks shared by getParam and setParam; false when an error was answered.
bool readParamTarget(Cmd& c, int& row, int& chain, int& slot, std::string& key) {
    // Checks run in a fixed order: key, then address shape, then range. A message wrong in several
    // ways therefore gets its key error first. A missing parameter grid is answered as an
    // out-of-range address.
    key = c.msg.str("key", "");
    row = paramIndex(key);
    if (row < 0) {
        c.error("unknownParam", key);
        return false;
    }
    if (!ProtocolCtx::readAddress(c.msg, chain, slot)) {
        c.error("badAddress", "expected at:{channel,slot}");
        return false;
    }
    if (!onRack(chain, slot) || !c.ctx.paramGrid) {
        c.error("badAddress", "channel or slot out of range");
        return false;
    }
    return true;
}

void cmdGetParam(Cmd& c) {
    int row, chain, slot;
    std::string key;
    if (!readParamTarget(c, row, chain, slot, key)) return;
    // getParam answers only the asking client; setParam below broadcasts the same encoding so
    // every client sees the change.
    c.out.reply(encodeParamValue(c.ctx, row, chain, slot));
}

void cmdSetParam(Cmd& c) {
    int row, chain, slot;
    std::string key;
    if (!readParamTarget(c, row, chain, slot, key)) return;
    // An absent value is an error instead of writing the default. The write goes by key through
    // ParamState::set, and the broadcast is encoded from the grid afterwards, so it shows what the
    // grid now holds.
    if (!c.present("value")) return c.error("missingValue", key);
    c.ctx.paramGrid[chain][slot].set(key, c.msg.num("value", 0.0));
    c.out.broadcast(encodeParamValue(c.ctx, row, chain, slot));
}

void cmdParamList(Cmd& c) { c.out.reply(encodeParamList(c.msg.str("module", ""))); }

// ---- slots and chains --------------------------------------------------------------------

void cmdSetSlot(Cmd& c) {
    int chain, slot;
    if (!ProtocolCtx::readAddress(c.msg, chain, slot)) return c.error("badAddress", "expected at:{channel,slot}");
    if (!onRack(chain, slot)) return c.error("badSlot", "channel or slot out of range");
    const std::string name = c.msg.str("effect", "");
    EffectId effect;
    if (!effectFromName(name, effect)) return c.error("unknownEffect", name);
    Graph& g = c.graph();
    // A new effect starts unbypassed and with no LUT name, so nothing set for the slot's previous
    // effect is applied to it.
    g.chain[chain].slot[slot].effect = effect;
    g.chain[chain].slot[slot].bypass = 0;
    if (g.lutNames) g.lutNames->set(chain, slot, "");
    // Every slot change broadcasts the whole chain message, not just the one slot.
    c.out.broadcast(encodeChainMessage(c.ctx));
}

void cmdSetSlotBypass(Cmd& c) {
    int chain, slot;
    if (!ProtocolCtx::readAddress(c.msg, chain, slot) || !onRack(chain, slot))
        return c.error("badSlot", "expected at:{channel,slot} on the rack");
    // bypass defaults to true when absent, so a bare setSlotBypass bypasses the slot.
    c.graph().chain[chain].slot[slot].bypass = c.msg.flag("bypass", true) ? 1 : 0;
    c.out.broadcast(encodeChainMessage(c.ctx));
}

void cmdMoveSlot(Cmd& c) {
    int chain, slot;
    if (!ProtocolCtx::readAddress(c.msg, chain, slot)) return c.error("badAddress", "expected at:{channel,slot}");
    if (!c.present("to")) return c.error("missingTo", "expected a destination slot");
    const int to = c.intField("to", -1);
    if (!onRack(chain, slot) || static_cast<unsigned>(to) >= kSlotsPerChain)
        return c.error("badSlot", "channel or slot out of range");
    // This exchanges the two positions instead of shifting the slots between them: moving slot 1
    // to 5 puts the effect from slot 5 into slot 1. Equal positions only re-announce the chain.
    if (to != slot) exchangeSlots(c.ctx, chain, slot, to);
    c.out.broadcast(encodeChainMessage(c.ctx));
    // exchangeSlots moves each route with its slot, so the modulation matrix is sent again as
    // well.
    if (c.ctx.bus) c.out.broadcast(encodeModMatrix(*c.ctx.bus));
}

void cmdInsertSlot(Cmd& c) {
    int chain, slot;
    if (!ProtocolCtx::readAddress(c.msg, chain, slot)) return c.error("badAddress", "expected at:{channel,slot}");
    if (!onRack(chain, slot)) return c.error("badSlot", "channel or slot out of range");
    Graph& g = c.graph();
    int free = -1;
    // Looks for the first empty (Off) slot at or after the insert point; that empty slot is then
    // walked back to the insert point.
    for (int k = slot; k < kSlotsPerChain; ++k) {
        if (g.chain[chain].slot[k].effect == EffectId::Off) {
            free = k;
            break;
        }
    }
    if (free < 0) return c.error("chainFull", "no free slot at or after this position");
    // Example: insert at 2 with the first free slot at 5. The loop exchanges 4-5, then 3-4, then
    // 2-3, so the effects at 2..4 move to 3..5 and slot 2 is left empty. Each effect keeps its
    // parameters and routes.
    for (int k = free; k > slot; --k) exchangeSlots(c.ctx, chain, k - 1, k);
    c.out.broadcast(encodeChainMessage(c.ctx));
    if (c.ctx.bus) c.out.broadcast(encodeModMatrix(*c.ctx.bus));
}

void cmdSetChannel(Cmd& c) {
    // Unlike the slot commands, this reads a plain "channel" field instead of an "at" object and
    // checks it against the chain count. enabled defaults to true.
    const int chain = c.intField("channel", -1);
    if (static_cast<unsigned>(chain) >= kChainCount) return c.error("badChannel", "channel out of range");
    c.graph().chain[chain].enabled = c.msg.flag("enabled", true);
    c.out.broadcast(encodeChainMessage(c.ctx));
}

void cmdLutList(Cmd& c) {
    if (!c.ctx.luts) return c.error("noLuts", "this engine has no LUT folder");
    c.out.reply(encodeLutList(c.ctx.luts->dir, c.ctx.luts->names()));
}

// The file is read and parsed before the rack lock is taken; only the name write and the
// answer built from the rack hold it. The library and the name table are fixed at start-up.
void cmdSetLut(Cmd& c) {
    int chain, slot;
    if (!ProtocolCtx::readAddress(c.msg, chain, slot) || !onRack(chain, slot))
        return c.error("badSlot", "expected at:{channel,slot} on the rack");
    LutNames* names = c.graph().lutNames;
    if (!c.ctx.luts || !names) return c.error("noLuts", "this engine has no LUT folder");
    const std::string name = c.msg.str("name", "");
    // An empty name clears the slot's LUT without touching the library. Any other name must load
    // and parse first; the table is only a check and is discarded, and a bad file leaves the old
    // name in place.
    if (!name.empty()) {
        LutTable table;
        std::string error;
        if (!c.ctx.luts->load(name, table, &error)) return c.error("badLut", name + ": " + error);
    }
    // The lock is held from the name write until the chain message is built, so the answer matches
    // the name just set.
    const std::unique_lock<std::mutex> lock = lockRack(c.ctx);
    names->set(chain, slot, name);
    c.out.broadcast(encodeChainMessage(c.ctx));
}

void cmdSetText(Cmd& c) {
    int chain, slot;
    if (!ProtocolCtx::readAddress(c.msg, chain, slot)) return c.error("badAddress", "expected at:{channel,slot}");
    if (!onRack(chain, slot)) return c.error("badAddress", "address out of range");
    if (!c.ctx.paramGrid) return c.error("noSlots", "this engine has no parameter state");
    // A slot shows the first 32 bytes; the event carries those, not whatever size the client
    // sent, since every client receives it (control bytes grow six-fold when escaped).
    std::string text = c.msg.str("text", "");
    if (text.size() > 32) text.resize(32);
    Text& block = c.ctx.paramGrid[chain][slot].text;
    int32_t cells[32];
    // Uses the block's current font. A font outside 0..7 makes every laid-out cell -1.
    const int count = layoutGlyphs(text, block.uFont, cells);
    // Packs the 32 cells four to an int4 across the eight uCells entries; cell i lands in uCells[i
    // / 4].
    for (int i = 0; i < 8; ++i) block.uCells[i] = int4{cells[4 * i], cells[4 * i + 1], cells[4 * i + 2], cells[4 * i + 3]};
    block.uCount = count;
    c.out.broadcast(encodeText(chain, slot, text, count));
}

// ---- mixer and follow --------------------------------------------------------------------

void cmdSetMix(Cmd& c) {
    Graph& g = c.graph();
    // Written as read: a bad blend below leaves these applied, as clients expect.
    if (c.present("crossfade")) g.crossfade = clampf(c.msg.num("crossfade", 0.5), 0, 1);
    if (c.present("curve")) g.curve = clampf(c.msg.num("curve", 1), 0, 1);
    if (c.present("levelA")) g.levelA = clampf(c.msg.num("levelA", 1), 0, 1);
    if (c.present("levelB")) g.levelB = clampf(c.msg.num("levelB", 1), 0, 1);
    if (c.present("blend")) {
        const std::string name = c.msg.str("blend", "");
        BlendMode mode;
        if (!blendModeFromName(name, mode)) return c.error("unknownBlend", name);
        g.blend = mode;
    }
    c.out.broadcast(encodeMix(g));
}

void cmdGetMix(Cmd& c) { c.out.reply(encodeMix(c.graph())); }

void cmdSetAudioInput(Cmd& c) {
    if (!c.ctx.audioIn) return c.error("noAudioInput", "this engine has no audio input");
    AudioIn& in = *c.ctx.audioIn;
    if (c.present("gain")) {
        const double g = c.msg.num("gain", 1);
        // Keeps gain in 0..64. A negative value or NaN fails g > 0 and gives 0, and 100 gives 64.
        in.setGain(g > 0 ? static_cast<float>(g < 64 ? g : 64) : 0.0f);
    }
    if (c.present("threshold")) {
        const double t = c.msg.num("threshold", 3);
        // A NaN threshold falls back to 3 instead of clampf's low bound of 1; other values are
        // kept in 1..50.
        in.setThreshold(std::isnan(t) ? 3.0f : clampf(t, 1, 50));
    }
    c.out.broadcast(encodeAudioInput(c.ctx));
}

void cmdSetFollow(Cmd& c) {
    const int channel = c.intField("channel", -1);
    if (static_cast<unsigned>(channel) >= kChannels) return c.error("badChannel", "setFollow wants channel 0 or 1");
    Graph::Follow& f = c.graph().follow[channel];
    const bool audioPresent = c.present("audio");
    if (audioPresent) {
        // Audio channel: NaN or a negative value gives -1, a value above 11 gives 11, and anything
        // else is truncated, so 3.7 gives 3. Setting audio resets the anchor to -1; an anchor in
        // the same message is read afterwards and replaces that reset.
        const double a = c.msg.num("audio", -1);
        f.audio = std::isnan(a) || a < 0 ? -1 : (a > 11 ? 11 : static_cast<int32_t>(a));
        f.anchor = -1;
    }
    // A number that is not finite (1e999 reads as infinity) counts as absent: the anchor is
    // written into every later event and snapshot, where it must stay a number.
    if (c.present("anchor") && std::isfinite(c.msg.num("anchor", 0))) {
        const double a = c.msg.num("anchor", 0);
        // A negative anchor is raised to 0, so only the audio reset above ever writes -1.
        f.anchor = a < 0 ? 0 : a;
    }
    if (c.present("level")) f.level = c.msg.flag("level", true);
    if (c.present("clips")) f.clips = c.msg.flag("clips", true);
    if (c.present("amount")) f.amount = clampf(c.msg.num("amount", 1), 0, 1);
    if (c.present("position")) f.position = c.msg.flag("position", true);
    if (c.present("stutter")) f.stutter = c.msg.flag("stutter", true);
    if (c.present("stutterDark")) f.stutterDark = clampf(c.msg.num("stutterDark", 0.5), 0, 0.9);
    if (c.present("stutterCapHz")) f.stutterCapHz = clampf(c.msg.num("stutterCapHz", 3), 0, 60);
    c.out.broadcast(encodeFollowEvent(c.graph()));
    // Clip matches depend on the followed audio channel, so they are sent again only when audio
    // was given and a chooser exists.
    if (audioPresent && c.ctx.chooser) c.out.broadcast(encodeClipMatchesEvent(c.ctx));
}

// ---- sources, mirrors, run and output ----------------------------------------------------

bool readSourceChannel(Cmd& c, int& channel) {
    // Both failures answer badAddress. The bound here is kChannels, the source channels, not the
    // rack's kChainCount.
    if (!ProtocolCtx::readChannelAddress(c.msg, channel)) {
        c.error("badAddress", "expected at:{channel}");
        return false;
    }
    if (static_cast<unsigned>(channel) >= kChannels) {
        c.error("badAddress", "channel out of range");
        return false;
    }
    return true;
}

// Turns the channel's clip following off and announces it, when it was on and (onlyWithSample)
// the followed instrument channel has a sample. Takes the rack lock for the follow record.
void stopClipFollowing(Cmd& c, int channel, bool onlyWithSample) {
    std::string event;
    {
        // The event is encoded under the lock and broadcast after the lock is released; an early
        // return inside the block sends nothing.
        const std::unique_lock<std::mutex> lock = lockRack(c.ctx);
        Graph::Follow& f = c.graph().follow[channel];
        if (!f.clips) return;
        // With onlyWithSample, following stays on when there is no chooser or when the followed
        // audio channel has no sample key.
        if (onlyWithSample && (!c.ctx.chooser || c.ctx.chooser->sampleKey(f.audio).empty())) return;
        f.clips = false;
        event = encodeFollowEvent(c.graph());
    }
    c.out.broadcast(std::move(event));
}

// Sources and the clip library are not rack state: these commands run without the rack lock,
// so a slow file (a load, a probe, a thumbnail) never holds up a frame.
void cmdGetSource(Cmd& c) {
    int channel;
    if (!readSourceChannel(c, channel)) return;
    c.out.reply(encodeSourceMessage(c.ctx, channel));
}

void cmdSetSource(Cmd& c) {
    int channel;
    if (!readSourceChannel(c, channel)) return;
    const std::string action = c.msg.str("action", "");
    LiveRequest::Kind kind;
    // Feed and camera actions open a live source through the context's function and return here.
    // Every other action works on the clip source or the current source below.
    if (liveKindFromAction(action, kind)) {
        const bool feed = kind == LiveRequest::Kind::Feed;
        const auto& open = feed ? c.ctx.openFeed : c.ctx.openCamera;
        if (!open) {
            return feed ? c.error("noFeed", "this engine cannot show a feed")
                        : c.error("noCamera", "this engine cannot open a camera");
        }
        LiveRequest request;
        std::string code, message;
        if (!readLiveRequest(c.msg, kind, request, code, message)) return c.error(code, message);
        std::string error;
        if (!open(channel, request, error)) return c.error(feed ? "feedFailed" : "cameraFailed", error);
        // A live picture has no clip to replace; the feed's own state changes announce the switch.
        stopClipFollowing(c, channel, false);
        return;
    }

    const ProtocolCtx& ctx = c.ctx;
    SourceControl* clip = ctx.clipSources[channel];
    // Only the pointer read is under the sources lock; live() and every later call on the source
    // run unlocked.
    SourceControl* current = channelSource(ctx, channel);
    bool showingLive = current && current->live();
    if (showingLive && ctx.pendingSource && clip && ctx.pendingSource(channel) == clip) {
        // A switch back to the clip is already on its way: act on the clip.
        showingLive = false;
        current = clip;
    }

    if (action == "clip") {
        // On a channel already showing its clip, "clip" only announces the source again. When the
        // channel is live, backToClip does the switch and no source message is sent here.
        if (!showingLive) return c.out.broadcast(encodeSourceMessage(ctx, channel));
        if (!ctx.backToClip || !clip) return c.error("noSource", "this channel has no clip to go back to");
        ctx.backToClip(channel);
        return;
    }
    const bool transport =
        action == "play" || action == "pause" || action == "seek" || action == "loop" || action == "rate";
    if (showingLive && transport) return c.error("noTransport", "live source has no transport");

    if (action == "load") {
        // load targets the channel's clip source when there is one, else current if it is not
        // live. The file loads before backToClip runs, so a failed load leaves a live picture on
        // screen.
        SourceControl* target = clip ? clip : (current && !current->live() ? current : nullptr);
        if (!target) return c.error("noSource", "channel has no source");
        if (!c.present("path")) return c.error("missingPath", "load needs a path");
        if (showingLive && !ctx.backToClip) return c.error("noSource", "this channel cannot leave its live source");
        std::string error;
        if (!target->load(ctx.mediaRoot.resolve(c.msg.str("path", "")), error)) return c.error("loadFailed", error);
        if (ctx.backToClip) ctx.backToClip(channel);
        // A clip chosen by hand pins the channel: the next sample would otherwise replace it.
        const JsonValue* pin = c.msg.find("pin");
        // Following stops unless pin is the boolean false. An absent pin, pin true, or a pin of
        // any other kind all pin the clip, and only when a chooser exists.
        if (!(pin && pin->kind == JsonValue::Bool && !pin->flag) && ctx.chooser) stopClipFollowing(c, channel, true);
        // When the channel was showing a live source, no source message is sent here.
        if (!showingLive) c.out.broadcast(encodeSourceMessage(ctx, channel));
        return;
    }

    // The remaining actions work on current, which is the clip if the pending check above found a
    // switch back on its way.
    if (!current) return c.error("noSource", "channel has no source");
    if (action == "play") {
        current->play();
    } else if (action == "pause") {
        current->pause();
    } else if (action == "seek") {
        if (!c.present("time")) return c.error("missingValue", "seek needs a time in seconds");
        current->seek(c.msg.num("time", 0));
    } else if (action == "loop") {
        current->setLoop(c.msg.flag("enabled", true));
    } else if (action == "rate") {
        if (!c.present("rate")) return c.error("missingValue", "rate needs a rate");
        current->setRate(static_cast<float>(c.msg.num("rate", 0)));
    } else if (action == "fit") {
        const std::string name = c.msg.str("mode", "");
        FitMode mode;
        if (!fitModeFromName(name, mode)) return c.error("unknownFit", name);
        current->setFit(mode);
    } else {
        return c.error("unknownAction", action);
    }
    c.out.broadcast(encodeSourceMessage(ctx, channel));
}

// ---- the clip library ---------------------------------------------------------------------

void cmdClipList(Cmd& c) {
    if (!c.ctx.media) return c.error("noMedia", "this engine has no media library");
    JsonWriter w("clipList");
    // available is written as a raw true, and clips as the library's ready-made JSON text, not as
    // a quoted string.
    w.sep("available") += "true";
    w.raw("clips", c.ctx.media->listJson());
    c.out.reply(w.str());
}

void cmdClipInfo(Cmd& c) {
    if (!c.ctx.media) return c.error("noMedia", "this engine has no media library");
    const std::string path = c.msg.str("path", "");
    if (path.empty()) return c.error("missingPath", "clipInfo needs a root-relative path");
    ClipInfo info;
    std::string id;
    // probe fills both info and the clip's id. A failure answers with the path that was asked for.
    if (!c.ctx.media->probe(path, info, id)) return c.error("probeFailed", path);
    JsonWriter w("clipInfo");
    w.str("path", path);
    w.str("id", id);
    w.integer("width", info.width);
    w.integer("height", info.height);
    w.num("duration", info.duration);
    c.out.reply(w.str());
}

void cmdClipThumb(Cmd& c) {
    if (!c.ctx.media) return c.error("noMedia", "this engine has no media library");
    const std::string path = c.msg.str("path", "");
    if (path.empty()) return c.error("missingPath", "clipThumb needs a root-relative path");
    std::string id;
    const std::string jpeg = c.ctx.media->thumbnail(path, id);
    if (jpeg.empty()) return c.error("noThumb", path);
    JsonWriter w("clipThumb");
    w.str("path", path);
    w.str("id", id);
    // The JPEG bytes travel base64-encoded inside a JSON string.
    w.str("jpeg", wsBase64Encode(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size()));
    c.out.reply(w.str());
}

bool mirrorIndex(Cmd& c, int& index) {
    // Without "at" the output stream is addressed, index 0. Channels 0 and 1 map to indices 1 and
    // 2, matching MirrorControl's numbering.
    index = 0;
    if (!c.present("at")) return true;
    int channel;
    if (!readSourceChannel(c, channel)) return false;
    index = channel + 1;
    return true;
}

void cmdGetMirror(Cmd& c) {
    if (!c.ctx.mirrors) return c.error("noMirror", "this engine has no mirrors");
    int index;
    if (!mirrorIndex(c, index)) return;
    c.out.reply(encodeMirrorMessage(c.ctx, index));
}

void cmdSetMirror(Cmd& c) {
    if (!c.ctx.mirrors) return c.error("noMirror", "this engine has no mirrors");
    int index;
    if (!mirrorIndex(c, index)) return;
    if (c.present("fps")) c.ctx.mirrors->setFps(index, c.msg.num("fps", 0));
    if (c.present("width")) {
        // Converted to an unsigned width: negative numbers become 0 rather than wrapping.
        const int w = truncToInt(c.msg.num("width", 0));
        c.ctx.mirrors->setWidth(index, w < 0 ? 0 : w);
    }
    // enabled defaults to true, so a setMirror without it adds the asking client as a viewer.
    c.ctx.mirrors->watch(index, c.msg.flag("enabled", true));
    c.out.broadcast(encodeMirrorMessage(c.ctx, index));
}

void cmdGetRunning(Cmd& c) { c.out.reply(encodeRunState(c.ctx)); }

void cmdSetRunning(Cmd& c) {
    if (!c.ctx.run) return c.error("noTransport", "this engine has nothing to stop");
    c.ctx.run->setRunning(c.msg.flag("running", true));
    c.out.broadcast(encodeRunState(c.ctx));
}

void cmdGetOutput(Cmd& c) {
    if (!c.ctx.output) return c.error("noOutput", "this engine has no output window of its own");
    c.out.reply(encodeOutputState(c.ctx));
}

void cmdSetOutput(Cmd& c) {
    if (!c.ctx.output) return c.error("noOutput", "this engine has no output window of its own");
    // There is no reply here: the window opens or closes on the frame thread, which announces the
    // output state itself.
    c.ctx.output->setOn(c.msg.flag("on", true));
}

void cmdPing(Cmd& c) { c.out.reply(encodePong()); }
void cmdSnapshot(Cmd& c) { c.out.reply(encodeStateSnapshot(c.ctx)); }

struct Command {
    std::string_view name;
    void (*run)(Cmd&);
};

// handleControl looks these up by exact name and runs each one with the rack lock held for the
// whole handler, including building its answer.
constexpr Command kCommands[] = {
    {"ping", cmdPing},
    {"snapshot", cmdSnapshot},
    {"paramList", cmdParamList},
    {"getParam", cmdGetParam},
    {"setParam", cmdSetParam},
    {"setSlot", cmdSetSlot},
    {"setSlotBypass", cmdSetSlotBypass},
    {"moveSlot", cmdMoveSlot},
    {"insertSlot", cmdInsertSlot},
    {"setChannel", cmdSetChannel},
    {"setText", cmdSetText},
    {"setMix", cmdSetMix},
    {"getMix", cmdGetMix},
    {"setAudioInput", cmdSetAudioInput},
    {"setFollow", cmdSetFollow},
    {"getMirror", cmdGetMirror},
    {"setMirror", cmdSetMirror},
    {"getRunning", cmdGetRunning},
    {"setRunning", cmdSetRunning},
    {"getOutput", cmdGetOutput},
    {"setOutput", cmdSetOutput},
    {"midiBindings", cmdMidiBindings},
    {"midiLearn", cmdMidiLearn},
    {"clearMidiBinding", cmdClearMidiBinding},
    {"setMidiBinding", cmdSetMidiBinding},
    {"modMatrix", cmdModMatrix},
    {"setModCell", cmdSetModCell},
    {"clearModCell", cmdClearModCell},
    {"fireTrigger", cmdFireTrigger},
    {"setLane", cmdSetLane},
    {"setLfo", cmdSetLfo},
    {"setRandom", cmdSetRandom},
};

// ---- audio link: these join or wait on the link's thread, so they run without the rack lock

constexpr const char* kNoAudioLink = "this engine cannot follow an audio engine";

void cmdSetAudioLink(Cmd& c) {
    // At least one of endpoint, trimMs or rooms must be present. The link function gets null for
    // whichever of endpoint and trimMs was absent.
    if (!c.ctx.audioLink) return c.error("noAudioLink", kNoAudioLink);
    const bool hasEndpoint = c.present("endpoint");
    const bool hasTrim = c.present("trimMs");
    if (!hasEndpoint && !hasTrim && !c.present("rooms"))
        return c.error("missingEndpoint", "setAudioLink wants an endpoint, a trimMs, rooms, or a mix");
    if (c.present("rooms") && c.ctx.rooms) {
        // Every text between one double quote and the next, escapes not interpreted.
        const std::string raw = c.msg.raw("rooms");
        std::vector<std::string> rooms;
        if (!raw.empty() && raw[0] == '[') {
            // Walks quote pairs from the start, so ["x","y"] yields x and y. A last unpaired quote
            // is dropped.
            size_t p = raw.find('"');
            while (p != std::string::npos) {
                const size_t q = raw.find('"', p + 1);
                if (q == std::string::npos) break;
                rooms.push_back(raw.substr(p + 1, q - p - 1));
                p = raw.find('"', q + 1);
            }
        }
        // Called even when "rooms" is not an array, with an empty list.
        c.ctx.rooms(rooms);
    }
    const std::string endpoint = c.msg.str("endpoint", "");
    double trimIn = c.msg.num("trimMs", 0);
    // A non-finite trim becomes 0, and the rest is clamped to float's range so the conversion to
    // float stays defined.
    if (!std::isfinite(trimIn)) trimIn = 0;
    const float trim = clampf(trimIn, -3.0e38, 3.0e38);
    std::string error;
    const std::string r = c.ctx.audioLink(hasEndpoint ? &endpoint : nullptr, hasTrim ? &trim : nullptr, error);
    // An empty result is answered as badEndpoint with the link's error text, whichever fields were
    // sent; rooms were already handed on before this.
    if (r.empty()) return c.error("badEndpoint", error);
    c.out.broadcast(r);
}

void cmdSetOnkaLane(Cmd& c) {
    if (!c.ctx.onkaLane) return c.error("noAudioLink", kNoAudioLink);
    const std::string r =
        c.ctx.onkaLane(c.intField("lane", -1), c.msg.flag("learn", false), c.msg.flag("clear", false));
    if (r.empty()) return c.error("badLane", "setOnkaLane wants a lane from 0 to 3");
    c.out.broadcast(r);
}

void cmdOnkaParams(Cmd& c) {
    if (!c.ctx.onkaParams) return c.error("noAudioLink", kNoAudioLink);
    c.out.reply(c.ctx.onkaParams());
}

// Commands that read files, touch no rack state (the channel sources), or join or wait on the
// audio link's thread. They run without the rack lock and take it themselves for their few field
// writes, so a slow disk or a link restart never holds up a frame.
constexpr Command kUnlockedCommands[] = {
    {"lutList", cmdLutList},
    {"setLut", cmdSetLut},
    {"setOnkaFx", cmdOnkaFx},
    {"setOnkaFxStart", cmdOnkaFx},
    {"clearOnkaFxStart", cmdOnkaFx},
    {"setOnkaFxLayer", cmdOnkaFx},
    {"setOnkaFxGate", cmdOnkaFx},
    {"clearOnkaFxRow", cmdOnkaFx},
    {"setOnkaFxRow", cmdOnkaFx},
    {"setAudioLink", cmdSetAudioLink},
    {"setOnkaLane", cmdSetOnkaLane},
    {"onkaParams", cmdOnkaParams},
    {"getSource", cmdGetSource},
    {"setSource", cmdSetSource},
    {"clipList", cmdClipList},
    {"clipInfo", cmdClipInfo},
    {"clipThumb", cmdClipThumb},
};

// Sends items in the order they were queued, each to every client or only to the asker. An absent
// send function drops that item.
void deliver(const ProtocolCtx& ctx, const Outbox& out) {
    for (const auto& [toAll, text] : out.items) {
        const SendFn& send = toAll ? ctx.broadcast : ctx.reply;
        if (send) send(text);
    }
}

}  // namespace

// A null buffer, or text that is not a flat JSON object, is answered with badJson and nothing else
// runs.
void handleControl(const ProtocolCtx& ctx, const char* data, size_t length) {
    Outbox out;
    JsonObject msg;
    if (!data || !msg.parse(data, length)) {
        out.reply(encodeError("badJson", "message is not a flat JSON object"));
        return deliver(ctx, out);
    }
    const std::string name = msg.str("event", "");
    // Preset commands are handled entirely by handlePresetCommand; when it returns true, nothing
    // further runs or is delivered here.
    if (handlePresetCommand(ctx, msg, name)) return;
    // The preset lists are refreshed here, before the rack lock is taken below, so their file
    // reads happen unlocked.
    if (name == "snapshot") refreshPresetLists(ctx);
    void (*run)(Cmd&) = nullptr;
    for (const Command& cmd : kCommands) {
        if (cmd.name == name) {
            run = cmd.run;
            break;
        }
    }
    void (*runUnlocked)(Cmd&) = nullptr;
    for (const Command& cmd : kUnlockedCommands) {
        // There is no break, so if a name appeared twice the later entry would win. A name found
        // in kCommands runs locked and takes precedence.
        if (cmd.name == name) runUnlocked = cmd.run;
    }
    if (run) {
        Cmd c{ctx, msg, out};
        // The lock lives only inside this branch, so it is released before deliver sends anything,
        // as the rack lock rule in ProtocolCtx requires.
        const std::unique_lock<std::mutex> lock = lockRack(ctx);
        run(c);
    } else if (runUnlocked) {
        Cmd c{ctx, msg, out};
        runUnlocked(c);
    } else {
        out.reply(encodeError("unknownEvent", name));
    }
    deliver(ctx, out);
}

}  // namespace virel
