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
#include "platform/linux/SessionBusReturn.h"
#include "platform/linux/SignalCrashReporter.h"
#include "platform/linux/TerminationRequests.h"

int main(int argc, char** argv) {
    // SIGTERM, SIGINT and SIGHUP end the program through its termination
    // step: every thread started from here on keeps them blocked.
    nuv::blockTerminationSignals();

    QCoreApplication app(argc, argv);
    nuv::installLinuxPlatform();
    // The bus name is claimed before anything listens: of two instances
    // started together, the one that loses the name ends here, before it
    // binds a port, and the one that owns it takes 17223.
    nuv::Error claimError;
    const bool claimed = nuv::BusIdentity::claimBundleIdentifier(&claimError);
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

    // Started on a session bus that did not answer, the server has no bus
    // name and relays nothing: once the bus answers, it starts again through
    // nuv-open.
    const auto busReturn = nuv::SessionBusReturn::watchIfSilent([] { return true; },
                                                                [quit](const std::string& reason) {
                                                                    NV_LOG_INFO("Quitting: {}", reason);
                                                                    quit(0);
                                                                });

    nuv::NUVAppDelegate delegate(quit);
    nuv::Platform::runLoop().post([&, claimed] {
        delegate.applicationDidFinishLaunching();
        if (!claimed) NV_LOG_ERROR("Could not claim the bundle identifier: {}", claimError.description());
    });
    const int status = app.exec();
    delegate.applicationWillTerminate();
    nuv::Error restartError;
    if (!nuv::SessionBusReturn::restartIfDue(&restartError) && !restartError.message.empty())
        NV_LOG_ERROR("Could not start again through nuv-open: {}", restartError.description());
    return status;
}
