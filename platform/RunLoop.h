#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace nuv {

// The program's main run loop: work handed to the main thread, and timers that
// fire on it.
class RunLoop {
public:
    using Task = std::function<void()>;
    using TimerId = std::uint64_t;
    using Duration = std::chrono::milliseconds;

    virtual ~RunLoop() = default;

    // Hands `task` to the main thread without waiting. Tasks run in the order
    // they were posted; a task posted from the main thread runs after the
    // current handler returns.
    virtual void post(Task task) = 0;

    // Runs `task` on the main thread and waits until it has run. On the main
    // thread it runs at once.
    virtual void postAndWait(Task task) = 0;

    virtual bool isMainThread() const = 0;

    // A timer that fires on the main thread after `first`, then every `repeat`
    // when `repeat` is positive (a one-shot timer otherwise). Callable from any
    // thread.
    virtual TimerId addTimer(Duration first, Duration repeat, Task task) = 0;

    // Stops a timer; an unknown or finished timer is ignored.
    virtual void cancelTimer(TimerId id) = 0;

    TimerId addOneShotTimer(Duration after, Task task) {
        return addTimer(after, Duration::zero(), std::move(task));
    }
    TimerId addRepeatingTimer(Duration first, Duration interval, Task task) {
        return addTimer(first, interval, std::move(task));
    }
};

}  // namespace nuv
