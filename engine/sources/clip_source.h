#pragma once
// ClipSource: a channel's muted clip player. A ClipDecoder thread decodes a few pictures
// ahead; every frame the frame thread takes the newest picture due on the media clock and
// uploads it into the source's texture.
//
// Threads: the SourceControl operations may be called on any thread (the control server,
// recalls on the frame thread); acquire, frameCommitted and the flag takers are the frame
// thread's. load opens the file and starts the new decoder before it takes the source's lock,
// and the replaced decoder is stopped after it lets go, so neither waits on the other's file.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sources/clip_decoder.h"
#include "sources/media_clock.h"
#include "sources/source.h"

namespace virel {

class CommandBuffer;
class TextureStore;

class ClipSource final : public SourceControl {
public:
    // `now` is the clock in seconds that acquire's times come from; tests inject their own.
    explicit ClipSource(std::function<double()> now = {}, ClipDecoderOptions options = {});
    ~ClipSource() override;

    // Frame thread, once at start-up: the store the source's texture lives in.
    bool init(TextureStore* store, std::string& error);

    bool load(const std::string& path, std::string& error) override;
    void play() override;
    void pause() override;
    void seek(double seconds) override;
    void setLoop(bool on) override;
    void setRate(float rate) override;
    void setFit(FitMode mode) override;

    std::string kind() const override { return "clip"; }
    std::string path() const override;
    bool loaded() const override;
    bool ready() const override;
    bool playing() const override;
    bool looping() const override;
    float rate() const override;
    double position() const override;
    double duration() const override;
    int width() const override;
    int height() const override;
    double displayAspect() const override;
    FitMode fit() const override;

    // The stored error of the last failure (a decode failure, a picture the GPU refused).
    std::string error() const;
    // Whether the open clip may play backwards (intra-only streams).
    bool canReverse() const;

    // ---- frame thread ----
    // The texture showing the newest picture due at host time `now` (0 before any); fresh
    // tells whether a new picture was uploaded this time.
    uint32_t acquire(double now, bool& fresh);
    // The pictures uploaded since the last call go back to the decoder once `commands` is done.
    void frameCommitted(CommandBuffer* commands);
    // The state changed since the last call (the frame loop announces it) / the ingest target
    // must be redrawn even without a new picture (size, aspect or fit changed).
    bool takeChanged() { return changed_.exchange(false); }
    bool takeIngestChanged() { return ingestChanged_.exchange(false); }
    // Whether the decoder has delivered everything due at the time of the last acquire: a
    // picture past that time is waiting, or there is nothing more to decode. A headless run or
    // a test that steps its own clock waits for this before the next step.
    bool caughtUp() const;
    // The picture acquire last took (null before one), for dumps and tests.
    std::shared_ptr<const ClipFrame> currentFrame() const { return current_; }

private:
    void seekLocked(double seconds);
    void endLocked(double now);
    double effectiveRate() const { return rate_ == 0 ? 1.0 : rate_; }

    // fixed after construction
    std::function<double()> now_;
    ClipDecoderOptions options_;

    // guarded by mutex_
    mutable std::mutex mutex_;
    std::unique_ptr<ClipDecoder> decoder_;
    MediaClock clock_;
    std::string path_, error_;
    bool loaded_ = false, ready_ = false, failed_ = false, playing_ = false, looping_ = true;
    bool intraOnly_ = false;
    float rate_ = 1;
    double position_ = 0, duration_ = 0, lastShownPts_ = -1, frameSeconds_ = 1.0 / 30;
    double lastClock_ = 0;  // media time of the last acquire
    int width_ = 0, height_ = 0;
    double aspect_ = 0;
    FitMode fit_ = FitMode::Fit;

    // atomics, any thread
    std::atomic<bool> changed_{false};
    std::atomic<bool> ingestChanged_{true};

    // frame thread only
    TextureStore* store_ = nullptr;  // null: pictures are taken but not uploaded
    bool initialised_ = false;
    std::shared_ptr<ClipFrame> current_;
    uint32_t texture_ = 0;
    bool textureFailureReported_ = false;
    std::vector<std::shared_ptr<ClipFrame>> lent_;
};

}  // namespace virel
