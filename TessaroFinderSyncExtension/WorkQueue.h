#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace nuv {

// Where the collaboration work runs (the "global queue"): a small fixed pool
// of threads taking blocks in the order they were queued. Blocks must not
// throw; one that does is logged and dropped. Destroying the pool runs the
// blocks already queued, then joins its threads.
class WorkQueue {
public:
    explicit WorkQueue(std::size_t threads = 4);
    ~WorkQueue();
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    // The process's pool, made on first use and never destroyed.
    static std::shared_ptr<WorkQueue> global();

    void async(std::function<void()> block);
    // Waits until every block queued so far has run (tests).
    void waitIdle();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> blocks_;
    std::size_t running_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace nuv
