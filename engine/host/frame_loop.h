#pragma once
// The windowed frame loop: one frame per display refresh while the output window can be seen,
// one every 1/60 s while it cannot (or there is no display), applying output requests first.
// Main thread only.
#include <functional>

#include "host/main_loop.h"
#include "host/output_window.h"
#include "host/renderer.h"

namespace virel {

// Seams through which the subsystems around the renderer hear about frames. Each is optional.
struct FrameLoopHooks {
    // True while at least one control client is connected (broadcasts are skipped otherwise).
    std::function<bool()> clientConnected;
    // Broadcasts the output window's state after a request was applied.
    std::function<void()> outputChanged;
    // Every sixth committed frame while a client is connected: telemetry and link state.
    std::function<void()> everySixthFrame;
    // At the start of each frame, before anything is rendered: pending work posted for the
    // frame thread (rack copies, recalls).
    std::function<void()> beginFrame;
    // Broadcasts a channel's source state: its source switched, or the source flagged a change.
    std::function<void(int channel)> sourceChanged;
};

class FrameLoop {
public:
    // window may be null (no display): frames are rendered offscreen for mirrors and telemetry.
    FrameLoop(Renderer& renderer, OutputWindow* window, MainLoop& loop);

    // Runs until the main loop quits (a signal, the parent's exit, the frame limit, a quit).
    void run();

    // Shows or hides the window when the requested state differs from its own.
    void applyOutputRequest();
    // One frame in the designed order; presents into the window when present is set.
    void renderOneFrame(bool present);

    FrameLoopHooks hooks;

private:
    Renderer& r_;
    OutputWindow* window_;
    MainLoop& loop_;
    double refreshHz_ = 60.0;
    double lastSwapSeconds_ = 0;
};

}  // namespace virel
