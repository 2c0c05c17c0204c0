/*
 * Implements the hand-driven run loop. Posted tasks wait in a deque until runPending() drains it,
 * and timers wait in a map keyed by (due time, id), with a second map from id to due time so
 * cancelTimer can rebuild the key. advance() alternates between taking the earliest due timer,
 * which sets the virtual clock to that timer's time, and draining posted tasks, then sets the
 * clock to the target. Every task runs with the mutex released, so tasks may post, add or cancel
 * timers on the same loop. postAndWait from another thread blocks on a shared Completion that is
 * signalled when the queued task is destroyed.
 */
#include "platform/testing/ManualRunLoop.h"

#include <algorithm>
#include <condition_variable>

namespace nuv {
namespace {

// Where a thread in postAndWait waits for the driver.
struct Completion {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;

    void signal() {
        {
            std::lock_guard lock(mutex);
            finished = true;
        }
        done.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex);
        done.wait(lock, [this] { return finished; });
    }
};

// Held by a queued postAndWait task: signals the waiter when the task is
// destroyed, which is after it ran, after it threw, or when it is dropped
// unrun with the loop.
struct CompletionSignal {
    std::shared_ptr<Completion> completion;
    explicit CompletionSignal(std::shared_ptr<Completion> c) : completion(std::move(c)) {}
    CompletionSignal(const CompletionSignal&) = delete;
    CompletionSignal& operator=(const CompletionSignal&) = delete;
    ~CompletionSignal() { completion->signal(); }
};

}  // namespace

ManualRunLoop::ManualRunLoop() : mainThread_(std::this_thread::get_id()) {}

ManualRunLoop::~ManualRunLoop() {
    // Tasks are swapped out under the lock and destroyed after it, because destroying a
    // postAndWait task signals its waiter.
    std::deque<Task> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(tasks_);
    }
    // `dropped` goes out of scope here, outside the lock, releasing waiters.
}

void ManualRunLoop::post(Task task) {
    if (!task) return;
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
}

void ManualRunLoop::postAndWait(Task task) {
    if (!task) return;
    if (isMainThread()) {
        task();
        return;
    }
    auto completion = std::make_shared<Completion>();
    auto signal = std::make_shared<CompletionSignal>(completion);
    // `task` outlives the queued call: this frame waits until it is gone.
    post([&task, signal] { task(); });
    // After the reset only the queued lambda holds the signal, so the waiter wakes when the last
    // copy of that lambda is destroyed: after running, after throwing, or when dropped unrun.
    signal.reset();
    completion->wait();
}

bool ManualRunLoop::isMainThread() const {
    return std::this_thread::get_id() == mainThread_.load();
}

void ManualRunLoop::setMainThread() {
    mainThread_.store(std::this_thread::get_id());
}

RunLoop::TimerId ManualRunLoop::addTimer(Duration first, Duration repeat, Task task) {
    std::lock_guard lock(mutex_);
    const TimerId id = nextId_++;
    // A negative first delay counts as zero: the timer is due at the current virtual time and
    // fires on the next advance, even advance(0).
    const Duration due = now_ + std::max(first, Duration::zero());
    schedule_.emplace(std::pair(due, id),
                      Timer{repeat, std::make_shared<const Task>(std::move(task))});
    dueOf_.emplace(id, due);
    return id;
}

void ManualRunLoop::cancelTimer(TimerId id) {
    // Declared before the lock guard so the task is destroyed after the mutex is released.
    std::shared_ptr<const Task> task;  // released outside the lock
    std::lock_guard lock(mutex_);
    auto it = dueOf_.find(id);
    if (it == dueOf_.end()) return;
    auto entry = schedule_.find(std::pair(it->second, id));
    task = std::move(entry->second.task);
    schedule_.erase(entry);
    dueOf_.erase(it);
}

RunLoop::Duration ManualRunLoop::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

std::size_t ManualRunLoop::runPending() {
    std::size_t ran = 0;
    for (;;) {
        Task task;
        {
            std::lock_guard lock(mutex_);
            if (tasks_.empty()) break;
            // Each task is popped under the lock and run outside it, so tasks posted while running
            // are picked up by this same loop.
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        ++ran;
        task();
    }
    return ran;
}

bool ManualRunLoop::takeDueTimer(Duration limit, std::shared_ptr<const Task>& task) {
    std::lock_guard lock(mutex_);
    if (schedule_.empty()) return false;
    auto first = schedule_.begin();
    const auto [due, id] = first->first;
    if (due > limit) return false;
    // The clock jumps to the timer's own due time, so a task reading now() sees when it fell due,
    // not the advance target.
    now_ = due;
    Timer timer = std::move(first->second);
    schedule_.erase(first);
    task = timer.task;
    // A zero or negative repeat makes a one-shot timer.
    if (timer.repeat > Duration::zero()) {
        // Example: addTimer(10ms, 10ms) then advance(25ms) fires at 10 and 20, re-arms at 30, and
        // leaves the clock at 25.
        const Duration next = due + timer.repeat;
        schedule_.emplace(std::pair(next, id), std::move(timer));
        dueOf_[id] = next;
    } else {
        dueOf_.erase(id);
    }
    return true;
}

void ManualRunLoop::advance(Duration duration) {
    // The target is fixed before any task runs, so timers that fired tasks add within it also fire
    // in this call.
    const Duration target = now() + std::max(duration, Duration::zero());
    runPending();
    std::shared_ptr<const Task> task;
    while (takeDueTimer(target, task)) {
        // An empty task is skipped, but a repeating one was still re-armed.
        if (*task) (*task)();
        runPending();
    }
    {
        std::lock_guard lock(mutex_);
        // Set even when no timer fell due, or when the last one fell before the target.
        now_ = target;
    }
    runPending();
}

std::size_t ManualRunLoop::pendingTaskCount() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

std::size_t ManualRunLoop::activeTimerCount() const {
    std::lock_guard lock(mutex_);
    return dueOf_.size();
}

}  // namespace nuv
