#pragma once
// The LUT library: the folder of .cube files, the name rule that keeps every name inside it,
// and the .cube reader. No GPU here: the frame loop turns a LutTable into a texture.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace virel {

constexpr int kLutMinSize = 2;
constexpr int kLutMaxSize = 128;
constexpr size_t kLutMaxFileBytes = 64u * 1024u * 1024u;

// One .cube file read into memory. data holds size³ RGBA8 texels unwrapped into an image
// size² wide and size high: grid point (r, g, b) is the texel at column b * size + r, row g.
struct LutTable {
    int32_t size = 0;  // 0 = nothing read
    std::vector<uint8_t> data;
    std::string title;
};

// 6..128 bytes, ends in ".cube", does not start with ".", no control byte, no "/", ":" or "\".
// A name that passes cannot leave the folder it is looked up in.
bool isLutName(std::string_view name);

// The LUT names in the folder in ascending byte order; empty when the folder cannot be opened.
// The entries' kinds are not looked at: load() refuses anything but a regular file.
std::vector<std::string> listCubeFiles(const std::string& dir);

// Parses .cube text. On failure returns false with the reason in *error (when given); the
// table then holds what was read so far and must not be used. A table is at most 128³
// entries whatever the text says. Numbers are read with the C library, so the text must be
// a std::string (its terminator stops a number at the end of the text).
bool parseCube(const std::string& text, LutTable& table, std::string* error);

// Keeps no state besides its two fixed fields, so load() may run on any thread (the control
// thread validates names with it, the frame thread loads tables).
class LutLibrary {
public:
    std::string dir;  // the LUT folder; empty = none
    std::vector<std::string> (*list)(const std::string& dir) = nullptr;

    // Names as list() gives them; empty without a list function.
    std::vector<std::string> names() const { return list ? list(dir) : std::vector<std::string>{}; }

    // Checks the name, reads dir/name (a regular file of at most 64 MiB) and parses it.
    bool load(const std::string& name, LutTable& table, std::string* error) const;
};

}  // namespace virel
