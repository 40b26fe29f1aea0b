#pragma once
// Timing helpers shared by the benchmarks: nanoseconds since a start point, and the median and
// 99th percentile of a run's samples.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace virel::bench {

using Clock = std::chrono::steady_clock;

inline double since(Clock::time_point t0) {
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

struct Stats {
    double median;
    double p99;
};

// Sorts the samples in place.
inline Stats stats(std::vector<double>& ns) {
    if (ns.empty()) return {0, 0};
    std::sort(ns.begin(), ns.end());
    return {ns[ns.size() / 2], ns[std::min(ns.size() - 1, ns.size() * 99 / 100)]};
}

// A message builder timed beside a plain copy of the bytes it produced, the floor it is
// compared with in the same run.
struct TextTiming {
    Stats build;
    Stats copy;
    size_t bytes;
};

// Keeps the compiler from dropping a copy whose result is never read.
inline volatile unsigned char textSink;

template <typename Build>
TextTiming timeTextBuild(int runs, Build build) {
    std::vector<double> built, copied;
    std::vector<char> dst;
    size_t size = 0;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        const std::string text = build();
        built.push_back(since(t0));
        size = text.size();
        if (dst.size() < size) dst.resize(size);
        t0 = Clock::now();
        std::memcpy(dst.data(), text.data(), size);
        textSink = static_cast<unsigned char>(dst[size - 1]);
        copied.push_back(since(t0));
    }
    return {stats(built), stats(copied), size};
}

}  // namespace virel::bench
