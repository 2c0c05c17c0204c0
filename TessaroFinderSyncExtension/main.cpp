// NuvEditFinderExtension: describes the documents of Nuv Edit's working
// folder to callers on the user's session and serves their collaboration
// requests on one Unix-domain socket. The session bus starts it (after
// `--enable` wrote its activation file); it ends on SIGTERM, SIGINT, SIGHUP
// or the loss of the bus, removing its socket.

#include <QCoreApplication>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <spdlog/sinks/stdout_color_sinks.h>

#include "TessaroFinderSyncExtension/BusActivation.h"
#include "TessaroFinderSyncExtension/ExtensionControl.h"
#include "TessaroFinderSyncExtension/ExtensionService.h"
#include "TessaroFinderSyncExtension/FinderSync.h"
#include "TessaroFinderSyncExtension/FinderSyncService.h"
#include "TessaroFinderSyncExtension/WorkQueue.h"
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
#include "platform/linux/CurlHttpClient.h"
#include "platform/linux/LinuxPlatform.h"
#include "platform/linux/SignalCrashReporter.h"
#include "platform/linux/TerminationRequests.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kProgramName = "NuvEditFinderExtension";
constexpr const char* kCollabClientName = "nuv-collab";

[[noreturn]] void endProcess(int status) {
    nuv::LogFacility::shared().flush();
    std::fflush(nullptr);
    _exit(status);
}

// The console, and a file of its own beside Nuv Edit's: two processes never
// roll one file.
void setupLogging() {
    auto& facility = nuv::LogFacility::shared();
    facility.addSink(std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::automatic));
    nuv::Error error;
    if (auto file = nuv::makeLogFileSink(nuv::logFolderFor("Nuv Edit"), kProgramName, &error))
        facility.addSink(std::move(file));
    else
        NV_LOG_ERROR("Could not set up the log file: {}", error.description());
}

// The program's own executable, and the client beside it.
fs::path ownExecutable() {
    const nuv::Bundle& bundle = nuv::Platform::mainBundle();
    if (!bundle.bundlePath().empty() && !bundle.executableName().empty())
        return bundle.bundlePath() / "Contents" / "MacOS" / bundle.executableName();
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec);
}

int control(const std::string& option) {
    const fs::path dataHome = nuv::finderext::userDataHome();
    nuv::Error error;
    if (option == "--disable") {
        if (!nuv::finderext::disableExtension(dataHome, &error)) {
            std::fprintf(stderr, "%s: %s\n", kProgramName, error.message.c_str());
            return 1;
        }
        return 0;
    }
    const fs::path executable = ownExecutable();
    if (!nuv::finderext::enableExtension(dataHome, executable, executable.parent_path() / kCollabClientName,
                                         &error)) {
        std::fprintf(stderr, "%s: %s\n", kProgramName, error.message.c_str());
        return 1;
    }
    // As the file manager loads an enabled extension: the bus starts it now.
    if (!nuv::finderext::startServiceByName(nuv::kNuvEditFinderExtensionBundleIdentifier, &error))
        std::fprintf(stderr, "%s: enabled; the bus did not start it: %s\n", kProgramName, error.message.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    nuv::blockTerminationSignals();
    ::signal(SIGPIPE, SIG_IGN);

    QCoreApplication app(argc, argv);
    nuv::installLinuxPlatform();
    if (argc == 2 && (std::strcmp(argv[1], "--enable") == 0 || std::strcmp(argv[1], "--disable") == 0))
        endProcess(control(argv[1]));
    if (argc > 1) {
        std::fprintf(stderr, "usage: %s [--enable | --disable]\n", kProgramName);
        endProcess(2);
    }
    // A second instance ends here, before this program starts a thread.
    nuv::BusIdentity::exitIfAlreadyRunning();
    nuv::Error error;
    if (auto reporter = nuv::SignalCrashReporter::installForRunningProgram(kProgramName, &error))
        nuv::Platform::set<nuv::CrashReporter>(reporter);
    else
        std::fprintf(stderr, "%s: no crash reports: %s\n", kProgramName, error.description().c_str());
    nuv::Platform::set<nuv::HttpClient>(std::make_shared<nuv::CurlHttpClient>());
    setupLogging();

    const std::optional<fs::path> path = nuv::finderext::socketPath(&error);
    if (!path) {
        NV_LOG_ERROR("Not starting: {}", error.message);
        endProcess(1);
    }

    auto finderSync = std::make_shared<nuv::FinderSync>();
    nuv::finderext::FinderSyncService handler(finderSync);
    // Requests run on the global queue, with the collaboration work.
    nuv::finderext::ExtensionService service(handler, [queue = nuv::WorkQueue::global()](std::function<void()> work) {
        queue->async(std::move(work));
    });
    switch (service.start(*path, &error)) {
    case nuv::finderext::ExtensionService::StartResult::Listening:
        break;
    case nuv::finderext::ExtensionService::StartResult::AlreadyRunning:
        NV_LOG_INFO("Another instance serves {}", path->string());
        endProcess(0);
    case nuv::finderext::ExtensionService::StartResult::Refused:
        NV_LOG_ERROR("Not starting: {}", error.message);
        endProcess(1);
    }

    nuv::watchTerminationRequests([](const char* reason) {
        static std::atomic<bool> ending{false};
        if (ending.exchange(true)) return;
        NV_LOG_INFO("Quitting: {}", reason);
        nuv::Platform::runLoop().post([] { QCoreApplication::exit(0); });
    });
    // Callers find the extension once it owns its name: it listens by then.
    nuv::Platform::runLoop().post([] {
        nuv::Error claimError;
        if (!nuv::BusIdentity::claimBundleIdentifier(&claimError))
            NV_LOG_ERROR("Could not claim the bundle identifier: {}", claimError.description());
    });
    app.exec();
    // The socket goes; work still running (a download waiting for the
    // network) ends with the process.
    service.stop();
    NV_LOG_INFO("NuvEditFinderExtension ended");
    endProcess(0);
}
