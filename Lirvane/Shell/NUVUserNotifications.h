#pragma once

#include <memory>
#include <string>

#include "Lirvane/Shell/UserNotificationPresenter.h"

namespace nuv {

// The process's user-notification bridge, reached from any thread. It posts to
// the UserNotificationPresenter given at construction, or else to the one in
// the Platform registry at the moment of the call; with none the notification
// is logged.
class NUVUserNotifications {
public:
    static NUVUserNotifications& sharedInstance();

    explicit NUVUserNotifications(std::shared_ptr<UserNotificationPresenter> presenter = nullptr);
    NUVUserNotifications(const NUVUserNotifications&) = delete;
    NUVUserNotifications& operator=(const NUVUserNotifications&) = delete;

    // Posts from the calling thread without waiting; the title is also the
    // notification's identifier. No outcome reaches the caller.
    void postNotificationWithTitle(const std::string& title, const std::string& text);

private:
    std::shared_ptr<UserNotificationPresenter> presenter_;
};

}  // namespace nuv
