// A request and its reply between two processes on the session bus: this
// process posts to the test bundle by its identifier, the test bundle answers
// this process alone. Beside it, between the same two processes over the same
// bus: a bare method call, the Peer.Ping that the bundle's bus library answers
// itself, waited for in the same way. The two take turns in 15 rounds of 100
// trips (2 of 5 with --nuv_smoke); each figure prints the median over the
// rounds of each round's median (and 99th percentile) with the smallest and
// largest round.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QEventLoop>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "platform/testing/BenchmarkRounds.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* Identifier = "com.nuv.NuvTestApp";
constexpr const char* ConnectionName = "bench";

bool smoke = false;
nuv::BusNotificationCenter* center = nullptr;
std::size_t replies = 0;

// Turns the Qt loop until `done` holds; false when `limit` passes first.
template <typename Done>
bool waitFor(Done done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

// Microseconds of `count` notification round trips; empty when one was not answered.
std::vector<double> notificationTrips(int count) {
    const nuv::plist::Dictionary request{
        {"message", nuv::plist::Data{'{', '"', 'c', 'o', 'm', 'm', 'a', 'n', 'd', '"', ':', '1', '}'}},
        {"callbackName", "BenchReply"}};
    std::vector<double> trips;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        const std::size_t expected = replies + 1;
        if (!center->postNotificationTo(Identifier, "BenchRequest", "bench", request) ||
            !waitFor([&] { return replies >= expected; }, std::chrono::seconds(10))) {
            std::fputs("a notification had no reply within 10 seconds\n", stderr);
            return {};
        }
        trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return trips;
}

// Microseconds of `count` Peer.Ping round trips to the bundle on the same
// connection; empty when one was not answered.
std::vector<double> pingTrips(int count) {
    QDBusConnection bus(QString::fromLatin1(ConnectionName));
    const QDBusMessage ping =
        QDBusMessage::createMethodCall(QString::fromLatin1(Identifier), QStringLiteral("/"),
                                       QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping"));
    std::vector<double> trips;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        QDBusPendingCallWatcher watcher(bus.asyncCall(ping, 10000));
        bool finished = false;
        QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, [&] { finished = true; });
        if (!waitFor([&] { return finished; }, std::chrono::seconds(10)) || watcher.isError()) {
            std::fputs("a Ping had no answer within 10 seconds\n", stderr);
            return {};
        }
        trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return trips;
}

bool compare() {
    const int rounds = smoke ? 2 : 15, trips = smoke ? 5 : 100;
    std::vector<double> oursTail, peerTail;
    auto turn = [&](std::vector<double> times, std::vector<double>& tail) -> std::optional<double> {
        if (times.empty()) return std::nullopt;
        tail.push_back(nuv::bench::percentile(times, 0.99));
        return nuv::bench::median(times);
    };
    const nuv::bench::Pair medians = nuv::bench::alternate(
        rounds, [&] { return turn(notificationTrips(trips), oursTail); },
        [&] { return turn(pingTrips(trips), peerTail); });
    nuv::bench::printHeader();
    nuv::bench::printPair("round trip median,", "notification", "Peer.Ping", medians, "us", "(below 1: ours faster)");
    nuv::bench::print("round trip 99th percentile, notification", oursTail, "us");
    nuv::bench::print("round trip 99th percentile, Peer.Ping", peerTail, "us");
    return !medians.failed;
}

}  // namespace

int main(int argc, char** argv) {
    smoke = nuv::bench::takeSmokeFlag(argc, argv);
    benchmark::Initialize(&argc, argv);
    QCoreApplication app(argc, argv);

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
        nuv::BusNotificationCenter bus(runLoop, ConnectionName);
        center = &bus;
        bus.addObserver("BenchReply", std::nullopt, [](const nuv::DistributedNotification&) { ++replies; });
        const auto end = Clock::now() + std::chrono::seconds(20);
        while (nuv::ProcRunningApplications::ownerProcess(Identifier) != child && Clock::now() < end)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (nuv::ProcRunningApplications::ownerProcess(Identifier) != child) {
            std::fputs("the test bundle did not claim its name\n", stderr);
            status = 1;
        } else if (!compare()) {
            status = 1;
        }
        center = nullptr;
    }
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    benchmark::Shutdown();
    return status;
}
