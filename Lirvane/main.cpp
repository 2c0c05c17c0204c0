// Nuv Edit: opens stored files of the cloud service in desktop applications
// and uploads every save as a new version.
//
// The one file of Nuv Edit that reaches the Linux adapters: it installs them
// and the real presenters, then hands the process to the run loop and the
// application delegate.

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "Lirvane/NUVFileManager.h"
#include "Lirvane/Shell/DataTransfersManager.h"
#include "Lirvane/Shell/LirvaneAppDelegate.h"
#include "Lirvane/Shell/NUVUserNotifications.h"
#include "Lirvane/Shell/QtAlertPresenter.h"
#include "Lirvane/Shell/QtPinPrompt.h"
#include "Lirvane/SmartCard/NuvSmartCardWrapper.h"
#include "common/NuvIdentifiers.h"
#include "logging/Log.h"
#include "logging/LogFacility.h"
#include "platform/Bundle.h"
#include "platform/BusIdentity.h"
#include "platform/CrashReporter.h"
#include "platform/Error.h"
#include "platform/HttpClient.h"
#include "platform/Platform.h"
#include "platform/RunLoop.h"
#include "platform/SecurityAPI.h"
#include "platform/UserNotificationCenter.h"
#include "platform/linux/CurlHttpClient.h"
#include "platform/linux/DBusUserNotificationCenter.h"
#include "platform/linux/LinuxPlatform.h"
#include "platform/linux/Pkcs11SmartCard.h"
#include "platform/linux/SessionBusReturn.h"
#include "platform/linux/SignalCrashReporter.h"
#include "platform/linux/TerminationRequests.h"

namespace {

// How long the run loop has to take a quit before the process ends anyway
// (a token exchange on the main thread can hold the loop for a minute), and
// how long the termination step may take after that.
constexpr auto kQuitTakenLimit = std::chrono::seconds(3);
constexpr auto kTerminationLimit = std::chrono::seconds(2);

std::atomic<bool> quitRequested{false};
std::atomic<bool> quitTaken{false};

// The alert presenter, when there is a display: a quit ends its alerts.
std::shared_ptr<nuv::QtAlertPresenter> alertPresenter;

bool platformIsWindowless(const std::string& name) { return name == "offscreen" || name == "minimal"; }

// A display exists when DISPLAY or WAYLAND_DISPLAY is set and Qt is not told
// to use a platform nobody can see.
bool displayIsNamed() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && platformIsWindowless(platform)) return false;
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
}

// Ends the process without running static destructors under live threads;
// last of all, starts the program again when the session bus's return asked
// for it.
[[noreturn]] void endProcess(int status) {
    nuv::Error restartError;
    if (!nuv::SessionBusReturn::restartIfDue(&restartError) && !restartError.message.empty())
        NV_LOG_ERROR("Could not start again through nuv-open: {}", restartError.description());
    nuv::LogFacility::shared().flush();
    std::fflush(nullptr);
    _exit(status);
}

// Any thread: asks the run loop to end the program. A loop that has not taken
// the request within kQuitTakenLimit, or a termination that outlasts
// kTerminationLimit, ends the process at once.
void requestQuit(const char* reason) {
    if (quitRequested.exchange(true)) return;
    NV_LOG_INFO("Quitting: {}", reason);
    std::thread([] {
        nuv::prepareThreadForCrashReports();
        std::this_thread::sleep_for(kQuitTakenLimit);
        if (!quitTaken) {
            NV_LOG_ERROR("The main thread did not take the quit within {} seconds; ending now",
                         kQuitTakenLimit.count());
            endProcess(0);
        }
        std::this_thread::sleep_for(kTerminationLimit);
        NV_LOG_ERROR("Termination did not end within {} seconds; ending now", kTerminationLimit.count());
        endProcess(0);
    }).detach();
    nuv::Platform::runLoop().post([] {
        quitTaken = true;
        // Open and queued alerts end, refusing; then every loop ends, nested
        // modal ones included.
        if (alertPresenter) alertPresenter->dismissAll();
        QCoreApplication::exit(0);
    });
}

}  // namespace

