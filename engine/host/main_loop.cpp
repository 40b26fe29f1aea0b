/*
 * Turns three wake sources into descriptors for one ppoll: an eventfd that post() and quit() bump
 * from any thread, a signalfd for the blocked SIGINT and SIGTERM, and the parent's pidfd after
 * watchParent(). waitAndDispatch() sleeps on them, drains what fired, turns a signal or the
 * parent's exit into quit(), then runs the queued tasks. The task queue and quit flag are shared
 * under mutex_.
 */
#include "host/main_loop.h"

#include <poll.h>
#include <time.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "base/log.h"
#include "net/ws_frame.h"

namespace virel {

MainLoop::MainLoop() {
    // Recorded before anything else, so watchParent() can tell a reparented process from the
    // original parent.
    parentAtStart_ = getppid();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // The signals must be blocked before signalfd, or they would still take their default action
    // instead of queueing on the descriptor.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signalFd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    wsIgnoreSigpipe();
}

MainLoop::~MainLoop() {
    for (int fd : {wakeFd_, signalFd_, parentFd_})
        if (fd >= 0) close(fd);
}

bool MainLoop::watchParent() {
    const pid_t parent = getppid();
    if (parent <= 1 || parent != parentAtStart_) return false;
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, parent, 0));
    // The parent may have exited between getppid() and pidfd_open(): then we were reparented.
    if (fd < 0 || getppid() != parent) {
        if (fd >= 0) close(fd);
        return false;
    }
    parentFd_ = fd;
    return true;
}

void MainLoop::post(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    const uint64_t one = 1;
    // The eventfd counter just adds up, so several posts before one wait collapse into one wake-up
    // and one read.
    [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
}

void MainLoop::quit() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
}

bool MainLoop::quitting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return quit_;
}

bool MainLoop::waitAndDispatch(double timeoutSeconds) {
    pollfd fds[3] = {{wakeFd_, POLLIN, 0}, {signalFd_, POLLIN, 0}, {parentFd_, POLLIN, 0}};
    const nfds_t count = parentFd_ >= 0 ? 3 : 2;
    // ppoll rather than poll: frame pacing needs better than millisecond wake-ups.
    timespec ts{};
    timespec* timeout = nullptr;
    if (timeoutSeconds >= 0) {
        // For example 1.5 s becomes 1500000000 ns, so tv_sec 1 and tv_nsec 500000000.
        const auto ns = static_cast<long long>(timeoutSeconds * 1e9);
        ts.tv_sec = static_cast<time_t>(ns / 1000000000);
        ts.tv_nsec = static_cast<long>(ns % 1000000000);
        timeout = &ts;
    }
    if (!quitting() && ppoll(fds, count, timeout, nullptr) > 0) {
        if (fds[0].revents & POLLIN) {
            uint64_t value;
            [[maybe_unused]] ssize_t n = read(wakeFd_, &value, sizeof value);
        }
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info;
            // The descriptor is nonblocking, so this drains every queued signal and stops when
            // read fails.
            while (read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            }
            quit();
        }
        if (count == 3 && (fds[2].revents & (POLLIN | POLLHUP))) {
            logLine(LogStream::Err, "virel: the app that started this engine has gone - exiting\n");
            close(parentFd_);
            // Set to -1 so later turns poll only the first two descriptors.
            parentFd_ = -1;
            quit();
        }
    }
    std::vector<std::function<void()>> tasks;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Swapped out and run outside the lock, so a task may post() again without deadlock; such
        // tasks wait for the next turn.
        tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
    return !quitting();
}

}  // namespace virel
