#pragma once
// Frame: the value that stands for a texture everywhere in the engine, and TexturePool,
// the owner of every render target a frame draws into.
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace virel {

enum class TexFormat : uint8_t { RGBA8 = 0, RGBA16F = 1, R8 = 2 };

// "RGBA8", "RGBA16F", "R8"; "?" for anything else.
const char* texFormatName(TexFormat format);
// Bytes a pixel takes in memory: 4, 8, 1; 0 for anything else.
int texFormatBytes(TexFormat format);

struct Frame {
    uint32_t handle = 0;  // 1-based texture store handle; 0 = no texture
    TexFormat format = TexFormat::RGBA8;
    int32_t width = 0;
    int32_t height = 0;

    bool valid() const { return handle != 0; }
};

// Turns (width, height, format) into a texture handle; 0 on failure.
using PoolAllocFn = uint32_t (*)(int32_t width, int32_t height, TexFormat format, void* user);
// Gives a handle back to the backend.
using PoolFreeFn = void (*)(uint32_t handle, void* user);

// The render targets of the rack's working size: a fixed set of scratch targets lent out and
// returned within one frame, and keyed persistent targets that live across frames (feedback
// and echo history, ingest targets). Breaking a rule of use is fatal: the process stops with
// the broken rule's text on standard error, in every build type.
//
// Frame thread only (start-up and the frame loop). Nothing is allocated while a frame is planned:
// scratch targets are created by resize() and only lent out, and the free list is a ring of
// indices whose capacity is fixed by resize(). Persistent targets are created on first request.
class TexturePool {
public:
    TexturePool() = default;
    ~TexturePool();
    TexturePool(const TexturePool&) = delete;
    TexturePool& operator=(const TexturePool&) = delete;

    // Installs the backend hooks; must come before the first resize(). free may be null.
    void setAllocator(PoolAllocFn alloc, PoolFreeFn free, void* user);

    // Recreates every target at the new size; persistent keys survive with new, cleared textures.
    // False when the allocator fails for a scratch target.
    bool resize(int32_t width, int32_t height, int scratchCount, TexFormat format);

    // Lends out the scratch target that has been free the longest.
    Frame acquire();
    // Returns a scratch target; a frame with handle 0 is ignored.
    void release(Frame f);

    // The target under key, created on first request; the null frame when the pool has never
    // been sized or the allocator fails (nothing is stored then).
    Frame acquirePersistent(uint32_t key, TexFormat fmt);
    // Frees and forgets the target under key; an unknown key is ignored.
    void dropPersistent(uint32_t key);

    // Stops the process unless every scratch target has been returned.
    void endFrame();

    // Frees every target through the free hook; size and format are kept.
    void destroyAll();

    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    TexFormat format() const { return format_; }
    int scratchCount() const { return static_cast<int>(scratch_.size()); }
    int acquired() const { return acquired_; }
    // Largest number of scratch targets lent out at once since the last resize or destroyAll.
    int peak() const { return peak_; }
    // The persistent target under key without creating it; the null frame if absent.
    Frame findPersistent(uint32_t key) const;
    int persistentCount() const { return static_cast<int>(persistent_.size()); }
    // Pixel memory of every target the pool holds now (scratch and persistent), in bytes.
    int64_t liveBytes() const;

private:
    // FIFO of scratch indices with a capacity fixed by reserve(); push and pop never allocate.
    class IndexRing {
    public:
        void reserve(int capacity);
        bool empty() const { return count_ == 0; }
        int size() const { return count_; }
        void clear() { head_ = count_ = 0; }
        int front() const { return slots_[head_]; }
        void popFront();
        void pushBack(int index);
        bool contains(int index) const;

    private:
        std::vector<int> slots_;
        int head_ = 0;
        int count_ = 0;
    };

    bool isPersistent(uint32_t handle) const;
    bool inFreeList(int index) const { return freeList_.contains(index); }

    PoolAllocFn alloc_ = nullptr;
    PoolFreeFn free_ = nullptr;
    void* user_ = nullptr;

    std::vector<Frame> scratch_;  // creation order
    IndexRing freeList_;          // taken from the front, returned to the back
    std::unordered_map<uint32_t, Frame> persistent_;
    int32_t width_ = 0;
    int32_t height_ = 0;
    TexFormat format_ = TexFormat::RGBA8;
    int acquired_ = 0;
    int peak_ = 0;
};

}  // namespace virel
