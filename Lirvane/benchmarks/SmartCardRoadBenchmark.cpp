// Listing smart-card identities as a web page does it: a POST to the real
// Nuv Local Com Server, relayed to the real Nuv Edit over the session bus and
// answered by its smart-card entry, with 1 and then 20 identities on one
// SoftHSM2 token (median of 50 runs; 2 with --nuv_smoke). Beside it, in the
// same run and on the same token: the smart-card entry called in this process,
// and `pkcs11-tool --list-objects --type cert`, its process start included.
// It uses the suite's fixed port 17223.

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <cstdio>
#include <cstring>
#include <vector>

#include "Lirvane/SmartCard/NuvSmartCardWrapper.h"
#include "Lirvane/SmartCard/tests/SmartCardRoadSupport.h"
#include "platform/Platform.h"
#include "platform/linux/Pkcs11SmartCard.h"
#include "platform/testing/ScriptedPinPrompt.h"

namespace {

using namespace nuv::roadtest;
bool smoke = false;
SoftHsmToken* token = nullptr;
std::size_t identitiesOnToken = 0;
bool tokenFailed = false;

// Grows the token to `identities` (every listing loads the modules afresh,
// so the programs see the new ones); outside the timed loop.
bool tokenHolds(benchmark::State& state, std::size_t identities) {
    while (!tokenFailed && identitiesOnToken < identities) {
        const std::size_t i = identitiesOnToken + 1;
        const char* digits = "0123456789abcdef";
        const std::string id = {digits[(i >> 4) & 15], digits[i & 15]};
        tokenFailed = !token->addIdentity(id, "Signer " + std::to_string(i), "-newkey ec -pkeyopt ec_paramgen_curve:P-256");
        if (!tokenFailed) ++identitiesOnToken;
    }
    if (tokenFailed) state.SkipWithError("the SoftHSM2 token could not be made");
    return !tokenFailed;
}

void ListThroughTheRoad(benchmark::State& state, std::size_t identities) {
    if (!tokenHolds(state, identities)) return;
    for (auto _ : state) {
        const auto response = pagePost(R"({"command":"listIdentities"})", "60");
        if (!response || response->status != 200) {
            state.SkipWithError("the server gave no listing");
            break;
        }
        const auto answer = nlohmann::json::parse(response->body, nullptr, false);
        if (!answer.is_object() || !answer.contains("identities") || answer["identities"].size() != identities) {
            state.SkipWithError("the listing does not hold the token's identities");
            break;
        }
    }
}

void ListThroughTheEntry(benchmark::State& state, std::size_t identities) {
    if (!tokenHolds(state, identities)) return;
    nuv::NuvSmartCardWrapper entry;
    for (auto _ : state) {
        std::string answer = entry.executeCommand(R"({"command":"listIdentities"})");
        benchmark::DoNotOptimize(answer);
    }
}

void Pkcs11ToolListCertificates(benchmark::State& state, std::size_t identities) {
    if (!tokenHolds(state, identities)) return;
    const std::string command =
        std::string("pkcs11-tool --module ") + SoftHsmModule + " --list-objects --type cert >/dev/null 2>&1";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("pkcs11-tool failed");
}

void registerWith(std::size_t identities) {
    const int repetitions = smoke ? 2 : 50;
    for (auto [name, function] : {std::pair{"road: POST listIdentities/", &ListThroughTheRoad},
                                  std::pair{"entry in this process: listIdentities/", &ListThroughTheEntry},
                                  std::pair{"pkcs11-tool --list-objects --type cert/", &Pkcs11ToolListCertificates}})
        benchmark::RegisterBenchmark((name + std::to_string(identities)).c_str(), function, identities)
            ->Iterations(1)
            ->Repetitions(repetitions)
            ->ReportAggregatesOnly(true)
            ->Unit(benchmark::kMillisecond);
}

int fail(const char* what) {
    std::fprintf(stderr, "smart-card road benchmark: %s\n", what);
    return 1;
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
    QCoreApplication app(argc, argv);

    if (nuv::servertest::canConnect(17223)) return fail("another program listens on port 17223");
    keepTrafficOnLoopback();
    turnUpdatesOff();
    SoftHsmToken card(env("HOME") / "bench-card", "Bench Card");
    if (!card.made() || !card.addIdentity("01", "Signer 1", "-newkey ec -pkeyopt ec_paramgen_curve:P-256"))
        return fail("the SoftHSM2 token could not be made");
    token = &card;
    identitiesOnToken = 1;

    nuv::servertest::ServerProcess server;
    if (!server.listening()) return fail("the server does not listen");
    EditProcess edit(false);
    if (!edit.running()) return fail("Nuv Edit did not start");
    nuv::Platform::set<nuv::security::SmartCardPlatform>(
        std::make_shared<nuv::Pkcs11SmartCardPlatform>(std::make_shared<nuv::testing::ScriptedPinPrompt>()));

    // In this order: the token grows from 1 to 20 identities before the second three.
    registerWith(1);
    registerWith(20);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
