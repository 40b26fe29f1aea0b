#pragma once
// The engine's side of the protocol's run and output switches. Called on the server thread;
// they touch only the renderer's atomic flags, which the frame loop reads.
#include "host/renderer.h"
#include "protocol/context.h"

namespace virel {

class NativeRun final : public RunControl {
public:
    explicit NativeRun(Renderer& r) : r_(r) {}
    // Pausing stops rendering and the clip clocks; the frame loop still applies output
    // requests. Resuming restarts the clips that were playing.
    void setRunning(bool on) override {
        if (on == r_.running.load()) return;
        for (int c = 0; c < kChannels; ++c) {
            ClipSource* clip = r_.clips[c].get();
            if (!clip) continue;
            if (!on) {
                wasPlaying_[c] = clip->playing();
                if (wasPlaying_[c]) clip->pause();
            } else if (wasPlaying_[c] && clip->loaded()) {
                clip->play();
            }
        }
        if (on) r_.resumeRequested.store(true);  // the frame loop restarts its clocks
        r_.running.store(on);
    }
    bool running() const override { return r_.running.load(); }

private:
    Renderer& r_;
    bool wasPlaying_[kChannels] = {};  // server thread only
};

class NativeOutput final : public OutputControl {
public:
    explicit NativeOutput(Renderer& r) : r_(r) {}
    // A request: the frame loop shows or hides the window on its next frame.
    void setOn(bool on) override { r_.outputRequested.store(on); }
    bool on() const override { return r_.outputShown.load(); }

private:
    Renderer& r_;
};

}  // namespace virel
