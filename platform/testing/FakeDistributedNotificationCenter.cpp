/*
 * Simulates a message bus inside one process for tests. FakeNotificationBus hands out
 * FakeDistributedNotificationCenter connections, each with a fresh unique name. It keeps a map
 * from unique names to live centers, a map from claimed well-known names to their owning unique
 * names, and a log of every post. A center forwards posts and name claims to the bus, keeps its
 * observers in its own NotificationDispatcher, and the bus feeds that dispatcher when a post
 * reaches the center. One bus mutex guards the maps and the log, and each center holds the bus
 * alive through a shared pointer.
 */
#include "platform/testing/FakeDistributedNotificationCenter.h"

#include <algorithm>
#include <utility>

#include "platform/Error.h"

namespace nuv::testing {

// The constructor is private, so std::make_shared cannot reach it; make() is how a bus gets owned
// by a shared_ptr, which shared_from_this() in connect() requires.
std::shared_ptr<FakeNotificationBus> FakeNotificationBus::make() {
    return std::shared_ptr<FakeNotificationBus>(new FakeNotificationBus);
}

std::shared_ptr<FakeDistributedNotificationCenter> FakeNotificationBus::connect(RunLoop& runLoop) {
    std::string uniqueName;
    {
        std::lock_guard lock(mutex_);
        // The counter starts at 1, so the first connection is ":fake.1" and the next ":fake.2";
        // numbers are never reused, even after a center is destroyed.
        uniqueName = ":fake." + std::to_string(nextConnection_++);
    }
    // The center is built outside the lock and receives a shared pointer to the bus, so the bus
    // lives as long as any connection does.
    auto center = std::make_shared<FakeDistributedNotificationCenter>(shared_from_this(), uniqueName,
                                                                      runLoop);
    std::lock_guard lock(mutex_);
    // Only a raw pointer is kept; the center's destructor erases this entry through releaseAll,
    // which is what keeps the map from pointing at a destroyed center.
    connections_[uniqueName] = center.get();
    return center;
}

std::string FakeNotificationBus::ownerOf(const std::string& name) const {
    std::lock_guard lock(mutex_);
    // A live unique name owns itself. Once its center is gone, the lookup falls through to
    // owners_, where names starting with ':' can never be stored, so the result is empty.
    if (connections_.count(name)) return name;
    auto it = owners_.find(name);
    return it == owners_.end() ? std::string() : it->second;
}

std::vector<FakeNotificationBus::Posted> FakeNotificationBus::posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
}

std::vector<std::string> FakeNotificationBus::namesOf(const std::string& uniqueName) const {
    // Reads owners_ without locking, so the caller must already hold mutex_, as post() does.
    std::vector<std::string> names;
    for (const auto& [name, owner] : owners_)
        if (owner == uniqueName) names.push_back(name);
    return names;  // sorted: owners_ is ordered by name
}

void FakeNotificationBus::post(FakeDistributedNotificationCenter& sender,
                               const std::string& destination, DistributedNotification notification) {
    // Arrivals are queued under the bus lock so that every receiver sees the
    // posts in one order, as the bus gives them.
    std::lock_guard lock(mutex_);
    // The bus overwrites the sender fields, so whatever the center put there is discarded;
    // senderNames lists the well-known names the sender owns at the moment of posting.
    notification.sender = sender.uniqueName_;
    notification.senderNames = namesOf(sender.uniqueName_);
    // Logged before routing, so a post to an unowned or unknown destination still shows in
    // posted() although nobody receives it.
    posted_.push_back({destination, notification});
    auto deliverTo = [&](FakeDistributedNotificationCenter* receiver) {
        // A center gets the post only if at least one observer is registered there for this
        // notification name.
        if (receiver->dispatcher_.countFor(notification.name) > 0)
            receiver->dispatcher_.arrived(notification);
    };
    if (destination.empty()) {
        // An empty destination broadcasts to every connection, the sender included.
        for (auto& [name, receiver] : connections_) deliverTo(receiver);
        return;
    }
    // The destination may be a unique name or a well-known one: a name claimed by ":fake.2"
    // resolves to ":fake.2", while an unclaimed name makes the post drop silently.
    std::string owner = destination;
    if (!connections_.count(owner)) {
        auto it = owners_.find(destination);
        if (it == owners_.end()) return;
        owner = it->second;
    }
    auto it = connections_.find(owner);
    if (it != connections_.end()) deliverTo(it->second);
}

