#include "TessaroFinderSyncExtension/WorkQueue.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include "logging/Log.h"
#include "platform/CrashReporter.h"

namespace nuv {

// What the threads share; each holds it, so a thread may outlive the pool.
struct WorkQueue::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<std::function<void()>> blocks;
    std::size_t running = 0;
    bool stopping = false;
};

WorkQueue::WorkQueue(std::size_t threads) : state_(std::make_shared<State>()) {
    if (threads == 0) threads = 1;
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([state = state_] { run(state); });
}

WorkQueue::~WorkQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    for (std::thread& thread : threads_) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();  // this block's thread ends once the block returns
        } else {
            thread.join();
        }
    }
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
        std::lock_guard lock(state_->mutex);
        state_->blocks.push_back(std::move(block));
    }
    state_->wake.notify_one();
}

void WorkQueue::waitIdle() {
    std::unique_lock lock(state_->mutex);
    state_->idle.wait(lock, [this] { return state_->blocks.empty() && state_->running == 0; });
}

void WorkQueue::run(const std::shared_ptr<State>& state) {
    prepareThreadForCrashReports();
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->wake.wait(lock, [&] { return state->stopping || !state->blocks.empty(); });
        if (state->blocks.empty()) return;  // stopping, and nothing left to run
        std::function<void()> block = std::move(state->blocks.front());
        state->blocks.pop_front();
        ++state->running;
        lock.unlock();
        try {
            block();
        } catch (const std::exception& e) {
            NV_LOG_ERROR("[WorkQueue run] - a block ended with an exception: {}", e.what());
        } catch (...) {
            NV_LOG_ERROR("[WorkQueue run] - a block ended with an exception");
        }
        block = nullptr;  // may release the pool itself
        lock.lock();
        --state->running;
        if (state->blocks.empty() && state->running == 0) state->idle.notify_all();
    }
}

}  // namespace nuv
