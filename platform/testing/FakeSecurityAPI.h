/*
 * Fakes the security services for smart-card tests, entirely in memory. FakeSecurityAPI answers
 * item queries from a table of scripted token answers. It resolves identities, certificates and
 * keys by casting platform objects to FakeIdentity, FakeCertificate and FakeKey, whose fields
 * script each result. It logs operation names, queries, signing algorithms and signed data in
 * public vectors. FakeSmartCardPlatform hands the same API and token watcher to every caller, so
 * everything they do lands in one shared record.
 */
#pragma once

// An in-memory stand-in for the token and key services: tokens with scripted
// query answers, identities and keys with scripted behaviour, and a record of
// every query and call.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/SecurityAPI.h"

namespace nuv::testing {

struct FakeKey final : security::PlatformObject {
    security::Value attributes;                  // what SecKeyCopyAttributes answers
    bool supported = true;                       // SecKeyIsAlgorithmSupported
    std::optional<security::Data> signature;     // the signature, or none
    std::optional<Error> error;                  // with no signature: the error, or none
};

struct FakeCertificate final : security::PlatformObject {
    // Left empty, copying this certificate's data yields nothing.
    std::optional<security::Data> der;
};

// Each part of an identity is handed out only when its status is errSecSuccess, so a test sets
// another status to make that copy fail; key and certificate default to fresh, empty fakes.
struct FakeIdentity final : security::PlatformObject {
    security::OSStatus privateKeyStatus = security::errSecSuccess;
    std::shared_ptr<FakeKey> key = std::make_shared<FakeKey>();
    security::OSStatus certificateStatus = security::errSecSuccess;
    std::shared_ptr<FakeCertificate> certificate = std::make_shared<FakeCertificate>();
};

// An identity item as a query answers it.
inline security::Value identityItem(const std::string& label, std::shared_ptr<FakeIdentity> identity) {
    // Pairs the label with the identity wrapped as an ObjectRef, the shape a test places in a
    // TokenAnswer result.
    return security::Dictionary{{security::kSecAttrLabel, label},
                                {security::kSecValueRef, security::ObjectRef(std::move(identity))}};
}

class FakeSecurityAPI final : public security::SecurityAPIProtocol {
public:
    struct TokenAnswer {
        security::OSStatus status = security::errSecSuccess;
        security::Value result;
    };
    // A query is answered only for a token id listed here, and the scripted result is copied to
    // the caller even when the scripted status is an error.
    std::map<std::string, TokenAnswer> tokens;  // by token id
    std::vector<security::Dictionary> queries;
    // Each helper logs a fixed name, except that the algorithm-support check appends its
    // algorithm; certificate creation logs nothing.
    std::vector<std::string> calls;            // operation names in call order
    std::vector<security::SecKeyAlgorithm> signedWith;
    std::vector<security::Data> signedData;

