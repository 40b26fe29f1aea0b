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
    if (on == (it != viewers_.end())) return false;
    if (on)
        viewers_.push_back(client);
    else
        viewers_.erase(it);
    viewerCount_.store(static_cast<int>(viewers_.size()), std::memory_order_relaxed);
    return true;
}

void MirrorStreamCapture::clearViewers() {
    std::lock_guard<std::mutex> lock(viewersMutex_);
    viewers_.clear();
    viewerCount_.store(0, std::memory_order_relaxed);
}

void MirrorStreamCapture::setFps(double fps) {
    fps_.store(clampMirrorFps(fps, fps_.load(std::memory_order_relaxed)), std::memory_order_relaxed);
}

void MirrorStreamCapture::setWidth(int width) { width_.store(clampMirrorWidth(width), std::memory_order_relaxed); }

int MirrorStreamCapture::height() const {
    return mirrorHeight(width(), sourceWidth_.load(std::memory_order_relaxed),
                        sourceHeight_.load(std::memory_order_relaxed));
}

void MirrorStreamCapture::reclaimSlots() {
    for (Slot& s : slots_) {
        if (s.state.load(std::memory_order_acquire) != kEncoded) continue;
        s.buffer.unmap();
        s.state.store(kFree, std::memory_order_release);
    }
}

bool MirrorStreamCapture::ensureTargets() {
    if (!gpu_) return false;
    const int w = width();
    const int h = height();
    if (target_ && targetWidth_ == w && targetHeight_ == h) return true;
    // A slot still being read or encoded holds the old size; the change waits for it.
    if (inFlight() > 0) return target_ != 0 && targetWidth_ > 0;

    targetWidth_ = targetHeight_ = stride_ = 0;
    GpuTexture texture = GpuTexture::create(w, h, TexFormat::RGBA8);
    if (!texture.valid()) return false;
    TextureStore& store = gpu_->textures();
    if (target_) {
        if (!store.replace(target_, std::move(texture))) return false;
    } else {
        target_ = store.adopt(std::move(texture));
        if (!target_) return false;
    }
    const int stride = (w * 4 + 255) / 256 * 256;
    const size_t bytes = static_cast<size_t>(stride) * static_cast<size_t>(h);
    for (Slot& s : slots_) {
        s.buffer = GpuReadback::create(bytes);  // releases (and unmaps) the old one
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
        pacer_.reset();
        return;
    }
    if (!commands || !gpu_ || commands->committed()) return;
    const GpuTexture* source = gpu_->textures().get(texture);
    if (!source) return;
    if (!pacer_.due(now)) return;

    sourceWidth_.store(source->width(), std::memory_order_relaxed);
    sourceHeight_.store(source->height(), std::memory_order_relaxed);
    reclaimSlots();
    if (!ensureTargets()) return;

    int slot = -1;
    for (int i = 0; i < kSlots; ++i) {
        int expected = kFree;
        if (slots_[i].state.compare_exchange_strong(expected, kBusy, std::memory_order_acq_rel)) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    inFlight_.fetch_add(1, std::memory_order_acq_rel);
    pacer_.taken(now, fps());

    FullscreenPass pass;
    pass.pipeline = pipeline_;
    pass.target = target_;
    pass.input0 = texture;
    const int w = targetWidth_, h = targetHeight_, stride = stride_;
    const uint32_t sequence = ++sequence_;
    const std::weak_ptr<char> alive = alive_;
    const bool queued = gpu_->draw(pass) && gpu_->readInto(target_, slots_[slot].buffer, static_cast<size_t>(stride)) &&
                        commands->addCompletedHandler([this, alive, slot, w, h, stride, sequence](const CommandBuffer&) {
                            if (!alive.expired()) finishReadback(slot, w, h, stride, sequence);
                        });
    if (!queued) {
        slots_[slot].state.store(kFree, std::memory_order_release);
        inFlight_.fetch_sub(1, std::memory_order_acq_rel);
    }
}

void MirrorStreamCapture::finishReadback(int slot, int width, int height, int stride, uint32_t sequence) {
    Slot& s = slots_[slot];
    // The fence has signalled, so mapping does not wait for the GPU.
    const uint8_t* pixels = s.buffer.map();
    const bool posted = pixels && queue_ && queue_->post([this, slot, pixels, width, height, stride, sequence] {
        encodeAndSend(pixels, width, height, stride, sequence);
        slots_[slot].state.store(kEncoded, std::memory_order_release);
        inFlight_.fetch_sub(1, std::memory_order_acq_rel);
    });
    if (posted) return;
    dropped_.fetch_add(1, std::memory_order_relaxed);
    s.buffer.unmap();
    s.state.store(kFree, std::memory_order_release);
    inFlight_.fetch_sub(1, std::memory_order_acq_rel);
}

void MirrorStreamCapture::encodeAndSend(const uint8_t* buffer, int width, int height, int stride, uint32_t sequence) {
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

    std::lock_guard<std::mutex> lock(viewersMutex_);
    if (viewers_.empty()) return;
    for (size_t i = 0; i + 1 < viewers_.size(); ++i) send_(viewers_[i], message);
    send_(viewers_.back(), std::move(message));
    sent_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace virel
