#pragma once

// The smart-card ports on the PKCS#11 layer: the tokens p11-kit configures,
// their signing identities, and signing with the user's PIN asked through the
// PIN prompt port.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/PinPrompt.h"
#include "platform/SecurityAPI.h"
#include "platform/linux/Pkcs11.h"

namespace nuv {

// A token's certificate, as the platform's certificate reference.
struct Pkcs11Certificate final : security::PlatformObject {
    security::Data der;
};

// What the listing learnt of one identity: where its token is and what its
// certificate says.
struct Pkcs11IdentityRecord {
    std::shared_ptr<pkcs11::ModuleList> modules;  // keeps the module loaded
    CK_FUNCTION_LIST* functions = nullptr;
    CK_SLOT_ID slot = 0;
    std::string tokenURI;
    std::string tokenLabel;
    std::shared_ptr<const Pkcs11Certificate> certificate;
    std::optional<security::Data> id;  // CKA_ID
    std::string keyType;               // kSecAttrKeyTypeRSA, kSecAttrKeyTypeECSECPrimeRandom or empty
    int keyBits = 0;
    std::string subject, issuer;
};

// The platform identity reference.
struct Pkcs11Identity final : security::PlatformObject {
    std::shared_ptr<const Pkcs11IdentityRecord> record;
};

// The platform private-key reference.
struct Pkcs11Key final : security::PlatformObject {
    std::shared_ptr<const Pkcs11IdentityRecord> record;
};

// The tokens present, module by module, then slot by slot; the system trust
// store and uninitialised tokens are left out. Ids are the tokens' URIs.
class Pkcs11TokenWatcher final : public security::TokenWatcherProtocol {
public:
    explicit Pkcs11TokenWatcher(std::shared_ptr<pkcs11::ModuleList> modules) : modules_(std::move(modules)) {}
    std::vector<std::string> tokenIDs() const override;

private:
    std::shared_ptr<pkcs11::ModuleList> modules_;
};

class Pkcs11SecurityAPI final : public security::SecurityAPIProtocol {
public:
    // `site` is the requesting page's origin, which the PIN prompt names.
    Pkcs11SecurityAPI(std::shared_ptr<pkcs11::ModuleList> modules, std::shared_ptr<PinPrompt> prompt,
                      std::optional<std::string> site);

    security::OSStatus SecIdentityCopyCertificateHelper(const security::SecIdentityProtocol& identity,
                                                        security::SecCertificateRef* certificateRef) override;
    std::optional<security::Data> SecCertificateCopyDataHelper(const security::SecCertificateRef& certificate) override;
    security::OSStatus SecIdentityCopyPrivateKeyHelper(const security::SecIdentityRef& identityRef,
                                                       security::SecKeyRef* privateKeyRef) override;
    security::OSStatus SecItemCopyMatchingHelper(const security::Dictionary& query, security::Value* result) override;
    security::SecCertificateRef SecCertificateCreateWithDataHelper(const security::Data& data) override;
    security::Value SecKeyCopyAttributesHelper(const security::SecKeyRef& key) override;
    std::optional<security::Data> SecKeyCreateSignatureHelper(const security::SecKeyRef& key,
                                                              const security::SecKeyAlgorithm& algorithm,
                                                              const security::Data& dataToSign,
                                                              std::optional<Error>* error) override;
    bool SecKeyIsAlgorithmSupportedHelper(const security::SecKeyRef& key, security::SecKeyOperationType operation,
                                          const security::SecKeyAlgorithm& algorithm) override;

private:
    std::shared_ptr<pkcs11::ModuleList> modules_;
    std::shared_ptr<PinPrompt> prompt_;
    std::optional<std::string> site_;
};

// The factory: loads p11-kit's configured modules for each core (or uses a
// given list), with the prompt the program installed.
class Pkcs11SmartCardPlatform final : public security::SmartCardPlatform {
public:
    using ModuleLoader = std::function<std::shared_ptr<pkcs11::ModuleList>()>;
    explicit Pkcs11SmartCardPlatform(std::shared_ptr<PinPrompt> prompt, ModuleLoader loader = {});
    security::SmartCardServices makeServices(const std::optional<std::string>& origin) override;

private:
    std::shared_ptr<PinPrompt> prompt_;
    ModuleLoader loader_;
};

// The slots whose tokens can hold identities: not the trust store, initialised.
std::vector<pkcs11::TokenSlot> identityTokenSlots(const pkcs11::ModuleList& modules);

// A CK_RV as a status: never 0 nor -25300 for a failure.
security::OSStatus statusOf(CK_RV rv);

}  // namespace nuv
