// Validating a signed bundle of 200 MiB in 2,000 files, beside sha256sum over
// the same files. Run with --nuv_smoke for a quick pass over a small bundle.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "platform/linux/OpenSslCodeSigning.h"
#include "platform/testing/TestCertificateAuthority.h"
#include "platform/testing/TestFolders.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

bool smoke = false;
nuv::testing::TemporaryDirectory* scratch = nullptr;

struct SignedBundle {
    fs::path bundle;
    fs::path anchor;
    std::vector<fs::path> files;
    std::uint64_t bytes = 0;
};

// 2,000 files of 100 KiB (20 of 10 KiB in a smoke run) in 20 folders, signed.
const SignedBundle& signedBundle() {
    static const SignedBundle made = [] {
        SignedBundle b;
        b.bundle = scratch->path() / "Large.app";
        const int count = smoke ? 20 : 2000;
        const std::size_t size = smoke ? 10 * 1024 : 100 * 1024 + 768;  // 2,000 x 105,625 B = 200 MiB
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
    }();
    return made;
}

void BM_ValidateSignedBundle(benchmark::State& state) {
    const auto& b = signedBundle();
    nuv::OpenSslCodeSigning verifier(b.anchor);
    const auto code = verifier.createStaticCode(b.bundle, 0, nullptr);
    for (auto _ : state) {
        nuv::Error error;
        if (!verifier.checkValidity(*code, 0, nullptr, &error)) {
            state.SkipWithError(error.message.c_str());
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.bytes));
}
BENCHMARK(BM_ValidateSignedBundle)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256sumOfTheSameFiles(benchmark::State& state) {
    const auto& b = signedBundle();
    std::vector<std::string> arguments{"sha256sum"};
    for (const auto& f : b.files) arguments.push_back(f.string());
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto _ : state) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        const int started = posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (started != 0) {
            state.SkipWithError("sha256sum could not be started");
            break;
        }
        int status = 0;
        waitpid(pid, &status, 0);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.bytes));
}
BENCHMARK(BM_Sha256sumOfTheSameFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--nuv_smoke") == 0) smoke = true;
    nuv::testing::TemporaryDirectory tmp("nuv-codesign-bench");
    scratch = &tmp;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
