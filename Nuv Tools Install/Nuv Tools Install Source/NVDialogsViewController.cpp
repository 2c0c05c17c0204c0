/*
 * Builds the installer's four stacked pages, namely the update prompt, the install prompt, the
 * progress view and the wrap-up, and fills their texts. It also turns button presses into at most
 * one install, update or uninstall run. A press picks the action, shows the progress page and
 * schedules the run on the run loop. The run's outcome becomes the exit status that the wrap-up's
 * OK button or a window close passes to the terminate callback. Progress notifications from the
 * default center move the bar while the run goes on. Missing runs, run loop or terminate callback
 * fall back to the shared install manager, the platform run loop and QCoreApplication::exit.
 */
#include "Nuv Tools Install/Nuv Tools Install Source/NVDialogsViewController.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QWidget>

#include <cmath>

#include "Nuv Tools Install/Nuv Tools Install Source/NVFileOps.h"
#include "Nuv Tools Install/Nuv Tools Install Source/NVInstallerTexts.h"
#include "logging/Log.h"
#include "platform/Platform.h"

namespace nuv {
namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

// Labels show plain text and wrap. A title is bold and 1.3 times the base size, so a 10-point font
// becomes 13 points.
QLabel* makeLabel(QWidget* parent, const char* name, bool title) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    if (title) {
        QFont font = label->font();
        font.setBold(true);
        font.setPointSizeF(font.pointSizeF() * 1.3);
        label->setFont(font);
    }
    return label;
}

QPushButton* makeButton(QWidget* parent, const char* name) {
    auto* button = new QPushButton(parent);
    button->setObjectName(name);
    // With autoDefault off, a focused button does not become the default one.
    button->setAutoDefault(false);
    return button;
}

// A button sized to fit its title.
void sizeToFit(QPushButton* button) { button->setFixedSize(button->sizeHint()); }

// Pages are added to the stack in call order, so buildViews fixes the stack's page order.
QWidget* makeView(QStackedWidget* stack, const char* name) {
    auto* view = new QWidget(stack);
    view->setObjectName(name);
    stack->addWidget(view);
    return view;
}

// Gives the same numbers as the kInstallerExit constants: 0 for success, 1 for failure and 2 for
// refusal. A value outside the three enumerators counts as 1.
int statusOf(NVRunOutcome outcome) {
    switch (outcome) {
        case NVRunOutcome::Succeeded: return 0;
        case NVRunOutcome::Failed: return 1;
        case NVRunOutcome::Refused: return 2;
    }
    return 1;
}

}  // namespace

// These forward to the shared install manager and are the runs used when none are injected.
NVRunOutcome NVSharedInstallManagerRuns::installNuvEdit(const plist::Dictionary& options) {
    return NVInstallManager::sharedInstallManager().installNuvEdit(options);
}
NVRunOutcome NVSharedInstallManagerRuns::updateNuvEdit(const plist::Dictionary& options) {
    return NVInstallManager::sharedInstallManager().updateNuvEdit(options);
}
NVRunOutcome NVSharedInstallManagerRuns::uninstallNuvEdit(const plist::Dictionary& options) {
    return NVInstallManager::sharedInstallManager().uninstallNuvEdit(options);
}

// The views are built before the observer is added so that a progress notification always finds
// progressIndicator_. The observation token is kept so the destructor can remove it.
NVDialogsViewController::NVDialogsViewController(std::shared_ptr<NVInstallRuns> runs, std::shared_ptr<RunLoop> runLoop,
                                                 Terminate terminate)
    : runs_(std::move(runs)), runLoop_(std::move(runLoop)), terminate_(std::move(terminate)) {
    if (!runs_) runs_ = std::make_shared<NVSharedInstallManagerRuns>();
    // The platform run loop is borrowed, not owned: the empty deleter leaves it alive when the
    // controller goes.
    if (!runLoop_) runLoop_ = std::shared_ptr<RunLoop>(&Platform::runLoop(), [](RunLoop*) {});
    if (!terminate_) terminate_ = [](int status) { QCoreApplication::exit(status); };
    installAction_ = NVInstallActionNone;
    buildViews();
    progressObservation_ = InstallerNotificationCenter::defaultCenter().addObserver(
        kUpdateProgressIndicatorNotification,
        [this](const InstallerNotification& notification) { updateProgressIndicator(notification); });
}

