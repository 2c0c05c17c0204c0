#pragma once

#include <filesystem>
#include <memory>

#include "Lirvane/Shell/AlertPresenter.h"

namespace nuv {

// Nuv Edit's alerts and consent prompts on Qt Widgets: a message box titled
// "Nuv Edit" whose text is the alert's title and whose informative text is its
// message, both shown as plain text, with Nuv Edit's icon: the PNG file given
// at construction stands for the alert's icon "NuvEdit_Mac.icns" (the style's
// information icon when it cannot be read). An error or warning
// has one OK button; a consent prompt has "Deny" then "Approve", "Deny" the
// default, and Escape, closing the window or quitting refuse. "Approve" takes
// no click or key before `guardMilliseconds` have passed since its prompt
// appeared: a page chooses when the prompt comes up, and keys meant for
// another window must not approve it.
//
// Alerts come up raised, activated and above other windows, one at a time in
// the order of the calls: one asked for while another is open waits for it to
// close. A run returns only when its own alert has closed (a queued one
// included), turning the event loop meanwhile. Runs nest on the one thread:
// a run whose alert has closed returns once the runs started inside its loop
// (alerts asked for while it was open) have returned.
//
// Main thread only, with a QApplication. With no display (Qt's offscreen or
// minimal platform, or neither DISPLAY nor WAYLAND_DISPLAY) an alert is only
// logged and a consent prompt refuses at once.
class QtAlertPresenter final : public AlertPresenter {
public:
    explicit QtAlertPresenter(std::filesystem::path iconFile, int guardMilliseconds = 1000,
                              bool requireDisplay = true);
    ~QtAlertPresenter() override;
    QtAlertPresenter(const QtAlertPresenter&) = delete;
    QtAlertPresenter& operator=(const QtAlertPresenter&) = delete;

    void runAlert(AlertStyle style, const AlertContent& content) override;
    ConsentChoice runConsent(const AlertContent& content) override;

    // Quitting: ends the open alert and every queued one (a prompt so ended
    // refuses), and every later run returns at once, a prompt refused. Main
    // thread. An event loop of a run that ends without its alert having closed
    // (QCoreApplication::exit() ends every loop) counts as quitting too.
    void dismissAll();

    static bool hasDisplay();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace nuv
