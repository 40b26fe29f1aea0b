/*
 * Implements the clip player on top of ClipDecoder and MediaClock. Control calls take the mutex,
 * update the clock and, through seekLocked, restart the decoder at the new position. Each frame,
 * acquire pulls from the decoder's queue the pictures due on the clock, detects the end and loops
 * or holds, reports the clock back to the decoder, then uploads the chosen picture outside the
 * lock. The picture on screen is kept in current_; pictures that were replaced or failed to upload
 * wait in lent_ until frameCommitted hands them back to the decoder's pool once the GPU's commands
 * complete.
 */
#include "sources/clip_source.h"

#include <time.h>

#include <cmath>
#include <cstdlib>

#include "base/log.h"
#include "gpu/gpu.h"

namespace virel {

namespace {

double monotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

bool clipDebug() { return std::getenv("VIREL_CLIP_DEBUG") != nullptr; }

}  // namespace

// An empty `now` falls back to the monotonic clock, so host times are seconds since an arbitrary
// fixed point.
ClipSource::ClipSource(std::function<double()> now, ClipDecoderOptions options)
    : now_(now ? std::move(now) : std::function<double()>(monotonicSeconds)), options_(options) {}

// The decoder joins its thread; the texture stays in the store, which outlives no GPU.
ClipSource::~ClipSource() = default;

// Always returns true. store_ is written outside the lock because only the frame thread reads it.
bool ClipSource::init(TextureStore* store, std::string& error) {
    store_ = store;
    std::lock_guard<std::mutex> lock(mutex_);
    initialised_ = true;
    return true;
}

// The file is opened before the lock is taken, so a slow open blocks neither control calls nor
// acquire. After the swap, `fresh` holds the old decoder, which is destroyed when the function
// returns.
bool ClipSource::load(const std::string& path, std::string& error) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!initialised_) {
            error = "clip source not initialised";
            return false;
        }
    }
    std::string why;
    std::unique_ptr<ClipDecoder> fresh = ClipDecoder::open(path, options_, why);
    if (!fresh) {
        error = why;
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::swap(decoder_, fresh);
        path_ = path;
        loaded_ = true;
        // ready_ and duration_ stay unset until acquire takes the first picture of the new clip.
        ready_ = failed_ = playing_ = false;
        intraOnly_ = decoder_->intraOnly();
        frameSeconds_ = decoder_->frameSeconds();
        // A backwards rate kept from the previous clip only carries over to one that reverses.
        if (rate_ < 0 && !intraOnly_) rate_ = 0;
        position_ = duration_ = 0;
        lastShownPts_ = -1;
        width_ = height_ = 0;
        aspect_ = 0;
        error_.clear();
        // A new clock is not started; acquire starts it at the pts of the first picture. A rate of
        // 0 reaches the clock as 1.
        clock_ = MediaClock{};
        clock_.rate = effectiveRate();
        decoder_->seek(0, 0);
        changed_.store(true);
    }
    return true;  // the replaced decoder stops here, outside the lock
}

void ClipSource::play() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!decoder_ || !loaded_) return;
    playing_ = true;
    clock_.setRate(effectiveRate(), now_());
    clock_.setRunning(true, now_());
    changed_.store(true);
}

void ClipSource::pause() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!decoder_) return;
    playing_ = false;
    clock_.setRunning(false, now_());
    changed_.store(true);
}

// Clamps to [0, duration]; before the first picture, duration_ is 0 and only the lower bound
// applies. For example, with a duration of 10, -3 becomes 0 and 12 becomes 10. The decoder gets
// the clock's rate only while the clock runs, otherwise 0.
void ClipSource::seekLocked(double x) {
    x = x > 0 ? x : 0;
    if (duration_ > 0 && x > duration_) x = duration_;
    clock_.seek(x);
    decoder_->seek(x, clock_.running ? clock_.rate : 0);
    position_ = x;
    changed_.store(true);
}

void ClipSource::seek(double seconds) {
    if (!std::isfinite(seconds)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!decoder_) return;
    seekLocked(seconds);
}

