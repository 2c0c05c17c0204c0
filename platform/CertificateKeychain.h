#pragma once

// Certificates and identities the user's machine holds, asked for with the
// keychain's query keys: certificates (their DER data) and identities (a
// certificate with a private key on the same token) under given issuers, valid
// at the moment of the query. Nothing here logs in to a token or asks for a PIN.

#include <string>
#include <vector>

#include "platform/SecurityAPI.h"

namespace nuv::security {

// Query keys and values beside those of the smart-card queries.
inline constexpr const char* kSecClassCertificate = "certificate";
inline constexpr const char* kSecReturnData = "return-data";
// A list of DER-encoded names (data); an identity matches when its
// certificate's issuer equals one of them.
inline constexpr const char* kSecMatchIssuers = "match-issuers";
// Present with no value: valid now.
inline constexpr const char* kSecMatchValidOnDate = "match-valid-on-date";

// The most certificates one query returns when it gives no match limit.
inline constexpr std::int64_t kDefaultCertificateLimit = 1000;

// One identity as the query returns it (the value reference): its certificate
// and the other certificates of its token, which can stand between it and an
// anchor.
struct CertificateIdentity final : PlatformObject {
    Data certificate;
    std::vector<Data> tokenCertificates;
    std::string tokenLabel;
};

class CertificateKeychain {
public:
    virtual ~CertificateKeychain() = default;

    // Two queries are answered:
    //   {kSecClass: kSecClassCertificate, kSecMatchLimit: N, kSecReturnData: true}
    //     an array of DER data, at most N;
    //   {kSecClass: kSecClassIdentity, kSecMatchLimit: kSecMatchLimitAll,
    //    kSecReturnRef: true, kSecMatchIssuers: [names], kSecMatchValidOnDate: none}
    //     an array of CertificateIdentity references.
    // errSecItemNotFound when nothing matches; any other query fails.
    virtual OSStatus copyMatching(const Dictionary& query, Value* result) = 0;

    // A status as text for the log.
    virtual std::string statusMessage(OSStatus status) = 0;
};

}  // namespace nuv::security
