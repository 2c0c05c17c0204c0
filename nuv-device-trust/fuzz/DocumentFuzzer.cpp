// Feeds bytes to the runner as a document, over the system-state checks with
// fake ports and a check that requires a parameter. Every answer must be
// valid JSON: an object holding an error, the checks or the identity.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "nuv-device-trust/Classes/Mac/NUVDiskEncryptionCheck.h"
#include "nuv-device-trust/Classes/Mac/NUVFirewallCheck.h"
#include "nuv-device-trust/Classes/Mac/NUVOSVersionCheck.h"
#include "nuv-device-trust/Classes/Shared/NUVPostureCheckError.h"
#include "nuv-device-trust/Classes/Shared/NUVPostureCheckRunner.h"
#include "platform/testing/FakeChildProcesses.h"
#include "platform/testing/FakeFirewallService.h"
#include "platform/testing/FixedOperatingSystem.h"

namespace {

// Host logger for the runner that only adds each message's length to a counter and writes nothing,
// so log calls made while fuzzing stay quiet.
class DiscardingLogger final : public nuv::NUVDTHostLogger {
public:
    void logMessage(const std::string& message, std::int64_t, const char*, const char*, std::int32_t) override {
        bytes_ += message.size();
    }

private:
    std::size_t bytes_ = 0;
};

class NeedsName final : public nuv::NUVPostureCheckItem {
public:
    // Passes only for a non-empty string "name": a missing or non-string value sets an error and
    // fails, while {"name":""} fails with no error, so both kinds of failed entry can reach the
    // answer.
    bool runCheckWithParameters(const nlohmann::json& parameters, nuv::Error* error) override {
        const auto name = parameters.find("name");
        if (name == parameters.end() || !name->is_string()) {
            nuv::SetVodavivAvezeDaror(error, 6, "name");
            return false;
        }
        return !name->get_ref<const std::string&>().empty();
    }
    // Lists "name" as required, giving documents a check whose parameter can be left out.
    std::vector<std::string> requiredParameters() const override { return {"name"}; }
};

nuv::NUVPostureCheckRunner& runner() {
    // Built on the first call and shared by every input after it; the runner is never freed and
    // lives until the process exits.
    static nuv::NUVPostureCheckRunner* made = [] {
        auto children = std::make_shared<nuv::FakeChildProcesses>();
        // The firewall check's nft run always succeeds with a ruleset whose inet input chain drops
        // by default.
        children->answer("/usr/sbin/nft", nuv::FakeChildProcesses::exited(
                                              0, R"({"nftables":[{"chain":{"family":"inet","hook":"input","policy":"drop"}}]})"));
        // Every other system path these checks read is under a folder the fuzzer never creates.
        const nuv::NUVSystemLocations nowhere{"/nonexistent-nuv-fuzz-root"};
        nuv::NUVPostureCheckTable table{
            {"localFirewall", std::make_shared<nuv::NUVFirewallCheck>(std::make_shared<nuv::FakeFirewallService>(),
                                                                      children, nowhere)},
            {"fullDiskEncryption",
             std::make_shared<nuv::NUVDiskEncryptionCheck>("/home/fuzz", "/nonexistent-nuv-fuzz-root/s.plist", nowhere)},
            {"minimumOSVersion", std::make_shared<nuv::NUVOSVersionCheck>(std::make_shared<nuv::FixedOperatingSystem>("12.8"))},
            {"named", std::make_shared<NeedsName>()},
        };
        // The serial ends in byte 0xFF, which is not valid UTF-8 on its own, yet any answer
        // carrying it must still parse as JSON below.
        nuv::NUVIdentitySources identity{[]() -> std::optional<std::string> { return std::string("SER\xff"); },
                                          [] { return std::string("device"); }};
        return new nuv::NUVPostureCheckRunner("mac", std::move(table), std::make_shared<DiscardingLogger>(),
                                              std::move(identity));
    }();
    return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view document(reinterpret_cast<const char*>(data), size);
    const std::string answer = runner().runPostureCheckFromDocument(document);
    const nlohmann::json parsed = nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object()) __builtin_trap();
    // Any object must hold an error, the checks or the identity parameters; only the empty object
    // {} may hold none of them.
    if (!parsed.contains("error") && !parsed.contains("checks") && !parsed.contains("identity_params") &&
        !parsed.empty())
        __builtin_trap();
    const auto checks = parsed.find("checks");
    const auto pass = parsed.find("pass");
    // An overall pass is only consistent when each entry is an object with "pass" true and no
    // "error"; one failed or errored entry under a passing answer traps.
    if (checks != parsed.end() && pass != parsed.end() && *pass == true) {
        for (const auto& check : *checks) {
            if (!check.is_object() || check.contains("error")) __builtin_trap();
            const auto checkPass = check.find("pass");
            if (checkPass == check.end() || *checkPass != true) __builtin_trap();
        }
    }
    return 0;
}
