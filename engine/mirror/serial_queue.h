#pragma once
// SerialQueue: one worker thread that runs posted tasks one at a time, in posting order.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace virel {

class SerialQueue {
public:
    using Task = std::function<void()>;

    SerialQueue() = default;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;
    // Runs what is still queued, then joins the worker.
    ~SerialQueue();

    // Starts the worker; false when the thread cannot be made. A second start does nothing.
    bool start();
    // Any thread. False (the task is dropped) when the worker is not running.
    bool post(Task task);
    // Any thread but the worker: returns once every task posted before it has run.
    void sync();
    // Runs what is queued, then joins the worker. Any thread but the worker.
    void stop();
    bool running() const;

private:
    void run();

    // guarded by mutex_
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> tasks_;
    bool stopping_ = false;
    bool started_ = false;

    // start() and stop() only
    std::thread thread_;
};

}  // namespace virel
