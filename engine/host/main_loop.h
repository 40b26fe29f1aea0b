#pragma once
// The main loop's waiting side: tasks posted from any thread, SIGINT/SIGTERM, and the parent
// watch of --child, all as descriptors one poll() waits on, so the loop sleeps until there is
// something to do and never spins.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace virel {

class MainLoop {
public:
    // Blocks SIGINT and SIGTERM in the calling thread (so threads created later inherit the
    // mask and only this loop sees them) and opens the descriptors. Call first thing in main.
    MainLoop();
    ~MainLoop();
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    // Watches the process that started this one; false when it is already gone: the parent is
    // init, or it changed since this loop was constructed (we were reparented). The caller then
    // exits with the "has no parent" message.
    bool watchParent();

    // Any thread: runs task on the main thread at the loop's next turn.
    void post(std::function<void()> task);
    // Any thread: ends the loop at its next turn.
    void quit();

    // Main thread: waits at most timeoutSeconds (negative: no limit) for a task, a signal or
    // the parent's exit; runs the posted tasks; returns false once the loop should end. The
    // parent's exit prints its message here.
    bool waitAndDispatch(double timeoutSeconds);
    bool quitting() const;

private:
    int wakeFd_ = -1;
    int signalFd_ = -1;
    int parentFd_ = -1;
    int parentAtStart_ = -1;  // getppid() when the process started

    // guarded by mutex_
    mutable std::mutex mutex_;
    std::vector<std::function<void()>> tasks_;
    bool quit_ = false;
};

}  // namespace virel