int main(int argc, char** argv) {
    // SIGTERM, SIGINT and SIGHUP end the program through its termination
    // step: every thread started from here on keeps them blocked.
    nuv::blockTerminationSignals();

    // With a display, windows; when Qt cannot reach it, the offscreen
    // platform, which this program treats as having no display.
    std::unique_ptr<QCoreApplication> app;
    if (displayIsNamed()) {
        QByteArray platforms = qgetenv("QT_QPA_PLATFORM");
        if (platforms.isEmpty()) platforms = qEnvironmentVariableIsSet("WAYLAND_DISPLAY") ? "wayland;xcb" : "xcb";
        qputenv("QT_QPA_PLATFORM", platforms + ";offscreen");
        app = std::make_unique<QApplication>(argc, argv);
        QGuiApplication::setDesktopFileName(QString::fromUtf8(nuv::kNuvEditBundleIdentifier));
        QGuiApplication::setQuitOnLastWindowClosed(false);
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
    const bool windowless =
        !qobject_cast<QGuiApplication*>(app.get()) || platformIsWindowless(QGuiApplication::platformName().toStdString());

    nuv::installLinuxPlatform();
    // A second instance ends here, before this program starts a thread.
    nuv::BusIdentity::exitIfAlreadyRunning();
    nuv::Error error;
    if (auto reporter = nuv::SignalCrashReporter::installForRunningProgram("Nuv Edit", &error))
        nuv::Platform::set<nuv::CrashReporter>(reporter);
    else
        std::fprintf(stderr, "Nuv Edit: no crash reports: %s\n", error.description().c_str());
    nuv::Platform::set<nuv::HttpClient>(std::make_shared<nuv::CurlHttpClient>());

    // Smart-card requests: the command layer over the PKCS#11 tokens, whose
    // PIN prompt refuses when nobody could answer it.
    nuv::Platform::set<nuv::security::SmartCardPlatform>(
        std::make_shared<nuv::Pkcs11SmartCardPlatform>(std::make_shared<nuv::QtPinPrompt>()));
    nuv::Platform::set<nuv::SmartCardCommandPort>(
        std::shared_ptr<nuv::SmartCardCommandPort>(&nuv::NuvSmartCardWrapper::shared(), [](auto*) {}));

    // Notices go to the desktop's notification server; start-up asks for
    // the bridge, whose manager then asks the server what it can show.
    nuv::Platform::set<nuv::UserNotificationCenter>(
        std::make_shared<nuv::DBusUserNotificationCenter>(nuv::NUVUserNotifications::notificationSender()));

    // Windows only where somebody can see them: without, alerts are logged,
    // consent is refused and downloads show no transfers window.
    if (!windowless) {
        alertPresenter = std::make_shared<nuv::QtAlertPresenter>(nuv::Platform::mainBundle().resourcesPath() /
                                                                 "NuvEdit_Mac.png");
        nuv::Platform::set<nuv::AlertPresenter>(alertPresenter);
        nuv::Platform::set<nuv::TransfersPresenter>(std::make_shared<nuv::DataTransfersManager>());
    }


    nuv::watchTerminationRequests(requestQuit);

    auto& delegate = nuv::LirvaneAppDelegate::shared();
    // Started on a session bus that did not answer, the program has no
    // keyring and no bus name: once the bus answers, it starts again through
    // nuv-open, when no opening, upload or rescue is under way (and never in
    // place of a quit asked for otherwise).
    const auto busReturn = nuv::SessionBusReturn::watchIfSilent(
        [&delegate] {
            return !quitRequested && !nuv::FileWork::underWay() && delegate.currentlyProcessingFiles().fileIds().empty();
        },
        [](const std::string& reason) { requestQuit(reason.c_str()); });
    nuv::Platform::runLoop().post([&delegate] {
        delegate.applicationDidFinishLaunching();
        // Start-up is done: the program has finished launching once it owns its name.
        nuv::Error claimError;
        if (!nuv::BusIdentity::claimBundleIdentifier(&claimError))
            NV_LOG_ERROR("Could not claim the bundle identifier: {}", claimError.description());
    });
    app->exec();
    quitTaken = true;
    delegate.applicationWillTerminate();
    endProcess(0);
}