// A negative rate is allowed only for intra-only clips, and every rate is clamped to [-8, 8].
// `turned` compares signs only, so going from 0 to -1 counts as turning, but going from 1 to 2
// does not.
void ClipSource::setRate(float r) {
    if (!std::isfinite(r)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (r < 0 && (!decoder_ || !intraOnly_)) r = 0;
    r = r < -8 ? -8 : (r > 8 ? 8 : r);
    const bool turned = (r < 0) != (rate_ < 0);
    rate_ = r;
    clock_.setRate(effectiveRate(), now_());
    // Turning round restarts decoding where the clock stands, in the new direction.
    if (turned && decoder_) seekLocked(clock_.at(now_()));
    changed_.store(true);
}

void ClipSource::setLoop(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    looping_ = on;
    changed_.store(true);
}

// A fit change must redraw the ingest target even when no new picture arrives.
void ClipSource::setFit(FitMode mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    fit_ = mode;
    changed_.store(true);
    ingestChanged_.store(true);
}

std::string ClipSource::path() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return path_;
}
bool ClipSource::loaded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return loaded_;
}
bool ClipSource::ready() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ready_;
}
bool ClipSource::playing() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return playing_;
}
bool ClipSource::looping() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return looping_;
}
float ClipSource::rate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rate_;
}
double ClipSource::position() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return position_;
}
double ClipSource::duration() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return duration_;
}
int ClipSource::width() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return width_;
}
int ClipSource::height() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return height_;
}
// Prefers the picture's own display aspect; otherwise uses the pixel ratio, for example 1920x1080
// gives about 1.78. Returns 0 before any picture.
double ClipSource::displayAspect() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (aspect_ > 0) return aspect_;
    return width_ > 0 && height_ > 0 ? static_cast<double>(width_) / height_ : 0;
}
FitMode ClipSource::fit() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fit_;
}
std::string ClipSource::error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}
bool ClipSource::canReverse() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return decoder_ && intraOnly_;
}

// When looping backwards with a duration of 10 and frames of 1/30 s, the seek goes to about 9.967.
// A clip no longer than one frame wraps to 0. Without looping, the position holds at 0 or at the
// duration, or keeps its value if the duration is still unknown.
void ClipSource::endLocked(double now) {
    const bool backwards = clock_.rate < 0;
    if (clipDebug())
        logLine(LogStream::Err, "[clip] end at %.2f/%.2fs — %s\n", position_, duration_,
                     looping_ ? "looping to the in point" : "holding the last frame");
    if (looping_ && loaded_) {
        // Backwards, the clip wraps to its last picture.
        const double last = duration_ > frameSeconds_ ? duration_ - frameSeconds_ : 0;
        seekLocked(backwards ? last : 0);
    } else {
        playing_ = false;
        clock_.setRunning(false, now);
        position_ = backwards ? 0 : (duration_ > 0 ? duration_ : position_);
    }
    changed_.store(true);
}

