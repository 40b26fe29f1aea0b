// Turning requested LUT names into textures, once per name change.
#include "host/lut_sync.h"

#include <cstdio>

#include "base/log.h"
#include "host/renderer.h"
#include "rack/lut_library.h"

namespace virel {

namespace {

void report(const std::string& name, const std::string& error) {
    logLine(LogStream::Out, "  lut:     %s - %s\n", name.c_str(), error.c_str());
}

// Puts the table behind the slot's handle (made on the slot's first table, reused after).
// False, with the reason, when the texture cannot be made or filled.
bool uploadTable(Renderer& r, uint32_t& handle, const LutTable& table, std::string& error) {
    const int n = table.size;
    const int width = n * n;
    GpuTexture texture = r.gpu ? r.lutSlots.createTexture(width, n, TexFormat::RGBA8) : GpuTexture{};
    if (!texture.valid()) {
        error = "could not create a " + std::to_string(width) + "x" + std::to_string(n) + " texture";
        return false;
    }
    TextureStore& store = r.gpu->textures();
    if (handle != 0) {
        if (!store.replace(handle, std::move(texture))) handle = 0;
    }
    if (handle == 0) handle = store.adopt(std::move(texture));
    if (handle == 0 || !store.upload(handle, table.data.data(), table.data.size())) {
        error = "could not upload a " + std::to_string(width) + "x" + std::to_string(n) + " texture";
        return false;
    }
    return true;
}

}  // namespace

void syncLuts(Renderer& r) {
    LutSlots& slots = r.lutSlots;
    for (int c = 0; c < kChainCount; ++c) {
        for (int s = 0; s < kSlotsPerChain; ++s) {
            const std::string& name = slots.requested[c][s];
            if (name == slots.synced[c][s]) continue;
            // Recorded before loading, so a name that fails is tried once, not every frame.
            slots.synced[c][s] = name;
            r.graph.lutFrame[c][s] = Frame{};
            r.graph.lutSize[c][s] = 0;
            if (r.lutLibrary.dir.empty() || name.empty()) continue;

            LutTable table;
            std::string error;
            if (!r.lutLibrary.load(name, table, &error) || !uploadTable(r, slots.handle[c][s], table, error)) {
                report(name, error);
                continue;
            }
            const int n = table.size;
            r.graph.lutFrame[c][s] = Frame{slots.handle[c][s], TexFormat::RGBA8, n * n, n};
            r.graph.lutSize[c][s] = n;
        }
    }
}

}  // namespace virel