    security::OSStatus SecIdentityCopyCertificateHelper(const security::SecIdentityProtocol& identity,
                                                        security::SecCertificateRef* certificateRef) override {
        calls.push_back("SecIdentityCopyCertificate");
        // An identity that is not a FakeIdentity counts as missing; certificateRef is written only
        // on success, so a scripted failure leaves the caller's ref untouched.
        auto fake = std::dynamic_pointer_cast<const FakeIdentity>(identity.identityRef());
        if (!fake) return security::errSecItemNotFound;
        if (fake->certificateStatus == security::errSecSuccess) *certificateRef = fake->certificate;
        return fake->certificateStatus;
    }
    std::optional<security::Data> SecCertificateCopyDataHelper(const security::SecCertificateRef& certificate) override {
        calls.push_back("SecCertificateCopyData");
        auto fake = std::dynamic_pointer_cast<const FakeCertificate>(certificate);
        // Nothing for a certificate that is not a FakeCertificate, or for one with no der.
        return fake ? fake->der : std::nullopt;
    }
    security::OSStatus SecIdentityCopyPrivateKeyHelper(const security::SecIdentityRef& identityRef,
                                                       security::SecKeyRef* privateKeyRef) override {
        calls.push_back("SecIdentityCopyPrivateKey");
        auto fake = std::dynamic_pointer_cast<const FakeIdentity>(identityRef);
        if (!fake) return security::errSecItemNotFound;
        if (fake->privateKeyStatus == security::errSecSuccess) *privateKeyRef = fake->key;
        return fake->privateKeyStatus;
    }
    security::OSStatus SecItemCopyMatchingHelper(const security::Dictionary& query, security::Value* result) override {
        calls.push_back("SecItemCopyMatching");
        queries.push_back(query);
        // The token id comes from kSecAttrTokenID. A query without that key finds nothing, and so
        // does one whose value get<std::string>() gives no string for, or whose id is absent from
        // tokens.
        auto token = query.find(security::kSecAttrTokenID);
        const std::string* id = token == query.end() ? nullptr : token->second.get<std::string>();
        auto found = id ? tokens.find(*id) : tokens.end();
        if (found == tokens.end()) return security::errSecItemNotFound;
        *result = found->second.result;
        return found->second.status;
    }
    security::SecCertificateRef SecCertificateCreateWithDataHelper(const security::Data& data) override {
        // Builds a new certificate holding the given bytes without logging, so it never appears in
        // calls.
        auto certificate = std::make_shared<FakeCertificate>();
        certificate->der = data;
        return certificate;
    }
    security::Value SecKeyCopyAttributesHelper(const security::SecKeyRef& key) override {
        calls.push_back("SecKeyCopyAttributes");
        auto fake = std::dynamic_pointer_cast<const FakeKey>(key);
        // An empty Value for any key that is not a FakeKey.
        return fake ? fake->attributes : security::Value{};
    }
    std::optional<security::Data> SecKeyCreateSignatureHelper(const security::SecKeyRef& key,
                                                              const security::SecKeyAlgorithm& algorithm,
                                                              const security::Data& data,
                                                              std::optional<Error>* error) override {
        calls.push_back("SecKeyCreateSignature");
        // Algorithm and data are logged before the key is checked, so even a non-fake key leaves a
        // trace; for such a key nothing is returned and error is left alone.
        signedWith.push_back(algorithm);
        signedData.push_back(data);
        auto fake = std::dynamic_pointer_cast<const FakeKey>(key);
        if (!fake) return std::nullopt;
        // error is written only when no signature is scripted and the caller passed a pointer, and
        // it becomes empty if the key scripts no error.
        if (!fake->signature && error) *error = fake->error;
        return fake->signature;
    }
    bool SecKeyIsAlgorithmSupportedHelper(const security::SecKeyRef& key, security::SecKeyOperationType,
                                          const security::SecKeyAlgorithm& algorithm) override {
        // An algorithm "X" logs "SecKeyIsAlgorithmSupported X"; the operation type is ignored, and
        // support needs a FakeKey whose supported flag is set.
        calls.push_back("SecKeyIsAlgorithmSupported " + algorithm);
        auto fake = std::dynamic_pointer_cast<const FakeKey>(key);
        return fake && fake->supported;
    }
};

class FakeTokenWatcher final : public security::TokenWatcherProtocol {
public:
    std::vector<std::string> ids;
    // Returns a copy of ids, so a test changes the visible tokens by editing ids between calls.
    std::vector<std::string> tokenIDs() const override { return ids; }
};

// Hands out the same fake API and watcher to every core, and keeps the origins asked for.
class FakeSmartCardPlatform final : public security::SmartCardPlatform {
public:
    std::shared_ptr<FakeSecurityAPI> api = std::make_shared<FakeSecurityAPI>();
    std::shared_ptr<FakeTokenWatcher> watcher = std::make_shared<FakeTokenWatcher>();
    std::vector<std::optional<std::string>> origins;
    security::SmartCardServices makeServices(const std::optional<std::string>& origin) override {
        // Each call logs its origin, an absent one included, and returns the same shared api and
        // watcher, so every caller sees one set of answers and one log.
        origins.push_back(origin);
        return {api, watcher};
    }
};

}  // namespace nuv::testing
