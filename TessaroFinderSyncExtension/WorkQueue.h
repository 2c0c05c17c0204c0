#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace nuv {

// Where the collaboration work runs (the "global queue"): a small fixed pool
// of threads taking blocks in the order they were queued. Blocks must not
// throw; one that does is logged and dropped. Destroying the pool runs the
// blocks already queued, then joins its threads; when the last owner of the
// pool lets it go from one of its own blocks, that thread ends on its own.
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
    struct State;
    static void run(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
    std::vector<std::thread> threads_;
};

}  // namespace nuv
