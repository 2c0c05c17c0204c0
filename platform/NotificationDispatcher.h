#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/DistributedNotificationCenter.h"

namespace nuv {

class RunLoop;

// The observer table and delivery queue behind a notification center: it
// keeps the observers, holds delivery while held, and hands each arrived
// notification to the matching observers on the main run loop, in order.
class NotificationDispatcher {
public:
    using ObserverId = DistributedNotificationCenter::ObserverId;
    using Callback = DistributedNotificationCenter::Callback;

    // `runLoop` must outlive the dispatcher.
    explicit NotificationDispatcher(RunLoop& runLoop);
    ~NotificationDispatcher();

    NotificationDispatcher(const NotificationDispatcher&) = delete;
    NotificationDispatcher& operator=(const NotificationDispatcher&) = delete;

    ObserverId add(const std::string& name, std::optional<std::string> object, Callback callback);
    // Returns the name the observer watched when it was known.
    std::optional<std::string> remove(ObserverId id);
    // How many observers watch `name`.
    std::size_t countFor(const std::string& name) const;

    // Queues a notification that arrived; from any thread.
    void arrived(DistributedNotification notification);
    // The same from the main thread's loop itself, with no lock of the
    // caller's held: when nothing is held or being delivered, the observers
    // get it before this returns.
    void arrivedOnMainThread(DistributedNotification notification);

    void hold();
    void release();

private:
    struct Observer;
    struct State;

    void scheduleDrain();
    static void drain(const std::shared_ptr<State>& state);

    RunLoop& runLoop_;
    // Shared with the queued drains, so that one left queued after the
    // dispatcher went finds nothing to do.
    std::shared_ptr<State> state_;
};

}  // namespace nuv
