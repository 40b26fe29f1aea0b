#pragma once
// Frame: the value that stands for a texture everywhere in the engine, and TexturePool,
// the owner of every render target a frame draws into.
#include <cstdint>

namespace virel {

enum class TexFormat : uint8_t { RGBA8 = 0, RGBA16F = 1, R8 = 2 };

// "RGBA8", "RGBA16F", "R8"; "?" for anything else.
const char* texFormatName(TexFormat format);

struct Frame {
    uint32_t handle = 0;  // 1-based texture store handle; 0 = no texture
    TexFormat format = TexFormat::RGBA8;
    int32_t width = 0;
    int32_t height = 0;

    bool valid() const { return handle != 0; }
};

}  // namespace virel
