/*
 * Shows error, warning and consent alerts through an AlertPresenter on the main run loop. Error
 * and warning alerts are posted and the caller goes on. The consent prompt writes the user's
 * choice into a shared ConsentChoice, which the caller reads once the prompt has run. Every alert
 * runs inside a DeliveryHold, so incoming requests wait until the window closes. Any exception
 * thrown while showing an alert is caught and logged inside the posted task.
 */
#include "Lirvane/Shell/NUVAlertMessages.h"

#include <exception>

#include "Lirvane/Shell/DeliveryHold.h"
#include "logging/Log.h"
#include "platform/DistributedNotificationCenter.h"
#include "platform/Platform.h"
#include "platform/RunLoop.h"

namespace nuv {
namespace {

// Adds the fixed icon name and accessibility identifier that every alert carries.
AlertContent contentOf(const std::string& title, const std::string& message) {
    return AlertContent{title, message, std::string(kAlertIconName),
                        std::string(kAlertAccessibilityIdentifier)};
}

const char* styleName(AlertStyle style) { return style == AlertStyle::Error ? "error" : "warning"; }

}  // namespace

NUVAlertMessages& NUVAlertMessages::sharedInstance() {
    // Made with no presenter, so each alert looks one up in the registry at the time of the call.
    static NUVAlertMessages* instance = new NUVAlertMessages;  // lives until the process ends
    return *instance;
}

NUVAlertMessages::NUVAlertMessages(std::shared_ptr<AlertPresenter> presenter)
    : presenter_(std::move(presenter)) {}

std::shared_ptr<AlertPresenter> NUVAlertMessages::presenter() const {
    return presenter_ ? presenter_ : Platform::find<AlertPresenter>();
}

void NUVAlertMessages::displayErrorWindowWithTitle(const std::string& title, const std::string& message) {
    display(AlertStyle::Error, title, message);
}

void NUVAlertMessages::displayWarningWindowWithTitle(const std::string& title,
                                                     const std::string& message) {
    display(AlertStyle::Warning, title, message);
}

void NUVAlertMessages::display(AlertStyle style, const std::string& title, const std::string& message) {
    auto shown = presenter();
    if (!shown || !Platform::hasRunLoop()) {
        NV_LOG_WARNING("[NUVAlertMessages] - {} alert not shown: {} - {}", styleName(style), title,
                       message);
        return;
    }
    // The task captures its own copy of the presenter pointer and of the content, so it does not
    // depend on the caller's arguments once it runs. Being noexcept, it must catch every exception
    // itself.
    Platform::runLoop().post([shown, style, content = contentOf(title, message)]() noexcept {
        try {
            NV_LOG_DEBUG("==> {} ==> {}", content.title, content.message);
            // DeliveryHold releases delivery in its destructor, so an alert that throws still lets
            // held requests through.
            DeliveryHold hold;
            shown->runAlert(style, content);
        } catch (const std::exception& e) {
            NV_LOG_ERROR("[NUVAlertMessages] - showing an alert failed: {}", e.what());
        } catch (...) {
            NV_LOG_ERROR("[NUVAlertMessages] - showing an alert failed");
        }
    });
}

bool NUVAlertMessages::displayConsentWindowWithTitle(const std::string& title,
                                                     const std::string& message) {
    auto shown = presenter();
    if (!shown || !Platform::hasRunLoop()) {
        NV_LOG_WARNING("[NUVAlertMessages] - consent prompt not shown, refused: {} - {}", title,
                       message);
        return false;
    }
    // A prompt that never runs (the loop is gone) leaves the answer as refused.
    auto choice = std::make_shared<ConsentChoice>(ConsentChoice::Closed);
    auto run = [shown, choice, content = contentOf(title, message)]() noexcept {
        try {
            NV_LOG_DEBUG("==> {} ==> {}", content.title, content.message);
            DeliveryHold hold;
            *choice = shown->runConsent(content);
        } catch (const std::exception& e) {
            NV_LOG_ERROR("[NUVAlertMessages] - showing the consent prompt failed: {}", e.what());
        } catch (...) {
            NV_LOG_ERROR("[NUVAlertMessages] - showing the consent prompt failed");
        }
    };
    RunLoop& loop = Platform::runLoop();
    // On the main thread the prompt runs inline. Other threads post it and block until it has run.
    if (loop.isMainThread())
        run();
    else
        loop.postAndWait(run);
    return *choice == ConsentChoice::Approve;
}

}  // namespace nuv