// Removing the observer stops notifications from reaching this object after it is gone, and a
// pending timer is cancelled so its lambda never runs with a dangling this.
NVDialogsViewController::~NVDialogsViewController() {
    InstallerNotificationCenter::defaultCenter().removeObserver(progressObservation_);
    if (scheduledRun_) runLoop_->cancelTimer(*scheduledRun_);
    // Once the view is placed in the window, its Qt parent deletes it; only a view that was never
    // placed is deleted here.
    if (view_ && !view_->parent()) delete view_.data();
}

// Every widget is parented to its page and each page to the stack, so Qt deletes the whole tree
// with view_.
void NVDialogsViewController::buildViews() {
    view_ = new QWidget;
    view_->setObjectName("NVDialogsViewController");
    auto* outer = new QVBoxLayout(view_);
    outer->setContentsMargins(0, 0, 0, 0);
    stack_ = new QStackedWidget(view_);
    outer->addWidget(stack_);

    // The update prompt, the install prompt, the progress view and the
    // wrap-up, in the order the views are loaded.
    uninstallView_ = makeView(stack_, "UninstallPromptView");
    uninstallTitleLabel_ = makeLabel(uninstallView_, "uninstallTitleLabel", true);
    uninstallLabel_ = makeLabel(uninstallView_, "uninstallLabel", false);
    uninstallButton_ = makeButton(uninstallView_, "uninstallButton");
    updateButton_ = makeButton(uninstallView_, "updateButton");
    cancel2Button_ = makeButton(uninstallView_, "cancel2Button");
    {
        auto* layout = new QVBoxLayout(uninstallView_);
        layout->addWidget(uninstallTitleLabel_);
        layout->addWidget(uninstallLabel_);
        layout->addStretch();
        auto* buttons = new QHBoxLayout;
        buttons->addWidget(uninstallButton_);
        buttons->addStretch();
        buttons->addWidget(cancel2Button_);
        buttons->addWidget(updateButton_);
        layout->addLayout(buttons);
    }

    installView_ = makeView(stack_, "InstallPromptView");
    installTitleLabel_ = makeLabel(installView_, "installTitleLabel", true);
    installLabel_ = makeLabel(installView_, "installLabel", false);
    cancelButton_ = makeButton(installView_, "cancelButton");
    continueButton_ = makeButton(installView_, "continueButton");
    {
        auto* layout = new QVBoxLayout(installView_);
        layout->addWidget(installTitleLabel_);
        layout->addWidget(installLabel_);
        layout->addStretch();
        auto* buttons = new QHBoxLayout;
        buttons->addStretch();
        buttons->addWidget(cancelButton_);
        buttons->addWidget(continueButton_);
        layout->addLayout(buttons);
    }

    progressView_ = makeView(stack_, "ProgressIndicatorView");
    progressLabel_ = makeLabel(progressView_, "progressLabel", false);
    progressIndicator_ = new QProgressBar(progressView_);
    progressIndicator_->setObjectName("progressIndicator");
    progressIndicator_->setRange(0, 100);
    progressIndicator_->setValue(0);
    progressViewButton_ = makeButton(progressView_, "progressViewButton");
    {
        auto* layout = new QVBoxLayout(progressView_);
        layout->addWidget(progressLabel_);
        layout->addWidget(progressIndicator_);
        layout->addStretch();
        auto* buttons = new QHBoxLayout;
        buttons->addStretch();
        buttons->addWidget(progressViewButton_);
        layout->addLayout(buttons);
    }

    wrapupView_ = makeView(stack_, "WrapUpView");
    wrapUpTitleLabel_ = makeLabel(wrapupView_, "wrapUpTitleLabel", true);
    wrapUpLabel_ = makeLabel(wrapupView_, "wrapUpLabel", false);
    okButton_ = makeButton(wrapupView_, "okButton");
    {
        auto* layout = new QVBoxLayout(wrapupView_);
        layout->addWidget(wrapUpTitleLabel_);
        layout->addWidget(wrapUpLabel_);
        layout->addStretch();
        auto* buttons = new QHBoxLayout;
        buttons->addStretch();
        buttons->addWidget(okButton_);
        layout->addLayout(buttons);
    }

    // The connection's context is the button, so it ends when the button is destroyed. The member
    // pointer lets one lambda serve all seven buttons.
    auto wire = [this](QPushButton* button, void (NVDialogsViewController::*action)()) {
        QObject::connect(button, &QPushButton::clicked, button, [this, action] { (this->*action)(); });
    };
    wire(continueButton_, &NVDialogsViewController::installButtonPressed);
    wire(cancelButton_, &NVDialogsViewController::cancelInstallButtonPressed);
    wire(updateButton_, &NVDialogsViewController::updateButtonPressed);
    wire(uninstallButton_, &NVDialogsViewController::uninstallButtonPressed);
    wire(cancel2Button_, &NVDialogsViewController::confirmCancelButtonPressed);
    wire(progressViewButton_, &NVDialogsViewController::progressCancelButtonPressed);
    wire(okButton_, &NVDialogsViewController::wrapupButtonPressed);
}

