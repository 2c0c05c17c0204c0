// Validating a signed bundle of 200 MiB in 2,000 files beside sha256sum over
// the same files, the two taking turns in rounds. The validator hashes the
// files on up to eight threads, so the peer runs as many sha256sum processes
// at once, each over its share of the files; the figures are the throughput
// over the wall time and per core: the bytes over the CPU time each used.
// Run with --nuv_smoke for two rounds over a small bundle.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "platform/linux/OpenSslCodeSigning.h"
#include "platform/testing/BenchmarkRounds.h"
#include "platform/testing/TestCertificateAuthority.h"
#include "platform/testing/TestFolders.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nuv::bench::Clock;

bool smoke = false;
nuv::testing::TemporaryDirectory* scratch = nullptr;

struct SignedBundle {
    fs::path bundle;
    fs::path anchor;
    std::vector<fs::path> files;
    std::uint64_t bytes = 0;
};

// 2,000 files of 100 KiB (20 of 10 KiB in a smoke run) in 20 folders, signed.
SignedBundle makeSignedBundle() {
    SignedBundle b;
    b.bundle = scratch->path() / "Large.app";
    const int count = smoke ? 20 : 2000;
    const std::size_t size = smoke ? 10 * 1024 : 100 * 1024 + 768;  // 2,000 x 103,168 B: 197 MiB
    std::string block(size, '\0');
    for (int i = 0; i < count; ++i) {
        for (std::size_t k = 0; k < size; ++k) block[k] = static_cast<char>((k * 2654435761u + i) >> 24);
        const fs::path file = b.bundle / "Contents/Resources" / ("part" + std::to_string(i % 20)) /
                              ("file" + std::to_string(i) + ".bin");
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << block;
        b.files.push_back(file);
        b.bytes += size;
    }
    std::ofstream(b.bundle / "Contents/Info.plist")
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
           "<string>com.nuv.Large</string></dict></plist>";
    nuv::testing::TestCertificateAuthority authority;
    nuv::testing::CertificateOptions options;
    options.codeSigning = true;
    const auto leaf = authority.issue(options);
    leaf.writeKey(scratch->path() / "leaf.key");
    leaf.writeCertificate(scratch->path() / "leaf.pem");
    b.anchor = scratch->path() / "anchor.pem";
    authority.root().writeCertificate(b.anchor);
    nuv::Error error;
    if (!nuv::OpenSslCodeSigning::signBundle(b.bundle, {scratch->path() / "leaf.key", scratch->path() / "leaf.pem", {}},
                                             "", &error))
        throw std::runtime_error(error.message);
    return b;
}

double processCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The CPU time of the children waited for so far.
double childrenCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Turn {
    double wallSeconds = 0;
    double cpuSeconds = 0;
};

std::optional<Turn> validate(nuv::OpenSslCodeSigning& verifier, const nuv::StaticCode& code) {
    const double cpu = processCpuSeconds();
    const auto start = Clock::now();
    nuv::Error error;
    if (!verifier.checkValidity(code, 0, nullptr, &error)) {
        std::fprintf(stderr, "the bundle did not validate: %s\n", error.message.c_str());
        return std::nullopt;
    }
    return Turn{nuv::bench::secondsSince(start), processCpuSeconds() - cpu};
}

// `processes` sha256sum processes at once, the k-th hashing every
// `processes`-th file from the k-th on.
std::optional<Turn> sha256sum(const std::vector<fs::path>& files, std::size_t processes) {
    std::vector<std::vector<std::string>> arguments(processes, std::vector<std::string>{"sha256sum"});
    for (std::size_t i = 0; i < files.size(); ++i) arguments[i % processes].push_back(files[i].string());
    const double cpu = childrenCpuSeconds();
    const auto start = Clock::now();
    std::vector<pid_t> pids;
    bool ok = true;
    for (auto& list : arguments) {
        std::vector<char*> argv;
        for (auto& a : list) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        ok = posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv.data(), environ) == 0 && ok;
        posix_spawn_file_actions_destroy(&actions);
        if (pid > 0) pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ok = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
    }
    const Turn turn{nuv::bench::secondsSince(start), childrenCpuSeconds() - cpu};
    if (!ok) {
        std::fprintf(stderr, "sha256sum failed\n");
        return std::nullopt;
    }
    return turn;
}

int run() {
    const SignedBundle b = makeSignedBundle();
    nuv::OpenSslCodeSigning verifier(b.anchor);
    const auto code = verifier.createStaticCode(b.bundle, 0, nullptr);
    // As many as the validator's hashing threads.
    const std::size_t processes =
        std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()), 8, b.files.size()});
    const double gigabytes = static_cast<double>(b.bytes) / 1e9;

    // A first pass of each, untimed: the files are in the page cache for both.
    if (!code || !validate(verifier, *code) || !sha256sum(b.files, processes)) return 1;
    // A turn's figure is its wall throughput; its throughput per core and the
    // cores it kept busy go beside it.
    nuv::bench::Pair perCore;
    std::vector<double> oursCores, peerCores;
    auto take = [&](const std::optional<Turn>& turn, std::vector<double>& perCoreFigures,
                    std::vector<double>& cores) -> std::optional<double> {
        if (!turn) return std::nullopt;
        perCoreFigures.push_back(gigabytes * 1000 / turn->cpuSeconds);
        cores.push_back(turn->cpuSeconds / turn->wallSeconds);
        return gigabytes / turn->wallSeconds;
    };
    const nuv::bench::Pair wall = nuv::bench::alternate(
        smoke ? 2 : 11, [&] { return take(validate(verifier, *code), perCore.ours, oursCores); },
        [&] { return take(sha256sum(b.files, processes), perCore.peer, peerCores); });
    // A turn that failed may have left a figure of its round unpaired.
    perCore.ours.resize(wall.ours.size());
    perCore.peer.resize(wall.peer.size());

    const std::string peer = "sha256sum x" + std::to_string(processes);
    std::printf("%zu files, %.1f MB; the validator hashes on %zu threads, sha256sum runs as %zu processes at once\n",
                b.files.size(), gigabytes * 1000, processes, processes);
    nuv::bench::printHeader();
    nuv::bench::printPair("wall time,", "validate", peer, wall, "GB/s", "(above 1: ours faster)");
    nuv::bench::printPair("per core,", "validate", peer, perCore, "MB/s", "(bytes per CPU second; above 1: ours faster)");
    nuv::bench::print("cores busy, validate", oursCores, "");
    nuv::bench::print("cores busy, " + peer, peerCores, "");
    return wall.failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    smoke = nuv::bench::takeSmokeFlag(argc, argv);
    benchmark::Initialize(&argc, argv);
    nuv::testing::TemporaryDirectory tmp("nuv-codesign-bench");
    scratch = &tmp;
    const int status = run();
    benchmark::Shutdown();
    return status;
}
