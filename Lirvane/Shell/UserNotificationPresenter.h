#pragma once

#include <string>

namespace nuv {

// The port that hands user notifications to the desktop's notification
// service. Called from any thread; it returns without waiting for the outcome.
class UserNotificationPresenter {
public:
    virtual ~UserNotificationPresenter() = default;

    // A notification delivered at once, with no trigger. `identifier` names
    // it to the service (a later one with the same identifier replaces it).
    virtual void addNotification(const std::string& identifier, const std::string& title,
                                 const std::string& body) = 0;
};

}  // namespace nuv
