// The log gate's cost, and SHA-1 throughput against `openssl dgst -sha1` on
// the same file, the two taking turns in rounds.
// Run with --nuv_smoke for a quick pass over a small file.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "logging/Encryption.h"
#include "logging/Log.h"
#include "platform/testing/TestFolders.h"

extern char** environ;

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

// Seconds that `spawn` takes to run `openssl dgst -sha1 <file>` to its end
// (output to /dev/null); negative when it fails.
double opensslDigestSeconds(const fs::path& file) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"openssl", "dgst", "-sha1", file.c_str(), nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "openssl", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void print(const char* name, const std::vector<double>& rounds, const char* unit, const char* note = "") {
    const auto [low, high] = std::minmax_element(rounds.begin(), rounds.end());
    std::printf("%-30s %9.3f %-5s [%.3f .. %.3f]  %s\n", name, median(rounds), unit, *low, *high, note);
}

// SHA-1 of the same file by ours and by `openssl dgst -sha1` (its process
// start included), taking turns in rounds; medians with the smallest and
// largest round. False when the peer fails.
bool compareSha1WithOpenssl() {
    const fs::path file = sampleFile();
    const double megabytes = static_cast<double>(fs::file_size(file)) / 1e6;
    const int rounds = smoke ? 2 : 9;
    std::vector<double> ours, theirs, ratio;
    for (int round = 0; round < rounds; ++round) {
        double a = 0, b = 0;
        auto mine = [&] {
            const auto start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(nuv::Encryption::calculateSHA1ofFile(file));
            a = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        };
        if (round % 2 == 0) mine();
        b = opensslDigestSeconds(file);
        if (round % 2 == 1) mine();
        if (b < 0) {
            std::fprintf(stderr, "openssl dgst -sha1 failed\n");
            return false;
        }
        ours.push_back(megabytes / a);
        theirs.push_back(megabytes / b);
        ratio.push_back(b / a);
    }
    print("SHA-1 of a file, ours", ours, "MB/s");
    print("openssl dgst -sha1", theirs, "MB/s");
    print("ours / openssl", ratio, "x", "(goal >= 0.9)");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--nuv_smoke") == 0) smoke = true;
    nuv::testing::TemporaryDirectory tmp("nuv-bench");
    scratch = &tmp;
    // The enabled statement writes into a real rolling log file.
    nuv::LogFacility::shared().addSink(nuv::makeLogFileSink(tmp.path() / "Logs", "Benchmark"));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return compareSha1WithOpenssl() ? 0 : 1;
}
