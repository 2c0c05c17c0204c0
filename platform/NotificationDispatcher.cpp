/*
 * Keeps observers and a queue of arrived notifications in one State that posted drain tasks share,
 * all guarded by its mutex. arrived, release and arrivedOnMainThread queue work and start delivery
 * through scheduleDrain or a direct drain, and the drainScheduled flag keeps at most one drain
 * posted or running at a time. drain pops notifications one by one, picks the matching observers
 * under the lock and calls them outside it. The destructor marks the state dead, so a drain still
 * queued returns at once. Exceptions from callbacks are reported on stderr and go no further.
 */
#include "platform/NotificationDispatcher.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <utility>

#include "platform/RunLoop.h"

namespace nuv {

struct NotificationDispatcher::Observer {
    std::string name;
    std::optional<std::string> object;
    Callback callback;
    // Cleared by remove and the destructor; a drain that already copied this observer checks it
    // just before the call, so an observer removed before its turn is skipped.
    std::atomic<bool> active{true};
};

struct NotificationDispatcher::State {
    mutable std::mutex mutex;
    std::map<ObserverId, std::shared_ptr<Observer>> observers;
    // Ids start at 1 and count up, so the next adds do not hand out a removed id again.
    ObserverId nextId = 1;
    std::deque<DistributedNotification> pending;
    // Nesting count of hold() calls; delivery waits while it is above 0.
    int holds = 0;
    // True while a drain is posted or running, so no second one is posted; the drain clears it
    // when it stops.
    bool drainScheduled = false;
    // False once the dispatcher is destroyed: arrivals are dropped and drains return at once.
    bool alive = true;
};

namespace {

// The edge between an observer and the run loop: nothing thrown gets past it.
void callGuarded(const NotificationDispatcher::Callback& callback,
                 const DistributedNotification& notification) noexcept {
    try {
        callback(notification);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "nuv: an observer of \"%s\" threw: %s\n", notification.name.c_str(),
                     e.what());
    } catch (...) {
        std::fprintf(stderr, "nuv: an observer of \"%s\" threw\n", notification.name.c_str());
    }
}

}  // namespace

NotificationDispatcher::NotificationDispatcher(RunLoop& runLoop)
    : runLoop_(runLoop), state_(std::make_shared<State>()) {}

// Runs under the lock so a drain sees alive false at its next pass; clearing active also stops
// calls to receivers a drain has already picked.
NotificationDispatcher::~NotificationDispatcher() {
    std::lock_guard lock(state_->mutex);
    state_->alive = false;
    for (auto& [id, observer] : state_->observers) observer->active = false;
    state_->observers.clear();
    state_->pending.clear();
}

NotificationDispatcher::ObserverId NotificationDispatcher::add(const std::string& name,
                                                               std::optional<std::string> object,
                                                               Callback callback) {
    auto observer = std::make_shared<Observer>();
    observer->name = name;
    observer->object = std::move(object);
    observer->callback = std::move(callback);
    std::lock_guard lock(state_->mutex);
    const ObserverId id = state_->nextId++;
    state_->observers.emplace(id, std::move(observer));
    return id;
}

std::optional<std::string> NotificationDispatcher::remove(ObserverId id) {
    std::lock_guard lock(state_->mutex);
    auto it = state_->observers.find(id);
    if (it == state_->observers.end()) return std::nullopt;
    // Marked inactive before the erase, which covers a drain that has already copied this observer
    // into its receivers.
    it->second->active = false;
    std::string name = it->second->name;
    state_->observers.erase(it);
    return name;
}

std::size_t NotificationDispatcher::countFor(const std::string& name) const {
    std::lock_guard lock(state_->mutex);
    std::size_t count = 0;
    // Counts by name alone: observers limited to one object count too.
    for (const auto& [id, observer] : state_->observers) count += observer->name == name;
    return count;
}

void NotificationDispatcher::arrived(DistributedNotification notification) {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->alive) return;
        state_->pending.push_back(std::move(notification));
    }
    // Called after the lock is released, because scheduleDrain takes the same non-recursive mutex.
    scheduleDrain();
}

void NotificationDispatcher::arrivedOnMainThread(DistributedNotification notification) {
    bool deliverHere = false;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->alive) return;
        state_->pending.push_back(std::move(notification));
        // Nothing held or being delivered: delivered now instead of a turn of
        // the loop later. (Inside an observer's callback a drain is under way,
        // which takes it in turn.)
        if (state_->holds == 0 && !state_->drainScheduled && runLoop_.isMainThread()) {
            // Setting the flag before unlocking keeps another thread's scheduleDrain from posting
            // a second drain meanwhile.
            state_->drainScheduled = true;
            deliverHere = true;
        }
    }
    // Delivers synchronously; the drain first takes anything queued earlier, so order is kept.
    if (deliverHere) return drain(state_);
    scheduleDrain();
}

void NotificationDispatcher::hold() {
    std::lock_guard lock(state_->mutex);
    ++state_->holds;
}

void NotificationDispatcher::release() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->holds == 0) return;  // an unmatched release changes nothing
        --state_->holds;
    }
    // The last release restarts delivery of whatever queued during the hold.
    scheduleDrain();
}

void NotificationDispatcher::scheduleDrain() {
    {
        std::lock_guard lock(state_->mutex);
        // Example: with holds 2, three pending and no drain posted, nothing is posted; the second
        // release brings holds to 0 and posts one drain.
        if (state_->holds > 0 || state_->pending.empty() || state_->drainScheduled) return;
        state_->drainScheduled = true;
    }
    // The task keeps State alive through its own shared_ptr, so it can run after the dispatcher is
    // gone.
    runLoop_.post([state = state_] { drain(state); });
}

void NotificationDispatcher::drain(const std::shared_ptr<State>& state) {
    for (;;) {
        DistributedNotification notification;
        std::vector<std::shared_ptr<Observer>> receivers;
        {
            std::lock_guard lock(state->mutex);
            // Every stop clears drainScheduled, so the next arrival or release starts a fresh
            // drain; a hold taken inside a callback stops delivery after the current notification.
            if (!state->alive || state->holds > 0 || state->pending.empty()) {
                state->drainScheduled = false;
                return;
            }
            notification = std::move(state->pending.front());
            state->pending.pop_front();
            for (const auto& [id, observer] : state->observers) {
                if (observer->name != notification.name) continue;
                // An observer that named an object gets only notifications for that object; one
                // with no object gets them all.
                if (observer->object && *observer->object != notification.object) continue;
                receivers.push_back(observer);
            }
        }
        // Callbacks run without the lock, so they may call add, remove, hold or arrived; observers
        // added meanwhile get only later notifications.
        for (const auto& observer : receivers) {
            if (observer->active) callGuarded(observer->callback, notification);
        }
    }
}

}  // namespace nuv
