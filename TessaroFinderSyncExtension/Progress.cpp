/*
 * A thread-safe progress counter. `mutex_` guards the count and the observer, while `notifying_`
 * makes observer calls run one at a time and in the order of the changes.
 */
#include "TessaroFinderSyncExtension/Progress.h"

#include <algorithm>

namespace nuv {

// A negative total becomes 0.
Progress::Progress(std::int64_t totalUnitCount) : total_(std::max<std::int64_t>(totalUnitCount, 0)) {}

std::int64_t Progress::totalUnitCount() const { return total_; }

std::int64_t Progress::completedUnitCount() const {
    std::lock_guard lock(mutex_);
    return completed_;
}

void Progress::setCompletedUnitCount(std::int64_t completed) {
    // With total 2, a value of 5 becomes 2 and -1 becomes 0.
    completed = std::clamp<std::int64_t>(completed, 0, total_);
    std::lock_guard calls(notifying_);
    Observer observer;
    {
        std::lock_guard lock(mutex_);
        // Setting the same value twice notifies only once.
        if (completed == completed_) return;
        completed_ = completed;
        observer = observer_;
    }
    // The observer is called outside `mutex_`, so it can read the count.
    if (observer) observer(completed, total_);
}

void Progress::setObserver(Observer observer) {
    std::lock_guard calls(notifying_);
    std::int64_t completed = 0;
    {
        std::lock_guard lock(mutex_);
        observer_ = observer;
        completed = completed_;
    }
    if (observer && completed > 0) observer(completed, total_);
}

}  // namespace nuv
