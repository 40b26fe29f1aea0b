// TexturePool: scratch targets lent within a frame, persistent targets kept by key.
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/log.h"
#include "rack/frame.h"

namespace virel {

namespace {

[[noreturn]] void poolCheckFailed(const char* expression, const char* file, int line) {
    logLine(LogStream::Err, "virel: %s:%d: %s\n", file, line, expression);
    logFlush(500);  // the writer thread needs a moment before the process goes
    std::abort();
}

}  // namespace

// A broken rule of use stops the process in every build type (assert() would vanish under
// NDEBUG). The message is the checked expression itself, whose string half names the rule.
#define VIREL_POOL_CHECK(expr) \
    ((expr) ? static_cast<void>(0) : poolCheckFailed(#expr, __FILE__, __LINE__))

void TexturePool::IndexRing::reserve(int capacity) {
    slots_.assign(capacity > 0 ? static_cast<size_t>(capacity) : 0, -1);
    head_ = count_ = 0;
}

void TexturePool::IndexRing::popFront() {
    head_ = (head_ + 1) % static_cast<int>(slots_.size());
    --count_;
}

void TexturePool::IndexRing::pushBack(int index) {
    // Capacity equals the number of scratch targets and each index is in the ring at most once
    // (double releases stop before they get here), so the ring never overflows.
    slots_[(head_ + count_) % static_cast<int>(slots_.size())] = index;
    ++count_;
}

bool TexturePool::IndexRing::contains(int index) const {
    const int capacity = static_cast<int>(slots_.size());
    for (int k = 0; k < count_; ++k) {
        if (slots_[(head_ + k) % capacity] == index) return true;
    }
    return false;
}

TexturePool::~TexturePool() { destroyAll(); }

void TexturePool::setAllocator(PoolAllocFn alloc, PoolFreeFn free, void* user) {
    alloc_ = alloc;
    free_ = free;
    user_ = user;
}

bool TexturePool::resize(int32_t width, int32_t height, int scratchCount, TexFormat format) {
    VIREL_POOL_CHECK(alloc_ && "TexturePool::resize before setAllocator — no backend to allocate from");
    VIREL_POOL_CHECK(acquired_ == 0 && "resize mid-frame: outstanding scratch targets would dangle");

    std::vector<std::pair<uint32_t, TexFormat>> keep;
    keep.reserve(persistent_.size());
    for (const auto& [key, frame] : persistent_) keep.emplace_back(key, frame.format);

    destroyAll();

    width_ = width;
    height_ = height;
    format_ = format;
    const int count = scratchCount > 0 ? scratchCount : 0;
    scratch_.reserve(static_cast<size_t>(count));
    freeList_.reserve(count);
    for (int i = 0; i < count; ++i) {
        const uint32_t handle = alloc_(width, height, format, user_);
        if (handle == 0) return false;
        scratch_.push_back(Frame{handle, format, width, height});
        freeList_.pushBack(i);
    }

    for (const auto& [key, fmt] : keep) acquirePersistent(key, fmt);
    return true;
}

Frame TexturePool::acquire() {
    VIREL_POOL_CHECK(!freeList_.empty() && "scratch pool exhausted — raise scratchCount or find the missing release()");
    const int index = freeList_.front();
    freeList_.popFront();
    acquired_ += 1;
    if (acquired_ > peak_) peak_ = acquired_;
    return scratch_[static_cast<size_t>(index)];
}

void TexturePool::release(Frame f) {
    if (f.handle == 0) return;
    size_t i = 0;
    while (i < scratch_.size() && scratch_[i].handle != f.handle) ++i;
    if (i == scratch_.size()) {
        // Handles are unique per texture, so a scratch handle is never a persistent one; the
        // persistent map is searched only for a handle that is not scratch.
        VIREL_POOL_CHECK(!isPersistent(f.handle) && "released a persistent target into the scratch pool — feedback history would be overwritten");
        VIREL_POOL_CHECK(false && "released a frame this pool never owned");
    }
    VIREL_POOL_CHECK(!inFreeList((int)i) && "double release");
    freeList_.pushBack(static_cast<int>(i));
    acquired_ -= 1;
}

Frame TexturePool::acquirePersistent(uint32_t key, TexFormat fmt) {
    auto it = persistent_.find(key);
    if (it != persistent_.end()) {
        VIREL_POOL_CHECK(it->second.format == fmt && "persistent target re-requested with a different format");
        return it->second;
    }
    VIREL_POOL_CHECK(alloc_ && "acquirePersistent before setAllocator");
    if (width_ == 0) return Frame{};
    const uint32_t handle = alloc_(width_, height_, fmt, user_);
    if (handle == 0) return Frame{};
    const Frame frame{handle, fmt, width_, height_};
    persistent_.emplace(key, frame);
    return frame;
}

void TexturePool::dropPersistent(uint32_t key) {
    auto it = persistent_.find(key);
    if (it == persistent_.end()) return;
    if (free_) free_(it->second.handle, user_);
    persistent_.erase(it);
}

void TexturePool::endFrame() {
    const bool balanced = acquired_ == 0;
    VIREL_POOL_CHECK(balanced && "texture pool leak: acquired count did not return to zero at frame end");
}

void TexturePool::destroyAll() {
    if (free_) {
        for (const Frame& frame : scratch_) free_(frame.handle, user_);
        for (const auto& entry : persistent_) free_(entry.second.handle, user_);
    }
    scratch_.clear();
    persistent_.clear();
    freeList_.clear();
    acquired_ = 0;
    peak_ = 0;
}

int64_t TexturePool::liveBytes() const {
    auto bytes = [](const Frame& f) {
        return static_cast<int64_t>(f.width) * static_cast<int64_t>(f.height) * texFormatBytes(f.format);
    };
    int64_t total = 0;
    for (const Frame& frame : scratch_) total += bytes(frame);
    for (const auto& entry : persistent_) total += bytes(entry.second);
    return total;
}

Frame TexturePool::findPersistent(uint32_t key) const {
    auto it = persistent_.find(key);
    return it == persistent_.end() ? Frame{} : it->second;
}

bool TexturePool::isPersistent(uint32_t handle) const {
    for (const auto& entry : persistent_) {
        if (entry.second.handle == handle) return true;
    }
    return false;
}

}  // namespace virel
