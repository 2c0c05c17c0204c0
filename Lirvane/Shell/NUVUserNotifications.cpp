/*
 * Posts user notifications through the first sender that exists: an injected presenter, the
 * registry's UserNotificationPresenter, or a shared NotificationManager. With none of these, the
 * notification is only logged. sharedInstance() creates the NotificationManager the first time a
 * UserNotificationCenter is found in the registry, then keeps it until the process ends.
 */
#include "Lirvane/Shell/NUVUserNotifications.h"

#include <atomic>
#include <exception>
#include <mutex>

#include "Lirvane/Shell/ComponentLoggerImpl.h"
#include "Lirvane/Shell/NotificationManager.h"
#include "common/NuvIdentifiers.h"
#include "logging/Log.h"
#include "platform/Platform.h"

namespace nuv {
namespace {

// Made once, by sharedInstance(), and kept until the process ends.
std::atomic<NotificationManager*> sharedManager{nullptr};

}  // namespace

NUVUserNotifications& NUVUserNotifications::sharedInstance() {
    static std::mutex classLock;
    // The lock makes the check and the creation of sharedManager one step, so concurrent first
    // calls cannot create two managers.
    std::lock_guard lock(classLock);
    static NUVUserNotifications* const instance = new NUVUserNotifications;  // lives until the process ends
    // A call made before a UserNotificationCenter is registered leaves sharedManager null, and a
    // later call tries again.
    if (!sharedManager.load() && Platform::find<UserNotificationCenter>())
        sharedManager.store(new NotificationManager(std::make_shared<ComponentLoggerImpl>()));
    return *instance;
}

UserNotificationSender NUVUserNotifications::notificationSender() {
    UserNotificationSender sender{"Nuv Edit", kNuvEditBundleIdentifier, {}};
    // The icon is set only when the bundle has the resource; otherwise it stays empty.
    if (auto icon = Platform::mainBundle().pathForResource("NuvEdit_Mac", "png")) sender.icon = *icon;
    return sender;
}

NUVUserNotifications::NUVUserNotifications(std::shared_ptr<UserNotificationPresenter> presenter)
    : presenter_(std::move(presenter)) {}

void NUVUserNotifications::postNotificationWithTitle(const std::string& title, const std::string& text) {
    try {
        // The injected presenter comes first, and failing that the registry's presenter at the
        // time of the call.
        if (auto presenter = presenter_ ? presenter_ : Platform::find<UserNotificationPresenter>()) {
            presenter->addNotification(title, title, text);
        } else if (NotificationManager* manager = sharedManager.load()) {
            manager->postNotificationWithTitle(title, text);
        } else {
            NV_LOG_INFO("[NUVUserNotifications] - notification not shown: {} - {}", title, text);
        }
    } catch (const std::exception& e) {
        NV_LOG_ERROR("[NUVUserNotifications] - posting a notification failed: {}", e.what());
    } catch (...) {
        NV_LOG_ERROR("[NUVUserNotifications] - posting a notification failed");
    }
}

}  // namespace nuv