uint32_t ClipSource::acquire(double now, bool& fresh) {
    fresh = false;
    std::shared_ptr<ClipFrame> picked;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!decoder_) return texture_;
        std::string why;
        // The decoder's failure is copied only once; after that, failed_ stops the check from
        // repeating.
        if (!failed_ && decoder_->failed(&why)) {
            failed_ = true;
            loaded_ = ready_ = playing_ = false;
            error_ = why;
            clock_.setRunning(false, now);
            changed_.store(true);
        }
        double t = clock_.at(now);
        const bool backwards = clock_.rate < 0;
        // Forward: takes every queued picture with pts at or below the clock and keeps the newest,
        // giving skipped pictures back to the pool. The clock starts at the first picture's pts,
        // so time begins at the first decoded picture.
        if (!backwards) {
            while (auto next = decoder_->peek()) {
                if (!clock_.started) {
                    clock_.start(now, next->pts);
                    t = next->pts;
                }
                if (next->pts > t + 1e-6) break;
                if (picked) decoder_->pool().give(std::move(picked));
                picked = decoder_->pop();
            }
        } else {
            // Reverse: the decoder delivers pictures one seek at a time, so everything queued is
            // taken and the last one kept.
            while (auto next = decoder_->pop()) {
                if (picked) decoder_->pool().give(std::move(picked));
                picked = std::move(next);
            }
            if (picked && !clock_.started) {
                clock_.start(now, picked->pts);
                t = picked->pts;
            }
        }
        if (picked) lastShownPts_ = picked->pts;
        if (playing_ && clock_.running) {
            // Forward playback ends once the decoder is drained and the last picture has had a
            // full frame on screen: with pts 9.9 and frames of 1/30 s, that is at t of about
            // 9.933. Backward playback ends at t ≤ 0 once drained, or in any case past -1 frame.
            const bool atEnd = backwards ? (clock_.started && t <= 0 && decoder_->drained()) || t < -frameSeconds_
                                         : decoder_->drained() && (!clock_.started || t >= lastShownPts_ + frameSeconds_);
            if (atEnd) {
                endLocked(now);
                t = clock_.at(now);
            }
        }
        // Reports the possibly looped clock so the decoder can drop late pictures or seek ahead.
        decoder_->setClock(t, clock_.running ? clock_.rate : 0);
        lastClock_ = t;
        if (clock_.started) position_ = t < 0 ? 0 : (duration_ > 0 && t > duration_ ? duration_ : t);
        if (picked) {
            // duration_ is read only with the first picture after a load.
            if (!ready_) {
                ready_ = true;
                duration_ = decoder_->duration();
                changed_.store(true);
            }
            if (picked->width != width_ || picked->height != height_) {
                width_ = picked->width;
                height_ = picked->height;
                changed_.store(true);
                ingestChanged_.store(true);
            }
            if (picked->aspect > 0 && picked->aspect != aspect_) {
                aspect_ = picked->aspect;
                changed_.store(true);
                ingestChanged_.store(true);
            }
        }
    }
    // GPU work runs without the lock; store_, texture_ and lent_ belong to the frame thread.
    if (!picked) return texture_;

    if (store_) {
        const GpuTexture* t = texture_ ? store_->get(texture_) : nullptr;
        bool ok = true;
        // Creates the texture on first use and recreates it when the picture size changes.
        if (!t) {
            texture_ = store_->make(picked->width, picked->height, TexFormat::RGBA8);
            ok = texture_ != 0;
        } else if (t->width() != picked->width || t->height() != picked->height) {
            ok = store_->replace(texture_, GpuTexture::create(picked->width, picked->height, TexFormat::RGBA8));
        }
        ok = ok && store_->upload(texture_, picked->rgba.data(), picked->rgba.size());
        // A failed upload is reported once. Its picture waits in lent_ for the pool, and the
        // texture keeps its previous content.
        if (!ok) {
            if (!textureFailureReported_) {
                textureFailureReported_ = true;
                std::lock_guard<std::mutex> lock(mutex_);
                error_ = "cannot upload a " + std::to_string(picked->width) + "x" + std::to_string(picked->height) +
                         " picture";
                changed_.store(true);
            }
            lent_.push_back(std::move(picked));
            return texture_;
        }
    }
    fresh = true;
    // The previous picture goes back to the pool only through frameCommitted, after the commands
    // using it complete.
    if (current_) lent_.push_back(std::move(current_));
    current_ = std::move(picked);
    return texture_;
}

bool ClipSource::caughtUp() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!decoder_ || failed_ || decoder_->failed(nullptr) || decoder_->drained()) return true;
    // Reverse: caught up when the last shown picture covers the last clock, meaning pts ≤ clock <
    // pts + one frame.
    if (clock_.rate < 0)
        return clock_.started && lastShownPts_ <= lastClock_ + 1e-6 && lastClock_ < lastShownPts_ + frameSeconds_;
    const auto next = decoder_->peek();
    // Forward: caught up only when a picture later than the last clock is already waiting.
    return next && clock_.started && next->pts > lastClock_ + 1e-6;
}

void ClipSource::frameCommitted(CommandBuffer* commands) {
    if (lent_.empty()) return;
    std::shared_ptr<FramePool> pool;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (decoder_) pool = decoder_->sharedPool();
    }
    // The handler owns the moved pictures through a shared vector. clear returns lent_ to a known
    // empty state after the move.
    auto frames = std::make_shared<std::vector<std::shared_ptr<ClipFrame>>>(std::move(lent_));
    lent_.clear();
    auto giveBack = [pool, frames](const CommandBuffer&) {
        if (!pool) return;
        for (auto& f : *frames) pool->give(std::move(f));
    };
    // Without a command buffer, or when the handler is not accepted, the pictures go back to the
    // pool at once.
    if (!commands || !commands->addCompletedHandler(giveBack)) {
        if (pool)
            for (auto& f : *frames) pool->give(std::move(f));
    }
}

}  // namespace virel
