// The log gate's cost, and SHA-1 throughput against `openssl dgst -sha1` on
// the same file, the two taking turns in rounds.
// Run with --nuv_smoke for a quick pass over a small file.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "logging/Encryption.h"
#include "logging/Log.h"
#include "platform/testing/BenchmarkRounds.h"
#include "platform/testing/TestFolders.h"

namespace {

namespace fs = std::filesystem;

bool smoke = false;
nuv::testing::TemporaryDirectory* scratch = nullptr;

void BM_LogGatedOff(benchmark::State& state) {
    nuv::NVLog::sharedLog().setGeneralLogLevel(nuv::LogLevelDefault);
    int value = 0;
    for (auto _ : state) {
        NV_LOG_DEBUG("[Bench] - value {}", ++value);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_LogGatedOff);

void BM_LogInfoEnabled(benchmark::State& state) {
    nuv::NVLog::sharedLog().setGeneralLogLevel(nuv::LogLevelDefault);
    int value = 0;
    for (auto _ : state) NV_LOG_INFO("[Bench logInfo] - value {} of {}", ++value, "some text");
    nuv::LogFacility::shared().flush();
}
BENCHMARK(BM_LogInfoEnabled);

fs::path sampleFile() {
    static const fs::path path = [] {
        const fs::path p = scratch->path() / "sample.bin";
        const std::size_t size = smoke ? (8u << 20) : (512u << 20);
        std::string block(1 << 20, '\0');
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 24);
        std::ofstream out(p, std::ios::binary);
        for (std::size_t written = 0; written < size; written += block.size()) out << block;
        return p;
    }();
    return path;
}

// SHA-1 of the same file by ours and by `openssl dgst -sha1` (its process
// start included), taking turns in rounds; medians with the smallest and
// largest round, and ours as a ratio of the peer. False when one fails.
bool compareSha1WithOpenssl() {
    const fs::path file = sampleFile();
    const double megabytes = static_cast<double>(fs::file_size(file)) / 1e6;
    const nuv::bench::Pair pair = nuv::bench::alternate(
        smoke ? 2 : 9,
        [&]() -> std::optional<double> {
            const auto start = nuv::bench::Clock::now();
            benchmark::DoNotOptimize(nuv::Encryption::calculateSHA1ofFile(file));
            return megabytes / nuv::bench::secondsSince(start);
        },
        [&]() -> std::optional<double> {
            const auto start = nuv::bench::Clock::now();
            if (!nuv::bench::runQuietly({"openssl", "dgst", "-sha1", file.string()})) return std::nullopt;
            return megabytes / nuv::bench::secondsSince(start);
        });
    nuv::bench::printHeader();
    nuv::bench::printPair("SHA-1 of a file,", "ours", "openssl dgst -sha1", pair, "MB/s", "(goal >= 0.9)");
    if (pair.failed) std::fprintf(stderr, "a digest failed\n");
    return !pair.failed;
}

}  // namespace

int main(int argc, char** argv) {
    smoke = nuv::bench::takeSmokeFlag(argc, argv);
    benchmark::Initialize(&argc, argv);
    nuv::testing::TemporaryDirectory tmp("nuv-bench");
    scratch = &tmp;
    // The enabled statement writes into a real rolling log file.
    nuv::LogFacility::shared().addSink(nuv::makeLogFileSink(tmp.path() / "Logs", "Benchmark"));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return compareSha1WithOpenssl() ? 0 : 1;
}
