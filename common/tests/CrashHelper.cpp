// A program that installs the crash reporter and then dies of a fatal signal:
//   CrashHelper <reports folder or -> <application name> segv|abort|fpe
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/Error.h"
#include "platform/linux/SignalCrashReporter.h"

namespace {

__attribute__((noinline, no_sanitize("address", "undefined"))) void dereference(volatile int* target) {
    *target = 42;
}

__attribute__((noinline, no_sanitize("undefined"))) int divide(int a, int b) {
    volatile int numerator = a;
    volatile int denominator = b;
    return numerator / denominator;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: CrashHelper <folder> <name> segv|abort|fpe\n", stderr);
        return 2;
    }
    // "-": the running program's own crash-report folder.
    const std::string folder = argv[1];
    nuv::SignalCrashReporter reporter(folder);
    nuv::Error error;
    const bool installed = folder == "-"
                               ? nuv::SignalCrashReporter::installForRunningProgram(argv[2], &error) != nullptr
                               : reporter.install(argv[2], &error);
    if (!installed) {
        std::fprintf(stderr, "install failed: %s\n", error.description().c_str());
        return 3;
    }
    const std::string mode = argv[3];
    if (mode == "segv") dereference(reinterpret_cast<volatile int*>(static_cast<std::uintptr_t>(argc - 4)));
    if (mode == "abort") std::abort();
    if (mode == "fpe") return divide(argc, argc - 4);
    return 4;
}
