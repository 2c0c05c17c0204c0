// Nuv Local Com Server: the loopback HTTP endpoint that relays web pages'
// requests to the desktop applications.

#include <QCoreApplication>


#include <atomic>
#include <cstdio>
#include <memory>

#include "Nuv Local Com Server/NUVAppDelegate.h"
#include "logging/Log.h"
#include "platform/BusIdentity.h"
#include "platform/CrashReporter.h"
#include "platform/Error.h"
#include "platform/HttpClient.h"
#include "platform/LoginSession.h"
#include "platform/Platform.h"
#include "platform/RunLoop.h"
#include "platform/linux/CurlHttpClient.h"
#include "platform/linux/LinuxPlatform.h"
#include "platform/linux/LogindLoginSession.h"
#include "platform/linux/SignalCrashReporter.h"
#include "platform/linux/TerminationRequests.h"

int main(int argc, char** argv) {
    // SIGTERM, SIGINT and SIGHUP end the program through its termination
    // step: every thread started from here on keeps them blocked.
    nuv::blockTerminationSignals();

    QCoreApplication app(argc, argv);
    nuv::installLinuxPlatform();
    // A second instance ends here, before this program starts a thread.
    nuv::BusIdentity::exitIfAlreadyRunning();
    nuv::Error error;
    if (auto reporter = nuv::SignalCrashReporter::installForRunningProgram("Nuv Local Com Server", &error)) {
        nuv::Platform::set<nuv::CrashReporter>(reporter);
    } else {
        std::fprintf(stderr, "Nuv Local Com Server: no crash reports: %s\n", error.description().c_str());
    }
    nuv::Platform::set<nuv::HttpClient>(std::make_shared<nuv::CurlHttpClient>());
    nuv::Platform::set<nuv::LoginSession>(std::make_shared<nuv::LogindLoginSession>());

    auto quit = [](int status) {
        nuv::Platform::runLoop().post([status] { QCoreApplication::exit(status); });
    };
    // The signals and the loss of the session bus end the program.
    nuv::watchTerminationRequests([quit](const char*) {
        static std::atomic<bool> ending{false};
        if (!ending.exchange(true)) quit(0);
    });

    nuv::NUVAppDelegate delegate(quit);
    nuv::Platform::runLoop().post([&] {
        delegate.applicationDidFinishLaunching();
        if (!delegate.httpServer() || !delegate.httpServer()->isRunning()) return;  // ending
        // Start-up is done: the program has finished launching once it owns its name.
        nuv::Error claimError;
        if (!nuv::BusIdentity::claimBundleIdentifier(&claimError))
            NV_LOG_ERROR("Could not claim the bundle identifier: {}", claimError.description());
    });
    const int status = app.exec();
    delegate.applicationWillTerminate();
    return status;
}
