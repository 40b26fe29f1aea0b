#pragma once
// ChannelClip: a rack channel's source as the audio follower drives it: whatever the channel
// shows this frame (its clip, or a live source the follower leaves alone).
//
// Frame thread only. The active source changes on the frame thread, and every source is safe
// to drive from it while other threads load or play it.
//
// The follower freezes a clip with rate 0, while a clip source plays a stored rate of 0 at
// normal speed; so a freeze pauses the clip, and the next rate the follower sets plays the clip
// it paused again. A clip paused by hand stays paused.
#include <atomic>

#include "audiolink/audio_follower.h"
#include "sources/source.h"

namespace virel {

class ChannelClip final : public FollowedClip {
public:
    // active: the channel's active source (null until the first is set); fallback: its clip.
    void bind(const std::atomic<SourceControl*>* active, SourceControl* fallback) {
        active_ = active;
        fallback_ = fallback;
    }

    // A channel with no source at all counts as live: there is nothing to drive.
    bool live() const override {
        const SourceControl* s = source();
        return !s || s->live();
    }
    bool loaded() const override { return source()->loaded(); }
    double duration() const override { return source()->duration(); }
    double position() const override { return source()->position(); }
    // The speed the picture moves at: 0 while frozen, and a stored 0 plays at 1.
    float rate() const override {
        const SourceControl* s = source();
        if (s == frozen_ && !s->playing()) return 0.0f;
        const float r = s->rate();
        return r == 0.0f ? 1.0f : r;
    }
    void setRate(float rate) override {
        SourceControl* s = source();
        if (rate == 0.0f) {
            if (s->playing()) {
                s->pause();
                frozen_ = s;
            }
            return;
        }
        s->setRate(rate);
        if (s == frozen_ && !s->playing()) s->play();
        frozen_ = nullptr;
    }
    void seek(double seconds) override { source()->seek(seconds); }

private:
    SourceControl* source() const {
        SourceControl* s = active_ ? active_->load() : nullptr;
        return s ? s : fallback_;
    }

    const std::atomic<SourceControl*>* active_ = nullptr;
    SourceControl* fallback_ = nullptr;
    SourceControl* frozen_ = nullptr;  // the source a freeze paused, until a rate is set again
};

}  // namespace virel
