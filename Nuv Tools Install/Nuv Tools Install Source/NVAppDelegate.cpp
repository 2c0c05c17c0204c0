/*
 * Runs the installer's start-up: it sets up logging, reads the command line and the bundle's short
 * version, then either runs the silent road and returns an exit status or builds the window for
 * the interactive road. On the interactive road a dialogs controller is created, registered with
 * the shared install manager and placed in the window. The prompt it shows depends on the minimum
 * system check, on the run lock and on whether any item is installed. The delegate keeps the run
 * lock and the controller registration until it is destroyed. Closing the window and the Quit item
 * both go through the controller's windowClosed.
 */
#include "Nuv Tools Install/Nuv Tools Install Source/NVAppDelegate.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "Nuv Tools Install/Nuv Tools Install Source/NVDialogsViewController.h"
#include "Nuv Tools Install/Nuv Tools Install Source/NVFileOps.h"
#include "Nuv Tools Install/Nuv Tools Install Source/NVInstallManager.h"
#include "Nuv Tools Install/Nuv Tools Install Source/NVInstallerTexts.h"
#include "logging/Log.h"
#include "logging/LogFacility.h"
#include "platform/Error.h"
#include "platform/Platform.h"

namespace nuv {
namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

// Quotes each element and wraps the list in parentheses: {"a", "b"} gives ("a", "b") and an empty
// list gives ().
std::string joined(const std::vector<std::string>& list) {
    std::string text = "(";
    for (std::size_t i = 0; i < list.size(); ++i) text += (i ? ", \"" : "\"") + list[i] + "\"";
    return text + ")";
}

}  // namespace

// A value outside the three enumerators falls through the switch and counts as a failure.
int exitStatusOf(NVRunOutcome outcome) {
    switch (outcome) {
        case NVRunOutcome::Succeeded: return kInstallerExitSuccess;
        case NVRunOutcome::Failed: return kInstallerExitFailed;
        case NVRunOutcome::Refused: return kInstallerExitRefused;
    }
    return kInstallerExitFailed;
}

// The installer's only window. Closing it leaves the program as the
// dialogs' own ways out do, unless a run goes on.
class NVAppDelegate::Window final : public QMainWindow {
public:
    // Set by buildWindow to hand the close request to the dialogs controller; when empty, a close
    // does nothing.
    std::function<void()> onClose;

protected:
    // Ignoring the event keeps the window open, so the controller's windowClosed decides whether
    // the program ends and with which status.
    void closeEvent(QCloseEvent* event) override {
        // The program decides whether it ends; the window itself stays.
        event->ignore();
        if (onClose) onClose();
    }
};

NVAppDelegate::NVAppDelegate(std::vector<std::string> arguments) : argumentList_(std::move(arguments)) {}

// Undoes only what this start-up did. The controller registration exists only after the
// interactive road, and the lock is given back only if holdRunLock succeeded.
NVAppDelegate::~NVAppDelegate() {
    if (viewController_) NVInstallManager::sharedInstallManager().setViewController(nullptr);
    if (holdsRunLock_) NVInstallManager::sharedInstallManager().releaseRunLock();
}

void NVAppDelegate::setRunsForDialogs(std::shared_ptr<NVInstallRuns> runs, std::shared_ptr<RunLoop> runLoop) {
    runs_ = std::move(runs);
    runLoop_ = std::move(runLoop);
}

void NVAppDelegate::setTerminate(std::function<void(int)> terminate) { terminate_ = std::move(terminate); }

QMainWindow* NVAppDelegate::window() const { return window_.get(); }

// Logging comes first so the later steps can log, and the arguments are read before the road is
// chosen. The silent road returns its exit status; the interactive road returns nothing and the
// dialogs end the program later.
std::optional<int> NVAppDelegate::applicationDidFinishLaunching() {
    setupLogging();
    NV_LOG_INFO("XXX ================== Starting up ================== XXX");
    processArguments();
    setVersionNumber();
    NV_LOG_INFO("{} installer, Version {}", kInstallerName, shortVersion_.stringValue());
    if (arguments_.isRunningSilent) return runSilentRoad();
    showInteractiveRoad();
    return std::nullopt;
}

