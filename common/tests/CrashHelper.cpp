// A program that installs the crash reporter and then dies of a fatal signal:
//   CrashHelper <reports folder or -> <application name> <mode>
// segv, abort, fpe: on the main thread; overflow: the main thread's stack runs
// out; overflow_thread: a worker thread's stack runs out; overflow_early_thread:
// the same on a thread started before the reporter was installed.
// Built without sanitizers, which would give every thread a signal stack.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "platform/CrashReporter.h"
#include "platform/Error.h"
#include "platform/Platform.h"
#include "platform/linux/SignalCrashReporter.h"
#include "platform/linux/XdgFolders.h"

namespace {

__attribute__((noinline, no_sanitize("address", "undefined"))) void dereference(volatile int* target) {
    *target = 42;
}

__attribute__((noinline, no_sanitize("undefined"))) int divide(int a, int b) {
    volatile int numerator = a;
    volatile int denominator = b;
    return numerator / denominator;
}

// Runs until the stack is gone; `depth` never falls below zero.
__attribute__((noinline)) int recurse(int depth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth < 0) return 0;
    return recurse(depth + 1) + frame[0];
}

// A thread the way the suite starts one: it prepares itself first.
std::thread overflowingThread(std::atomic<bool>& go, int start) {
    return std::thread([&go, start] {
        nuv::prepareThreadForCrashReports();
        while (!go) std::this_thread::yield();
        recurse(start);
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: CrashHelper <folder> <name> segv|abort|fpe|overflow|overflow_thread|"
                   "overflow_early_thread\n",
                   stderr);
        return 2;
    }
    std::atomic<bool> go{false};
    std::thread early;
    if (std::string(argv[3]) == "overflow_early_thread") early = overflowingThread(go, argc);
    // "-": the running program's own crash-report folder.
    const std::string folder = argv[1];
    // The helper's own entry sets the folders port the reporter's folder comes from.
    if (folder == "-") nuv::Platform::setFolders(std::make_shared<nuv::XdgFolders>());
    nuv::SignalCrashReporter reporter(folder);
    nuv::Error error;
    const bool installed = folder == "-"
                               ? nuv::SignalCrashReporter::installForRunningProgram(argv[2], &error) != nullptr
                               : reporter.install(argv[2], &error);
    if (!installed) {
        std::fprintf(stderr, "install failed: %s\n", error.description().c_str());
        if (early.joinable()) early.detach();
        return 3;
    }
    const std::string mode = argv[3];
    if (mode == "segv") dereference(reinterpret_cast<volatile int*>(static_cast<std::uintptr_t>(argc - 4)));
    if (mode == "abort") std::abort();
    if (mode == "fpe") return divide(argc, argc - 4);
    if (mode == "overflow") return recurse(argc);
    if (mode == "overflow_thread") {
        go = true;
        overflowingThread(go, argc).join();
    }
    if (mode == "overflow_early_thread") {
        go = true;
        early.join();
    }
    return 4;
}
