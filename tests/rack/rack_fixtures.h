#pragma once
// Backend-free helpers for the rack tests: an allocator that hands out increasing handles and
// remembers what it freed, and a draw callback that records every pass.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "rack/frame.h"
#include "rack/pass.h"

namespace virel::test {

struct FakeBackend {
    uint32_t next = 1;
    int failAfter = -1;  // number of allocations that succeed before every later one fails; -1 never
    int allocations = 0;
    std::vector<uint32_t> freed;

    static uint32_t alloc(int32_t, int32_t, TexFormat, void* user) {
        auto* self = static_cast<FakeBackend*>(user);
        if (self->failAfter >= 0 && self->allocations >= self->failAfter) return 0;
        ++self->allocations;
        return self->next++;
    }
    static void free(uint32_t handle, void* user) { static_cast<FakeBackend*>(user)->freed.push_back(handle); }

    void install(TexturePool& pool) { pool.setAllocator(&FakeBackend::alloc, &FakeBackend::free, this); }
    bool wasFreed(uint32_t handle) const { return std::find(freed.begin(), freed.end(), handle) != freed.end(); }
};

struct PassLog {
    std::vector<Pass> passes;
    static void draw(const Pass& pass, void* user) { static_cast<PassLog*>(user)->passes.push_back(pass); }

    // A Graph::passIsCopy that answers yes for the listed (chain, slot) addresses and records
    // every address it was asked about.
    std::vector<std::pair<int, int>> copies;
    std::vector<std::pair<int, int>> asked;
    static bool isCopy(const Pass& pass, void* user) {
        auto* self = static_cast<PassLog*>(user);
        const std::pair<int, int> at{pass.chain, pass.slot};
        self->asked.push_back(at);
        return std::find(self->copies.begin(), self->copies.end(), at) != self->copies.end();
    }
};

// An extended regular expression matching `text` literally.
inline std::string literalRegex(const std::string& text) {
    std::string out;
    for (char ch : text) {
        if (std::string("\\^$.|?*+()[]{}").find(ch) != std::string::npos) out += '\\';
        out += ch;
    }
    return out;
}

}  // namespace virel::test
