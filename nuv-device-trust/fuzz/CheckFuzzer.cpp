// Feeds bytes to the runner as a document over the certificate, process and
// domain checks with fake sources: wildcard names, process entries and
// certificate texts come from pages. Every answer must be a JSON object, and
// no check passes that its fake sources cannot satisfy.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "nuv-device-trust/Classes/Mac/NUVCertificateCheck.h"
#include "nuv-device-trust/Classes/Mac/NUVDomainCheck.h"
#include "nuv-device-trust/Classes/Mac/NUVProcessRunningCheck.h"
#include "nuv-device-trust/Classes/Shared/NUVPostureCheckRunner.h"
#include "platform/testing/FakeChildProcesses.h"
#include "platform/testing/FakeCodeSigning.h"

namespace {

// A keychain of two made-up certificates and no identity.
class FixedKeychain final : public nuv::security::CertificateKeychain {
public:
    nuv::security::OSStatus copyMatching(const nuv::security::Dictionary& query, nuv::security::Value* result) override {
        auto cls = query.find(nuv::security::kSecClass);
        if (cls == query.end() || !cls->second.get<std::string>()) return -1;
        if (*cls->second.get<std::string>() != nuv::security::kSecClassCertificate) return nuv::security::errSecItemNotFound;
        *result = nuv::security::Value(nuv::security::Array{nuv::security::Value(nuv::security::Data{0x30, 0x00}),
                                                            nuv::security::Value(nuv::security::Data{1, 2, 3})});
        return nuv::security::errSecSuccess;
    }
    std::string statusMessage(nuv::security::OSStatus) override { return "status"; }
};

// Two processes, one of them the user's own with a fake signature.
class FixedProcesses final : public nuv::ProcessList {
public:
    std::optional<std::vector<nuv::ListedProcess>> processes(nuv::Error*) override {
        return std::vector<nuv::ListedProcess>{{1, "systemd", std::nullopt}, {42, "Nuv Edit", "/nonexistent/Nuv Edit"}};
    }
};

nuv::NUVPostureCheckRunner& runner() {
    static nuv::NUVPostureCheckRunner* made = [] {
        auto children = std::make_shared<nuv::FakeChildProcesses>();
        children->answer("/bin/true", nuv::FakeChildProcesses::exited(
                                          0, "corp.example.com\n  configured: kerberos-member\n  domain-name: corp.example.com\n"));
        auto keychain = std::make_shared<FixedKeychain>();
        nuv::NUVPostureCheckTable table{
            {"certificatePresent", std::make_shared<nuv::NUVCertificateCheck>(keychain)},
            {"perDeviceCertificatePresent", std::make_shared<nuv::NUVPerDeviceCertificatePresentCheck>(keychain)},
            {"anyProcessRunning", std::make_shared<nuv::NUVProcessRunningCheck>(std::make_shared<FixedProcesses>(),
                                                                                std::make_shared<nuv::testing::FakeCodeSigning>())},
            {"joinedToDomain", std::make_shared<nuv::NUVDomainCheck>(children, "/nonexistent-nuv-fuzz-root", "/bin/true")},
        };
        // Documents may ask for the identity parameters too: fixed ones.
        nuv::NUVIdentitySources identity{[]() -> std::optional<std::string> { return std::string("SERIAL"); },
                                          [] { return std::string("device"); }};
        return new nuv::NUVPostureCheckRunner("mac", std::move(table), nullptr, std::move(identity));
    }();
    return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view document(reinterpret_cast<const char*>(data), size);
    const nlohmann::json parsed =
        nlohmann::json::parse(runner().runPostureCheckFromDocument(document), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object()) __builtin_trap();
    if (!parsed.contains("checks")) return 0;
    for (const auto& check : parsed["checks"]) {
        if (!check.is_object()) __builtin_trap();
        // Neither certificate can ever be found or trusted here.
        // The answer repeats the entry, whose "type" may be of any kind.
        const auto type = check.find("type");
        const auto pass = check.find("pass");
        if (type == check.end() || !type->is_string() || pass == check.end() || *pass != true) continue;
        if (*type == "certificatePresent" || *type == "perDeviceCertificatePresent") __builtin_trap();
    }
    return 0;
}
