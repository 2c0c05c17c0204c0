/*
 * Each worker waits on workAvailable_ under the one mutex, takes the oldest item, and runs it with
 * the lock released. spaceOrIdle_ is woken both when an item leaves the queue and when one
 * finishes, so submit() and drain() share it. After the destructor sets stopping_, workers still
 * take items until the queue is empty, and only then do they return.
 */
#include "Nuv Local Com Server/NuvToolsSafariExtension/WorkerPool.h"

namespace nuv {

// A zero queue limit or thread count becomes 1, so at least one worker exists and submit() can
// make progress.
WorkerPool::WorkerPool(std::size_t threads, std::size_t queueLimit) : queueLimit_(queueLimit ? queueLimit : 1) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < (threads ? threads : 1); ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    workAvailable_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void WorkerPool::submit(std::function<void()> work) {
    {
        std::unique_lock lock(mutex_);
        spaceOrIdle_.wait(lock, [this] { return queue_.size() < queueLimit_; });
        queue_.push_back(std::move(work));
    }
    workAvailable_.notify_one();
}

void WorkerPool::drain() {
    std::unique_lock lock(mutex_);
    spaceOrIdle_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

void WorkerPool::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        workAvailable_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, and nothing left
        std::function<void()> work = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        lock.unlock();
        // Wakes a submit() that is waiting for room before this item runs.
        spaceOrIdle_.notify_all();
        work();
        lock.lock();
        --running_;
        spaceOrIdle_.notify_all();
    }
}

}  // namespace nuv
