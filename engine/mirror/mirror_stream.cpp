/*
 * Moves each stream's three slots through their states across frames: capture claims a free slot
 * and records a downscale whose completion marks it ready; a later frameStarted records the
 * read-back, whose completion maps the buffer and posts encodeAndSend to the shared serial queue;
 * the worker marks it encoded and the frame thread later unmaps it. inFlight_ counts slots from
 * claim until the encode ends or the slot is released, and ensureTargets resizes only while it is
 * zero. Viewers sit under a mutex, mirrored in an atomic count for lock-free reads.
 */
#include "mirror/mirror_stream.h"

#include <algorithm>

namespace virel {

MirrorStreamCapture::~MirrorStreamCapture() = default;

void MirrorStreamCapture::configure(Gpu* gpu, PipelineId pipeline, SerialQueue* queue, JpegEncoder* encoder,
                                    int stream, int width, MirrorSendFn send) {
    gpu_ = gpu;
    pipeline_ = pipeline;
    queue_ = queue;
    encoder_ = encoder;
    stream_ = stream;
    send_ = std::move(send);
    width_.store(clampMirrorWidth(width), std::memory_order_relaxed);
}

bool MirrorStreamCapture::watch(int client, bool on) {
    std::lock_guard<std::mutex> lock(viewersMutex_);
    const auto it = std::find(viewers_.begin(), viewers_.end(), client);
    // Adding a present client or removing an absent one changes nothing and returns false, so
    // duplicates never enter the list.
    if (on == (it != viewers_.end())) return false;
    if (on)
        viewers_.push_back(client);
    else
        viewers_.erase(it);
    // The count mirrors the list so viewers() can be read on the frame thread and the worker
    // without the lock.
    viewerCount_.store(static_cast<int>(viewers_.size()), std::memory_order_relaxed);
    return true;
}

void MirrorStreamCapture::clearViewers() {
    std::lock_guard<std::mutex> lock(viewersMutex_);
    viewers_.clear();
    viewerCount_.store(0, std::memory_order_relaxed);
}

void MirrorStreamCapture::setFps(double fps) {
    // NaN keeps the current rate; 60 stores 30 and 0.5 stores 1.
    fps_.store(clampMirrorFps(fps, fps_.load(std::memory_order_relaxed)), std::memory_order_relaxed);
}

void MirrorStreamCapture::setWidth(int width) { width_.store(clampMirrorWidth(width), std::memory_order_relaxed); }

int MirrorStreamCapture::height() const {
    return mirrorHeight(width(), sourceWidth_.load(std::memory_order_relaxed),
                        sourceHeight_.load(std::memory_order_relaxed));
}

void MirrorStreamCapture::release(Slot& slot, bool dropped) {
    if (dropped) dropped_.fetch_add(1, std::memory_order_relaxed);
    slot.buffer.unmap();
    // Release store after the unmap, so the compare-exchange in capture that claims the slot sees
    // it unmapped.
    slot.state.store(kFree, std::memory_order_release);
    inFlight_.fetch_sub(1, std::memory_order_acq_rel);
}

void MirrorStreamCapture::reclaimSlots() {
    for (Slot& s : slots_) {
        if (s.state.load(std::memory_order_acquire) != kEncoded) continue;
        // kEncoded slots already left inFlight_ when the worker finished, so only the unmap and
        // the state change remain.
        s.buffer.unmap();
        s.state.store(kFree, std::memory_order_release);
    }
}

void MirrorStreamCapture::abandonUnread() {
    for (Slot& s : slots_) {
        // Releasing lowers inFlight_, which lets a resize waiting in ensureTargets go ahead.
        if (s.state.load(std::memory_order_acquire) == kReady) release(s, false);
    }
}

bool MirrorStreamCapture::ensureTargets() {
    if (!gpu_) return false;
    const int w = width();
    const int h = height();
    if (targetWidth_ == w && targetHeight_ == h && targetWidth_ > 0) return true;
    // A slot still on its way holds a picture of the old size; the change waits for it.
    if (inFlight() > 0) return targetWidth_ > 0;

    // Zeroed first so a failure part-way claims no size and the next call retries the whole
    // resize.
    targetWidth_ = targetHeight_ = stride_ = 0;
    TextureStore& store = gpu_->textures();
    // Rows are padded to multiples of 256 bytes: 480 wide is 1920 bytes, padded to 2048, and
    // height 270 gives a 552,960-byte buffer.
    const int stride = (w * 4 + 255) / 256 * 256;
    const size_t bytes = static_cast<size_t>(stride) * static_cast<size_t>(h);
    for (Slot& s : slots_) {
        GpuTexture texture = GpuTexture::create(w, h, TexFormat::RGBA8);
        if (!texture.valid()) return false;
        if (s.target) {
            // The slot's handle stays the same across resizes, so pass.target and targetHandle()
            // need no update.
            if (!store.replace(s.target, std::move(texture))) return false;
        } else {
            s.target = store.adopt(std::move(texture));
            if (!s.target) return false;
        }
        s.buffer = GpuReadback::create(bytes);  // releases (and unmaps) the old one
        // A fresh buffer holds no picture, so the slot restarts free.
        s.state.store(kFree, std::memory_order_release);
        if (!s.buffer.valid()) return false;
    }
    targetWidth_ = w;
    targetHeight_ = h;
    stride_ = stride;
    return true;
}

void MirrorStreamCapture::capture(CommandBuffer* commands, uint32_t texture, double now) {
    if (viewers() == 0) {
        // The reset makes the first frame after someone starts watching be captured without
        // waiting an interval.
        pacer_.reset();
        return;
    }
    // A committed command buffer takes no more work, so the frame is skipped.
    if (!commands || !gpu_ || commands->committed()) return;
    const GpuTexture* source = gpu_->textures().get(texture);
    if (!source) return;
    if (!pacer_.due(now)) return;

    // Stored before ensureTargets so height() uses this frame's aspect.
    sourceWidth_.store(source->width(), std::memory_order_relaxed);
    sourceHeight_.store(source->height(), std::memory_order_relaxed);
    reclaimSlots();
    if (!ensureTargets()) return;

    int index = -1;
    for (int i = 0; i < kSlots; ++i) {
        int expected = kFree;
        // Only a kFree slot moves to kDrawn, so the compare-exchange claims it.
        if (slots_[i].state.compare_exchange_strong(expected, kDrawn, std::memory_order_acq_rel)) {
            index = i;
            break;
        }
    }
    if (index < 0) {
        // All slots busy: counted dropped and the pacer left alone, so the next frame tries again.
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    inFlight_.fetch_add(1, std::memory_order_acq_rel);
    pacer_.taken(now, fps());

    Slot& slot = slots_[index];
    slot.width = targetWidth_;
    slot.height = targetHeight_;
    slot.stride = stride_;
    // Pre-increment: a stream's first picture carries sequence 1.
    slot.sequence = ++sequence_;
    FullscreenPass pass;
    pass.pipeline = pipeline_;
    pass.target = slot.target;
    pass.input0 = texture;
    const std::weak_ptr<char> alive = alive_;
    const bool queued = gpu_->draw(pass) && commands->addCompletedHandler([this, alive, index](const CommandBuffer&) {
        // The handler may run after this object is gone; the weak reference keeps it off slots_
        // then.
        if (!alive.expired()) slots_[index].state.store(kReady, std::memory_order_release);
    });
    // If the draw or the handler could not be recorded, the slot goes back without counting a
    // drop.
    if (!queued) release(slot, false);
}

void MirrorStreamCapture::frameStarted(CommandBuffer* commands) {
    reclaimSlots();
    if (!gpu_) return;
    for (int i = 0; i < kSlots; ++i) {
        Slot& slot = slots_[i];
        if (slot.state.load(std::memory_order_acquire) != kReady) continue;
        // Nobody watches any more: the finished picture is discarded without counting as dropped.
        if (viewers() == 0) {
            release(slot, false);
            continue;
        }
        const std::weak_ptr<char> alive = alive_;
        // Nothing of this frame is queued yet and the picture is finished: the read does not
        // have to wait for any drawing.
        const bool queued = commands && !commands->committed() &&
                            gpu_->readInto(slot.target, slot.buffer, static_cast<size_t>(slot.stride)) &&
                            commands->addCompletedHandler([this, alive, i](const CommandBuffer&) {
                                if (!alive.expired()) finishReadback(i);
                            });
        // A read-back that cannot be recorded frees the slot and counts a drop.
        if (queued)
            slot.state.store(kReading, std::memory_order_release);
        else
            release(slot, true);
    }
}

void MirrorStreamCapture::finishReadback(int index) {
    Slot& slot = slots_[index];
    // The read's fence has signalled, so mapping does not wait for the GPU.
    const uint8_t* pixels = slot.buffer.map();
    // Failed map or no worker: the slot is freed and counted dropped.
    if (!pixels || !queue_) return release(slot, true);
    // Set before posting: the mapped bytes belong to the worker until it marks the slot kEncoded.
    slot.state.store(kEncoding, std::memory_order_release);
    const int w = slot.width, h = slot.height, stride = slot.stride;
    const uint32_t sequence = slot.sequence;
    const bool posted = queue_->post([this, index, pixels, w, h, stride, sequence] {
        encodeAndSend(pixels, w, h, stride, sequence);
        // The buffer stays mapped; reclaimSlots unmaps it on the frame thread, which owns the
        // buffers.
        slots_[index].state.store(kEncoded, std::memory_order_release);
        inFlight_.fetch_sub(1, std::memory_order_acq_rel);
    });
    // A refused post, as once the worker has stopped, frees the slot and counts a drop.
    if (!posted) release(slot, true);
}

void MirrorStreamCapture::encodeAndSend(const uint8_t* buffer, int width, int height, int stride, uint32_t sequence) {
    // With no viewers nothing is encoded, yet the posted task still marks the slot kEncoded.
    if (!buffer || !send_ || !encoder_ || viewers() == 0) return;
    const uint8_t* jpeg = nullptr;
    size_t jpegSize = 0;
    if (!encoder_->encode(buffer, width, height, stride, &jpeg, &jpegSize)) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    std::string message(kMirrorHeaderBytes + jpegSize, '\0');
    auto* bytes = reinterpret_cast<uint8_t*>(message.data());
    writeMirrorHeader(bytes, width, height, stream_, sequence);
    std::copy(jpeg, jpeg + jpegSize, bytes + kMirrorHeaderBytes);

    // The copies are queued under the viewer lock (enqueue only takes the server's queue lock
    // for a moment): a viewer removed before this point is never sent to, so a departed
    // client's descriptor, which the next connection may reuse, gets nothing more.
    std::lock_guard<std::mutex> lock(viewersMutex_);
    // The list may have emptied since the unlocked check at the top.
    if (viewers_.empty()) return;
    // Every viewer but the last gets a copy; the last takes the message by move, saving one copy.
    for (size_t i = 0; i + 1 < viewers_.size(); ++i) send_(viewers_[i], message);
    send_(viewers_.back(), std::move(message));
    // sent_ counts one per frame, not one per viewer.
    sent_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace virel
