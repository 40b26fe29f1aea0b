/*
 * Owns kStreams capture streams that share one work queue and one JPEG encoder. The constructor
 * configures them without a GPU so that size queries answer before init(). init() starts the queue
 * and wires in the GPU, the pipeline and a send path through send_. offer() maps render channels
 * -1, 0 and 1 to streams 0, 1 and 2. shutdown() refuses new watchers, clears the viewers and waits
 * a bounded time for pictures in flight before syncing the queue.
 */
#include "mirror/mirror_bank.h"

#include <chrono>
#include <thread>

namespace virel {

namespace {
constexpr int kDefaultWidth[MirrorBank::kStreams] = {480, 320, 320};
constexpr int kInFlightWaits = 200;  // 1 ms each
}  // namespace

MirrorBank::MirrorBank() {
    // The null GPU, queue, encoder and send leave ready_ false, so offer() and frameStarted() do
    // nothing.
    for (int i = 0; i < kStreams; ++i) streams_[i].configure(nullptr, 0, nullptr, nullptr, i, kDefaultWidth[i], nullptr);
}

MirrorBank::~MirrorBank() {
    // shutdown() drains in-flight work and syncs the queue before the queue is stopped.
    shutdown();
    queue_.stop();
}

bool MirrorBank::init(Gpu* gpu, PipelineId pipeline) {
    // ready_ stays false on any failure, including a queue that will not start.
    if (!gpu || pipeline == 0 || !queue_.start()) return false;
    gpu_ = gpu;
    // send_ is read at call time, so it may be set after init().
    MirrorSendFn send = [this](int client, std::string bytes) {
        if (send_) send_(client, std::move(bytes));
    };
    for (int i = 0; i < kStreams; ++i) streams_[i].configure(gpu, pipeline, &queue_, &encoder_, i, kDefaultWidth[i], send);
    ready_ = true;
    return true;
}

void MirrorBank::watch(int index, bool on) {
    // A negative client id means no current client, and the call does nothing.
    const int client = current_.load(std::memory_order_relaxed);
    if (client < 0 || !validIndex(index)) return;
    // After shutdown(), watching is refused but unwatching still goes through.
    if (on && closed_.load()) return;
    streams_[index].watch(client, on);
}

void MirrorBank::setFps(int index, double fps) {
    if (validIndex(index)) streams_[index].setFps(fps);
}

void MirrorBank::setWidth(int index, int width) {
    if (validIndex(index)) streams_[index].setWidth(width);
}

int MirrorBank::viewers(int index) const { return validIndex(index) ? streams_[index].viewers() : 0; }
double MirrorBank::fps(int index) const { return validIndex(index) ? streams_[index].fps() : 0; }
int MirrorBank::width(int index) const { return validIndex(index) ? streams_[index].width() : 0; }
int MirrorBank::height(int index) const { return validIndex(index) ? streams_[index].height() : 0; }
std::string MirrorBank::format(int) const { return "jpeg"; }
uint64_t MirrorBank::dropped(int index) const { return validIndex(index) ? streams_[index].dropped() : 0; }

// Bit i is set for each stream the client stopped watching. For example, streams 0 and 2 give the
// mask 0b101, which is 5.
unsigned MirrorBank::dropClient(int client) {
    unsigned mask = 0;
    for (int i = 0; i < kStreams; ++i) {
        if (streams_[i].watch(client, false)) mask |= 1u << i;
    }
    return mask;
}

void MirrorBank::offer(int channel, CommandBuffer* commands, uint32_t texture, double now) {
    // Only channels -1, 0 and 1 are valid; channel + 1 is the stream index.
    if (channel < -1 || channel > 1 || !commands || !ready_) return;
    streams_[channel + 1].capture(commands, texture, now);
}

void MirrorBank::frameStarted(CommandBuffer* commands) {
    if (!ready_) return;
    for (MirrorStreamCapture& s : streams_) s.frameStarted(commands);
}

void MirrorBank::shutdown() {
    closed_.store(true);
    for (MirrorStreamCapture& s : streams_) {
        s.clearViewers();
        // Each stream is waited on for at most kInFlightWaits rounds of about 1 ms. Each round
        // polls the GPU so that finished read-backs complete.
        for (int i = 0; i < kInFlightWaits && s.inFlight() > 0; ++i) {
            if (gpu_) gpu_->pollCompleted();
            s.abandonUnread();  // finished pictures nobody watches any more need no read-back
            if (s.inFlight() == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // The queue is synced only after every stream has been drained or its wait has run out.
    queue_.sync();
}

}  // namespace virel
