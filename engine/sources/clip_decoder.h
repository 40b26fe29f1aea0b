#pragma once
// ClipDecoder: demuxes, decodes and converts one clip on a thread of its own, a few pictures
// ahead of the media clock, behind a bounded queue. The frame thread takes the pictures; the
// decoder never waits for it except when the queue is full.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sources/media_file.h"

namespace virel {

// One converted picture, RGBA8, rows top first, already turned upright.
struct ClipFrame {
    std::vector<uint8_t> rgba;
    int width = 0;
    int height = 0;
    double pts = 0;     // media seconds from the stream's start
    double aspect = 0;  // display aspect: width / height as shown (sample aspect applied)
    uint64_t generation = 0;  // the seek this picture answers
};

// Buffers of pictures the GPU has finished with, reused by the decoder (a 1080p picture is
// 8 MB; allocating one per frame costs page faults on every frame). Any thread.
class FramePool {
public:
    std::shared_ptr<ClipFrame> take();
    void give(std::shared_ptr<ClipFrame> frame);

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<ClipFrame>> free_;  // guarded by mutex_
};

struct ClipDecoderOptions {
    int threads = 4;         // decoder threads
    size_t queueFrames = 3;  // pictures decoded ahead
    double farBehind = 1.0;  // seconds behind the clock past which decoding seeks instead
};

class ClipDecoder {
public:
    // Opens the file and its decoder on the calling thread (no picture is decoded yet) and
    // starts the thread at media time `startAt`. Null with the message on failure.
    static std::unique_ptr<ClipDecoder> open(const std::string& path, const ClipDecoderOptions& options,
                                             std::string& error);
    // Stops and joins the decoding thread.
    ~ClipDecoder();

    double duration() const { return duration_; }
    bool intraOnly() const { return intraOnly_; }
    double frameSeconds() const { return frameSeconds_; }
    int rotation() const { return rotation_; }

    // ---- any thread ----
    // Restarts decoding at a media time, in the direction of `rate` (the clock's, 0 when it
    // stands); pictures of earlier seeks are dropped.
    uint64_t seek(double seconds, double rate);
    // Where the clock is and which way it runs; the decoder drops pictures already late,
    // seeks when it falls far behind, and in reverse fetches pictures one seek at a time.
    void setClock(double position, double rate);
    // The oldest queued picture of the current seek, without taking it; null when none.
    std::shared_ptr<ClipFrame> peek();
    std::shared_ptr<ClipFrame> pop();
    // True when the decoder reached the end (or the start, in reverse) for the current seek
    // and every picture has been taken.
    bool drained();
    // Set when decoding failed for good; the message stays.
    bool failed(std::string* error);
    FramePool& pool() { return *pool_; }
    std::shared_ptr<FramePool> sharedPool() const { return pool_; }

private:
    ClipDecoder() = default;
    void run();
    bool decodeForward(uint64_t generation, double skipUntil);
    bool decodeOneBackward(uint64_t generation, double target);
    bool push(std::shared_ptr<ClipFrame> frame, uint64_t generation);
    std::shared_ptr<ClipFrame> convert(const AVFrame* f, uint64_t generation);
    void fail(std::string message);

    // fixed after open
    ClipDecoderOptions options_;
    std::unique_ptr<MediaFile> file_;
    AVCodecContext* codec_ = nullptr;
    double duration_ = 0;
    double frameSeconds_ = 1.0 / 30;
    bool intraOnly_ = false;
    int rotation_ = 0;
    std::shared_ptr<FramePool> pool_ = std::make_shared<FramePool>();

    // decoding thread only
    SwsContext* sws_ = nullptr;
    int swsW_ = 0, swsH_ = 0, swsFormat_ = -1, swsSpace_ = -1, swsRange_ = -1;
    std::vector<uint8_t> unrotated_;
    double lastPts_ = -1;

    // guarded by mutex_
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<ClipFrame>> queue_;
    uint64_t generation_ = 1;
    uint64_t handledGeneration_ = 0;
    double seekTarget_ = 0;
    bool atEnd_ = false;
    bool stop_ = false;
    bool failed_ = false;
    std::string error_;
    double clockPosition_ = 0;
    double clockRate_ = 0;

    std::thread thread_;
};

}  // namespace virel
