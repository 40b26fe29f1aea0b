/*
 * Runs posted tasks on one worker thread, one at a time in posting order. post appends under
 * mutex_ and wakes run, which pops a task and runs it outside the lock. stop raises stopping_,
 * lets run drain the queue, joins, then clears started_ so start may create a new worker; sync
 * waits on a marker task posted behind the others.
 */
#include "mirror/serial_queue.h"

#include <system_error>

namespace virel {

SerialQueue::~SerialQueue() { stop(); }

bool SerialQueue::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_) return true;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        return false;
    }
    started_ = true;
    stopping_ = false;
    return true;
}

bool SerialQueue::running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_ && !stopping_;
}

bool SerialQueue::post(Task task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Posts after stop has begun are refused, so nothing lands behind the draining worker.
        if (!started_ || stopping_ || !task) return false;
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
    return true;
}

void SerialQueue::sync() {
    std::mutex doneMutex;
    std::condition_variable doneCv;
    bool done = false;
    const bool posted = post([&] {
        std::lock_guard<std::mutex> lock(doneMutex);
        done = true;
        doneCv.notify_one();
    });
    if (!posted) return;
    std::unique_lock<std::mutex> lock(doneMutex);
    // The stack locals outlive the marker task because the wait ends only once it has set done; on
    // the worker itself this would wait forever.
    doneCv.wait(lock, [&] { return done; });
}

void SerialQueue::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!started_) return;
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = false;
}

void SerialQueue::run() {
    for (;;) {
        Task task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            // Only an empty queue ends the loop, so everything queued before stop still runs.
            if (tasks_.empty()) return;  // stopping and drained
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

}  // namespace virel
