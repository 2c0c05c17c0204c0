#pragma once

#include <memory>
#include <string>

#include "Lirvane/Shell/AlertPresenter.h"

namespace nuv {

// The process's alert presenter, reached from any thread. Error and warning
// alerts are handed to the main thread without waiting; the consent prompt
// runs there while its caller waits for the answer.
//
// The alerts go to the AlertPresenter given at construction, or else to the
// one in the Platform registry at the moment of the call. With none (or with
// no main run loop) an alert is only logged and a consent prompt refuses.
//
// While an alert or prompt is open, the delivery of the registry's
// DistributedNotificationCenter is held: incoming requests wait and are
// delivered in order once it has closed.
class NUVAlertMessages {
public:
    static NUVAlertMessages& sharedInstance();

    explicit NUVAlertMessages(std::shared_ptr<AlertPresenter> presenter = nullptr);
    NUVAlertMessages(const NUVAlertMessages&) = delete;
    NUVAlertMessages& operator=(const NUVAlertMessages&) = delete;

    void displayErrorWindowWithTitle(const std::string& title, const std::string& message);
    void displayWarningWindowWithTitle(const std::string& title, const std::string& message);

    // True only when the user chose "Approve": a prompt that is denied, closed
    // any other way or cannot be shown grants nothing.
    bool displayConsentWindowWithTitle(const std::string& title, const std::string& message);

private:
    std::shared_ptr<AlertPresenter> presenter() const;
    void display(AlertStyle style, const std::string& title, const std::string& message);

    std::shared_ptr<AlertPresenter> presenter_;
};

}  // namespace nuv
