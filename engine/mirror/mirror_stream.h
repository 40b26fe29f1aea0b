#pragma once
// MirrorStreamCapture: one mirror stream. On the frame thread it downscales a rendered frame
// into one of three slots' small targets. The read-back into the slot's buffer is issued at the
// start of a later frame, once the frame that drew the picture has completed: a driver that
// serves a read-back by copying on the CPU (the software rasteriser does) would otherwise wait
// there for everything the frame had queued before it. Once the read has completed too, the
// slot is mapped and its JPEG encoded and sent to every viewer on the bank's serial worker.
// The frame thread never waits for the GPU, the encoder or the network.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "mirror/jpeg_encoder.h"
#include "mirror/mirror_frame.h"
#include "mirror/serial_queue.h"

namespace virel {

// Delivers one message to one viewer; the bytes are the message's own copy.
using MirrorSendFn = std::function<void(int client, std::string bytes)>;

class MirrorStreamCapture {
public:
    static constexpr int kSlots = 3;

    MirrorStreamCapture() = default;
    MirrorStreamCapture(const MirrorStreamCapture&) = delete;
    MirrorStreamCapture& operator=(const MirrorStreamCapture&) = delete;
    // Frame thread, after drain(): releases the target's buffers.
    ~MirrorStreamCapture();

    // Start-up, before any other call. gpu may be null (tests without a GPU: nothing is ever
    // captured). The encoder and queue are the bank's and outlive this object's use of them.
    void configure(Gpu* gpu, PipelineId pipeline, SerialQueue* queue, JpegEncoder* encoder, int stream,
                   int width, MirrorSendFn send);

    // ---- server thread (any thread is safe)
    // Adds or removes a viewer; true when the list changed.
    bool watch(int client, bool on);
    void clearViewers();
    void setFps(double fps);
    void setWidth(int width);
    int viewers() const { return viewerCount_.load(std::memory_order_relaxed); }
    double fps() const { return fps_.load(std::memory_order_relaxed); }
    int width() const { return width_.load(std::memory_order_relaxed); }
    int height() const;
    uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
    uint64_t sent() const { return sent_.load(std::memory_order_relaxed); }
    int inFlight() const { return inFlight_.load(std::memory_order_acquire); }

    // ---- frame thread
    // Offers one rendered frame at frame time `now` (seconds). Records the downscale and the
    // read-back on the command buffer when the stream has viewers and is due.
    void capture(CommandBuffer* commands, uint32_t texture, double now);
    // At the start of a frame, before anything is drawn: queues the read-back of every slot
    // whose picture has been finished by the GPU, and frees slots whose encode is done.
    void frameStarted(CommandBuffer* commands);
    // Sizes the slots' targets for the requested width and the last source's aspect; false
    // when there is none to draw into.
    bool ensureTargets();
    // Unmaps slots whose encode has finished so they can take a new capture.
    void reclaimSlots();
    // Gives up slots whose picture is finished but not yet read (nobody is watching any more).
    void abandonUnread();
    uint32_t targetHandle(int slot) const { return slots_[slot].target; }

    // ---- serial worker
    // Encodes the pixels and sends one copy to each viewer. Holds the viewer lock while it
    // queues the copies, so once watch(client, false) or clearViewers() has returned no
    // message of this stream is queued for that client any more.
    void encodeAndSend(const uint8_t* buffer, int width, int height, int stride, uint32_t sequence);

private:
    // A slot's way round: kFree -> kDrawn (downscale recorded) -> kReady (that frame has
    // completed) -> kReading (read-back recorded) -> kEncoding (mapped, on the worker) ->
    // kEncoded (still mapped; the frame thread unmaps it) -> kFree. Only kEncoding -> kEncoded
    // happens on the worker; every other step on the frame thread.
    enum SlotState : int { kFree, kDrawn, kReady, kReading, kEncoding, kEncoded };
    struct Slot {
        uint32_t target = 0;  // texture store handle; kept for the stream's life, resized in place
        GpuReadback buffer;
        std::atomic<int> state{kFree};
        // frame thread: what the slot's picture is
        int width = 0, height = 0, stride = 0;
        uint32_t sequence = 0;
    };
    void release(Slot& slot, bool dropped);
    void finishReadback(int slot);

    // ---- fixed after configure
    Gpu* gpu_ = nullptr;
    PipelineId pipeline_ = 0;
    SerialQueue* queue_ = nullptr;
    JpegEncoder* encoder_ = nullptr;
    int stream_ = 0;
    MirrorSendFn send_;

    // ---- frame thread only
    int targetWidth_ = 0;
    int targetHeight_ = 0;
    int stride_ = 0;
    MirrorPacer pacer_;
    uint32_t sequence_ = 0;
    // Completion handlers of command buffers still in flight hold a weak reference: once this
    // object is gone they do nothing.
    std::shared_ptr<char> alive_ = std::make_shared<char>(0);

    // ---- guarded by viewersMutex_
    mutable std::mutex viewersMutex_;
    std::vector<int> viewers_;

    // ---- slots: states are atomics; buffers and targets belong to the frame thread, and the
    // mapped bytes to the worker while the slot is kEncoding
    Slot slots_[kSlots];
    std::atomic<int> viewerCount_{0};
    std::atomic<int> width_{480};
    std::atomic<double> fps_{12.0};
    std::atomic<int> sourceWidth_{0};
    std::atomic<int> sourceHeight_{0};
    std::atomic<int> inFlight_{0};
    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> sent_{0};
};

}  // namespace virel
