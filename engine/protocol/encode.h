#pragma once
// Builders of every message the engine sends to control clients. Each returns one flat JSON
// object whose first member is "event" (shared objects excepted), members in a fixed order,
// numbers through jsonNumberToString (32-bit floats widened to double first).
//
// Builders that read the rack (graph, base grid) expect the caller to hold the rack lock
// (ProtocolCtx::rackMutex) unless they say otherwise.
#include <string>
#include <string_view>
#include <vector>

#include "midi/midi_binding.h"
#include "protocol/context.h"

namespace virel {

class JsonWriter;
struct PresetApplyReport;

std::string encodeError(std::string_view code, std::string_view detail);
std::string encodePong();

// {"channel":c,"slot":s} and {"channel":c}.
std::string encodeAddress(int chain, int slot);
std::string encodeChannelAddress(int channel);

// The value stored in one slot's state for a registry row, as the protocol reports it: the
// field read as integer or float, 0 when the state has no binding for the key.
double storedParamValue(const ParamState& state, int paramRow);

std::string encodeParamValue(const ProtocolCtx& ctx, int paramRow, int chain, int slot);
// The same for a value already read (writers that have let go of the rack lock).
std::string encodeParamValueOf(int paramRow, int chain, int slot, double value);
// Every registry row, or only those of `module` when it is not empty.
std::string encodeParamList(std::string_view module);
std::string encodeChainMessage(const ProtocolCtx& ctx);
std::string encodeMix(const Graph& graph);
std::string encodeFollowEvent(const Graph& graph);
std::string encodeText(int chain, int slot, std::string_view text, int glyphs);
std::string encodeSourceMessage(const ProtocolCtx& ctx, int channel);
std::string encodeMirrorMessage(const ProtocolCtx& ctx, int index);
std::string encodeRunState(const ProtocolCtx& ctx);
std::string encodeOutputState(const ProtocolCtx& ctx);
// The MIDI state object; reads the binding table under its own lock (rack lock optional).
std::string encodeMidiState(const ProtocolCtx& ctx);
std::string encodeMidiBindings(const ProtocolCtx& ctx);
std::string encodeMidiLearned(const MidiBinding& binding, int index);
std::string encodeCapabilities(const ProtocolCtx& ctx);
// "lutList": the LUT folder and the names found in it, in the order given.
std::string encodeLutList(std::string_view dir, const std::vector<std::string>& names);

// The modulation messages. They read the bus's rows under its own row lock, not the rack's.
std::string encodeModCell(const ModBus& bus, int row);
std::string encodeModMatrix(const ModBus& bus);
std::string encodeGenerators(const ModBus& bus);

// The periodic status: frame rate, GPU time, feed lag, the bus's published lanes and
// modulated values. Frame thread, after the frame's commands were committed; takes no lock.
std::string encodeTelemetry(const ProtocolCtx& ctx);

// {"gain","threshold"} of the audio input, and the "audioInput" event carrying them. The
// event needs ctx.audioIn.
std::string encodeAudioInputSettings(const AudioIn& in);
std::string encodeAudioInput(const ProtocolCtx& ctx);
// Telemetry's "input": "live" (the last block at most 0.5 s before nowNs), "level", "onsets",
// "raw".
std::string encodeAudioInputStatus(const AudioIn& in, uint64_t nowNs);
// Writes that object as the member "input"; needs ctx.audioIn and ctx.clockNs.
void writeAudioInputStatus(JsonWriter& w, const ProtocolCtx& ctx);

// The state snapshot, with "applied" when it follows a recall. Caller holds the rack lock. The
// preset and chain lists are the stores' cached ones: nothing here reads files.
std::string encodeStateSnapshot(const ProtocolCtx& ctx, const PresetApplyReport* applied = nullptr);
// The same, taking the rack lock itself: for a new client (the server's connect hook) and the
// frame thread's broadcast after a recall.
std::string lockedStateSnapshot(const ProtocolCtx& ctx, const PresetApplyReport* applied = nullptr);
// Brings the stores' cached lists up to date with their folders. Reads files: call it without
// the rack lock and off the frame thread, before building a snapshot.
void refreshPresetLists(const ProtocolCtx& ctx);

std::string encodeApplyReport(const PresetApplyReport& report);
// "presetList" / "chainList"; fresh re-reads changed files (not under the rack lock).
std::string encodePresetList(const ProtocolCtx& ctx, bool fresh);
std::string encodeChainList(const ProtocolCtx& ctx, bool fresh);

}  // namespace virel
