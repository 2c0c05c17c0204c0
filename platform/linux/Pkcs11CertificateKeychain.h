#pragma once

#include <functional>
#include <memory>

#include "platform/CertificateKeychain.h"
#include "platform/linux/Pkcs11.h"

namespace nuv {

// The certificate queries on the PKCS#11 layer: every module of the list (the
// system trust store and the tokens) for certificates; the tokens alone for
// identities, whose private key must be visible without logging in.
class Pkcs11CertificateKeychain final : public security::CertificateKeychain {
public:
    using ModuleLoader = std::function<std::shared_ptr<pkcs11::ModuleList>(Error*)>;
    // Without a loader, p11-kit's configured modules, loaded afresh for each query.
    explicit Pkcs11CertificateKeychain(ModuleLoader loader = {});

    security::OSStatus copyMatching(const security::Dictionary& query, security::Value* result) override;
    std::string statusMessage(security::OSStatus status) override;

private:
    security::OSStatus certificates(std::int64_t limit, security::Value* result);
    security::OSStatus identities(const std::vector<security::Data>& issuers, security::Value* result);
    std::shared_ptr<pkcs11::ModuleList> load(security::OSStatus* status);

    ModuleLoader loader_;
};

}  // namespace nuv
