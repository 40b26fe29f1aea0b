/*
 * Plays a file through libsndfile on its own thread, paced by the clock, so that blocks reach the
 * ring when live capture would deliver them. start opens and checks the file, then launches run.
 * run reads 512-frame blocks, rewinds at the end, sleeps until each block's last frame is due, and
 * pushes the block stamped with its first frame's time. stop joins the thread before closing the
 * file, so run never reads a closed handle.
 */
#include "audioin/file_capture.h"

#include <sndfile.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "audioin/monotonic.h"

namespace virel {

FileCapture::FileCapture(std::string path, std::function<uint64_t()> clock, std::function<void(uint64_t)> sleepUntil)
    : path_(std::move(path)), clock_(std::move(clock)), sleepUntil_(std::move(sleepUntil)) {
    if (!clock_) clock_ = monotonicNowNs;
    if (!sleepUntil_) {
        // The default sleep reads the same clock, so a deadline already passed returns at once.
        sleepUntil_ = [this](uint64_t until) {
            const uint64_t now = clock_();
            if (until > now) std::this_thread::sleep_for(std::chrono::nanoseconds(until - now));
        };
    }
}

FileCapture::~FileCapture() { stop(); }

bool FileCapture::start(BlockRing& ring, std::string& why) {
    // Already running: a second start succeeds without using this ring.
    if (thread_.joinable()) return true;
    SF_INFO info{};
    SNDFILE* f = sf_open(path_.c_str(), SFM_READ, &info);
    if (!f) {
        // With a null handle, sf_strerror reports the error of the last failed open.
        why = sf_strerror(nullptr);
        return false;
    }
    if (info.channels <= 0 || info.samplerate <= 0 || info.frames <= 0) {
        sf_close(f);
        why = "the file holds no sound";
        return false;
    }
    file_ = f;
    channels_ = info.channels;
    sampleRate_ = info.samplerate;
    stop_.store(false);
    // ring is captured by reference; the source contract has it outlive the running source.
    thread_ = std::thread([this, &ring] { run(ring); });
    return true;
}

void FileCapture::stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (file_) {
        sf_close(static_cast<SNDFILE*>(file_));
        file_ = nullptr;
    }
}

std::string FileCapture::describe() const {
    char rate[64];
    std::snprintf(rate, sizeof rate, " (%d Hz, %d ch, looped)", sampleRate_, channels_);
    return "file " + path_ + (sampleRate_ > 0 ? rate : "");
}

void FileCapture::run(BlockRing& ring) {
    auto* f = static_cast<SNDFILE*>(file_);
    std::vector<float> buffer(static_cast<size_t>(kBlockFrames) * channels_);
    // Deadlines come from start plus total frames played, not from summed per-block sleeps, so
    // oversleeping does not accumulate. At 48000 Hz the block of frames 512 to 1023 is pushed at
    // start + 21.33 ms and stamped start + 10.67 ms.
    const uint64_t start = clock_();
    uint64_t played = 0;  // frames handed over since start
    while (!stop_.load(std::memory_order_relaxed)) {
        sf_count_t n = sf_readf_float(f, buffer.data(), kBlockFrames);
        if (n <= 0) {
            // The end: go round again. A file that cannot seek or read any more stops quietly.
            if (sf_seek(f, 0, SEEK_SET) < 0) break;
            n = sf_readf_float(f, buffer.data(), kBlockFrames);
            if (n <= 0) break;
        }
        const auto frames = static_cast<uint64_t>(n);
        const auto at = [&](uint64_t frame) {
            return start + static_cast<uint64_t>(static_cast<double>(frame) * 1e9 / sampleRate_);
        };
        // A block is "captured" once its last frame has sounded, as a live stream's would be.
        sleepUntil_(at(played + frames));
        if (stop_.load(std::memory_order_relaxed)) break;
        // A full ring drops the block inside push; playback time moves on regardless.
        ring.push(buffer.data(), static_cast<int>(frames), channels_, sampleRate_, at(played));
        played += frames;
    }
}

}  // namespace virel
