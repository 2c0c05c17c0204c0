#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/PropertyList.h"

namespace nuv {

struct Error;

// One notification as an observer receives it.
struct DistributedNotification {
    std::string name;
    // The sender's object text; the empty text when it gave none.
    std::string object;
    // Values keep their kind: data stays data, text stays text.
    plist::Dictionary userInfo;
    // The sender's unique bus name: where a reply to this one sender goes.
    std::string sender;
    // The well-known names the sender owned when it posted, sorted.
    std::vector<std::string> senderNames;

    // True when the sender owned `wellKnownName` when it posted. A receiver
    // that takes requests or replies only from one program checks this.
    bool senderOwns(std::string_view wellKnownName) const {
        return std::find(senderNames.begin(), senderNames.end(), wellKnownName) != senderNames.end();
    }
};

// Notifications between the programs of the user's session.
//
// Observer callbacks run on the main run loop, one notification at a time, in
// the order the notifications arrived. Every operation is callable from any
// thread; remove an observer on the main thread to be sure its callback does
// not run after removeObserver() returns.
class DistributedNotificationCenter {
public:
    using ObserverId = std::uint64_t;
    using Callback = std::function<void(const DistributedNotification&)>;

    virtual ~DistributedNotificationCenter() = default;

    // Posts to every observer of `name`.
    virtual bool postNotification(const std::string& name, const std::string& object,
                                  const plist::Dictionary& userInfo, Error* error = nullptr) = 0;

    // Posts to one receiver alone: `destination` is a program's bundle
    // identifier (the notification goes to the current owner of that name) or
    // a requester's unique name (DistributedNotification::sender). Nothing is
    // delivered when nobody owns the name.
    virtual bool postNotificationTo(const std::string& destination, const std::string& name,
                                    const std::string& object, const plist::Dictionary& userInfo,
                                    Error* error = nullptr) = 0;

    // Observes `name`; with an `object`, only notifications posted with that
    // object text (the empty text matches notifications posted without one).
    virtual ObserverId addObserver(const std::string& name, std::optional<std::string> object,
                                   Callback callback) = 0;
    // An unknown id is ignored.
    virtual void removeObserver(ObserverId id) = 0;

    // Holds delivery: notifications that arrive meanwhile wait and are
    // delivered in order once every hold() has had its release(). Nestable.
    virtual void hold() = 0;
    virtual void release() = 0;

    // This process's unique name on the bus (empty when it has no bus).
    virtual std::string uniqueName() const = 0;

    // Claims a well-known name for this process. False, with an error, when
    // another process owns it or the bus refuses; the claim is never queued.
    virtual bool claimName(const std::string& wellKnownName, Error* error = nullptr) = 0;

    // The unique name of the connection that owns `wellKnownName`; empty when
    // nobody does (or there is no bus).
    virtual std::string nameOwner(const std::string& wellKnownName) = 0;

    // The owner of `wellKnownName` as this center last heard of it from the
    // bus, without asking the bus (empty when nobody owns it); nothing when
    // the center does not follow the owners. What the bus itself answers may
    // be a moment ahead of it.
    virtual std::optional<std::string> followedNameOwner(const std::string& wellKnownName) const {
        (void)wellKnownName;
        return std::nullopt;
    }

    // From now on this process receives every notification through one
    // subscription (and follows the names' owners), instead of subscribing
    // anew for each observed name: adding and removing an observer then never
    // waits for the bus. For a program that observes a new name for every
    // request it makes; notifications that nobody here observes are dropped
    // on arrival. Call it on the main thread.
    virtual void subscribeToEveryName() {}

    bool nameHasOwner(const std::string& wellKnownName) { return !nameOwner(wellKnownName).empty(); }
};

}  // namespace nuv
