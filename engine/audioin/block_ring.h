#pragma once
// BlockRing: hands mono blocks from a capture thread (which must never wait: it is the sound
// server's real-time thread) to the analysis thread. Single producer, single consumer, lock-free;
// when the consumer falls behind, new blocks are dropped and counted, never half written.
#include <atomic>
#include <cstdint>

namespace virel {

struct AudioBlock {
    static constexpr int kMaxFrames = 2048;
    float mono[kMaxFrames];
    int frames = 0;
    int sampleRate = 0;
    uint64_t timeNs = 0;  // capture time of mono[0], host monotonic
};

class BlockRing {
public:
    static constexpr int kBlocks = 32;

    // Producer: interleaved float frames, mixed down to mono. Longer blocks are split. Returns
    // false when (part of) the block was dropped because the ring was full.
    bool push(const float* interleaved, int frames, int channels, int sampleRate, uint64_t timeNs);
    // Consumer: the oldest unread block, or null; release() hands its slot back.
    const AudioBlock* peek() const;
    void release();

    // Consumer: sleeps until a block is ready, at most timeoutMs (so stop requests are seen).
    void waitReady(int timeoutMs) const;
    uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    AudioBlock blocks_[kBlocks];
    std::atomic<uint32_t> head_{0};  // blocks published (producer)
    std::atomic<uint32_t> tail_{0};  // blocks released (consumer)
    std::atomic<uint64_t> dropped_{0};
};

}  // namespace virel
