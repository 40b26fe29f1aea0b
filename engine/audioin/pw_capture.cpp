/*
 * Runs a PipeWire capture stream on a pw_thread_loop and feeds its buffers into the ring. start
 * builds the loop, context, core and stream in that order and asks for 32-bit float audio, leaving
 * rate and channels to the server. Any failure records the reason and tears down what was built
 * through stop. Impl holds the handles and is the user data of the three stream callbacks:
 * param_changed records the negotiated layout, state_changed mirrors the streaming state into the
 * owner, and process mixes each buffer into the ring on the real-time thread.
 */
#include "audioin/pw_capture.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "audioin/monotonic.h"
#include "base/log.h"

namespace virel {

namespace {

// pw_init runs once per process, however many captures start.
std::once_flag gPwInit;

}  // namespace

// Everything the callbacks need, reached through the data pointer given when the listener is
// added. start creates it and stop deletes it.
struct PwCapture::Impl {
    PwCapture* owner = nullptr;
    BlockRing* ring = nullptr;
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    // Written when the format is negotiated, read by the real-time thread.
    std::atomic<int> channels{0};
    std::atomic<int> rate{0};
    // Only the first error state is logged, so a stream that keeps failing does not flood the log.
    bool reportedError = false;

    static void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
        auto* self = static_cast<Impl*>(data);
        // Only a Format param carries the negotiated layout. Other params and a cleared format
        // leave the last values in place.
        if (!param || id != SPA_PARAM_Format) return;
        spa_audio_info info{};
        if (spa_format_parse(param, &info.media_type, &info.media_subtype) < 0) return;
        if (info.media_type != SPA_MEDIA_TYPE_audio || info.media_subtype != SPA_MEDIA_SUBTYPE_raw) return;
        // Because start leaves rate and channels open, the server's choice arrives here.
        spa_format_audio_raw_parse(param, &info.info.raw);
        self->channels.store(static_cast<int>(info.info.raw.channels), std::memory_order_relaxed);
        self->rate.store(static_cast<int>(info.info.raw.rate), std::memory_order_relaxed);
    }

    static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
        auto* self = static_cast<Impl*>(data);
        // Every state other than streaming, paused and error included, clears the flag.
        self->owner->streaming_.store(state == PW_STREAM_STATE_STREAMING, std::memory_order_relaxed);
        if (state == PW_STREAM_STATE_ERROR && !self->reportedError) {
            self->reportedError = true;
            logLine(LogStream::Err, "virel: audio input: %s\n", error ? error : "the capture stream failed");
        }
    }

    // The server's real-time thread: mix down and hand over, nothing that can wait.
    static void onProcess(void* data) {
        auto* self = static_cast<Impl*>(data);
        pw_buffer* b = pw_stream_dequeue_buffer(self->stream);
        if (!b) return;
        spa_buffer* buf = b->buffer;
        const int channels = self->channels.load(std::memory_order_relaxed);
        const int rate = self->rate.load(std::memory_order_relaxed);
        // Until a format has been negotiated, channels and rate are 0, and buffers go back unread.
        if (buf->n_datas > 0 && buf->datas[0].data && channels > 0 && rate > 0) {
            const spa_data& d = buf->datas[0];
            const uint32_t offset = d.chunk ? d.chunk->offset : 0;
            const uint32_t size = d.chunk ? d.chunk->size : 0;
            const int stride = static_cast<int>(sizeof(float)) * channels;
            // Frames come from the valid chunk bytes, clamped to what fits after offset. An offset
            // past maxsize gives none. For example, 2048 bytes of stereo float with a stride of 8
            // give 256 frames.
            const int frames = offset <= d.maxsize ? static_cast<int>(std::min(size, d.maxsize - offset)) / stride : 0;
            if (frames > 0) {
                // The block's first frame was captured one block's duration before the cycle
                // began; the graph's own cycle time does not carry this thread's wake-up delay.
                pw_time t{};
                const bool timed = pw_stream_get_time_n(self->stream, &t, sizeof t) == 0 && t.now > 0;
                // Without a graph time, the current clock stands in.
                const uint64_t now = timed ? static_cast<uint64_t>(t.now) : monotonicNowNs();
                // 256 frames at 48000 Hz span 5.33 ms, so the first frame is stamped 5.33 ms
                // before the cycle time. A time smaller than the span clamps to 0.
                const auto span = static_cast<uint64_t>(static_cast<double>(frames) * 1e9 / rate);
                const float* samples = reinterpret_cast<const float*>(static_cast<const uint8_t*>(d.data) + offset);
                self->ring->push(samples, frames, channels, rate, now > span ? now - span : 0);
            }
        }
        // Every dequeued buffer is queued back, whether or not it was read.
        pw_stream_queue_buffer(self->stream, b);
    }
};

