// Listing identities through the smart-card entry on one SoftHSM2 token with
// 1 and then 20 identities, beside `pkcs11-tool --list-objects --type cert` on
// the same token, the two taking turns in 50 rounds (2 with --nuv_smoke). Both
// load the PKCS#11 modules afresh for every listing; the tool's process start
// is in its time.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "Lirvane/SmartCard/NuvSmartCardWrapper.h"
#include "platform/Platform.h"
#include "platform/linux/Pkcs11SmartCard.h"
#include "platform/testing/BenchmarkRounds.h"
#include "platform/testing/SmartCardPeer.h"
#include "platform/testing/ScriptedPinPrompt.h"

namespace {

namespace fs = std::filesystem;
using nuv::bench::Clock;

bool smoke = false;
fs::path root;
const char* kModule = "/usr/lib/softhsm/libsofthsm2.so";
const char* kTokenLabel = "Bench";

// A token folder holding `count` identities (one key pair, under as many ids);
// its configuration file, or nothing when it could not be made.
std::optional<std::string> makeToken(int count) {
    const fs::path dir = root / std::to_string(count);
    fs::create_directories(dir / "tokens");
    const std::string conf = (dir / "softhsm2.conf").string();
    std::ofstream(conf) << "directories.tokendir = " << (dir / "tokens").string() << "\nobjectstore.backend = file\n";
    const std::string d = dir.string();
    std::string script = "set -e; export SOFTHSM2_CONF=" + conf + "; cd " + d +
                         "; softhsm2-util --init-token --free --label " + kTokenLabel +
                         " --so-pin 12345678 --pin 1234"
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
    if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0) return std::nullopt;
    return conf;
}

// The rounds on a token of `identities`; false when a listing failed or listed another count.
bool compareOn(int identities) {
    const std::optional<std::string> conf = makeToken(identities);
    if (!conf) {
        std::fprintf(stderr, "the SoftHSM2 token could not be made\n");
        return false;
    }
    ::setenv("SOFTHSM2_CONF", conf->c_str(), 1);
    nuv::NuvSmartCardWrapper entry;
    const std::string request = R"({"command":"listIdentities"})";
    // Both see the same token, whole.
    const std::size_t listed = nuv::bench::identitiesInListing(entry.executeCommand(request));
    const int certificates = nuv::bench::certificatesPkcs11ToolLists(kModule, kTokenLabel);
    if (listed != static_cast<std::size_t>(identities) || certificates != identities) {
        std::fprintf(stderr, "the token holds %d identities; the entry lists %zu, pkcs11-tool %d certificates\n",
                     identities, listed, certificates);
        return false;
    }
    const nuv::bench::Pair pair = nuv::bench::alternate(
        smoke ? 2 : 50,
        [&]() -> std::optional<double> {
            const auto start = Clock::now();
            const std::string answer = entry.executeCommand(request);
            const double ms = nuv::bench::millisecondsSince(start);
            if (nuv::bench::identitiesInListing(answer) != static_cast<std::size_t>(identities)) return std::nullopt;
            return ms;
        },
        [&]() -> std::optional<double> {
            const auto start = Clock::now();
            if (!nuv::bench::runQuietly(nuv::bench::pkcs11ToolListing(kModule, kTokenLabel))) return std::nullopt;
            return nuv::bench::millisecondsSince(start);
        });
    nuv::bench::printPair("list " + std::to_string(identities) + (identities == 1 ? " identity," : " identities,"),
                          "entry", "pkcs11-tool", pair, "ms", "(below 1: ours faster)");
    if (pair.failed) std::fprintf(stderr, "a listing failed\n");
    return !pair.failed;
}

}  // namespace

int main(int argc, char** argv) {
    smoke = nuv::bench::takeSmokeFlag(argc, argv);
    benchmark::Initialize(&argc, argv);

    root = fs::temp_directory_path() / ("nuv-smartcard-bench-" + std::to_string(::getpid()));
    nuv::Platform::set<nuv::security::SmartCardPlatform>(
        std::make_shared<nuv::Pkcs11SmartCardPlatform>(std::make_shared<nuv::testing::ScriptedPinPrompt>()));
    nuv::bench::printHeader();
    bool ok = true;
    for (int identities : {1, 20}) ok = ok && compareOn(identities);
    benchmark::Shutdown();
    fs::remove_all(root);
    return ok ? 0 : 1;
}
