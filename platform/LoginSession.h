#pragma once

#include <functional>

namespace nuv {

// The user's login session: whether it is the active one (the user is at it,
// not switched away).
class LoginSession {
public:
    // Called on the main run loop with the new state each time the session
    // becomes active or stops being active.
    using Observer = std::function<void(bool active)>;

    virtual ~LoginSession() = default;

    virtual bool isActive() = 0;
    // One observer; a second call replaces the first.
    virtual void observe(Observer observer) = 0;
};

}  // namespace nuv