namespace {

// Built once at static initialisation. Only these three handlers are set and the rest stay null.
const pw_stream_events kStreamEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = PwCapture::Impl::onStateChanged;
    e.param_changed = PwCapture::Impl::onParamChanged;
    e.process = PwCapture::Impl::onProcess;
    return e;
}();

}  // namespace

PwCapture::PwCapture(std::string target) : target_(std::move(target)) {}

PwCapture::~PwCapture() { stop(); }

std::string PwCapture::describe() const {
    if (target_ == "monitor") return "monitor of the default output";
    if (target_ == "default") return "default source";
    return "node " + target_;
}

bool PwCapture::start(BlockRing& ring, std::string& why) {
    // Already started: success, and this ring is not used.
    if (impl_) return true;
    std::call_once(gPwInit, [] { pw_init(nullptr, nullptr); });
    auto* impl = new Impl;
    impl->owner = this;
    impl->ring = &ring;
    // fail hands the partial Impl to stop, which frees only the handles that exist.
    auto fail = [&](const char* text) {
        why = text;
        impl_ = impl;
        stop();
        return false;
    };
    impl->loop = pw_thread_loop_new("virel-audio-in", nullptr);
    if (!impl->loop) return fail("cannot create the capture thread");
    impl->context = pw_context_new(pw_thread_loop_get_loop(impl->loop), nullptr, 0);
    if (!impl->context) return fail("cannot create a PipeWire context");
    impl->core = pw_context_connect(impl->context, nullptr, 0);
    if (!impl->core) return fail("no PipeWire daemon");

    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Music", PW_KEY_APP_NAME, "virel-engine",
                                             PW_KEY_NODE_NAME, "virel-audio-in",
                                             // One analysis hop per cycle: a hit reaches the
                                             // analysis one hop after it is captured, not a
                                             // whole default quantum later.
                                             PW_KEY_NODE_LATENCY, "256/48000", nullptr);
    // "monitor" asks to capture the default sink's output. Any other name except "default" is
    // passed as the target object.
    if (target_ == "monitor")
        pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
    else if (target_ != "default")
        pw_properties_set(props, PW_KEY_TARGET_OBJECT, target_.c_str());
    impl->stream = pw_stream_new(impl->core, "virel audio input", props);
    if (!impl->stream) return fail("cannot create the capture stream");
    pw_stream_add_listener(impl->stream, &impl->listener, &kStreamEvents, impl);

    uint8_t podBuffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(podBuffer, sizeof podBuffer);
    spa_audio_info_raw raw{};
    // Only the sample format is set. Rate and channels stay 0, and the negotiated values come back
    // through onParamChanged.
    raw.format = SPA_AUDIO_FORMAT_F32;
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &raw)};
    // RT_PROCESS runs onProcess on the server's real-time thread, and MAP_BUFFERS gives
    // datas[0].data as a mapped pointer.
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                    PW_STREAM_FLAG_RT_PROCESS);
    if (pw_stream_connect(impl->stream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) < 0)
        return fail("cannot connect the capture stream");
    if (pw_thread_loop_start(impl->loop) < 0) return fail("cannot start the capture thread");
    // impl_ is set only on full success. The callbacks reach Impl through their data pointer, not
    // through impl_.
    impl_ = impl;
    return true;
}

void PwCapture::stop() {
    Impl* impl = impl_;
    if (!impl) return;
    // Clearing impl_ first makes a second stop, such as the destructor after an explicit stop,
    // return at once.
    impl_ = nullptr;
    // Stopping the loop joins its thread, so no callback runs while the stream, core and context
    // are destroyed in reverse order of creation.
    if (impl->loop) pw_thread_loop_stop(impl->loop);
    if (impl->stream) pw_stream_destroy(impl->stream);
    if (impl->core) pw_core_disconnect(impl->core);
    if (impl->context) pw_context_destroy(impl->context);
    if (impl->loop) pw_thread_loop_destroy(impl->loop);
    // Cleared after teardown, when no state callback can set it again.
    streaming_.store(false, std::memory_order_relaxed);
    delete impl;
}

}  // namespace virel