void NVAppDelegate::setupLogging() {
    Error error;
    // A logging failure is only reported as a warning; the start-up goes on.
    if (!setUpLogging(kInstallerLogDirectory, &error))
        NV_LOG_WARNING("The installer's log file could not be set up: {}", error.description());
}

NVInstallerArguments NVAppDelegate::processArguments(const std::vector<std::string>& arguments) {
    NVInstallerArguments result;
    // With only the program path, or an empty list, the defaults are returned and nothing is
    // logged.
    if (arguments.size() <= 1) return result;
    NV_LOG_INFO("Got {} arguments: {}", arguments.size(), joined(arguments));
    // Flags can come in any order and repeat. For example, {"installer", "-uninstall", "-silent"}
    // sets both isRunningSilent and isSilentUninstall, and "-Silent" matches nothing.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == silentArg) {
            NV_LOG_WARNING("Running silent, will automatically update/install");
            result.isRunningSilent = true;
        } else if (argument == localDomainArg) {
            NV_LOG_WARNING("Installing to local domain, require admin username/password");
            result.isLocalInstall = true;
        } else if (argument == uninstallArg) {
            NV_LOG_WARNING("Running silent uninstall, will automatically uninstall");
            result.isSilentUninstall = true;
        }
    }
    return result;
}

void NVAppDelegate::processArguments() { arguments_ = processArguments(argumentList_); }

// Before buildWindow the label does not exist, so only the version is stored; showInteractiveRoad
// calls this again once the label is there.
void NVAppDelegate::setVersionNumber() {
    shortVersion_ = NVVersionNumber(Platform::mainBundle().shortVersion());
    if (versionTextLabel_)
        versionTextLabel_->setText(qt(NVFillText("%@ %@", {kInstallerName, shortVersion_.stringValue()})));
}

// An unsupported system is refused before any change with status 2. With "-uninstall" the run is a
// silent removal; otherwise it is a silent update with target root type 0. The run's outcome
// becomes the exit status through exitStatusOf.
int NVAppDelegate::runSilentRoad() {
    if (!NVOSXVersion::isSystemAtLeastVersion(minOperatingSystemVersion)) {
        NV_LOG_ERROR("OS X version {} does not meet minimum version requirement ({}), stopping installation",
                     NVOSXVersion::stringFromVersion(NVOSXVersion::currentOperatingSystemVersion()),
                     NVOSXVersion::stringFromVersion(minOperatingSystemVersion));
        return kInstallerExitRefused;
    }
    auto& manager = NVInstallManager::sharedInstallManager();
    if (arguments_.isSilentUninstall)
        return exitStatusOf(manager.uninstallNuvEdit({{kIsSilentInstallKey, true}}));
    // A machine without any installation takes this road as well.
    return exitStatusOf(manager.updateNuvEdit({{kInstallTargetRootTypeKey, 0}, {kIsSilentInstallKey, true}}));
}

bool NVAppDelegate::isAnythingInstalled(const NVFileOps& fileOps) {
    // Stops at the first installed type, so type 5 is asked only when all the others are absent.
    for (std::int32_t type : {0, 1, 2, 3, 4, 6, 7, 5})
        if (fileOps.isFileInstalled(type)) return true;
    return false;
}

