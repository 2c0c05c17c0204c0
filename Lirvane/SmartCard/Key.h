#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Lirvane/SmartCard/SmartCardError.h"
#include "Lirvane/SmartCard/SmartCardMetrics.h"
#include "platform/SecurityAPI.h"

namespace nuv {

enum class KeyType { RSA, ECDSA, Unsupported };
const char* keyTypeText(KeyType type);
std::optional<KeyType> keyTypeFromText(const std::string& text);

enum class HashAlgorithm { sha256, sha384, sha512 };
std::optional<HashAlgorithm> hashAlgorithmFromText(const std::string& text);
std::size_t hashSize(HashAlgorithm algorithm);
inline bool verifyHashSize(HashAlgorithm algorithm, std::size_t length) { return length == hashSize(algorithm); }

// A platform key-type constant in; EC prime-random is tested first.
KeyType keyTypeToString(const std::string& keyType);

// The private key of one token identity: signs a digest a page sent as base64.
class Key {
public:
    Key(security::SecKeyRef keyRef, std::shared_ptr<security::SecurityAPIProtocol> securityAPI,
        std::shared_ptr<SmartCardMetricsWrapperProtocol> metricsWrapper);

    // The base64 signature; throws SmartCardFailure.
    std::string signHash(const std::string& hash, const std::string& hashAlgorithm) const;

    static std::string getKeyType(const security::SecKeyRef& keyRef, security::SecurityAPIProtocol& securityAPI);
    const std::string& keyType() const { return keyType_; }

private:
    security::SecKeyAlgorithm getAlgorithm(const std::string& hashAlgorithm) const;
    SmartCardError mapSigningError(const Error& error, const std::string& hashAlgorithm) const;

    security::SecKeyRef keyRef_;
    std::string keyType_;
    std::shared_ptr<security::SecurityAPIProtocol> securityAPI_;
    std::shared_ptr<SmartCardMetricsWrapperProtocol> metricsWrapper_;
};

}  // namespace nuv
