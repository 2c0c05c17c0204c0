/*
 * Wraps a UserNotificationCenter. The constructor installs a click handler and asks for permission
 * to show alerts. addNotification turns each notice into a request whose result comes back later
 * through a callback. Those callbacks capture only the shared logger, so they can still run after
 * the manager is destroyed. With no centre given or found in the Platform registry, each step logs
 * an error and returns.
 */
#include "Lirvane/Shell/NotificationManager.h"

#include "Lirvane/Shell/ComponentLoggerImpl.h"
#include "platform/Platform.h"

namespace nuv {

NotificationManager::NotificationManager(std::shared_ptr<ComponentLogger> logger,
                                         std::shared_ptr<UserNotificationCenter> center)
    : logger_(logger ? std::move(logger) : std::make_shared<ComponentLoggerImpl>()),
      center_(center ? std::move(center) : Platform::find<UserNotificationCenter>()) {
    // The answers come on the centre's thread, possibly after the manager has
    // gone: they hold the logger, not the manager.
    std::shared_ptr<ComponentLogger> log = logger_;
    // The click handler is installed only when a centre exists; it logs exactly what
    // userNotificationCenter logs.
    if (center_)
        center_->setResponseHandler([log](const std::string& identifier) { didReceive(*log, identifier); });
    logger_->info("Requesting authorization");
    if (!center_) {
        logger_->error("Authorization error: no notification centre");
        return;
    }
    // There are three outcomes: granted; refused with an error, whose description is logged; and
    // refused with no error, logged as an unexpected state.
    center_->requestAuthorization([log](bool granted, std::optional<Error> error) {
        if (granted)
            log->info("Authorization granted");
        else if (error)
            log->error("Authorization error: " + error->description());
        else
            log->error("Authorization unexpected state");
    });
}

void NotificationManager::postNotificationWithTitle(const std::string& title, const std::string& message) {
    // The identifier and the title are one string, so two posts titled "Saved" both carry the
    // identifier "Saved".
    addNotification(title, title, message);
}

void NotificationManager::addNotification(const std::string& identifier, const std::string& title,
                                          const std::string& body) {
    UserNotificationRequest request{identifier, title, body};
    if (!center_) {
        logger_->error("Error adding notification " + request.description() + ": no notification centre");
        return;
    }
    std::shared_ptr<ComponentLogger> log = logger_;
    // The description is built once, before the request is handed over, so the completion handler
    // can log it without keeping the request.
    const std::string description = request.description();
    center_->addRequest(request, [log, description](std::optional<Error> error) {
        if (error)
            log->error("Error adding notification " + description + ": " + error->description());
        else
            log->info("Added notification " + description);
    });
}

void NotificationManager::userNotificationCenter(const std::string& identifier) {
    didReceive(*logger_, identifier);
}

void NotificationManager::didReceive(ComponentLogger& logger, const std::string& identifier) {
    logger.info("Did receive notification id=" + identifier);
}

}  // namespace nuv
