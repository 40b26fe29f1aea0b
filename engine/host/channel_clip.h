#pragma once
// ChannelClip: a rack channel's source as the audio follower drives it: whatever the channel
// shows this frame (its clip, or a live source the follower leaves alone).
//
// Frame thread only. The active source changes on the frame thread, and every source is safe
// to drive from it while other threads load or play it.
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
    float rate() const override { return source()->rate(); }
    void setRate(float rate) override { source()->setRate(rate); }
    void seek(double seconds) override { source()->seek(seconds); }

private:
    SourceControl* source() const {
        SourceControl* s = active_ ? active_->load() : nullptr;
        return s ? s : fallback_;
    }

    const std::atomic<SourceControl*>* active_ = nullptr;
    SourceControl* fallback_ = nullptr;
};

}  // namespace virel
