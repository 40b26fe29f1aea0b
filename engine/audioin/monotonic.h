#pragma once
#include <cstdint>
#include <ctime>

namespace virel {

// The engine's one clock (the frame loop, the bus and the triggers use the same).
inline uint64_t monotonicNowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace virel
