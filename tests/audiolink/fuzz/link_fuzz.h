#pragma once
// Fuzz entry point for the audio link's receiving core: the bytes are split at line feeds into
// instrument messages, fed one after another with a clock that moves 7 ms per message, with a
// tick after each. Properties that must hold for any input abort when violated.
#include <cstddef>
#include <cstdint>

namespace virel::fuzz {

void audioLinkMessages(const uint8_t* data, size_t size);

}  // namespace virel::fuzz
