// A desktop application standing in for Nuv Edit, Nuv Device Trust or Nuv
// Sync in the server's tests: the tests copy it into bundles of those names.
//
// At each request notification ("<X>LocalServerMessage") it appends one JSON
// line to "$XDG_RUNTIME_DIR/standin/<executable>.requests" ({"name",
// "object", "callback", "message", "fromServer"}) and then does what
// "$XDG_RUNTIME_DIR/standin/<executable>.mode" says (read at every request):
//   echo (also when the file is missing)  replies at once with the message
//   silent                                replies nothing
//   delay <ms>                            replies with the message after <ms>
//   fixed <text>                          replies with <text>
//   large <n>                             replies with <n> bytes of "x"
//   exit                                  ends without a reply
// Replies go to the requester alone, under its "callbackName", as text under
// "message". With NUV_STANDIN_UNRECORDED set (the benchmarks, where the
// application is to answer at once) it writes no request line and reads the
// mode file again only when a look at it shows it changed. Like every program
// of the suite it claims its bundle identifier once start-up is done (after
// NUV_STANDIN_CLAIM_AFTER_MS when that is set), and it ends on SIGTERM or
// after NUV_TEST_APP_LIFETIME_MS.

#include <QCoreApplication>
#include <QDBusConnection>
#include <sys/stat.h>

#include <chrono>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/Bundle.h"
#include "platform/BusIdentity.h"
#include "platform/DistributedNotificationCenter.h"
#include "platform/Error.h"
#include "platform/Platform.h"
#include "platform/RunLoop.h"
#include "platform/linux/LinuxPlatform.h"

namespace {

namespace fs = std::filesystem;

fs::path folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return fs::path(runtime ? runtime : "/tmp") / "standin";
}

std::string text(const nuv::plist::Dictionary& info, const char* key) {
    const nuv::plist::Value* value = nuv::plist::find(info, key);
    if (!value) return {};
    if (const auto* data = value->data()) return std::string(data->begin(), data->end());
    if (const auto* string = value->string()) return *string;
    return {};
}

struct Mode {
    std::string mode = "echo", argument;
};

Mode readMode(const fs::path& file) {
    Mode read;
    if (std::ifstream in(file); in) {
        in >> read.mode;
        std::getline(in >> std::ws, read.argument);
    }
    return read;
}

// The mode as last read, read again when the file's identity, size or time
// of change differ from then.
const Mode& cachedMode(const fs::path& file) {
    static Mode mode;
    static struct stat seen {};
    static bool read = false;
    struct stat now {};
    if (::stat(file.c_str(), &now) != 0) now = {};
    if (!read || now.st_ino != seen.st_ino || now.st_size != seen.st_size ||
        now.st_mtim.tv_sec != seen.st_mtim.tv_sec || now.st_mtim.tv_nsec != seen.st_mtim.tv_nsec) {
        mode = readMode(file);
        seen = now;
        read = true;
    }
    return mode;
}

void handle(const nuv::DistributedNotification& request) {
    static const bool unrecorded = std::getenv("NUV_STANDIN_UNRECORDED") != nullptr;
    static const std::string name = nuv::Platform::mainBundle().executableName();
    const std::string message = text(request.userInfo, "message");
    const std::string callback = text(request.userInfo, "callbackName");
    if (!unrecorded) {
        std::error_code ec;
        fs::create_directories(folder(), ec);
        nlohmann::json line{{"name", request.name},
                            {"object", request.object},
                            {"callback", callback},
                            {"message", message},
                            {"fromServer", request.senderOwns("com.nuv.Nuv-Local-Com-Server")}};
        std::ofstream(folder() / (name + ".requests"), std::ios::app)
            << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    }
    const fs::path modeFile = folder() / (name + ".mode");
    const Mode current = unrecorded ? cachedMode(modeFile) : readMode(modeFile);
    const std::string& mode = current.mode;
    const std::string& argument = current.argument;
    if (mode == "exit") {
        nuv::Platform::runLoop().post([] { QCoreApplication::quit(); });
        return;
    }
    if (mode == "silent" || callback.empty()) return;
    const std::string reply = mode == "fixed"   ? argument
                              : mode == "large" ? std::string(std::strtoull(argument.c_str(), nullptr, 10), 'x')
                                                : message;
    const std::string sender = request.sender;
    auto send = [sender, callback, reply] {
        nuv::Platform::get<nuv::DistributedNotificationCenter>().postNotificationTo(sender, callback, {},
                                                                                   {{"message", reply}});
    };
    if (mode == "delay") {
        nuv::Platform::runLoop().addOneShotTimer(nuv::RunLoop::Duration(std::atoll(argument.c_str())), send);
    } else {
        send();
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    nuv::installLinuxPlatform();
    nuv::BusIdentity::exitIfAlreadyRunning();
    auto& runLoop = nuv::Platform::runLoop();
    if (const char* lifetime = std::getenv("NUV_TEST_APP_LIFETIME_MS"))
        runLoop.addOneShotTimer(nuv::RunLoop::Duration(std::atoll(lifetime)), [] { QCoreApplication::quit(); });
    // A stand-in outlives the test that started it only until its session bus
    // goes away (the test's sandbox ends): a leftover running under the same
    // name would pass for the application in a later test.
    runLoop.addRepeatingTimer(std::chrono::seconds(1), std::chrono::seconds(1), [] {
        if (!QDBusConnection::sessionBus().isConnected()) QCoreApplication::quit();
    });
    for (const char* destination : {"NuvEdit", "PostureCheck", "NuvSync"})
        nuv::Platform::get<nuv::DistributedNotificationCenter>().addObserver(
            std::string(destination) + "LocalServerMessage", std::nullopt, handle);
    const char* claimAfter = std::getenv("NUV_STANDIN_CLAIM_AFTER_MS");
    runLoop.addOneShotTimer(nuv::RunLoop::Duration(claimAfter ? std::atoll(claimAfter) : 0), [] {
        nuv::Error error;
        if (!nuv::BusIdentity::claimBundleIdentifier(&error))
            std::fprintf(stderr, "cannot claim the bundle identifier: %s\n", error.description().c_str());
    });
    return app.exec();
}
