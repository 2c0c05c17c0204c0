// Nuv Device Trust: answers the posture-check requests that web pages send
// through the local communication server, with the device-trust library's
// runner over the Linux adapters.

#include <QCoreApplication>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>

#include "logging/Log.h"
#include "logging/LogFacility.h"
#include "nuv-device-trust/Classes/Shared/NUVPostureCheckRunner.h"
#include "nuv-device-trust/Host/DeviceTrustHost.h"
#include "nuv-device-trust/Host/DeviceTrustPorts.h"
#include "nuv-device-trust/Host/MardelHostLogger.h"
#include "platform/BusIdentity.h"
#include "platform/CrashReporter.h"
#include "platform/DistributedNotificationCenter.h"
#include "platform/Error.h"
#include "platform/Platform.h"
#include "platform/RunLoop.h"
#include "platform/linux/LinuxPlatform.h"
#include "platform/linux/SignalCrashReporter.h"
#include "platform/linux/TerminationRequests.h"

namespace {

constexpr const char* kProgramName = "Nuv Device Trust";

[[noreturn]] void endProcess(int status) {
    nuv::LogFacility::shared().flush();
    std::fflush(nullptr);
    _exit(status);
}

}  // namespace

int main(int argc, char** argv) {
    // SIGTERM, SIGINT and SIGHUP end the program through its termination
    // step: every thread started from here on keeps them blocked.
    nuv::blockTerminationSignals();

    QCoreApplication app(argc, argv);
    nuv::installLinuxPlatform();
    // A second instance ends here, before this program starts a thread.
    nuv::BusIdentity::exitIfAlreadyRunning();
    nuv::Error error;
    if (auto reporter = nuv::SignalCrashReporter::installForRunningProgram(kProgramName, &error))
        nuv::Platform::set<nuv::CrashReporter>(reporter);
    else
        std::fprintf(stderr, "%s: no crash reports: %s\n", kProgramName, error.description().c_str());
    if (!nuv::setUpLogging(kProgramName, &error))
        std::fprintf(stderr, "%s: no log file: %s\n", kProgramName, error.description().c_str());
    NV_LOG_INFO("{} starting", kProgramName);

    // The checks' ports, before the runner takes them.
    nuv::installDeviceTrustPorts();
    auto runner = nuv::NUVPostureCheckRunner::macPostureCheckRunner(std::make_shared<nuv::MardelHostLogger>());
    auto center = nuv::Platform::find<nuv::DistributedNotificationCenter>();
    if (!runner || !center) {
        NV_LOG_ERROR("{} cannot run: {}", kProgramName, runner ? "no session bus" : "no runner");
        endProcess(1);
    }
    nuv::DeviceTrustHost host(*center, [&runner](const std::string& document) {
        return runner->runPostureCheckFromDocument(document);
    });

    nuv::watchTerminationRequests([](const char* reason) {
        static std::atomic<bool> ending{false};
        if (ending.exchange(true)) return;
        NV_LOG_INFO("Quitting: {}", reason);
        nuv::Platform::runLoop().post([] { QCoreApplication::exit(0); });
    });

    nuv::Platform::runLoop().post([&host] {
        host.start();
        // Ready: the program has finished launching once it owns its name.
        nuv::Error claimError;
        if (!nuv::BusIdentity::claimBundleIdentifier(&claimError))
            NV_LOG_ERROR("Could not claim the bundle identifier: {}", claimError.description());
    });
    app.exec();
    // A document whose tool still runs is not waited for beyond the limit.
    if (!host.stop()) NV_LOG_WARNING("A posture check was still running at the end");
    NV_LOG_INFO("{} ends", kProgramName);
    endProcess(0);
}
