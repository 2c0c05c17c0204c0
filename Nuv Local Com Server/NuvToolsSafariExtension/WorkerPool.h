#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace nuv {

// A fixed set of threads that run submitted work in arrival order. The queue
// is bounded: submit() waits while it is full, so a flood of work slows its
// producer instead of taking memory.
class WorkerPool {
public:
    WorkerPool(std::size_t threads, std::size_t queueLimit);
    // Finishes every submitted piece of work, then ends the threads.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void submit(std::function<void()> work);
    // Waits until every piece submitted so far has run.
    void drain();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable workAvailable_;
    std::condition_variable spaceOrIdle_;
    std::deque<std::function<void()>> queue_;
    std::size_t queueLimit_;
    std::size_t running_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace nuv
