// A request and its reply between two processes on the session bus: this
// process posts to the test bundle by its identifier, the test bundle answers
// this process alone. Reports the median and the 99th percentile of the trips
// (1,000 trips; a few with --nuv_smoke).

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/DistributedNotificationCenter.h"
#include "platform/Error.h"
#include "platform/linux/BusNotificationCenter.h"
#include "platform/linux/ProcRunningApplications.h"
#include "platform/linux/QtRunLoop.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* Identifier = "com.nuv.NuvTestApp";

bool smoke = false;
nuv::BusNotificationCenter* center = nullptr;
std::size_t replies = 0;

bool waitFor(std::size_t count, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (replies < count) {
        if (Clock::now() >= end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

double percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
    return samples[std::min(index, samples.size() - 1)];
}

void BM_NotificationRoundTrip(benchmark::State& state) {
    const nuv::plist::Dictionary request{
        {"message", nuv::plist::Data{'{', '"', 'c', 'o', 'm', 'm', 'a', 'n', 'd', '"', ':', '1', '}'}},
        {"callbackName", "BenchReply"}};
    std::vector<double> trips;
    for (auto _ : state) {
        const auto start = Clock::now();
        const std::size_t expected = replies + 1;
        if (!center->postNotificationTo(Identifier, "BenchRequest", "bench", request) ||
            !waitFor(expected, std::chrono::seconds(10))) {
            state.SkipWithError("no reply within 10 seconds");
            break;
        }
        trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    state.counters["median_us"] = percentile(trips, 0.5);
    state.counters["p99_us"] = percentile(trips, 0.99);
    state.counters["trips"] = static_cast<double>(trips.size());
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--nuv_smoke") == 0) {
            smoke = true;
        } else {
            args.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(args.size());
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&count, args.data());

    // The answering program.
    std::string exe = std::string(NUV_TEST_APP_BUNDLE) + "/Contents/MacOS/Nuv Test App";
    std::string replyTo = "--reply-to", name = "BenchRequest";
    char* childArgv[] = {exe.data(), replyTo.data(), name.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    if (posix_spawn(&child, exe.c_str(), &actions, nullptr, childArgv, environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", exe.c_str());
        return 1;
    }
    posix_spawn_file_actions_destroy(&actions);

    int status = 0;
    {
        nuv::QtRunLoop runLoop;
        nuv::BusNotificationCenter bus(runLoop, "bench");
        center = &bus;
        bus.addObserver("BenchReply", std::nullopt, [](const nuv::DistributedNotification&) { ++replies; });
        const auto end = Clock::now() + std::chrono::seconds(20);
        while (nuv::ProcRunningApplications::ownerProcess(Identifier) != child && Clock::now() < end)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (nuv::ProcRunningApplications::ownerProcess(Identifier) != child) {
            std::fputs("the test bundle did not claim its name\n", stderr);
            status = 1;
        } else {
            benchmark::RegisterBenchmark("BM_NotificationRoundTrip", BM_NotificationRoundTrip)
                ->Iterations(smoke ? 5 : 1000)
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond);
            benchmark::RunSpecifiedBenchmarks();
            benchmark::Shutdown();
        }
        center = nullptr;
    }
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    return status;
}
