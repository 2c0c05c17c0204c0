#include "TessaroFinderSyncExtension/WorkQueue.h"

#include <exception>

#include "logging/Log.h"
#include "platform/CrashReporter.h"

namespace nuv {

WorkQueue::WorkQueue(std::size_t threads) {
    if (threads == 0) threads = 1;
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkQueue::~WorkQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

std::shared_ptr<WorkQueue> WorkQueue::global() {
    // Never destroyed: the end of the program must not wait for a block
    // that waits for the network.
    static const std::shared_ptr<WorkQueue>* queue = new std::shared_ptr<WorkQueue>(std::make_shared<WorkQueue>(4));
    return *queue;
}

void WorkQueue::async(std::function<void()> block) {
    if (!block) return;
    {
        std::lock_guard lock(mutex_);
        blocks_.push_back(std::move(block));
    }
    wake_.notify_one();
}

void WorkQueue::waitIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return blocks_.empty() && running_ == 0; });
}

void WorkQueue::run() {
    prepareThreadForCrashReports();
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !blocks_.empty(); });
        if (blocks_.empty()) return;  // stopping, and nothing left to run
        std::function<void()> block = std::move(blocks_.front());
        blocks_.pop_front();
        ++running_;
        lock.unlock();
        try {
            block();
        } catch (const std::exception& e) {
            NV_LOG_ERROR("[WorkQueue run] - a block ended with an exception: {}", e.what());
        } catch (...) {
            NV_LOG_ERROR("[WorkQueue run] - a block ended with an exception");
        }
        block = nullptr;
        lock.lock();
        --running_;
        if (blocks_.empty() && running_ == 0) idle_.notify_all();
    }
}

}  // namespace nuv
