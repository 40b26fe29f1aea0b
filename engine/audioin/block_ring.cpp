/*
 * Hands audio from one producer thread to one consumer thread through 32 fixed slots. push mixes
 * interleaved frames to mono in the slot at head and publishes it by advancing head. peek shows
 * the slot at tail once head has passed it, and release advances tail to give that slot back. head
 * and tail count blocks ever published and released as wrapping uint32 values, and their
 * difference is the fill, from 0 to 32. The consumer must peek, read, then release, and must not
 * use the pointer after release.
 */
#include "audioin/block_ring.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace virel {

bool BlockRing::push(const float* interleaved, int frames, int channels, int sampleRate, uint64_t timeNs) {
    // Empty or invalid input counts as delivered: it returns true and touches neither the ring nor
    // the drop count.
    if (!interleaved || frames <= 0 || channels <= 0 || sampleRate <= 0) return true;
    bool whole = true;
    int done = 0;
    while (done < frames) {
        const int n = std::min(frames - done, AudioBlock::kMaxFrames);
        const uint32_t head = head_.load(std::memory_order_relaxed);
        // Unsigned subtraction gives the fill even across wrap: head 3 and tail 4294967291 give 8.
        // A full ring drops only this chunk; later chunks are still tried.
        if (head - tail_.load(std::memory_order_acquire) >= kBlocks) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            whole = false;
        } else {
            AudioBlock& b = blocks_[head % kBlocks];
            const float scale = 1.0f / static_cast<float>(channels);
            const float* src = interleaved + static_cast<size_t>(done) * channels;
            for (int i = 0; i < n; ++i) {
                float sum = 0;
                for (int c = 0; c < channels; ++c) sum += src[i * channels + c];
                b.mono[i] = sum * scale;
            }
            b.frames = n;
            b.sampleRate = sampleRate;
            // Each chunk carries the time of its own first frame: the second 2048-frame chunk at
            // 48000 Hz is stamped 42.67 ms after timeNs.
            b.timeNs = timeNs + static_cast<uint64_t>(static_cast<double>(done) * 1e9 / sampleRate);
            head_.store(head + 1, std::memory_order_release);
        }
        done += n;
    }
    return whole;
}

const AudioBlock* BlockRing::peek() const {
    const uint32_t tail = tail_.load(std::memory_order_relaxed);
    if (head_.load(std::memory_order_acquire) == tail) return nullptr;
    return &blocks_[tail % kBlocks];
}

void BlockRing::release() { tail_.fetch_add(1, std::memory_order_release); }

void BlockRing::waitReady(int timeoutMs) const {
    // A bounded poll: atomic waits have no timeout, and a stop request must be seen promptly.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const uint32_t tail = tail_.load(std::memory_order_relaxed);
    while (head_.load(std::memory_order_acquire) == tail && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace virel
