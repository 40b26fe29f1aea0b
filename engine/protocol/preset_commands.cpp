/*
 * Routes the chain-preset and preset-library commands. handlePresetCommand claims eight event
 * names and answers "noChains" or "noPresets" when the matching store is absent. Otherwise it
 * dispatches to chainCommand or presetCommand; any other name returns false. List requests reply
 * to the sender. Saves and deletes broadcast a freshly read list to every client. Loads send
 * nothing from here. Every failure is answered to the sender as an encodeError message.
 */
#include "protocol/preset_commands.h"

#include <string>

#include "net/json.h"
#include "presets/preset_control.h"
#include "protocol/encode.h"

namespace virel {

namespace {

// A context without a reply or broadcast callback silently drops the message.
void reply(const ProtocolCtx& ctx, const std::string& text) {
    if (ctx.reply) ctx.reply(text);
}
void broadcast(const ProtocolCtx& ctx, const std::string& text) {
    if (ctx.broadcast) ctx.broadcast(text);
}
void error(const ProtocolCtx& ctx, std::string_view code, std::string_view detail) {
    reply(ctx, encodeError(code, detail));
}

// The chain address of saveChain and loadChain; false when an error was answered.
bool readChain(const ProtocolCtx& ctx, const JsonObject& msg, int& chain) {
    if (!ProtocolCtx::readChannelAddress(msg, chain)) {
        error(ctx, "badAddress", "expected at:{channel}");
        return false;
    }
    // The unsigned cast rejects negative channels with the same test.
    if (static_cast<unsigned>(chain) >= kChainCount) {
        error(ctx, "badAddress", "channel out of range");
        return false;
    }
    return true;
}

// Precondition: ctx.chains is set, which the caller checks. Any name other than the first three is
// treated as loadChain, and only the four claimed names reach it.
void chainCommand(const ProtocolCtx& ctx, const JsonObject& msg, std::string_view name) {
    ChainControl& chains = *ctx.chains;
    std::string err;
    if (name == "chainList") {
        reply(ctx, encodeChainList(ctx, true));
    } else if (name == "deleteChain") {
        // Unlike the other commands, an empty id is not refused here but passed to remove, which
        // reports through `err`.
        if (!chains.remove(msg.str("id", ""), err)) return error(ctx, "deleteFailed", err);
        broadcast(ctx, encodeChainList(ctx, true));
    } else if (name == "saveChain") {
        int chain = -1;
        if (!readChain(ctx, msg, chain)) return;
        const std::string label = msg.str("name", "");
        if (label.empty()) return error(ctx, "missingName", "saveChain needs a name");
        std::string id;
        // The new id is not sent. Clients see the entry through the broadcast list, re-read with
        // fresh=true.
        if (!chains.save(label, chain, id, err)) return error(ctx, "saveFailed", err);
        broadcast(ctx, encodeChainList(ctx, true));
    } else {  // loadChain
        int chain = -1;
        if (!readChain(ctx, msg, chain)) return;
        const std::string id = msg.str("id", "");
        if (id.empty()) return error(ctx, "missingId", "loadChain needs an id");
        // A successful load sends nothing from here.
        if (!chains.load(id, chain, err)) return error(ctx, "loadFailed", err);
    }
}

// Precondition: ctx.presets is set, which the caller checks. As with chains, any unmatched name is
// loadPreset.
void presetCommand(const ProtocolCtx& ctx, const JsonObject& msg, std::string_view name) {
    PresetControl& presets = *ctx.presets;
    std::string err;
    if (name == "presetList") {
        reply(ctx, encodePresetList(ctx, true));
    } else if (name == "savePreset") {
        const std::string label = msg.str("name", "");
        if (label.empty()) return error(ctx, "missingName", "savePreset needs a name");
        std::string id;
        if (!presets.save(label, id, err)) return error(ctx, "saveFailed", err);
        broadcast(ctx, encodePresetList(ctx, true));
    } else if (name == "deletePreset") {
        const std::string id = msg.str("id", "");
        if (id.empty()) return error(ctx, "missingId", "deletePreset needs an id");
        if (!presets.remove(id, err)) return error(ctx, "deleteFailed", err);
        broadcast(ctx, encodePresetList(ctx, true));
    } else {  // loadPreset
        const std::string id = msg.str("id", "");
        if (id.empty()) return error(ctx, "missingId", "loadPreset needs an id");
        // The mask starts from PresetRecallMask's defaults, and each flag overrides only when
        // sent. {"id":"x","midi":false} recalls everything the default mask recalls except MIDI.
        PresetRecallMask mask;
        mask.chain = msg.flag("chain", mask.chain);
        mask.params = msg.flag("params", mask.params);
        mask.mix = msg.flag("mix", mask.mix);
        mask.sources = msg.flag("sources", mask.sources);
        mask.matrix = msg.flag("matrix", mask.matrix);
        mask.midi = msg.flag("midi", mask.midi);
        if (!presets.load(id, mask, err)) return error(ctx, "loadFailed", err);
    }
}

}  // namespace

bool handlePresetCommand(const ProtocolCtx& ctx, const JsonObject& msg, std::string_view name) {
    // Returns true for a claimed name even when it was answered with an error, so the caller does
    // not look further.
    if (name == "chainList" || name == "deleteChain" || name == "saveChain" || name == "loadChain") {
        if (!ctx.chains) {
            error(ctx, "noChains", "this engine has no chain presets");
        } else {
            chainCommand(ctx, msg, name);
        }
        return true;
    }
    if (name == "presetList" || name == "savePreset" || name == "deletePreset" || name == "loadPreset") {
        if (!ctx.presets) {
            error(ctx, "noPresets", "this engine has no preset library");
        } else {
            presetCommand(ctx, msg, name);
        }
        return true;
    }
    return false;
}

}  // namespace virel
