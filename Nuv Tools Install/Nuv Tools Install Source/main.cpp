// Nuv Tools Installer: installs, updates and removes the suite for the user
// who runs it. "-silent" works without a display ("-silent -uninstall"
// removes); without it the installer shows its dialogs.
//
// Exit status: 0 done or cancelled, 1 a run that ended with an error, 2
// refused before any change (system too old, another installer running,
// another user's home, no display for the dialogs).

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Nuv Tools Install/Nuv Tools Install Source/NVAppDelegate.h"
#include "Nuv Tools Install/Nuv Tools Install Source/NVFileOps.h"
#include "Nuv Tools Install/Nuv Tools Install Source/NVInstallManager.h"
#include "Nuv Tools Install/Nuv Tools Install Source/NVInstallerProgram.h"
#include "common/NVInstallerMetrics.h"
#include "common/NuvIdentifiers.h"
#include "logging/LogFacility.h"
#include "platform/CrashReporter.h"
#include "platform/Error.h"
#include "platform/Folders.h"
#include "platform/HttpClient.h"
#include "platform/Platform.h"
#include "platform/RunLoop.h"
#include "platform/RunningApplications.h"
#include "platform/linux/CurlHttpClient.h"
#include "platform/linux/LinuxPlatform.h"
#include "platform/linux/ProcRunningApplications.h"
#include "platform/linux/SessionBusProbe.h"
#include "platform/linux/SignalCrashReporter.h"
#include "platform/linux/XdgFolders.h"

namespace {

// Ends the process once the log is written, without running static
// destructors under threads the libraries started.
[[noreturn]] void endProcess(int status) {
    nuv::LogFacility::shared().flush();
    std::fflush(nullptr);
    _exit(status);
}

}  // namespace

int main(int argc, char** argv) {
    // Refused before anything is created (a log, a crash-report folder).
    if (auto refusal = nuv::NVInstallManager::refusalBeforeStart(::geteuid(), nuv::XdgFolders())) {
        std::fprintf(stderr, "%s\n", refusal->c_str());
        return nuv::kInstallerExitRefused;
    }
    std::vector<std::string> arguments(argv, argv + argc);
    // The road is chosen before Qt starts: the silent road never touches a display.
    const bool silent = std::find(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end(),
                                  std::string(nuv::silentArg)) != arguments.end();

    std::unique_ptr<QCoreApplication> app;
    if (silent) {
        app = std::make_unique<QCoreApplication>(argc, argv);
    } else {
        if (!nuv::installerDisplayIsNamed()) {
            std::fputs(nuv::kNoDisplayMessage, stderr);
            return nuv::kInstallerExitRefused;
        }
        // A display that cannot be reached leaves Qt on the offscreen
        // platform rather than ending the program.
        QByteArray platforms = qgetenv("QT_QPA_PLATFORM");
        if (platforms.isEmpty()) platforms = qEnvironmentVariableIsSet("WAYLAND_DISPLAY") ? "wayland;xcb" : "xcb";
        qputenv("QT_QPA_PLATFORM", platforms + ";offscreen");
        // The display's platform may use the session bus as it starts: one
        // that never answers must not hold it (installLinuxPlatform() below
        // keeps this result).
        nuv::settleSessionBus();
        auto gui = std::make_unique<QApplication>(argc, argv);
        if (nuv::platformIsWindowless(QGuiApplication::platformName().toStdString())) {
            std::fputs(nuv::kNoDisplayMessage, stderr);
            return nuv::kInstallerExitRefused;
        }
        QGuiApplication::setDesktopFileName(QString::fromUtf8(nuv::kNuvToolsInstallerBundleIdentifier));
        QGuiApplication::setQuitOnLastWindowClosed(false);
        app = std::move(gui);
    }

    nuv::installLinuxPlatform();
    // Programs start through the launcher among the installer's resources.
    auto applications = std::make_shared<nuv::ProcRunningApplications>(nuv::Platform::mainBundle().resourcesPath() /
                                                                       "nuv-open");
    // This installation's programs are those in its install folder (and the
    // legacy one's); another home's are left alone.
    applications->setInstallationFolders(
        {nuv::NVFileOps::sharedFileOps().installFolder().value_or(std::filesystem::path()),
         nuv::Platform::folders().localApplications()});
    nuv::Platform::set<nuv::RunningApplications>(applications);
    nuv::Error error;
    if (auto reporter = nuv::SignalCrashReporter::installForRunningProgram("Nuv Tools Installer", &error))
        nuv::Platform::set<nuv::CrashReporter>(reporter);
    else
        std::fprintf(stderr, "Nuv Tools Installer: no crash reports: %s\n", error.description().c_str());
    nuv::Platform::set<nuv::HttpClient>(std::make_shared<nuv::CurlHttpClient>());

    nuv::NVInstallManager::Dependencies dependencies;
    dependencies.preferences = nuv::installerPreferenceSteps();
    dependencies.canary = [](const std::string& previous, const std::string& current, const std::string& id) {
        nuv::NVInstallerMetrics().sendCanaryMetric(previous, current, id);
    };
    nuv::NVInstallManager::setSharedInstallManager(std::make_unique<nuv::NVInstallManager>(std::move(dependencies)));

    nuv::NVAppDelegate delegate(arguments);
    nuv::Platform::runLoop().post([&delegate] {
        if (auto status = delegate.applicationDidFinishLaunching()) QCoreApplication::exit(*status);
    });
    endProcess(app->exec());
}