// Switching the stack's current page is the only navigation between prompts, so only one page is
// visible at a time.
void NVDialogsViewController::show(QWidget* view) {
    stack_->setCurrentWidget(view);
    view_->update();
}

// ------------------------------------------------------------------ texts

void NVDialogsViewController::localizeInstallPromptView() {
    NV_LOG_DEBUG("NVDialogsViewController::localizeInstallPromptView");
    installTitleLabel_->setText(qt(NVLocalizedText("Welcome to the %@ Installer", {kInstallerName})));
    installLabel_->setText(qt(NVLocalizedText("Click Continue to install %@ on your computer.", {kInstallerName})));
    cancelButton_->setText(qt(NVLocalizedString("Cancel")));
    continueButton_->setText(qt(NVLocalizedString("Continue")));
    sizeToFit(cancelButton_);
    sizeToFit(continueButton_);
}

// The uninstallLabel_ text and the update button title are not set here; the caller sets them
// first. updateButton_ is sized to fit whatever title it already has.
void NVDialogsViewController::localizeUninstallPromptView() {
    NV_LOG_DEBUG("NVDialogsViewController::localizeUninstallPromptView");
    uninstallTitleLabel_->setText(qt(NVLocalizedText("Welcome to the %@ Installer", {kInstallerName})));
    uninstallButton_->setText(qt(NVLocalizedString("Uninstall")));
    cancel2Button_->setText(qt(NVLocalizedString("Cancel")));
    sizeToFit(uninstallButton_);
    sizeToFit(cancel2Button_);
    sizeToFit(updateButton_);
}

void NVDialogsViewController::localizeProgressIndicatorView(const std::string& text) {
    NV_LOG_DEBUG("NVDialogsViewController::localizeProgressIndicatorView");
    progressViewButton_->setText(qt(NVLocalizedString("Cancel")));
    sizeToFit(progressViewButton_);
    progressLabel_->setText(qt(text));
}

void NVDialogsViewController::localizeWrapUpView(const std::string& text) {
    localizeWrapUpView(text, std::nullopt);
}

// Without a title, the wrap-up reads "Finished!"; showWrapUpPrompt passes "Error" when there is an
// error.
void NVDialogsViewController::localizeWrapUpView(const std::string& text, const std::optional<std::string>& title) {
    NV_LOG_DEBUG("NVDialogsViewController::localizeWrapUpView");
    wrapUpTitleLabel_->setText(qt(title ? *title : NVLocalizedString("Finished!")));
    wrapUpLabel_->setText(qt(text));
    okButton_->setText(qt(NVLocalizedString("OK")));
    sizeToFit(okButton_);
}

// Without an error, the success text depends on the action, and NVInstallActionNone gives an empty
// text. With an error, the text names the action, then the message, the domain and the code. The
// rollback sentence is appended only when a rollback completed.
std::string NVDialogsViewController::getWrapUpText() const {
    NV_LOG_DEBUG("NVDialogsViewController::updateWrapUpText");
    if (!installError_) {
        switch (installAction_) {
            case NVInstallActionUninstall:
                return NVLocalizedText("%@ has been successfully uninstalled.", {kInstallerName});
            case NVInstallActionUpdate:
                return NVLocalizedText("%@ has been successfully updated.", {kInstallerName});
            case NVInstallActionInstall:
                return NVLocalizedText("%@ has been successfully installed.", {kInstallerName});
            default:
                NV_LOG_WARNING("Hit undefined install action when generating success result string.");
                return {};
        }
    }
    std::string action;
    switch (installAction_) {
        case NVInstallActionUninstall: action = NVLocalizedString("uninstall"); break;
        case NVInstallActionUpdate: action = NVLocalizedString("update"); break;
        case NVInstallActionInstall: action = NVLocalizedString("install"); break;
        default:
            NV_LOG_WARNING("Hit undefined install action when generating error result string.");
            action = "install";
            break;
    }
    // The code is filled in as text like the other values: code -43 appears as "-43".
    const std::string code = std::to_string(installError_->code);
    std::string text = NVLocalizedText(
        "There was an error during the %@ process:\r\n%@ (%@, %d)\r\n\r\nPlease contact your system administrator "
        "for assistance.",
        {action, installError_->message, installError_->domain, code});
    if (didRollBack_)
        text = NVFillText("%@\r\n\r\n%@",
                          {text, NVLocalizedString("The previous version of the application has been restored.")});
    return text;
}

