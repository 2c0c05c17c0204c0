// A document with one check of each of the seven types, run by the host's
// runner over the Linux adapters, beside `ps -e` and `trust list` run back to
// back in the same loop (median of 50 runs; 2 with --nuv_smoke). Reports the
// medians, the document's time as a ratio of the two tools', and whether the
// document fits the server's default time-out of 0.5 s.
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "nuv-device-trust/Classes/Shared/NUVPostureCheckRunner.h"
#include "nuv-device-trust/Host/DeviceTrustPorts.h"
#include "platform/linux/LinuxPlatform.h"
#include "platform/linux/ProcSpawn.h"

namespace {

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

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void SevenCheckDocumentBesidePsAndTrust(benchmark::State& state) {
    auto runner = nuv::NUVPostureCheckRunner::macPostureCheckRunner(nullptr);
    for (auto _ : state) {
        std::vector<double> document, ps, trust;
        for (int i = 0; i < runs; ++i) {
            auto start = Clock::now();
            std::string answer = runner->runPostureCheckFromDocument(kDocument);
            benchmark::DoNotOptimize(answer);
            document.push_back(milliseconds(Clock::now() - start));
            start = Clock::now();
            if (nuv::runChild("/bin/ps", {"-e"}, std::chrono::seconds(10)).exitStatus != 0)
                state.SkipWithError("ps -e failed");
            ps.push_back(milliseconds(Clock::now() - start));
            start = Clock::now();
            if (nuv::runChild("/usr/bin/trust", {"list"}, std::chrono::seconds(10)).exitStatus != 0)
                state.SkipWithError("trust list failed");
            trust.push_back(milliseconds(Clock::now() - start));
        }
        const double d = median(document), p = median(ps), t = median(trust);
        state.counters["document_ms"] = d;
        state.counters["ps_e_ms"] = p;
        state.counters["trust_list_ms"] = t;
        state.counters["ratio_to_ps_plus_trust"] = d / (p + t);
        state.counters["fits_0.5s_timeout"] = d < 500 ? 1 : 0;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--nuv_smoke") == 0) runs = 2;
        else args.push_back(argv[i]);
    }
    int count = static_cast<int>(args.size());
    QCoreApplication app(count, args.data());
    benchmark::Initialize(&count, args.data());
    nuv::installLinuxPlatform();
    nuv::installDeviceTrustPorts();
    benchmark::RegisterBenchmark("SevenCheckDocumentBesidePsAndTrust", SevenCheckDocumentBesidePsAndTrust)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
