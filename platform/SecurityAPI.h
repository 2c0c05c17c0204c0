#pragma once

// The smart-card code's ports onto the platform's token and key services:
// platform objects (identities, certificates, keys) as opaque references,
// values that may mix kinds, the security operations the listing and signing
// need, and the watcher that lists the tokens present.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/Error.h"

namespace nuv::security {

using OSStatus = std::int32_t;
inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecItemNotFound = -25300;

using Data = std::vector<std::uint8_t>;

// A platform object; each adapter defines its own kinds.
class PlatformObject {
public:
    virtual ~PlatformObject() = default;
};
using ObjectRef = std::shared_ptr<const PlatformObject>;
using SecIdentityRef = ObjectRef;
using SecCertificateRef = ObjectRef;
using SecKeyRef = ObjectRef;

// A value of a query, an attribute set or a result: it may mix kinds.
struct Value;
using Array = std::vector<Value>;
using Dictionary = std::map<std::string, Value>;
struct Value {
    std::variant<std::monostate, bool, std::int64_t, std::string, Data, ObjectRef, Array, Dictionary> v;

    Value() = default;
    template <class T>
    Value(T value) : v(std::move(value)) {}
    Value(const char* text) : v(std::string(text)) {}

    template <class T>
    const T* get() const { return std::get_if<T>(&v); }
    bool isNone() const { return std::holds_alternative<std::monostate>(v); }
};

// The elements of `value` (an array) that are of kind T, in order; the others
// are dropped. Nothing is kept from a value that is not an array.
template <class T>
std::vector<T> toTypedArray(const Value& value) {
    std::vector<T> typed;
    if (const Array* array = value.get<Array>())
        for (const Value& element : *array)
            if (const T* item = element.get<T>()) typed.push_back(*item);
    return typed;
}

// Query keys and values.
inline constexpr const char* kSecClass = "class";
inline constexpr const char* kSecClassIdentity = "identity";
inline constexpr const char* kSecAttrCanSign = "can-sign";
inline constexpr const char* kSecMatchLimit = "match-limit";
inline constexpr const char* kSecMatchLimitAll = "all";
inline constexpr const char* kSecReturnAttributes = "return-attributes";
inline constexpr const char* kSecReturnRef = "return-ref";
inline constexpr const char* kSecAttrTokenID = "token-id";
// Result and attribute keys.
inline constexpr const char* kSecAttrLabel = "label";
inline constexpr const char* kSecValueRef = "value-ref";
inline constexpr const char* kSecAttrKeyType = "key-type";
inline constexpr const char* kSecAttrKeyTypeRSA = "RSA";
inline constexpr const char* kSecAttrKeyTypeECSECPrimeRandom = "EC";

// Signing algorithms: a digest signed with RSA PKCS#1 v1.5 or ECDSA (X9.62).
using SecKeyAlgorithm = std::string;
inline constexpr const char* kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256 = "RSASignatureDigestPKCS1v15SHA256";
inline constexpr const char* kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA384 = "RSASignatureDigestPKCS1v15SHA384";
inline constexpr const char* kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA512 = "RSASignatureDigestPKCS1v15SHA512";
inline constexpr const char* kSecKeyAlgorithmECDSASignatureDigestX962SHA256 = "ECDSASignatureDigestX962SHA256";
inline constexpr const char* kSecKeyAlgorithmECDSASignatureDigestX962SHA384 = "ECDSASignatureDigestX962SHA384";
inline constexpr const char* kSecKeyAlgorithmECDSASignatureDigestX962SHA512 = "ECDSASignatureDigestX962SHA512";

enum class SecKeyOperationType { Sign };

// The domain of the user's answer to an authentication prompt, and its codes
// (all four stand for a refusal).
inline constexpr const char* kLAErrorDomain = "com.apple.LocalAuthentication";
inline constexpr std::int64_t kLAErrorAuthenticationFailed = -1;  // the PIN is locked
inline constexpr std::int64_t kLAErrorUserCancel = -2;            // Cancel, Escape, closed
inline constexpr std::int64_t kLAErrorUserFallback = -3;
inline constexpr std::int64_t kLAErrorSystemCancel = -4;          // no display to ask on

// Holds one platform identity reference.
class SecIdentityProtocol {
public:
    virtual ~SecIdentityProtocol() = default;
    virtual SecIdentityRef identityRef() const = 0;
};

// Holds one platform key reference.
class SecKeyProtocol {
public:
    virtual ~SecKeyProtocol() = default;
    virtual SecKeyRef keyRef() const = 0;
};

// The security operations of the smart-card code. Statuses: 0 success,
// -25300 nothing found, anything else a failure.
class SecurityAPIProtocol {
public:
    virtual ~SecurityAPIProtocol() = default;
    // -25300, out-place untouched, when the identity holds no reference.
    virtual OSStatus SecIdentityCopyCertificateHelper(const SecIdentityProtocol& identity,
                                                      SecCertificateRef* certificateRef) = 0;
    virtual std::optional<Data> SecCertificateCopyDataHelper(const SecCertificateRef& certificate) = 0;
    virtual OSStatus SecIdentityCopyPrivateKeyHelper(const SecIdentityRef& identityRef,
                                                     SecKeyRef* privateKeyRef) = 0;
    virtual OSStatus SecItemCopyMatchingHelper(const Dictionary& query, Value* result) = 0;
    virtual SecCertificateRef SecCertificateCreateWithDataHelper(const Data& data) = 0;
    // The key's attributes; none, or another kind than a dictionary, when unreadable.
    virtual Value SecKeyCopyAttributesHelper(const SecKeyRef& key) = 0;
    // The signature, or none with the failure in `error` (which may stay empty).
    virtual std::optional<Data> SecKeyCreateSignatureHelper(const SecKeyRef& key,
                                                            const SecKeyAlgorithm& algorithm,
                                                            const Data& dataToSign,
                                                            std::optional<Error>* error) = 0;
    virtual bool SecKeyIsAlgorithmSupportedHelper(const SecKeyRef& key, SecKeyOperationType operation,
                                                  const SecKeyAlgorithm& algorithm) = 0;
};

// The tokens present at the moment of the call, in the platform's order.
class TokenWatcherProtocol {
public:
    virtual ~TokenWatcherProtocol() = default;
    virtual std::vector<std::string> tokenIDs() const = 0;
};

// What one smart-card core works with: a security API and a watcher over the
// same view of the tokens.
struct SmartCardServices {
    std::shared_ptr<SecurityAPIProtocol> securityAPI;
    std::shared_ptr<TokenWatcherProtocol> watcher;
};

// Makes new services for each core. `origin` is the requesting site, which
// any prompt for the user names (none: the site is unknown).
class SmartCardPlatform {
public:
    virtual ~SmartCardPlatform() = default;
    virtual SmartCardServices makeServices(const std::optional<std::string>& origin) = 0;
};

}  // namespace nuv::security
