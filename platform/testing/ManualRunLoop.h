#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/RunLoop.h"

namespace nuv {

// A run loop that tests drive by hand, on a virtual clock.
//
// Nothing runs on its own: `runPending()` runs the posted tasks, `advance()`
// moves the clock and fires the timers that fall due on the way, in time
// order. The "main thread" is the thread that made the loop (or the one that
// called `setMainThread()`); the test drives the loop from there. Tasks and
// timers run on the driving thread; an exception a task throws reaches the
// driving call. post, postAndWait, addTimer and cancelTimer are callable from
// any thread.
class ManualRunLoop final : public RunLoop {
public:
    ManualRunLoop();
    // Releases every postAndWait still waiting; their tasks do not run.
    ~ManualRunLoop() override;

    ManualRunLoop(const ManualRunLoop&) = delete;
    ManualRunLoop& operator=(const ManualRunLoop&) = delete;

    void post(Task task) override;
    // On the main thread it runs `task` at once; from another thread it waits
    // until the driver runs it through runPending() or advance().
    void postAndWait(Task task) override;
    bool isMainThread() const override;
    TimerId addTimer(Duration first, Duration repeat, Task task) override;
    void cancelTimer(TimerId id) override;

    // The virtual time: zero when the loop is made.
    Duration now() const;

    // Runs posted tasks, also those posted while they run, until none is
    // left. Returns how many ran.
    std::size_t runPending();

    // Moves the clock forward by `duration` (negative counts as zero). Every
    // timer due on the way fires at its own virtual time, in time order (in
    // order of adding at equal times); a repeating timer fires as often as
    // its interval fits. Posted tasks run before, between and after.
    void advance(Duration duration);

    // Makes the calling thread the main thread.
    void setMainThread();

    std::size_t pendingTaskCount() const;
    std::size_t activeTimerCount() const;

private:
    struct Timer {
        Duration repeat;
        std::shared_ptr<const Task> task;
    };

    // Takes the earliest timer due at or before `limit`: sets the clock to its
    // time, re-arms or removes it, and hands out its task.
    bool takeDueTimer(Duration limit, std::shared_ptr<const Task>& task);

    mutable std::mutex mutex_;
    std::deque<Task> tasks_;
    // Ordered by due time, then by id: equal times fire in order of adding.
    std::map<std::pair<Duration, TimerId>, Timer> schedule_;
    std::map<TimerId, Duration> dueOf_;  // id -> its key's due time in schedule_
    TimerId nextId_ = 1;
    Duration now_{0};
    std::atomic<std::thread::id> mainThread_;
};

}  // namespace nuv
