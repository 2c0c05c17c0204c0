#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/UserNotificationCenter.h"

namespace nuv {

struct DBusUserNotificationOptions {
    // A call the server has not answered by then has failed.
    std::chrono::milliseconds replyTimeout{10000};
    // Empty: the process's shared session-bus connection; otherwise a
    // connection of its own under that name (tests).
    std::string connectionName;
};

// The notification centre of the desktop: org.freedesktop.Notifications on
// the session bus.
//
// Authorization reads the server's capabilities (GetCapabilities): an
// answer grants it, a bus error is the error, an answer of the wrong shape is
// neither. The capabilities are read again whenever the name changes owner.
// A notice is a Notify call that names the sender (application name, icon as
// a file URI, "desktop-entry" hint), asks for no sound and the server's
// default time-out, offers the "default" action (a click on the notice) when
// the server lists "actions", and replaces the live notice with the same
// identifier. Its body is quoted for servers that list "body-markup".
//
// One thread of the centre's own makes every call, in the order of the
// requests, one at a time, so a notice knows the server's id of the one it
// replaces; the answers and the user's clicks are handed over on that
// thread. Signals count only when the name's current owner sent them.
//
// Make it once a QCoreApplication exists; it stops its thread when it goes,
// or when the QCoreApplication goes, whichever comes first.
class DBusUserNotificationCenter final : public UserNotificationCenter {
public:
    explicit DBusUserNotificationCenter(UserNotificationSender sender,
                                        DBusUserNotificationOptions options = {});
    ~DBusUserNotificationCenter() override;

    DBusUserNotificationCenter(const DBusUserNotificationCenter&) = delete;
    DBusUserNotificationCenter& operator=(const DBusUserNotificationCenter&) = delete;

    void requestAuthorization(AuthorizationCompletion completion) override;
    void addRequest(const UserNotificationRequest& request, AddCompletion completion) override;
    void setResponseHandler(ResponseHandler handler) override;

    static constexpr const char* Service = "org.freedesktop.Notifications";
    static constexpr const char* ObjectPath = "/org/freedesktop/Notifications";
    static constexpr const char* Interface = "org.freedesktop.Notifications";

    // The text quoted for a body-markup server: &, < and > become entities.
    static std::string escapeMarkup(const std::string& text);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace nuv
