#include "host/frame_loop.h"

#include <cstdio>

#include "base/log.h"
#include "host/frame_steps.h"

namespace virel {

namespace {
constexpr double kFallbackInterval = 1.0 / 60.0;
constexpr double kLinkSilence = 0.05;  // the fallback renders only after this long without a refresh frame
}  // namespace

FrameLoop::FrameLoop(Renderer& renderer, OutputWindow* window, MainLoop& loop)
    : r_(renderer), window_(window), loop_(loop) {
    if (window_) refreshHz_ = window_->refreshRateHz();
}

void FrameLoop::applyOutputRequest() {
    const bool want = r_.outputRequested.load();
    if (!window_ || window_->shown() == want) return;
    if (want)
        window_->show();
    else
        window_->hide();
    const bool shown = window_->shown();
    r_.outputShown.store(shown);
    if (shown != want) r_.outputRequested.store(shown);
    r_.fpsWindowStart = 0;
    r_.lastTickNs = 0;
    logLine(LogStream::Out, "  output:  %s\n", want ? "on" : "off");
    if (hooks.clientConnected && hooks.clientConnected() && hooks.outputChanged) hooks.outputChanged();
}

void FrameLoop::renderOneFrame(bool present) {
    if (!r_.gpu) return;
    applyOutputRequest();
    if (!r_.running.load()) return;
    if (r_.resumeRequested.exchange(false)) {
        // The fps window and the modulation step restart after a pause.
        r_.fpsWindowStart = 0;
        r_.lastTickNs = 0;
    }

    if (hooks.beginFrame) hooks.beginFrame();
    const bool announce = hooks.sourceChanged && hooks.clientConnected && hooks.clientConnected();
    const unsigned switched = switchSources(r_);
    for (int c = 0; c < kChannels; ++c)
        if (announce && (switched & (1u << c))) hooks.sourceChanged(c);
    const double now = hostNowSeconds();
    const Frame out = renderFrame(r_, now);

    if (present && window_ && r_.gpu->textures().get(out.handle)) {
        int w = 0, h = 0;
        window_->framebufferSize(w, h);
        r_.gpu->present(out.handle, w, h);
    }
    channelOutCaptured(-1, out, &r_);
    Renderer* renderer = &r_;
    r_.frameCommands->addCompletedHandler([renderer](const CommandBuffer& cb) {
        const double ms = static_cast<double>(cb.gpuTimeNs()) / 1e6;
        if (ms > 0) renderer->gpuTimeMs.store(ms);
    });
    sourcesFrameCommitted(r_, r_.frameCommands.get());
    r_.frameCommands->commit();
    r_.frameCommands.reset();
    if (present && window_) {
        const double swapStart = hostNowSeconds();
        window_->swapBuffers();
        lastSwapSeconds_ = hostNowSeconds() - swapStart;
    }
    const uint64_t frames = r_.frames.fetch_add(1) + 1;
    for (int c = 0; c < kChannels; ++c) {
        // The flag is cleared whether or not anyone listens, so a client that connects later
        // is not sent a stale change (its snapshot already has the state).
        if (r_.clips[c] && r_.clips[c]->takeChanged() && hooks.sourceChanged && hooks.clientConnected &&
            hooks.clientConnected())
            hooks.sourceChanged(c);
        if (FeedSource* feed = r_.feeds[c].source.get()) {
            feed->setFollowChannel(r_.graph.follow[c].audio);
            // Only the feed a channel shows speaks for it; a released one keeps quiet.
            if (feed->takeChanged() && r_.activeSource[c].load() == feed && hooks.sourceChanged &&
                hooks.clientConnected && hooks.clientConnected())
                hooks.sourceChanged(c);
        }
    }

    const double t = hostNowSeconds();
    if (r_.fpsWindowStart == 0) {
        r_.fpsWindowStart = t;
        r_.framesAtWindowStart = frames;
    } else if (frames % 60 == 0 && t > r_.fpsWindowStart && frames > r_.framesAtWindowStart) {
        const double fps = static_cast<double>(frames - r_.framesAtWindowStart) / (t - r_.fpsWindowStart);
        r_.fps.store(fps);
        logLine(LogStream::Out, "  %llu frames  %.1f fps  %llu passes/frame\n", static_cast<unsigned long long>(frames), fps,
                    static_cast<unsigned long long>(r_.passes));
        r_.fpsWindowStart = t;
        r_.framesAtWindowStart = frames;
    }
    if (frames % 6 == 0 && hooks.clientConnected && hooks.clientConnected() && hooks.everySixthFrame)
        hooks.everySixthFrame();

    if (r_.frameLimit > 0 && frames >= r_.frameLimit) {
        logLine(LogStream::Out, "  frame limit reached — exiting\n");
        loop_.quit();
    }
}

void FrameLoop::run() {
    double next = hostNowSeconds();
    double lastLinkFire = 0;
    for (;;) {
        const double before = hostNowSeconds();
        if (!loop_.waitAndDispatch(next > before ? next - before : 0.0)) break;
        const double t = hostNowSeconds();
        if (t < next) continue;  // woken early by a posted task

        if (window_) {
            window_->pollEvents();
            if (window_->takeCloseRequest()) r_.outputRequested.store(false);
        }
        if (window_ && window_->visible()) {
            // The window's vsync'd swap paces the loop like a display link. Where a swap does
            // not block (a virtual display, vsync off in the driver), pace to the refresh rate.
            const double interval = 1.0 / refreshHz_;
            renderOneFrame(true);
            const double after = hostNowSeconds();
            lastLinkFire = after;
            if (lastSwapSeconds_ > 0.25 * interval) {
                next = after;  // the swap waited for the refresh: it is the clock
            } else {
                next += interval;
                if (next < after - interval) next = after;
            }
        } else {
            if (t - lastLinkFire >= kLinkSilence) renderOneFrame(false);
            next += kFallbackInterval;
            if (next < t - kFallbackInterval) next = t;
        }
    }
}

}  // namespace virel
