#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/Error.h"

namespace nuv {

// A notice handed to the desktop's notification centre: delivered at once,
// with no trigger. Text is plain: the centre quotes what its server would
// otherwise read as markup.
struct UserNotificationRequest {
    // Names the notice to the centre: a later request with the same identifier
    // replaces it while it is still shown.
    std::string identifier;
    std::string title;
    std::string body;

    // "identifier: <id>, title: <title>, body: <body>", for log lines.
    std::string description() const {
        return "identifier: " + identifier + ", title: " + title + ", body: " + body;
    }
};

// How a program names itself to the notification centre.
struct UserNotificationSender {
    std::string applicationName;
    // The desktop entry (without ".desktop") that stands for the program.
    std::string desktopEntry;
    // The program's icon; empty for none.
    std::filesystem::path icon;
};

// The desktop's notification centre. Every operation returns at once and
// answers later, on a thread of the centre's own; answers never throw into
// the centre.
class UserNotificationCenter {
public:
    // `granted`, or not granted with the centre's error, or (rarely) neither:
    // not granted and no error.
    using AuthorizationCompletion = std::function<void(bool granted, std::optional<Error> error)>;
    // No error when the centre took the notice.
    using AddCompletion = std::function<void(std::optional<Error> error)>;
    // The identifier of a notice the user clicked.
    using ResponseHandler = std::function<void(const std::string& identifier)>;

    virtual ~UserNotificationCenter() = default;

    // Asks to show alerts (no sound, no badge).
    virtual void requestAuthorization(AuthorizationCompletion completion) = 0;

    // Adds a notice; requests reach the centre in call order.
    virtual void addRequest(const UserNotificationRequest& request, AddCompletion completion) = 0;

    // Who hears the user's responses from now on (one handler; null for none).
    virtual void setResponseHandler(ResponseHandler handler) = 0;
};

}  // namespace nuv
