// Nuv Test App: a minimal bundled program that tests launch.
//
//   --print-identity        prints the bundle identifier, CFBundleExecutable, the
//                           bundle's path and the MetricsEndpointHost deployment
//                           value, one per line, and exits
//   --run-for <ms>          runs the main run loop for that long, then exits
//   --reply-to <name>       answers each notification <name>: to its sender
//                           alone, under the request's "callbackName", with
//                           "message" = "echo:" and the request's message as
//                           text and "messageKind" = "data" or "text"
//   --accept-from <name>    answers only senders that own the well-known <name>;
//                           others are refused with a line on stderr
//   --claim-after <ms>      claims the bundle identifier that long after start-up
//                           (at once by default)
//
// Like every program of the suite it ends at start when its bundle identifier
// is already owned on the session bus, and claims it once start-up is done;
// started on a session bus that did not answer, it looks at the bus again
// every NUV_TEST_APP_BUS_RETRY_MS milliseconds (30 s when unset) and, once it
// answers, says so on standard error, quits and starts again through the
// nuv-open beside its bundle.
// It runs until it is told to quit (SIGTERM ends it), or for at most
// NUV_TEST_APP_LIFETIME_MS milliseconds when that is set, or its bundle's
// Info.plist "NuvTestAppLifetimeMs" (a copy of the bundle standing in for a
// program that does not start sets "0": it ends at once).

#include <QCoreApplication>
#include <QDBusConnection>
#include <chrono>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "platform/BusIdentity.h"
#include "platform/DistributedNotificationCenter.h"
#include "platform/Error.h"
#include "platform/Platform.h"
#include "platform/RunLoop.h"
#include "platform/linux/LinuxPlatform.h"
#include "platform/linux/SessionBusReturn.h"

namespace {

int usage() {
    std::fputs("usage: \"Nuv Test App\" [--print-identity | --run-for <ms>] [--reply-to <name>"
               " [--accept-from <name>]] [--claim-after <ms>]\n",
               stderr);
    return 2;
}

std::optional<long long> milliseconds(std::string_view value) {
    long long ms = -1;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    if (ec != std::errc() || end != value.data() + value.size() || ms < 0) return std::nullopt;
    return ms;
}

void answer(const nuv::DistributedNotification& request, const std::string& acceptFrom) {
    auto& center = nuv::Platform::get<nuv::DistributedNotificationCenter>();
    if (!acceptFrom.empty() && !request.senderOwns(acceptFrom)) {
        std::fprintf(stderr, "refused %s from %s: it does not own %s\n", request.name.c_str(),
                     request.sender.c_str(), acceptFrom.c_str());
        return;
    }
    const nuv::plist::Value* callback = nuv::plist::find(request.userInfo, "callbackName");
    if (!callback || !callback->string() || callback->string()->empty()) return;
    std::string text, kind = "none";
    if (const nuv::plist::Value* message = nuv::plist::find(request.userInfo, "message")) {
        if (const auto* data = message->data()) {
            text.assign(data->begin(), data->end());
            kind = "data";
        } else if (const auto* string = message->string()) {
            text = *string;
            kind = "text";
        }
    }
    nuv::Error error;
    if (!center.postNotificationTo(request.sender, *callback->string(), {},
                                   {{"message", "echo:" + text}, {"messageKind", kind}}, &error))
        std::fprintf(stderr, "cannot reply: %s\n", error.description().c_str());
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    nuv::installLinuxPlatform();

    bool printIdentity = false;
    long long runForMs = -1, claimAfterMs = 0;
    std::string replyTo, acceptFrom;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--print-identity") {
            printIdentity = true;
        } else if ((arg == "--run-for" || arg == "--claim-after") && hasValue) {
            auto ms = milliseconds(argv[++i]);
            if (!ms) return usage();
            (arg == "--run-for" ? runForMs : claimAfterMs) = *ms;
        } else if (arg == "--reply-to" && hasValue) {
            replyTo = argv[++i];
        } else if (arg == "--accept-from" && hasValue) {
            acceptFrom = argv[++i];
        } else {
            return usage();
        }
    }

    if (printIdentity) {
        const nuv::Bundle& bundle = nuv::Platform::mainBundle();
        std::cout << bundle.identifier() << '\n'
                  << bundle.executableName() << '\n'
                  << bundle.bundlePath().string() << '\n'
                  << nuv::Platform::deployment().metricsEndpointHost() << std::endl;
        return 0;
    }

    const auto bundleLifetime = milliseconds(nuv::Platform::mainBundle().infoString("NuvTestAppLifetimeMs"));
    if (bundleLifetime == 0) return 0;

    nuv::BusIdentity::exitIfAlreadyRunning();

    auto& runLoop = nuv::Platform::runLoop();
    if (bundleLifetime)
        runLoop.addOneShotTimer(nuv::RunLoop::Duration(*bundleLifetime), [] { QCoreApplication::quit(); });
    if (runForMs >= 0)
        runLoop.addOneShotTimer(nuv::RunLoop::Duration(runForMs), [] { QCoreApplication::quit(); });
    if (const char* lifetime = std::getenv("NUV_TEST_APP_LIFETIME_MS")) {
        if (auto ms = milliseconds(lifetime))
            runLoop.addOneShotTimer(nuv::RunLoop::Duration(*ms), [] { QCoreApplication::quit(); });
    }
    nuv::SessionBusReturn::Timing retry;
    if (const char* interval = std::getenv("NUV_TEST_APP_BUS_RETRY_MS")) {
        if (auto ms = milliseconds(interval)) retry.interval = std::chrono::milliseconds(*ms);
    }
    const auto busReturn = nuv::SessionBusReturn::watchIfSilent(
        [] { return true; },
        [](const std::string& reason) {
            std::fprintf(stderr, "quitting: %s\n", reason.c_str());
            QCoreApplication::quit();
        },
        retry);
    // A stand-in outlives the test that started it only until its session bus
    // goes away (the test's sandbox ends): a leftover running under the same
    // name would pass for the application in a later test. One that waits
    // for a silent bus goes with the sandbox's runtime folder.
    runLoop.addRepeatingTimer(std::chrono::seconds(1), std::chrono::seconds(1), [waiting = busReturn != nullptr] {
        if (waiting) {
            const char* runtime = std::getenv("XDG_RUNTIME_DIR");
            std::error_code ec;
            if (runtime && *runtime && !std::filesystem::exists(runtime, ec) && !ec) QCoreApplication::quit();
        } else if (!QDBusConnection::sessionBus().isConnected()) {
            QCoreApplication::quit();
        }
    });
    if (!replyTo.empty()) {
        nuv::Platform::get<nuv::DistributedNotificationCenter>().addObserver(
            replyTo, std::nullopt,
            [acceptFrom](const nuv::DistributedNotification& request) { answer(request, acceptFrom); });
    }
    // Start-up is done: the program has finished launching once it owns its name.
    runLoop.addOneShotTimer(nuv::RunLoop::Duration(claimAfterMs), [] {
        nuv::Error error;
        if (!nuv::BusIdentity::claimBundleIdentifier(&error))
            std::fprintf(stderr, "cannot claim the bundle identifier: %s\n", error.description().c_str());
    });
    const int status = app.exec();
    nuv::Error restartError;
    if (!nuv::SessionBusReturn::restartIfDue(&restartError) && !restartError.message.empty())
        std::fprintf(stderr, "cannot start again: %s\n", restartError.description().c_str());
    return status;
}
