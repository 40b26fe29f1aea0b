// The main loop's waiting side: tasks posted from other threads run on the loop's thread,
// quit and SIGTERM end it, and nothing runs before its turn.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <thread>

#include "host/main_loop.h"

namespace {

using virel::MainLoop;

TEST(MainLoop, PostedTasksRunOnTheLoopThreadInOrder) {
    MainLoop loop;
    const std::thread::id loopThread = std::this_thread::get_id();
    std::vector<int> ran;
    bool onLoopThread = true;
    std::thread poster([&] {
        for (int i = 0; i < 3; ++i) {
            loop.post([&, i] {
                ran.push_back(i);
                onLoopThread = onLoopThread && std::this_thread::get_id() == loopThread;
            });
        }
    });
    poster.join();
    EXPECT_TRUE(ran.empty());  // not before the loop's turn
    EXPECT_TRUE(loop.waitAndDispatch(5.0));
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(onLoopThread);
}

TEST(MainLoop, AWaitEndsWhenATaskArrives) {
    MainLoop loop;
    std::atomic<bool> ran{false};
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        loop.post([&] { ran = true; });
    });
    EXPECT_TRUE(loop.waitAndDispatch(-1));  // no time limit: only the task can end the wait
    EXPECT_TRUE(ran);
    poster.join();
}

TEST(MainLoop, QuitFromAnotherThreadEndsTheLoop) {
    MainLoop loop;
    std::thread other([&] { loop.quit(); });
    other.join();
    EXPECT_FALSE(loop.waitAndDispatch(-1));
    EXPECT_TRUE(loop.quitting());
}

TEST(MainLoop, SigtermEndsTheLoopInsteadOfKillingTheProcess) {
    MainLoop loop;  // blocks SIGINT and SIGTERM for this thread; the loop takes them
    ASSERT_EQ(raise(SIGTERM), 0);
    EXPECT_FALSE(loop.waitAndDispatch(5.0));
}

TEST(MainLoop, ATimeoutWithNothingToDoKeepsTheLoopGoing) {
    MainLoop loop;
    EXPECT_TRUE(loop.waitAndDispatch(0.01));
    EXPECT_FALSE(loop.quitting());
}

}  // namespace
