// The log gate's cost and SHA-1 throughput against sha1sum on the same file.
// Run with --nuv_smoke for a quick pass over a small file.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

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

void BM_Sha1OfFile(benchmark::State& state) {
    const fs::path file = sampleFile();
    for (auto _ : state) benchmark::DoNotOptimize(nuv::Encryption::calculateSHA1ofFile(file));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(file)));
}
BENCHMARK(BM_Sha1OfFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha1sumOfFile(benchmark::State& state) {
    const fs::path file = sampleFile();
    for (auto _ : state) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        const char* argv[] = {"sha1sum", file.c_str(), nullptr};
        pid_t pid = 0;
        if (posix_spawnp(&pid, "sha1sum", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
            state.SkipWithError("sha1sum could not be started");
            break;
        }
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        waitpid(pid, &status, 0);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(file)));
}
BENCHMARK(BM_Sha1sumOfFile)->Unit(benchmark::kMillisecond)->UseRealTime();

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
    return 0;
}