// The wording is chosen by comparing versions. With no installed version, the generic update text
// and Update are used. With installed 1.2 and payload 1.3, the order is below 0 and the text reads
// "from 1.2 to 1.3" with Update. With 2.0 installed, the downgrade warning is used with Install.
// With 1.3 installed, the re-install text is used with Install.
NVUpdatePromptWording NVAppDelegate::updateUninstallPromptWording(const std::optional<std::string>& installedVersion,
                                                                  const NVVersionNumber& payloadVersion) {
    const std::string payload = payloadVersion.stringValue();
    NVUpdatePromptWording wording{
        NVLocalizedText("To update %@ to version %@, click Update.", {kInstallerName, payload}),
        NVLocalizedString("Update")};
    if (!installedVersion) return wording;
    NV_LOG_INFO("Previous installed version: {}", *installedVersion);
    // Only the sign of the comparison is used: below 0 means the installed version is older, above
    // 0 means it is newer, and 0 means they are equal.
    const int order = NVVersionNumber(*installedVersion).compare(payloadVersion);
    if (order < 0) {
        wording.text = NVLocalizedText("To update %@ from version %@ to version %@, click Update.",
                                       {kInstallerName, *installedVersion, payload});
    } else if (order > 0) {
        NV_LOG_WARNING("Previous version is newer than payload ({} to {})! Warning user of regression",
                       *installedVersion, payload);
        wording.text =
            NVLocalizedText("A newer version of %@ (%@) is installed. This installer will downgrade %@ to version %@.",
                            {kInstallerName, *installedVersion, kInstallerName, payload});
        wording.buttonTitle = NVLocalizedString("Install");
    } else {
        NV_LOG_WARNING("Previous version is equal to payload! Warning user of overwrite");
        wording.text = NVLocalizedText("To re-install %@, click Install.", {kInstallerName});
        wording.buttonTitle = NVLocalizedString("Install");
    }
    return wording;
}

// The new-style version record is preferred and the old one is used only when the new one is
// missing. When neither exists, the generic update wording is used.
void NVAppDelegate::updateUninstallPromptText() {
    auto& fileOps = NVFileOps::sharedFileOps();
    std::optional<std::string> installed = fileOps.newAppVersion();
    if (!installed) installed = fileOps.oldAppVersion();
    const NVUpdatePromptWording wording = updateUninstallPromptWording(installed, shortVersion_);
    // Needs viewController_, which exists only after showInteractiveRoad has created it.
    viewController_->uninstallLabel()->setText(qt(wording.text));
    viewController_->updateButton()->setText(qt(wording.buttonTitle));
}

// Builds the window's frame: promptView_ gets the stretch so the controller's view fills the space
// above the version label. The widgets are parented to the window, which owns them.
void NVAppDelegate::buildWindow() {
    window_ = std::make_unique<Window>();
    window_->setObjectName("NVInstallerWindow");
    auto* central = new QWidget(window_.get());
    auto* layout = new QVBoxLayout(central);
    promptView_ = new QWidget(central);
    promptView_->setObjectName("promptView");
    auto* promptLayout = new QVBoxLayout(promptView_);
    promptLayout->setContentsMargins(0, 0, 0, 0);
    versionTextLabel_ = new QLabel(central);
    versionTextLabel_->setObjectName("versionTextLabel");
    versionTextLabel_->setTextFormat(Qt::PlainText);
    layout->addWidget(promptView_, 1);
    layout->addWidget(versionTextLabel_);
    window_->setCentralWidget(central);
    window_->resize(560, 340);
    // Both a close and the Quit item go through the controller's windowClosed, which ignores them
    // while a run goes on.
    window_->onClose = [this] {
        if (viewController_) viewController_->windowClosed();
    };
}

