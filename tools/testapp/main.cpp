// Nuv Test App: a minimal bundled program that tests launch.
//
//   --print-identity   prints the bundle identifier, CFBundleExecutable, the
//                      bundle's path and the MetricsEndpointHost deployment
//                      value, one per line, and exits
//   --run-for <ms>     runs the main run loop for that long, then exits
//
// With neither it runs until it is told to quit (SIGTERM ends it).

#include <QCoreApplication>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <string_view>

#include "platform/Platform.h"
#include "platform/RunLoop.h"
#include "platform/linux/LinuxPlatform.h"

namespace {

int usage() {
    std::fputs("usage: \"Nuv Test App\" [--print-identity | --run-for <ms>]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    nuv::installLinuxPlatform();

    bool printIdentity = false;
    long long runForMs = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--print-identity") {
            printIdentity = true;
        } else if (arg == "--run-for" && i + 1 < argc) {
            const std::string_view value = argv[++i];
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), runForMs);
            if (ec != std::errc() || end != value.data() + value.size() || runForMs < 0)
                return usage();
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

    if (runForMs >= 0) {
        nuv::Platform::runLoop().addOneShotTimer(nuv::RunLoop::Duration(runForMs),
                                                 [] { QCoreApplication::quit(); });
    }
    return app.exec();
}
