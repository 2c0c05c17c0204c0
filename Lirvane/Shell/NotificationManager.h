#pragma once

#include <memory>
#include <string>

#include "Lirvane/Shell/ComponentLogger.h"
#include "Lirvane/Shell/UserNotificationPresenter.h"
#include "platform/UserNotificationCenter.h"

namespace nuv {

// Posts Nuv Edit's notices to the desktop's notification centre and hears the
// user's clicks on them. Made, it asks the centre for permission to show
// alerts; every outcome is only logged, through the ComponentLogger.
// Callable from any thread.
class NotificationManager final : public UserNotificationPresenter {
public:
    // `center`: none for the one in the Platform registry. With neither,
    // notices are logged and dropped.
    explicit NotificationManager(std::shared_ptr<ComponentLogger> logger,
                                 std::shared_ptr<UserNotificationCenter> center = nullptr);
    NotificationManager(const NotificationManager&) = delete;
    NotificationManager& operator=(const NotificationManager&) = delete;

    // A notice whose identifier is its title: it takes the place of a live
    // one with the same title. Returns at once.
    void postNotificationWithTitle(const std::string& title, const std::string& message);

    void addNotification(const std::string& identifier, const std::string& title,
                         const std::string& body) override;

    // The centre tells that the user clicked the notice `identifier`.
    void userNotificationCenter(const std::string& identifier);

private:
    // What a click does: one line, nothing else.
    static void didReceive(ComponentLogger& logger, const std::string& identifier);

    std::shared_ptr<ComponentLogger> logger_;
    std::shared_ptr<UserNotificationCenter> center_;
};

}  // namespace nuv
