#pragma once
// Counts every heap allocation of the binary that includes this header, for tests and
// benchmarks that hold a path to allocating nothing. It replaces the global operator new and
// delete, so include it in exactly one source file of a binary.
#include <atomic>
#include <cstdlib>
#include <new>

inline std::atomic<long> gAllocations{0};

// The replacement pair is malloc/free on both sides; GCC's sanitizer builds still flag the free as
// mismatched because they see through to the builtin operator new. Workaround for that warning.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