bool FakeNotificationBus::claim(const std::string& uniqueName, const std::string& name,
                                Error* error) {
    // Empty names and names starting with a colon have the unique-name form and are refused before
    // the lock is taken.
    if (name.empty() || name[0] == ':')
        return Error::report(error, Error("org.freedesktop.DBus.Error.InvalidArgs", 1,
                                          "not a well-known name: " + name));
    std::lock_guard lock(mutex_);
    // Claiming a name this connection already owns succeeds again with no change; only a different
    // owner makes the claim fail.
    auto [it, inserted] = owners_.emplace(name, uniqueName);
    if (!inserted && it->second != uniqueName)
        return Error::report(error, Error("com.nuv.Bus", 1, "the name " + name + " is already owned"));
    return true;
}

void FakeNotificationBus::releaseAll(const std::string& uniqueName) {
    std::lock_guard lock(mutex_);
    // Drops the connection and every well-known name it owned, so those names become claimable
    // again and later posts to them are dropped.
    connections_.erase(uniqueName);
    std::erase_if(owners_, [&](const auto& entry) { return entry.second == uniqueName; });
}

FakeDistributedNotificationCenter::FakeDistributedNotificationCenter(
    std::shared_ptr<FakeNotificationBus> bus, std::string uniqueName, RunLoop& runLoop)
    : bus_(std::move(bus)), uniqueName_(std::move(uniqueName)), dispatcher_(runLoop) {}

FakeDistributedNotificationCenter::~FakeDistributedNotificationCenter() {
    bus_->releaseAll(uniqueName_);
}

bool FakeDistributedNotificationCenter::postNotification(const std::string& name,
                                                         const std::string& object,
                                                         const plist::Dictionary& userInfo, Error*) {
    // The error argument is unused and a broadcast always reports success; the sender fields start
    // blank for the bus to fill in.
    bus_->post(*this, {}, DistributedNotification{name, object, userInfo, {}, {}});
    return true;
}

bool FakeDistributedNotificationCenter::postNotificationTo(const std::string& destination,
                                                           const std::string& name,
                                                           const std::string& object,
                                                           const plist::Dictionary& userInfo,
                                                           Error* error) {
    // Inside the bus an empty destination means everyone, so a directed post must name one; the
    // check happens before anything is logged.
    if (destination.empty())
        return Error::report(error, Error("com.nuv.Bus", 2, "a notification needs a destination"));
    bus_->post(*this, destination, DistributedNotification{name, object, userInfo, {}, {}});
    return true;
}

DistributedNotificationCenter::ObserverId FakeDistributedNotificationCenter::addObserver(
    const std::string& name, std::optional<std::string> object, Callback callback) {
    // Observers are kept per connection, so the bus delivers a post to this center only once an
    // observer is registered here for that name.
    return dispatcher_.add(name, std::move(object), std::move(callback));
}

void FakeDistributedNotificationCenter::removeObserver(ObserverId id) { dispatcher_.remove(id); }

bool FakeDistributedNotificationCenter::claimName(const std::string& wellKnownName, Error* error) {
    // The claim is made on behalf of this connection's unique name.
    return bus_->claim(uniqueName_, wellKnownName, error);
}

std::string FakeDistributedNotificationCenter::nameOwner(const std::string& wellKnownName) {
    return bus_->ownerOf(wellKnownName);
}

}  // namespace nuv::testing
