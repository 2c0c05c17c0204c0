#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace nuv {

// The progress of one piece of collaboration work: a total unit count fixed
// at creation and a completed count the work raises as it advances. Any
// thread may read it, change it or observe it.
class Progress {
public:
    using Observer = std::function<void(std::int64_t completed, std::int64_t total)>;

    explicit Progress(std::int64_t totalUnitCount);
    static std::shared_ptr<Progress> make(std::int64_t totalUnitCount) {
        return std::make_shared<Progress>(totalUnitCount);
    }

    std::int64_t totalUnitCount() const;
    std::int64_t completedUnitCount() const;
    // Sets the completed count (kept between 0 and the total) and tells the
    // observer, on this thread, when the value changed.
    void setCompletedUnitCount(std::int64_t completed);

    // The observer is called at once with the current counts when some work
    // has already been completed, then after every change. Calls are never
    // made at the same time; an observer may read the progress but must not
    // change it or call setObserver.
    void setObserver(Observer observer);

private:
    mutable std::mutex mutex_;
    std::mutex notifying_;
    const std::int64_t total_;
    std::int64_t completed_ = 0;
    Observer observer_;
};

}  // namespace nuv
