#pragma once
// Pieces shared by the control handler's command files. Server thread only.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/json.h"
#include "protocol/context.h"
#include "protocol/encode.h"

namespace virel {

// Answers gathered while the rack lock is held and delivered after it is released, so the
// frame thread never waits on the server's queue.
struct Outbox {
    std::vector<std::pair<bool, std::string>> items;  // (broadcast, text)
    void reply(std::string text) { items.emplace_back(false, std::move(text)); }
    void broadcast(std::string text) { items.emplace_back(true, std::move(text)); }
};

struct Cmd {
    const ProtocolCtx& ctx;
    const JsonObject& msg;
    Outbox& out;

    void error(std::string_view code, std::string_view detail) { out.reply(encodeError(code, detail)); }
    bool present(std::string_view name) const { return msg.find(name) != nullptr; }
    // A number field read as an integer: the member's number truncated, def for any other kind.
    int intField(std::string_view name, int def) const {
        const JsonValue* v = msg.find(name);
        return v && v->kind == JsonValue::Number ? truncToInt(v->number) : def;
    }
    Graph& graph() const { return *ctx.graph; }
};

// Modulation commands (mod_commands.cpp).
void cmdModMatrix(Cmd& c);
void cmdSetModCell(Cmd& c);
void cmdClearModCell(Cmd& c);
void cmdFireTrigger(Cmd& c);
void cmdSetLane(Cmd& c);
void cmdSetLfo(Cmd& c);
void cmdSetRandom(Cmd& c);

// MIDI binding commands (midi_commands.cpp).
void cmdMidiBindings(Cmd& c);
void cmdMidiLearn(Cmd& c);
void cmdClearMidiBinding(Cmd& c);
void cmdSetMidiBinding(Cmd& c);

}  // namespace virel
