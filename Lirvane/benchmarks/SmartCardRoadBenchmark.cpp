// Listing smart-card identities as a web page does it: a POST to the real
// Nuv Local Com Server, relayed to the real Nuv Edit over the session bus and
// answered by its smart-card entry, with 1 and then 20 identities on one
// SoftHSM2 token. Beside it, on the same token: the smart-card entry called in
// this process, and `pkcs11-tool --list-objects --type cert`, its process
// start included. The three take turns in 50 rounds (2 with --nuv_smoke), the
// order turning every round; each figure prints the median over the rounds
// with the smallest and largest round, and the road and the entry each as a
// ratio of the tool. It uses the suite's fixed port 17223.

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <cstdio>
#include <cstring>
#include <vector>

#include "Lirvane/SmartCard/NuvSmartCardWrapper.h"
#include "Lirvane/SmartCard/tests/SmartCardRoadSupport.h"
#include "platform/Platform.h"
#include "platform/linux/Pkcs11SmartCard.h"
#include "platform/testing/BenchmarkRounds.h"
#include "platform/testing/SmartCardPeer.h"
#include "platform/testing/ScriptedPinPrompt.h"

namespace {

using namespace nuv::roadtest;
using nuv::bench::Clock;
constexpr const char* kTokenLabel = "Bench Card";
constexpr const char* kListing = R"({"command":"listIdentities"})";
bool smoke = false;

// A page's listing through the server and Nuv Edit: its identities, or nothing.
std::optional<std::size_t> listThroughTheRoad() {
    const auto response = pagePost(kListing, "60");
    if (!response || response->status != 200) return std::nullopt;
    return nuv::bench::identitiesInListing(response->body);
}

// The rounds on the token as it is, holding `identities`; false when a
// listing failed or listed another count.
bool compareOn(std::size_t identities) {
    nuv::NuvSmartCardWrapper entry;
    const std::optional<std::size_t> road = listThroughTheRoad();
    const std::size_t inProcess = nuv::bench::identitiesInListing(entry.executeCommand(kListing));
    const int certificates = nuv::bench::certificatesPkcs11ToolLists(SoftHsmModule, kTokenLabel);
    if (road != identities || inProcess != identities || certificates != static_cast<int>(identities)) {
        std::fprintf(stderr, "the token holds %zu identities; the road lists %zu, the entry %zu, pkcs11-tool %d\n",
                     identities, road.value_or(0), inProcess, certificates);
        return false;
    }
    nuv::bench::Pair throughRoad, throughEntry;
    std::vector<double>& tool = throughRoad.peer;
    bool ok = true;
    for (int round = 0; round < (smoke ? 2 : 50) && ok; ++round) {
        ok = nuv::bench::takeTurns(
            round, {[&] {
                        const auto start = Clock::now();
                        if (listThroughTheRoad() != identities) return false;
                        throughRoad.ours.push_back(nuv::bench::millisecondsSince(start));
                        return true;
                    },
                    [&] {
                        const auto start = Clock::now();
                        const std::string answer = entry.executeCommand(kListing);
                        throughEntry.ours.push_back(nuv::bench::millisecondsSince(start));
                        return nuv::bench::identitiesInListing(answer) == identities;
                    },
                    [&] {
                        const auto start = Clock::now();
                        if (!nuv::bench::runQuietly(nuv::bench::pkcs11ToolListing(SoftHsmModule, kTokenLabel))) return false;
                        tool.push_back(nuv::bench::millisecondsSince(start));
                        return true;
                    }});
    }
    throughEntry.peer = tool;
    const std::string n = std::to_string(identities) + (identities == 1 ? " identity" : " identities");
    nuv::bench::print("list " + n + ", road: page POST to Nuv Edit", throughRoad.ours, "ms");
    nuv::bench::print("list " + n + ", entry in this process", throughEntry.ours, "ms");
    nuv::bench::print("list " + n + ", pkcs11-tool", tool, "ms");
    nuv::bench::print("list " + n + ", road / pkcs11-tool", throughRoad.ratios(), "x", "(below 1: ours faster)");
    nuv::bench::print("list " + n + ", entry / pkcs11-tool", throughEntry.ratios(), "x", "(below 1: ours faster)");
    if (!ok) std::fprintf(stderr, "a listing failed\n");
    return ok;
}

int fail(const char* what) {
    std::fprintf(stderr, "smart-card road benchmark: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    smoke = nuv::bench::takeSmokeFlag(argc, argv);
    benchmark::Initialize(&argc, argv);
    QCoreApplication app(argc, argv);

    if (nuv::servertest::canConnect(17223)) return fail("another program listens on port 17223");
    keepTrafficOnLoopback();
    turnUpdatesOff();
    SoftHsmToken card(env("HOME") / "bench-card", kTokenLabel);
    if (!card.made() || !card.addIdentity("01", "Signer 1", "-newkey ec -pkeyopt ec_paramgen_curve:P-256"))
        return fail("the SoftHSM2 token could not be made");

    nuv::servertest::ServerProcess server;
    if (!server.listening()) return fail("the server does not listen");
    EditProcess edit(false);
    if (!edit.running()) return fail("Nuv Edit did not start");
    nuv::Platform::set<nuv::security::SmartCardPlatform>(
        std::make_shared<nuv::Pkcs11SmartCardPlatform>(std::make_shared<nuv::testing::ScriptedPinPrompt>()));

    nuv::bench::printHeader();
    if (!compareOn(1)) return 1;
    // Every listing loads the modules afresh, so all three see the new identities.
    for (std::size_t i = 2; i <= 20; ++i) {
        const char* digits = "0123456789abcdef";
        const std::string id = {digits[(i >> 4) & 15], digits[i & 15]};
        if (!card.addIdentity(id, "Signer " + std::to_string(i), "-newkey ec -pkeyopt ec_paramgen_curve:P-256"))
            return fail("the SoftHSM2 token could not be made");
    }
    if (!compareOn(20)) return 1;
    benchmark::Shutdown();
    return 0;
}