// ------------------------------------------------------------------ views

void NVDialogsViewController::showInstallPrompt() {
    NV_LOG_DEBUG("NVDialogsViewController::showInstallPrompt");
    localizeInstallPromptView();
    show(installView_);
}

void NVDialogsViewController::showUninstallPrompt() {
    NV_LOG_DEBUG("NVDialogsViewController::showUninstallPrompt");
    localizeUninstallPromptView();
    show(uninstallView_);
}

void NVDialogsViewController::showProgressIndicator(const std::string& text) {
    NV_LOG_DEBUG("NVDialogsViewController::showProgressIndicator");
    localizeProgressIndicatorView(text);
    show(progressView_);
}

void NVDialogsViewController::showCancelWrapUpPrompt() {
    NV_LOG_DEBUG("NVDialogsViewController::showCancelWrapUpPrompt");
    localizeWrapUpView(NVLocalizedString("Install cancelled."));
    show(wrapupView_);
}

void NVDialogsViewController::showWrapUpPrompt(const NVWrapUp& wrapUp) {
    NV_LOG_DEBUG("NVDialogsViewController::showWrapUpPrompt");
    // A rollback is reported only together with an error; a rollbackCompleted flag on a success is
    // ignored.
    didRollBack_ = wrapUp.error && wrapUp.rollbackCompleted.value_or(false);
    installError_ = wrapUp.error;
    std::optional<std::string> title;
    if (installError_) title = NVLocalizedString("Error");
    localizeWrapUpView(getWrapUpText(), title);
    show(wrapupView_);
}

// ------------------------------------------------------------------ actions

void NVDialogsViewController::scheduleRun(std::function<NVRunOutcome(NVInstallRuns&)> run) {
    // One run per process: a press that comes after a run was scheduled is
    // ignored (the prompt has left by then; this guards queued input).
    if (scheduledRun_ || runStarted_) return;
    // The run starts from the run loop after kRunDelay, not inside the click handler.
    // scheduledRun_ is cleared first and runStarted_ is never reset, so no second run can be
    // scheduled. runGoingOn_ brackets the run so that windowClosed ignores a close while it lasts.
    scheduledRun_ = runLoop_->addOneShotTimer(kRunDelay, [this, run = std::move(run)] {
        scheduledRun_.reset();
        runStarted_ = true;
        runGoingOn_ = true;
        const NVRunOutcome outcome = run(*runs_);
        runGoingOn_ = false;
        exitStatus_ = statusOf(outcome);
    });
}

void NVDialogsViewController::installButtonPressed() {
    NV_LOG_DEBUG("NVDialogsViewController::installButtonPressed");
    // Checked before the action and page change, so a late press leaves the current state
    // untouched.
    if (scheduledRun_ || runStarted_) return;
    installAction_ = NVInstallActionInstall;
    showProgressIndicator(NVLocalizedText("Installing %@...", {kInstallerName}));
    scheduleRun([](NVInstallRuns& runs) { return runs.installNuvEdit({{kInstallTargetRootTypeKey, 0}}); });
}

void NVDialogsViewController::updateButtonPressed() {
    NV_LOG_DEBUG("NVDialogsViewController::updateButtonPressed");
    if (scheduledRun_ || runStarted_) return;
    std::string text;
    // The title set by the app delegate decides the action. "Install" (a downgrade or a
    // re-install) counts as an install in the texts, but the run is updateNuvEdit either way.
    if (updateButton_->text() == qt(NVLocalizedString("Install"))) {
        installAction_ = NVInstallActionInstall;
        text = NVLocalizedText("Installing %@...", {kInstallerName});
    } else {
        installAction_ = NVInstallActionUpdate;
        text = NVLocalizedText("Updating %@...", {kInstallerName});
    }
    // On this road, progress is counted against 200 instead of the initial 100.
    progressIndicator_->setMaximum(200);
    showProgressIndicator(text);
    scheduleRun([](NVInstallRuns& runs) { return runs.updateNuvEdit({{kInstallTargetRootTypeKey, 0}}); });
}

