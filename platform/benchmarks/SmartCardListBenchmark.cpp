// Listing identities through the smart-card entry on one SoftHSM2 token with
// 1 and 20 identities (median of 50 runs; 2 with --nuv_smoke), beside
// `pkcs11-tool --list-objects --type cert` on the same token.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "Lirvane/SmartCard/NuvSmartCardWrapper.h"
#include "platform/Platform.h"
#include "platform/linux/Pkcs11SmartCard.h"
#include "platform/testing/ScriptedPinPrompt.h"

namespace {

namespace fs = std::filesystem;
bool smoke = false;
fs::path root;
const char* kModule = "/usr/lib/softhsm/libsofthsm2.so";

// A token folder holding `count` identities (one key pair, under as many ids).
std::string makeToken(int count) {
    const fs::path dir = root / std::to_string(count);
    fs::create_directories(dir / "tokens");
    const std::string conf = (dir / "softhsm2.conf").string();
    std::ofstream(conf) << "directories.tokendir = " << (dir / "tokens").string() << "\nobjectstore.backend = file\n";
    const std::string d = dir.string();
    std::string script = "set -e; export SOFTHSM2_CONF=" + conf + "; cd " + d +
                         "; softhsm2-util --init-token --free --label Bench --so-pin 12345678 --pin 1234"
                         "; openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k.pem "
                         "-out c.pem -days 30 -subj /CN=Bench; openssl x509 -in c.pem -outform DER -out c.der"
                         "; openssl pkcs8 -topk8 -nocrypt -in k.pem -outform DER -out k.der";
    for (int i = 1; i <= count; ++i) {
        const char* digits = "0123456789abcdef";
        const std::string id = {digits[(i >> 4) & 15], digits[i & 15]};
        const std::string tool = std::string("; pkcs11-tool --module ") + kModule + " --login --pin 1234 --id " + id +
                                 " --label 'Signer " + std::to_string(i) + "' --write-object ";
        script += tool + "k.der --type privkey" + tool + "c.der --type cert";
    }
    if (std::system((script + " >/dev/null 2>&1").c_str()) != 0) std::abort();
    return conf;
}

void ListThroughEntry(benchmark::State& state, std::string conf) {
    ::setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    nuv::NuvSmartCardWrapper entry;
    for (auto _ : state) {
        std::string answer = entry.executeCommand(R"({"command":"listIdentities"})");
        benchmark::DoNotOptimize(answer);
    }
}

void Pkcs11ToolListCertificates(benchmark::State& state, std::string conf) {
    const std::string command = "SOFTHSM2_CONF=" + conf + " pkcs11-tool --module " + kModule +
                                " --list-objects --type cert >/dev/null 2>&1";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("pkcs11-tool failed");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--nuv_smoke") == 0) smoke = true;
        else args.push_back(argv[i]);
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());

    root = fs::temp_directory_path() / ("nuv-smartcard-bench-" + std::to_string(::getpid()));
    nuv::Platform::set<nuv::security::SmartCardPlatform>(
        std::make_shared<nuv::Pkcs11SmartCardPlatform>(std::make_shared<nuv::testing::ScriptedPinPrompt>()));
    const int repetitions = smoke ? 2 : 50;
    for (int identities : {1, 20}) {
        const std::string conf = makeToken(identities);
        for (auto [name, function] : {std::pair{"listIdentities/", &ListThroughEntry},
                                      std::pair{"pkcs11-tool --list-objects --type cert/", &Pkcs11ToolListCertificates}})
            benchmark::RegisterBenchmark((name + std::to_string(identities)).c_str(), function, conf)
                ->Iterations(1)
                ->Repetitions(repetitions)
                ->ReportAggregatesOnly(true)
                ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(root);
    return 0;
}
