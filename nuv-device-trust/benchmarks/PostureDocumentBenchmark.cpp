// A document with one check of each of the seven types, run by the host's
// runner over the Linux adapters, beside `ps -e` and `trust list` taking turns
// with it (50 rounds; 2 with --nuv_smoke): the medians, the document's time as
// a ratio of the two tools', and the slowest of 8 documents run at once, which
// must fit the server's default time-out of 0.5 s.
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "nuv-device-trust/Classes/Shared/NUVPostureCheckRunner.h"
#include "nuv-device-trust/Host/DeviceTrustPorts.h"
#include "platform/linux/LinuxPlatform.h"
#include "platform/linux/ProcSpawn.h"
#include "platform/testing/BenchmarkRounds.h"

namespace {

using nuv::bench::median;
using nuv::bench::print;

using Clock = std::chrono::steady_clock;
int runs = 50;

constexpr const char* kDocument = R"({"mac":[
 {"type":"localFirewall"},
 {"type":"fullDiskEncryption"},
 {"type":"minimumOSVersion","version":"12"},
 {"type":"certificatePresent","sha1":"0000000000000000000000000000000000000000"},
 {"type":"perDeviceCertificatePresent","cert":"MIIBhzCCAS6gAwIBAgICA+gwCgYIKoZIzj0EAwIwKzEWMBQGA1UEAwwNTnV2IERldmljZSBDQTERMA8GA1UECgwITnV2IFRlc3QwHhcNMjYxMjE1MDA1MTUwWhcNMjcwMTE0MDE1MTUwWjArMRYwFAYDVQQDDA1OdXYgRGV2aWNlIENBMREwDwYDVQQKDAhOdXYgVGVzdDBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABG1InfGxhzHGHeO/VHKkhXCYltdSDyLK1NxPOEVYU6aQ6mpmMRQu4WXnV+wSUpZQoGqsEiPKkguCst5ckqR6jYSjQjBAMA8GA1UdEwEB/wQFMAMBAf8wDgYDVR0PAQH/BAQDAgEGMB0GA1UdDgQWBBSbrr0INvWcdIya2atLF3UCEFgpSzAKBggqhkjOPQQDAgNHADBEAiAQfZtUdQ5lxgfF6qonAXcPGypJI7mdZwjO/WGgukRuYQIgJWz0aArT9j7NcRtfIoDlPKFs+5qcCPmMfVbdW6hr5Ao="},
 {"type":"anyProcessRunning","processes":[{"name":"nuv-no-such-process"},{"name":"sshd","signingCertificateSubjectOU":"X"}]},
 {"type":"joinedToDomain","names":["*.example.com"]}
]})";

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool failed = false;

double timeTool(const char* path, std::vector<std::string> arguments) {
    const auto start = Clock::now();
    if (nuv::runChild(path, std::move(arguments), std::chrono::seconds(10)).exitStatus != 0) {
        std::fprintf(stderr, "%s failed\n", path);
        failed = true;
    }
    return milliseconds(Clock::now() - start);
}

// `count` documents at once, each on a thread and runner of its own: the
// longest time, in milliseconds.
double concurrentDocuments(int count) {
    std::vector<double> times(static_cast<std::size_t>(count), 0);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            auto runner = nuv::NUVPostureCheckRunner::macPostureCheckRunner(nullptr);
            ++ready;
            while (ready.load() < count) std::this_thread::yield();
            const auto start = Clock::now();
            std::string answer = runner->runPostureCheckFromDocument(kDocument);
            benchmark::DoNotOptimize(answer);
            times[static_cast<std::size_t>(i)] = milliseconds(Clock::now() - start);
        });
    }
    for (auto& thread : threads) thread.join();
    return *std::max_element(times.begin(), times.end());
}

// The document, `ps -e` and `trust list` take turns in each round (the order
// turns with the round); each figure prints the median over the rounds with
// the smallest and largest round.
void run() {
    auto runner = nuv::NUVPostureCheckRunner::macPostureCheckRunner(nullptr);
    runner->runPostureCheckFromDocument(kDocument);  // the first loads what later ones keep
    std::vector<double> document, ps, trust, ratio, concurrent;
    for (int round = 0; round < runs && !failed; ++round) {
        double d = 0, p = 0, t = 0;
        nuv::bench::takeTurns(round, {[&] {
                                          const auto start = Clock::now();
                                          std::string answer = runner->runPostureCheckFromDocument(kDocument);
                                          benchmark::DoNotOptimize(answer);
                                          d = milliseconds(Clock::now() - start);
                                          return true;
                                      },
                                      [&] { p = timeTool("/bin/ps", {"-e"}); return !failed; },
                                      [&] { t = timeTool("/usr/bin/trust", {"list"}); return !failed; }});
        document.push_back(d);
        ps.push_back(p);
        trust.push_back(t);
        ratio.push_back(d / (p + t));
    }
    for (int round = 0; round < std::max(2, runs / 5) && !failed; ++round) concurrent.push_back(concurrentDocuments(8));
    nuv::bench::printHeader();
    print("seven-check document", document, "ms");
    print("ps -e", ps, "ms");
    print("trust list", trust, "ms");
    print("document / (ps + trust)", ratio, "x");
    print("8 documents at once, slowest", concurrent, "ms", "(goal < 500, the time-out)");
}

}  // namespace

int main(int argc, char** argv) {
    if (nuv::bench::takeSmokeFlag(argc, argv)) runs = 2;
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    nuv::installLinuxPlatform();
    nuv::installDeviceTrustPorts();
    run();
    benchmark::Shutdown();
    return failed ? 1 : 0;
}
