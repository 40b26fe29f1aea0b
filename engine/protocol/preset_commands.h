#pragma once
// The scene and chain preset commands. They read and write files, so they run on the server
// thread without the rack lock; the stores take it themselves for the in-memory part.
#include <string_view>

#include "protocol/context.h"

namespace virel {

class JsonObject;

// True when name is one of these commands (then it has been answered).
bool handlePresetCommand(const ProtocolCtx& ctx, const JsonObject& msg, std::string_view name);

}  // namespace virel