// The window is built before the controller so that promptView_ exists to host the controller's
// view.
void NVAppDelegate::showInteractiveRoad() {
    // No process-type change exists here: a program with a window is a
    // foreground application already.
    buildWindow();
    // Fills the version label, which did not exist when the start-up first set the version.
    setVersionNumber();
    // runs_, runLoop_ and terminate_ may still be empty here; the controller substitutes its own
    // defaults for them.
    viewController_ = std::make_shared<NVDialogsViewController>(runs_, runLoop_, terminate_);
    promptView_->layout()->addWidget(viewController_->view());
    // Registers the controller with the shared install manager; the destructor clears this
    // registration.
    NVInstallManager::sharedInstallManager().setViewController(viewController_);

    const bool systemSupported = NVOSXVersion::isSystemAtLeastVersion(minOperatingSystemVersion);
    Error lockError;
    // One installer at a time from its first window on: another one's prompt
    // may be answered at any moment.
    if (systemSupported) holdsRunLock_ = NVInstallManager::sharedInstallManager().holdRunLock(&lockError);
    // Three outcomes are possible. If the lock is held elsewhere, a refusal wrap-up is shown with
    // the lock's error. If the system is supported and the lock was taken, the install or update
    // prompt is shown. If the system is unsupported, a refusal wrap-up is shown with a version
    // error. On an unsupported system the lock is never asked for.
    if (systemSupported && !holdsRunLock_) {
        NV_LOG_ERROR("{}", lockError.description());
        // The action is set so that the wrap-up's error text names the install process, and the
        // status is set to 2 so that its OK button ends the program as refused.
        viewController_->setInstallAction(NVInstallActionInstall);
        viewController_->setExitStatus(kInstallerExitRefused);
        viewController_->showWrapUpPrompt(NVWrapUp{lockError, std::nullopt});
    } else if (systemSupported) {
        if (!isAnythingInstalled(NVFileOps::sharedFileOps())) {
            NV_LOG_INFO("No previous installation found, showing install dialog");
            viewController_->showInstallPrompt();
        } else {
            NV_LOG_INFO("Found previous installation, showing uninstall dialog");
            updateUninstallPromptText();
            viewController_->showUninstallPrompt();
        }
    } else {
        const std::string current = NVOSXVersion::stringFromVersion(NVOSXVersion::currentOperatingSystemVersion());
        const std::string minimum = NVOSXVersion::stringFromVersion(minOperatingSystemVersion);
        NV_LOG_ERROR("OS X version {} does not meet minimum version requirement ({}), stopping installation", current,
                     minimum);
        // The error is built here with code 0, so the wrap-up reads as an error with the minimum
        // version in its message.
        Error error("com.nuv.nuvedit", 0,
                    NVLocalizedText("%@ is not supported on Mac OS X versions prior to %@", {kInstallerName, minimum}));
        viewController_->setInstallAction(NVInstallActionInstall);
        viewController_->setExitStatus(kInstallerExitRefused);
        viewController_->showWrapUpPrompt(NVWrapUp{error, std::nullopt});
    }

    // The application menu: About, Hide and Quit work; the others have no
    // counterpart here and stay disabled.
    applicationMenu_ = window_->menuBar()->addMenu(qt(NVLocalizedString("Nuv Tools Install")));
    applicationMenu_->setObjectName("applicationMenu");
    // Each item gets an object name so it can be found by name, and the items without a handler
    // are added disabled.
    auto addItem = [this](const char* name, const std::string& title, bool enabled) {
        QAction* action = applicationMenu_->addAction(qt(title));
        action->setObjectName(name);
        action->setEnabled(enabled);
        return action;
    };
    QAction* about = addItem("aboutNuvEditInstall", NVLocalizedString("About Nuv Tools Install"), true);
    applicationMenu_->addSeparator();
    addItem("services", NVLocalizedString("Services"), false);
    applicationMenu_->addSeparator();
    QAction* hide = addItem("hideNuvEditInstall", NVLocalizedString("Hide Nuv Tools Install"), true);
    addItem("hideOthers", NVLocalizedString("Hide Others"), false);
    addItem("showAll", NVLocalizedString("Show All"), false);
    applicationMenu_->addSeparator();
    QAction* quit = addItem("quitNuvEditInstall", NVLocalizedString("Quit Nuv Tools Install"), true);
    // The connections use the window as their context, so they stop when the window is destroyed.
    QObject::connect(about, &QAction::triggered, window_.get(), [this] {
        // Not modal: a nested loop could run the scheduled run inside it.
        auto* box = new QMessageBox(QMessageBox::Information, qt(NVLocalizedString("About Nuv Tools Install")),
                                    versionTextLabel_->text(), QMessageBox::Ok, window_.get());
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::NonModal);
        box->show();
    });
    // Hide is mapped to minimizing the window.
    QObject::connect(hide, &QAction::triggered, window_.get(), [this] { window_->showMinimized(); });
    // Quit takes the same route as closing the window, so it is ignored while a run goes on and
    // otherwise ends with the controller's status.
    QObject::connect(quit, &QAction::triggered, window_.get(), [this] {
        if (viewController_) viewController_->windowClosed();
    });
    window_->setWindowTitle(qt(NVLocalizedString("Nuv Tools Installer")));

    // The window is shown, raised and activated only after the prompt is chosen, so its first
    // paint shows the right page.
    window_->show();
    window_->raise();
    window_->activateWindow();
}

}  // namespace nuv