void NVDialogsViewController::uninstallButtonPressed() {
    NV_LOG_DEBUG("NVDialogsViewController::uninstallButtonPressed");
    if (scheduledRun_ || runStarted_) return;
    installAction_ = NVInstallActionUninstall;
    showProgressIndicator(NVLocalizedText("Uninstalling %@...", {kInstallerName}));
    scheduleRun([](NVInstallRuns& runs) { return runs.uninstallNuvEdit({{kIsSilentInstallKey, false}}); });
}

// Leaves the install prompt without scheduling anything, so the exit status is not changed.
void NVDialogsViewController::cancelInstallButtonPressed() {
    NV_LOG_DEBUG("NVDialogsViewController::cancelInstallButtonPressed");
    showCancelWrapUpPrompt();
}

// The exit status is left as it was; a run withdrawn here never sets one.
void NVDialogsViewController::progressCancelButtonPressed() {
    NV_LOG_DEBUG("NVDialogsViewController::progressCancelButtonPressed");
    // A run that has not started yet is withdrawn; one that has goes to its
    // end, and its own wrap-up replaces this one.
    if (scheduledRun_) {
        runLoop_->cancelTimer(*scheduledRun_);
        scheduledRun_.reset();
        NV_LOG_INFO("The run was withdrawn before it started");
    }
    showCancelWrapUpPrompt();
}

// Cancelling the update prompt ends the program at once with status 0, with no wrap-up.
void NVDialogsViewController::confirmCancelButtonPressed() {
    NV_LOG_DEBUG("NVDialogsViewController::confirmCancelButtonPressed");
    end(0);
}

// exitStatus_ holds the run's status, or the status set through setExitStatus, for example 2 after
// a refusal.
void NVDialogsViewController::wrapupButtonPressed() {
    NV_LOG_DEBUG("NVDialogsViewController::wrapupButtonPressed");
    end(exitStatus_);
}

// A close during a run is ignored, and a run that is scheduled but not yet started is withdrawn.
void NVDialogsViewController::windowClosed() {
    if (runGoingOn_) return;
    if (scheduledRun_) {
        runLoop_->cancelTimer(*scheduledRun_);
        scheduledRun_.reset();
    }
    // After a run, the run's status is used. Without a run, only a refusal's 2 is kept and
    // anything else becomes 0, so a preset 1 gives 0.
    end(runStarted_ ? exitStatus_ : (exitStatus_ == 2 ? 2 : 0));
}

void NVDialogsViewController::end(int status) { terminate_(status); }

// ------------------------------------------------------------------ progress

void NVDialogsViewController::updateProgressIndicator(const InstallerNotification& notification) {
    // Progress that arrives before the views exist is dropped with a warning.
    if (!progressIndicator_) {
        NV_LOG_WARNING("Received progress notification but no handle to progress indicator, ignoring");
        return;
    }
    const auto value = notification.userInfo.find(kUpdateProgressValueKey);
    if (value == notification.userInfo.end()) {
        NV_LOG_WARNING("Received progress notification with no value in userInfo, ignoring");
        return;
    }
    double increment = 0;
    // A real or an integer value is accepted; any other kind adds 0.
    if (auto real = value->second.real()) increment = *real;
    else if (auto integer = value->second.integer()) increment = static_cast<double>(*integer);
    // A NaN or an infinite increment is dropped, so it cannot spoil the running total.
    if (!std::isfinite(increment)) return;
    progressTotal_ += increment;
    // The total is kept unclamped and only the displayed value is clamped and rounded. With
    // maximum 100, a total of 97.4 plus 5 gives 102.4 and shows 100, while a total of 42.5 shows
    // 43.
    const double clamped = std::clamp(progressTotal_, 0.0, static_cast<double>(progressIndicator_->maximum()));
    progressIndicator_->setValue(static_cast<int>(std::lround(clamped)));
    // The run holds the main thread: paint now, not when the loop comes back.
    progressIndicator_->repaint();
}

}  // namespace nuv
