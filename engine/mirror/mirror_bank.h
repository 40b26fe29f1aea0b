#pragma once
// MirrorBank: the three mirror streams (0 the output, 1 channel A, 2 channel B) and the one
// serial worker that encodes and sends for all of them. It is the protocol's MirrorControl.
//
// Threads: the frame thread offers frames (offer), runs the GPU completions that finish each
// read-back, and alone may call init, shutdown and the destructor (they touch GPU objects).
// The server thread sets the current client and calls watch, setFps, setWidth, dropClient and
// the getters. The worker runs encodeAndSend of every stream, one at a time.
#include <atomic>
#include <cstdint>
#include <string>

#include "gpu/gpu.h"
#include "mirror/jpeg_encoder.h"
#include "mirror/mirror_stream.h"
#include "mirror/serial_queue.h"
#include "protocol/context.h"

namespace virel {

class MirrorBank final : public MirrorControl {
public:
    static constexpr int kStreams = 3;

    MirrorBank();
    MirrorBank(const MirrorBank&) = delete;
    MirrorBank& operator=(const MirrorBank&) = delete;
    // Frame thread: shutdown(), then joins the worker and releases the read-back buffers.
    ~MirrorBank() override;

    // Before init: how a message reaches one client (queued as a sheddable binary frame).
    void setSend(MirrorSendFn send) { send_ = std::move(send); }
    // Starts the worker and configures the streams (widths 480, 320, 320) on the pass-through
    // pipeline. False when the GPU or the pipeline is missing or the worker cannot start.
    bool init(Gpu* gpu, PipelineId pipeline);
    bool ready() const { return ready_; }

    // Server thread: the client whose command is being handled (-1 none).
    void setCurrentClient(int client) { current_.store(client, std::memory_order_relaxed); }

    // MirrorControl; index 0..2, anything else is ignored or reads 0.
    void watch(int index, bool on) override;
    void setFps(int index, double fps) override;
    void setWidth(int index, int width) override;
    int viewers(int index) const override;
    double fps(int index) const override;
    int width(int index) const override;
    int height(int index) const override;
    std::string format(int index) const override;
    uint64_t dropped(int index) const override;

    // Removes the client from every viewer list; bit i set when stream i's list changed.
    unsigned dropClient(int client);

    // Frame thread, at the start of every frame before anything is drawn: queues the
    // read-backs of the pictures captured in frames that have completed since.
    void frameStarted(CommandBuffer* commands);
    // Frame thread: channel -1 is the output, 0 and 1 the input channels; other values are
    // ignored, as is a missing command buffer.
    void offer(int channel, CommandBuffer* commands, uint32_t texture, double now);

    // Frame thread. Clears every viewer list, waits (at most 200 ms a stream) for captures in
    // flight while running the GPU's completions itself (the frame loop that would run them
    // has stopped), then lets the worker finish what it has queued. Afterwards nothing is
    // sent and new viewers are refused. Safe to call twice.
    void shutdown();

    MirrorStreamCapture& stream(int index) { return streams_[index]; }
    const MirrorStreamCapture& stream(int index) const { return streams_[index]; }
    SerialQueue& worker() { return queue_; }

private:
    static bool validIndex(int index) { return index >= 0 && index < kStreams; }

    // fixed after init
    Gpu* gpu_ = nullptr;
    MirrorSendFn send_;
    bool ready_ = false;
    // Declared before the streams: destroyed after them.
    JpegEncoder encoder_;  // worker only
    SerialQueue queue_;
    MirrorStreamCapture streams_[kStreams];

    // atomics, any thread
    std::atomic<int> current_{-1};
    std::atomic<bool> closed_{false};
};

}  // namespace virel
