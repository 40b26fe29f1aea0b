#pragma once
// The control handler: one text message from a control client in, the engine's state changed
// and the answers queued through the context's reply and broadcast hooks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/context.h"

namespace virel {

// Handles one text message. Server thread only, one message at a time; takes the rack lock
// while it applies the command and builds its answers, and delivers them after releasing it.
void handleControl(const ProtocolCtx& ctx, const char* data, size_t length);

// Swaps two slots of one chain: effect and bypass, LUT names, every stored parameter value,
// and (with a modulation bus) the routes aimed at them. Nothing when a equals b. The caller
// holds the rack lock and has checked the chain and both slots.
void exchangeSlots(const ProtocolCtx& ctx, int chain, int a, int b);

// Glyph codes of a text for the text effect: one per byte of the first 32, (font << 8) |
// (byte - 32) for a printable byte with font 0..7, otherwise -1. Writes the codes into `cells`
// (32 entries, the rest zeroed) and returns their count.
int layoutGlyphs(std::string_view text, int32_t font, int32_t cells[32]);

}  // namespace virel
