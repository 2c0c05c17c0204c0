#pragma once

// The installer's dialogs: four views in one stack inside the installer's
// window (the install prompt "InstallPromptView", the update prompt
// "UninstallPromptView", the progress view "ProgressIndicatorView" and the
// wrap-up "WrapUpView"). Button presses start runs of the install manager,
// progress notifications move the bar, the manager hands back the result.
//
// Main thread only. A run holds the main thread from its start to its end:
// the progress slot repaints the bar at once, and no event is handled
// meanwhile, so a second press cannot start a second run.

#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Nuv Tools Install/Nuv Tools Install Source/InstallerNotifications.h"
#include "Nuv Tools Install/Nuv Tools Install Source/NVInstallManager.h"
#include "platform/RunLoop.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QWidget;

namespace nuv {

// The runs a button starts: the install manager's entry points.
class NVInstallRuns {
public:
    virtual ~NVInstallRuns() = default;
    virtual NVRunOutcome installNuvEdit(const plist::Dictionary& options) = 0;
    virtual NVRunOutcome updateNuvEdit(const plist::Dictionary& options) = 0;
    virtual NVRunOutcome uninstallNuvEdit(const plist::Dictionary& options) = 0;
};

// The runs of the process's shared install manager.
class NVSharedInstallManagerRuns final : public NVInstallRuns {
public:
    NVRunOutcome installNuvEdit(const plist::Dictionary& options) override;
    NVRunOutcome updateNuvEdit(const plist::Dictionary& options) override;
    NVRunOutcome uninstallNuvEdit(const plist::Dictionary& options) override;
};

enum NVInstallAction : std::int32_t {
    NVInstallActionUninstall = 0,
    NVInstallActionUpdate = 1,
    NVInstallActionInstall = 2,
    NVInstallActionNone = 3,
};

class NVDialogsViewController final : public NVInstallerController {
public:
    // Ends the program with an exit status.
    using Terminate = std::function<void(int status)>;

    // `runs` null: the shared install manager; `runLoop` null: the Platform's;
    // `terminate` empty: QCoreApplication::exit.
    NVDialogsViewController(std::shared_ptr<NVInstallRuns> runs = nullptr, std::shared_ptr<RunLoop> runLoop = nullptr,
                            Terminate terminate = {});
    ~NVDialogsViewController() override;
    NVDialogsViewController(const NVDialogsViewController&) = delete;
    NVDialogsViewController& operator=(const NVDialogsViewController&) = delete;

    // The container of the four views; the window takes it over.
    QWidget* view() const { return view_; }

    void showInstallPrompt();
    void showUninstallPrompt();
    void showProgressIndicator(const std::string& text);
    void showCancelWrapUpPrompt();
    void showWrapUpPrompt(const NVWrapUp& wrapUp) override;

    void localizeInstallPromptView();
    void localizeUninstallPromptView();
    void localizeProgressIndicatorView(const std::string& text);
    void localizeWrapUpView(const std::string& text);
    void localizeWrapUpView(const std::string& text, const std::optional<std::string>& title);
    std::string getWrapUpText() const;

    void installButtonPressed();
    void cancelInstallButtonPressed();
    void updateButtonPressed();
    void uninstallButtonPressed();
    void confirmCancelButtonPressed();
    void progressCancelButtonPressed();
    void wrapupButtonPressed();
    // The window was closed: the program ends unless a run goes on.
    void windowClosed();

    void updateProgressIndicator(const InstallerNotification& notification);

    std::int32_t installAction() const { return installAction_; }
    void setInstallAction(std::int32_t action) { installAction_ = action; }
    // The status the program ends with when the user leaves; 2 for a
    // refusal shown before any run.
    int exitStatus() const { return exitStatus_; }
    void setExitStatus(int status) { exitStatus_ = status; }
    const std::optional<Error>& installError() const { return installError_; }
    bool didRollBack() const { return didRollBack_; }
    bool runScheduled() const { return scheduledRun_.has_value(); }
    bool runStarted() const { return runStarted_; }
    bool runGoingOn() const { return runGoingOn_; }

    // The views and their controls.
    QStackedWidget* stack() const { return stack_; }
    QWidget* installView() const { return installView_; }
    QWidget* uninstallView() const { return uninstallView_; }
    QWidget* progressView() const { return progressView_; }
    QWidget* wrapupView() const { return wrapupView_; }
    QLabel* installTitleLabel() const { return installTitleLabel_; }
    QLabel* installLabel() const { return installLabel_; }
    QPushButton* cancelButton() const { return cancelButton_; }
    QPushButton* continueButton() const { return continueButton_; }
    QLabel* uninstallTitleLabel() const { return uninstallTitleLabel_; }
    QLabel* uninstallLabel() const { return uninstallLabel_; }
    QPushButton* uninstallButton() const { return uninstallButton_; }
    QPushButton* updateButton() const { return updateButton_; }
    QPushButton* cancel2Button() const { return cancel2Button_; }
    QProgressBar* progressIndicator() const { return progressIndicator_; }
    QLabel* progressLabel() const { return progressLabel_; }
    QPushButton* progressViewButton() const { return progressViewButton_; }
    QLabel* wrapUpTitleLabel() const { return wrapUpTitleLabel_; }
    QLabel* wrapUpLabel() const { return wrapUpLabel_; }
    QPushButton* okButton() const { return okButton_; }

    // The delay between a run button and the run, and between the run and
    // its wrap-up.
    static constexpr RunLoop::Duration kRunDelay{200};

private:
    void buildViews();
    void show(QWidget* view);
    void scheduleRun(std::function<NVRunOutcome(NVInstallRuns&)> run);
    void end(int status);

    std::shared_ptr<NVInstallRuns> runs_;
    std::shared_ptr<RunLoop> runLoop_;
    Terminate terminate_;
    InstallerNotificationCenter::Token progressObservation_ = 0;

    QPointer<QWidget> view_;
    QStackedWidget* stack_ = nullptr;
    QWidget* installView_ = nullptr;
    QWidget* uninstallView_ = nullptr;
    QWidget* progressView_ = nullptr;
    QWidget* wrapupView_ = nullptr;
    QLabel* installTitleLabel_ = nullptr;
    QLabel* installLabel_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QPushButton* continueButton_ = nullptr;
    QLabel* uninstallTitleLabel_ = nullptr;
    QLabel* uninstallLabel_ = nullptr;
    QPushButton* uninstallButton_ = nullptr;
    QPushButton* updateButton_ = nullptr;
    QPushButton* cancel2Button_ = nullptr;
    QProgressBar* progressIndicator_ = nullptr;
    QLabel* progressLabel_ = nullptr;
    QPushButton* progressViewButton_ = nullptr;
    QLabel* wrapUpTitleLabel_ = nullptr;
    QLabel* wrapUpLabel_ = nullptr;
    QPushButton* okButton_ = nullptr;

    std::int32_t installAction_ = NVInstallActionNone;
    std::optional<Error> installError_;
    bool didRollBack_ = false;
    double progressTotal_ = 0;
    int exitStatus_ = 0;
    std::optional<RunLoop::TimerId> scheduledRun_;
    bool runStarted_ = false;
    bool runGoingOn_ = false;
};

}  // namespace nuv
