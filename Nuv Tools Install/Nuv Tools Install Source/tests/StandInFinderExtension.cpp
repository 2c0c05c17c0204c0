// A stand-in for the file-manager extension, as the installer drives it: a
// program "NuvEditFinderExtension" in an extension bundle of identifier
// "com.Nuv.Nuv-Edit.NuvEditFinderExtension".
//
//   --enable    writes the bus activation file naming this executable and has
//               the session bus start it
//   --disable   removes the activation file
//   NUV_STANDIN_EXTENSION_FAILS set: --enable and --disable say "refused"
//               on standard error, print a page of output and end with status 3
//   (nothing)   the extension itself: ends at once when the identifier is
//               owned, else claims it and runs until SIGTERM, SIGKILL or the
//               loss of its bus

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/BusIdentity.h"
#include "platform/Error.h"
#include "platform/Folders.h"
#include "platform/Platform.h"
#include "platform/RunLoop.h"
#include "platform/linux/LinuxPlatform.h"

namespace {

namespace fs = std::filesystem;

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    nuv::installLinuxPlatform();
    const nuv::Bundle& bundle = nuv::Platform::mainBundle();
    const std::string identifier = bundle.identifier();
    const fs::path activation =
        nuv::Platform::folders().applicationSupport() / "dbus-1" / "services" / (identifier + ".service");
    const std::string_view mode = argc > 1 ? argv[1] : "";

    if ((mode == "--enable" || mode == "--disable") && std::getenv("NUV_STANDIN_EXTENSION_FAILS")) {
        for (int i = 0; i < 2000; ++i) std::fputs("output nobody reads\n", stdout);
        std::fputs("refused\n", stderr);
        return 3;
    }
    if (mode == "--enable") {
        fs::create_directories(activation.parent_path());
        std::ofstream(activation) << "[D-BUS Service]\nName=" << identifier
                                  << "\nExec=" << quoted(bundle.executablePath().string()) << "\n";
        QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
        if (!bus) {
            std::fputs("no session bus\n", stderr);
            return 1;
        }
        bus->call("ReloadConfig");
        QDBusReply<void> started = bus->startService(QString::fromStdString(identifier));
        if (!started.isValid()) {
            std::fprintf(stderr, "the bus did not start it: %s\n", started.error().message().toStdString().c_str());
            return 1;
        }
        return 0;
    }
    if (mode == "--disable") {
        std::error_code ec;
        fs::remove(activation, ec);
        return ec ? 1 : 0;
    }
    if (!mode.empty()) {
        std::fputs("usage: NuvEditFinderExtension [--enable | --disable]\n", stderr);
        return 2;
    }

    nuv::BusIdentity::exitIfAlreadyRunning();
    auto& runLoop = nuv::Platform::runLoop();
    runLoop.addRepeatingTimer(std::chrono::seconds(1), std::chrono::seconds(1), [] {
        if (!QDBusConnection::sessionBus().isConnected()) QCoreApplication::quit();
    });
    runLoop.addOneShotTimer(nuv::RunLoop::Duration(0), [] {
        nuv::Error error;
        if (!nuv::BusIdentity::claimBundleIdentifier(&error))
            std::fprintf(stderr, "cannot claim the bundle identifier: %s\n", error.description().c_str());
    });
    return app.exec();
}
