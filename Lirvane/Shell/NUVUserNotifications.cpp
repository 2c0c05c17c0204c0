#include "Lirvane/Shell/NUVUserNotifications.h"

#include <exception>

#include "logging/Log.h"
#include "platform/Platform.h"

namespace nuv {

NUVUserNotifications& NUVUserNotifications::sharedInstance() {
    static NUVUserNotifications* instance = new NUVUserNotifications;  // lives until the process ends
    return *instance;
}

NUVUserNotifications::NUVUserNotifications(std::shared_ptr<UserNotificationPresenter> presenter)
    : presenter_(std::move(presenter)) {}

void NUVUserNotifications::postNotificationWithTitle(const std::string& title, const std::string& text) {
    auto presenter = presenter_ ? presenter_ : Platform::find<UserNotificationPresenter>();
    if (!presenter) {
        NV_LOG_INFO("[NUVUserNotifications] - notification not shown: {} - {}", title, text);
        return;
    }
    try {
        presenter->addNotification(title, title, text);
    } catch (const std::exception& e) {
        NV_LOG_ERROR("[NUVUserNotifications] - posting a notification failed: {}", e.what());
    } catch (...) {
        NV_LOG_ERROR("[NUVUserNotifications] - posting a notification failed");
    }
}

}  // namespace nuv
