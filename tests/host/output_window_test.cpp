// The output window's switches inside one process, under a private X display: a window that
// starts hidden, show requests applied by the next frame, closing that hides, and a paused
// engine that still applies requests.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include "base/log.h"
#include "common/xvfb_suite.h"
#include "host/frame_loop.h"
#include "host/main_loop.h"
#include "host/output_window.h"
#include "host/renderer.h"
#include "host/startup.h"

namespace {

using namespace virel;

class OutputWindowRun : public test::XvfbSuite {
protected:
    void SetUp() override {
        XvfbSuite::SetUp();
        if (IsSkipped()) return;
        std::string why;
        window_ = OutputWindow::create(48, 27, why);
        ASSERT_TRUE(window_) << why;
        r_ = std::make_unique<Renderer>();
        r_->gpu = Gpu::createOnCurrentContext(why);
        ASSERT_TRUE(r_->gpu) << why;
        Options o;
        o.width = 48;
        o.height = 27;
        testing::internal::CaptureStdout();
        ASSERT_EQ(startCore(o, *r_, VIREL_SOURCE_DIR "/engine/kernels"), -1);
        logFlush(10000);  // log lines go out on the writer's thread
        testing::internal::GetCapturedStdout();
        frames_ = std::make_unique<FrameLoop>(*r_, window_.get(), loop_);
    }

    void TearDown() override {
        frames_.reset();
        if (r_) {
            r_->frameCommands.reset();
            r_->pool.destroyAll();
            r_->gpu.reset();
        }
        r_.reset();
        window_.reset();
    }

    // One frame as the loop runs it, with the window's events taken first.
    void frame() {
        window_->pollEvents();
        if (window_->takeCloseRequest()) r_->outputRequested.store(false);
        testing::internal::CaptureStdout();
        frames_->renderOneFrame(window_->visible());
        logFlush(10000);  // log lines go out on the writer's thread
        lastOut_ = testing::internal::GetCapturedStdout();
    }

    MainLoop loop_;
    std::unique_ptr<OutputWindow> window_;
    std::unique_ptr<Renderer> r_;
    std::unique_ptr<FrameLoop> frames_;
    std::string lastOut_;
};

// What a window manager sends when the user clicks the close button.
void sendCloseRequest() {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    Window root = DefaultRootWindow(d), parent, *children = nullptr;
    unsigned count = 0;
    XQueryTree(d, root, &root, &parent, &children, &count);
    Window target = 0;
    for (unsigned i = 0; i < count && !target; ++i) {
        char* name = nullptr;
        if (XFetchName(d, children[i], &name) && name) {
            if (std::string(name) == "Virel") target = children[i];
            XFree(name);
        }
    }
    if (children) XFree(children);
    ASSERT_NE(target, 0u) << "no window named Virel";
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = target;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, target, False, NoEventMask, &ev);
    XFlush(d);
    XCloseDisplay(d);
}

TEST_F(OutputWindowRun, StartsHiddenAndAShowRequestShowsItOnTheNextFrame) {
    r_->outputRequested.store(false);
    r_->outputShown.store(false);
    frame();
    EXPECT_FALSE(window_->shown());
    EXPECT_EQ(lastOut_.find("  output:"), std::string::npos);  // nothing to apply

    r_->outputRequested.store(true);  // what NativeOutput::setOn(true) does
    frame();
    EXPECT_TRUE(window_->shown());
    EXPECT_TRUE(r_->outputShown.load());
    EXPECT_NE(lastOut_.find("  output:  on\n"), std::string::npos) << lastOut_;
}

TEST_F(OutputWindowRun, ClosingHidesTheWindowAndTheEngineGoesOn) {
    r_->outputRequested.store(true);
    frame();
    ASSERT_TRUE(window_->shown());
    sendCloseRequest();
    const uint64_t before = r_->frames.load();
    for (int i = 0; i < 50 && window_->shown(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        frame();
    }
    EXPECT_FALSE(window_->shown());
    EXPECT_FALSE(r_->outputShown.load());
    frame();
    EXPECT_GT(r_->frames.load(), before);  // still rendering, for mirrors and telemetry
    r_->outputRequested.store(true);       // and it can be shown again
    frame();
    EXPECT_TRUE(window_->shown());
}

TEST_F(OutputWindowRun, PausedEngineRendersNothingButStillAppliesRequests) {
    r_->outputRequested.store(true);
    frame();
    ASSERT_TRUE(window_->shown());
    r_->running.store(false);
    const uint64_t before = r_->frames.load();
    r_->outputRequested.store(false);
    frame();
    EXPECT_FALSE(window_->shown());
    EXPECT_EQ(r_->frames.load(), before);
    r_->outputRequested.store(true);
    frame();
    EXPECT_TRUE(window_->shown());
    EXPECT_EQ(r_->frames.load(), before);
    r_->running.store(true);
    frame();
    EXPECT_EQ(r_->frames.load(), before + 1);
}

}  // namespace
