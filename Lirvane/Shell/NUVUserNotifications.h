#pragma once

#include <memory>
#include <string>

#include "Lirvane/Shell/UserNotificationPresenter.h"
#include "platform/UserNotificationCenter.h"

namespace nuv {

// The process's user-notification bridge, reached from any thread. It posts to
// the UserNotificationPresenter given at construction, else to the one in the
// Platform registry at the moment of the call, else to the process-wide
// NotificationManager; with none of them the notification is logged.
class NUVUserNotifications {
public:
    // Under a lock: makes the shared bridge when there is none, and the
    // process-wide NotificationManager (with a new ComponentLoggerImpl) when
    // there is none and the Platform registry holds a UserNotificationCenter;
    // making the manager asks the centre for permission to show alerts.
    static NUVUserNotifications& sharedInstance();

    // How Nuv Edit names itself to the notification centre: "Nuv Edit", its
    // identifier as desktop entry, and its bundle's icon "NuvEdit_Mac.png"
    // when the bundle holds one.
    static UserNotificationSender notificationSender();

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
