/*
 * Signs digests with a token's private key and converts key-type and hash-algorithm names to and
 * from enums. A Key reads its key type once, at construction, as text. signHash checks the base64
 * digest and its length for the named hash, picks the platform algorithm from the key type and
 * hash, confirms the key supports it, and signs. Platform signing errors become SmartCardError
 * values through the LocalAuthentication or Security framework code tables, with a metric recorded
 * when a code has no mapping.
 */
#include "Lirvane/SmartCard/Key.h"

#include <array>
#include <utility>

#include "Lirvane/SmartCard/SmartCardError.h"
#include "Lirvane/SmartCard/SmartCardLogger.h"
#include "Lirvane/SmartCard/SmartCardTables.h"
#include "Lirvane/Utilities/Base64.h"

namespace nuv {

using namespace security;

// These names double as the keyType_ strings that getAlgorithm matches, so renaming one breaks
// signing for that type.
const char* keyTypeText(KeyType type) {
    switch (type) {
    case KeyType::RSA: return "RSA";
    case KeyType::ECDSA: return "ECDSA";
    case KeyType::Unsupported: return "Unsupported";
    }
    return "Unsupported";
}

std::optional<KeyType> keyTypeFromText(const std::string& text) {
    // Exact, case-sensitive match against the keyTypeText names, so rsa yields nullopt.
    for (KeyType type : {KeyType::RSA, KeyType::ECDSA, KeyType::Unsupported})
        if (text == keyTypeText(type)) return type;
    return std::nullopt;
}

std::optional<HashAlgorithm> hashAlgorithmFromText(const std::string& text) {
    if (text == "SHA256") return HashAlgorithm::sha256;
    if (text == "SHA384") return HashAlgorithm::sha384;
    if (text == "SHA512") return HashAlgorithm::sha512;
    return std::nullopt;
}

// Depends on the enum order. sha256 is 0, giving 32 bytes; sha384 is 1, giving 48; sha512 is 2,
// giving 64.
std::size_t hashSize(HashAlgorithm algorithm) { return 32 + 16 * static_cast<std::size_t>(algorithm); }

KeyType keyTypeToString(const std::string& keyType) {
    if (keyType == kSecAttrKeyTypeECSECPrimeRandom) return KeyType::ECDSA;
    if (keyType == kSecAttrKeyTypeRSA) return KeyType::RSA;
    return KeyType::Unsupported;
}

Key::Key(SecKeyRef keyRef, std::shared_ptr<SecurityAPIProtocol> securityAPI,
         std::shared_ptr<SmartCardMetricsWrapperProtocol> metricsWrapper)
    : keyRef_(std::move(keyRef)),
      keyType_(getKeyType(keyRef_, *securityAPI)),
      securityAPI_(std::move(securityAPI)),
      metricsWrapper_(std::move(metricsWrapper)) {
    SC_LOG_DEBUG("Key: Initialized with keyRef and securityAPI");
}

std::string Key::getKeyType(const SecKeyRef& keyRef, SecurityAPIProtocol& securityAPI) {
    const Value attributes = securityAPI.SecKeyCopyAttributesHelper(keyRef);
    const Dictionary* dictionary = attributes.get<Dictionary>();
    // Attributes that are not a dictionary yield Unsupported rather than an error, so the Key
    // still constructs and the problem surfaces only at signing.
    if (!dictionary) return keyTypeText(KeyType::Unsupported);
    auto found = dictionary->find(kSecAttrKeyType);
    // A dictionary without a key type counts as unsupported.
    const std::string* type = found == dictionary->end() ? nullptr : found->second.get<std::string>();
    return keyTypeText(type ? keyTypeToString(*type) : KeyType::Unsupported);
}

SecKeyAlgorithm Key::getAlgorithm(const std::string& hashAlgorithm) const {
    SC_LOG_DEBUG("Key: Determining algorithm for keyType: {}, hashAlgorithm: {}", keyType_, hashAlgorithm);
    struct Row {
        const char* keyType;
        std::array<const char*, 3> algorithms;
    };
    // Each row's columns line up with hashNames: index 0 is SHA256, 1 is SHA384 and 2 is SHA512.
    static const std::array<Row, 2> table{{
        {"RSA",
         {kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256, kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA384,
          kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA512}},
        {"ECDSA",
         {kSecKeyAlgorithmECDSASignatureDigestX962SHA256, kSecKeyAlgorithmECDSASignatureDigestX962SHA384,
          kSecKeyAlgorithmECDSASignatureDigestX962SHA512}},
    }};
    static const std::array<const char*, 3> hashNames{"SHA256", "SHA384", "SHA512"};
    for (const Row& row : table) {
        // A keyType_ of Unsupported matches no row and falls through to the final throw.
        if (keyType_ != row.keyType) continue;
        for (std::size_t i = 0; i < hashNames.size(); ++i) {
            if (hashAlgorithm == hashNames[i]) {
                SC_LOG_DEBUG("Key: Using {} with {}", row.keyType, hashNames[i]);
                return row.algorithms[i];
            }
        }
        // Only a hash name outside the three reaches here. signHash checks the name first, so when
        // called from signHash this branch is not the one that fails.
        SC_LOG_ERROR("Key: Unsupported hash algorithm for {}: {}", row.keyType, hashAlgorithm);
        throw SmartCardFailure(SmartCardError::algorithmNotSupported);
    }
    SC_LOG_ERROR("Key: Unsupported key type: {}", keyType_);
    throw SmartCardFailure(SmartCardError::algorithmNotSupported);
}

std::string Key::signHash(const std::string& hash, const std::string& hashAlgorithm) const {
    SC_LOG_DEBUG("Key: Starting hash signing with keyType: {}, hashAlgorithm: {}", keyType_, hashAlgorithm);
    // The digest must decode from base64 and be non-empty before any other check runs.
    auto digest = Base64::dataWithBase64EncodedString(hash);
    if (!digest) {
        SC_LOG_ERROR("Key: Invalid hash format - not base64 encoded");
        throw SmartCardFailure(SmartCardError::invalidHash);
    }
    if (digest->empty()) {
        SC_LOG_ERROR("Key: Hash data is empty after base64 decoding");
        throw SmartCardFailure(SmartCardError::invalidHash);
    }
    auto algorithmName = hashAlgorithmFromText(hashAlgorithm);
    if (!algorithmName) {
        SC_LOG_ERROR("Key: Unsupported hash algorithm: {}", hashAlgorithm);
        throw SmartCardFailure(SmartCardError::algorithmNotSupported);
    }
    // For example, SHA384 with a 32-byte digest fails here, because 48 bytes are expected.
    if (!verifyHashSize(*algorithmName, digest->size())) {
        SC_LOG_ERROR("Key: Hash length {} does not match expected length {} for algorithm {}", digest->size(),
                     hashSize(*algorithmName), hashAlgorithm);
        throw SmartCardFailure(SmartCardError::invalidHash);
    }
    SC_LOG_DEBUG("Key: Successfully decoded hash data");

    // The hash name is already known to be valid, so this throws only for an unsupported key type.
    const SecKeyAlgorithm algorithm = getAlgorithm(hashAlgorithm);
    SC_LOG_DEBUG("Key: Using algorithm: {}", algorithm);
    // The key itself is also asked, so a key of a matching type that cannot sign with this
    // algorithm fails before any signing attempt.
    if (!securityAPI_->SecKeyIsAlgorithmSupportedHelper(keyRef_, SecKeyOperationType::Sign, algorithm)) {
        SC_LOG_ERROR("Key: Algorithm {} not supported for this key", algorithm);
        throw SmartCardFailure(SmartCardError::algorithmNotSupported);
    }
    SC_LOG_DEBUG("Key: Algorithm validation passed");

    std::optional<Error> error;
    auto signature = securityAPI_->SecKeyCreateSignatureHelper(keyRef_, algorithm, *digest, &error);
    if (signature) {
        SC_LOG_DEBUG("Key: Successfully created signature");
        return Base64::base64EncodedString(*signature);
    }
    // A null signature with no error filled in gives nothing to map, so it is recorded as an
    // unexpected case and reported as unknownError.
    if (!error) {
        SC_LOG_ERROR("Key: Unknown signing error occurred");
        metricsWrapper_->recordUnexpectedExceptionMetric(
            "Key.signHash.UnknownError",
            fmt::format("Context: No error details available from SecKeyCreateSignature, keyType: {}, "
                        "hashAlgorithm: {}, Details: SecKeyCreateSignature returned nil with no error information",
                        keyType_, hashAlgorithm));
        throw SmartCardFailure(SmartCardError::unknownError);
    }
    throw SmartCardFailure(mapSigningError(*error, hashAlgorithm));
}

SmartCardError Key::mapSigningError(const Error& error, const std::string& hashAlgorithm) const {
    // The details text is built up front for either metric below; an empty message is reported as
    // Unknown error.
    const std::string description = error.message.empty() ? "Unknown error" : error.message;
    const std::string details = fmt::format("keyType: {}, hashAlgorithm: {}, Details: Domain: {}, Code: {}, Description: {}",
                                            keyType_, hashAlgorithm, error.domain, error.code, description);
    // LocalAuthentication errors are logged at info level. A code from any other domain is looked
    // up in the Security framework table.
    if (error.domain == kLAErrorDomain) {
        auto mapped = localAuthenticationCodeTable(error.code);
        if (!mapped)
            metricsWrapper_->recordUnexpectedExceptionMetric(
                "Key.signHash.LocalAuthentication", "Context: LocalAuthentication error mapping failed, " + details);
        const SmartCardError taken = mapped.value_or(SmartCardError::unknownError);
        SC_LOG_INFO("Key: Mapped LocalAuthentication error to: {}", errorDescription(taken));
        return taken;
    }
    SC_LOG_ERROR("Key: Signing failed with error domain: {}, code: {}, description: {}", error.domain, error.code,
                 description);
    auto mapped = securityFrameworkCodeTable(error.code);
    if (!mapped)
        metricsWrapper_->recordUnexpectedExceptionMetric(
            "Key.signHash.SecurityFramework", "Context: Security framework error mapping failed, " + details);
    // An unmapped code still yields unknownError, after the metric has recorded its full details.
    const SmartCardError taken = mapped.value_or(SmartCardError::unknownError);
    SC_LOG_ERROR("Key: Mapped Security framework error to: {}", errorDescription(taken));
    return taken;
}

}  // namespace nuv
