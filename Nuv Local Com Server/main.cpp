// Nuv Local Com Server: the loopback HTTP endpoint that relays web pages'
// requests to the desktop applications.

#include <QCoreApplication>
#include <QDBusConnection>

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <memory>
#include <thread>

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

int main(int argc, char** argv) {
    // SIGTERM, SIGINT and SIGHUP end the program through its termination
    // step: they are taken by one thread, never by a handler.
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGTERM);
    sigaddset(&termination, SIGINT);
    sigaddset(&termination, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &termination, nullptr);

    QCoreApplication app(argc, argv);
    nuv::installLinuxPlatform();
    nuv::Error error;
    if (auto reporter = nuv::SignalCrashReporter::installForRunningProgram("Nuv Local Com Server", &error)) {
        nuv::Platform::set<nuv::CrashReporter>(reporter);
    } else {
        std::fprintf(stderr, "Nuv Local Com Server: no crash reports: %s\n", error.description().c_str());
    }
    nuv::Platform::set<nuv::HttpClient>(std::make_shared<nuv::CurlHttpClient>());
    nuv::Platform::set<nuv::LoginSession>(std::make_shared<nuv::LogindLoginSession>());
    nuv::BusIdentity::exitIfAlreadyRunning();

    auto quit = [](int status) {
        nuv::Platform::runLoop().post([status] { QCoreApplication::exit(status); });
    };
    std::thread([termination, quit] {
        int signal = 0;
        if (sigwait(&termination, &signal) == 0) quit(0);
    }).detach();

    // Losing the session bus ends the program too: nothing could reach it.
    if (QDBusConnection::sessionBus().isConnected()) {
        nuv::Platform::runLoop().addRepeatingTimer(std::chrono::seconds(1), std::chrono::seconds(1), [quit] {
            static bool ending = false;
            if (!ending && !QDBusConnection::sessionBus().isConnected()) {
                ending = true;
                quit(0);
            }
        });
    }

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
