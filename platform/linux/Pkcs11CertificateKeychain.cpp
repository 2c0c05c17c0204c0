/*
 * Answers the keychain's certificate and identity queries from PKCS#11 tokens. copyMatching
 * accepts only two query shapes and dispatches them. certificates walks every token of every
 * module, the trust store included, and returns DER values up to a limit. identities walks only
 * the slots identityTokenSlots keeps and pairs certificates with the ids of private keys the token
 * shows without a login, then filters them by validity and issuer. Each query loads its own module
 * list through load, which uses the given loader or p11-kit's configuration and turns a load
 * failure into a status through statusOf.
 */
#include "platform/linux/Pkcs11CertificateKeychain.h"

#include <openssl/x509.h>

#include <set>

#include <p11-kit/p11-kit.h>

#include "platform/linux/Pkcs11SmartCard.h"

namespace nuv {

using namespace security;

namespace {

// The address of the value stored under `key`, read through get<T>, or null when the query has no
// such key.
template <class T>
const T* entry(const Dictionary& dictionary, const char* key) {
    auto found = dictionary.find(key);
    return found == dictionary.end() ? nullptr : found->second.get<T>();
}

struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct NameFree {
    void operator()(X509_NAME* name) const { X509_NAME_free(name); }
};

// Parses DER strictly: d2i_X509 moves `at` past what it consumed, so bytes that do not parse are
// refused, and so is a certificate followed by extra bytes.
std::unique_ptr<X509, X509Free> parseCertificate(const Data& der) {
    const unsigned char* at = der.data();
    X509* certificate = d2i_X509(nullptr, &at, static_cast<long>(der.size()));
    // Trailing bytes make it no certificate.
    if (certificate && at != der.data() + der.size()) {
        X509_free(certificate);
        certificate = nullptr;
    }
    return std::unique_ptr<X509, X509Free>(certificate);
}

// Valid now: not before its start, not after its end (an unreadable time is invalid).
bool validNow(X509* certificate) {
    // X509_cmp_current_time returns 0 when a time cannot be read, so both comparisons fail and
    // such a certificate counts as not valid.
    return X509_cmp_current_time(X509_get0_notBefore(certificate)) < 0 &&
           X509_cmp_current_time(X509_get0_notAfter(certificate)) > 0;
}

// The X.509 certificates of a session's token, as DER.
std::vector<std::pair<CK_OBJECT_HANDLE, Data>> tokenCertificates(pkcs11::Session& session, std::size_t limit,
                                                                CK_RV* rv) {
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    std::vector<std::pair<CK_OBJECT_HANDLE, Data>> found;
    // At most `limit` objects are found, and the search's result code is left in `rv`. Objects
    // whose value cannot be read or is empty are dropped, so the result can be shorter than the
    // search.
    auto objects = session.findObjects({{CKA_CLASS, &certificateClass, sizeof(certificateClass)},
                                        {CKA_CERTIFICATE_TYPE, &x509, sizeof(x509)}},
                                       rv, limit);
    for (CK_OBJECT_HANDLE object : objects) {
        auto der = session.attribute(object, CKA_VALUE);
        if (der && !der->empty()) found.emplace_back(object, std::move(*der));
    }
    return found;
}

}  // namespace

Pkcs11CertificateKeychain::Pkcs11CertificateKeychain(ModuleLoader loader) : loader_(std::move(loader)) {}

// `status` is written only on failure, so callers set it to success first. A load error with code
// 0 becomes CKR_GENERAL_ERROR, so a failed load never maps to success.
std::shared_ptr<pkcs11::ModuleList> Pkcs11CertificateKeychain::load(OSStatus* status) {
    Error error;
    auto modules = loader_ ? loader_(&error) : pkcs11::ModuleList::loadConfigured(&error);
    if (!modules) *status = statusOf(error.code ? static_cast<CK_RV>(error.code) : CKR_GENERAL_ERROR);
    return modules;
}

// Every query shape not served below is refused with CKR_ARGUMENTS_BAD cast to a status.
OSStatus Pkcs11CertificateKeychain::copyMatching(const Dictionary& query, Value* result) {
    const std::string* cls = entry<std::string>(query, kSecClass);
    if (!cls || !result) return static_cast<OSStatus>(CKR_ARGUMENTS_BAD);
    if (*cls == kSecClassCertificate) {
        const bool* data = entry<bool>(query, kSecReturnData);
        if (!data || !*data) return static_cast<OSStatus>(CKR_ARGUMENTS_BAD);
        // Without kSecMatchLimit the default limit applies. A given limit of zero or less is
        // refused, so the later cast to size_t never sees a negative value.
        std::int64_t limit = kDefaultCertificateLimit;
        if (const std::int64_t* given = entry<std::int64_t>(query, kSecMatchLimit)) limit = *given;
        if (limit <= 0) return static_cast<OSStatus>(CKR_ARGUMENTS_BAD);
        return certificates(limit, result);
    }
    if (*cls == kSecClassIdentity) {
        const bool* ref = entry<bool>(query, kSecReturnRef);
        auto issuers = query.find(kSecMatchIssuers);
        auto validOn = query.find(kSecMatchValidOnDate);
        // Only "valid now" is answered.
        if (!ref || !*ref || issuers == query.end() || validOn == query.end() || !validOn->second.isNone())
            return static_cast<OSStatus>(CKR_ARGUMENTS_BAD);
        // The issuers are passed on as DER names; identities drops any that do not parse.
        return identities(toTypedArray<Data>(issuers->second), result);
    }
    return static_cast<OSStatus>(CKR_ARGUMENTS_BAD);
}

OSStatus Pkcs11CertificateKeychain::certificates(std::int64_t limit, Value* result) {
    OSStatus status = errSecSuccess;
    auto modules = load(&status);
    if (!modules) return status;
    Array found;
    const auto wanted = static_cast<std::size_t>(limit);
    // Tokens are visited module by module, then slot by slot, and the walk stops once `wanted` is
    // reached. Each token is asked only for the remainder: with a limit of 3 and two certificates
    // on the first token, the next token is asked for one.
    for (const pkcs11::TokenSlot& slot : pkcs11::tokenSlots(*modules)) {
        if (found.size() >= wanted) break;
        // Uninitialised tokens are skipped without opening a session.
        if (!(slot.info.flags & CKF_TOKEN_INITIALIZED)) continue;
        CK_RV rv = CKR_OK;
        pkcs11::Session session(slot.module->functions, slot.slot, &rv);
        if (rv != CKR_OK) continue;  // a token that went or refuses shows nothing
        // The search's result code is not checked here; a failed search simply adds no
        // certificates from this token.
        for (auto& [object, der] : tokenCertificates(session, wanted - found.size(), &rv))
            found.emplace_back(std::move(der));
    }
    // An empty result is reported as errSecItemNotFound, not as an empty array.
    if (found.empty()) return errSecItemNotFound;
    *result = Value(std::move(found));
    return errSecSuccess;
}

// Issuer names are parsed before any module is loaded. A query whose issuers all fail to parse
// therefore returns errSecItemNotFound without touching a token.
OSStatus Pkcs11CertificateKeychain::identities(const std::vector<Data>& issuerNames, Value* result) {
    std::vector<std::unique_ptr<X509_NAME, NameFree>> issuers;
    for (const Data& der : issuerNames) {
        const unsigned char* at = der.data();
        if (X509_NAME* name = d2i_X509_NAME(nullptr, &at, static_cast<long>(der.size())))
            issuers.emplace_back(name);
    }
    if (issuers.empty()) return errSecItemNotFound;
    OSStatus status = errSecSuccess;
    auto modules = load(&status);
    if (!modules) return status;

    Array found;
    // Only slots kept by identityTokenSlots are searched, which leaves out the trust-policy module
    // and uninitialised tokens.
    for (const pkcs11::TokenSlot& slot : identityTokenSlots(*modules)) {
        CK_RV rv = CKR_OK;
        pkcs11::Session session(slot.module->functions, slot.slot, &rv);
        if (rv != CKR_OK) continue;
        // The ids of the private keys the token shows without a login.
        CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
        std::set<Data> keyIds;
        for (CK_OBJECT_HANDLE key : session.findObjects({{CKA_CLASS, &keyClass, sizeof(keyClass)}}, &rv))
            if (auto id = session.attribute(key, CKA_ID); id && !id->empty()) keyIds.insert(std::move(*id));
        // A token that shows no such key yields no identity, so its certificates are never read.
        if (keyIds.empty()) continue;
        auto certificates = tokenCertificates(session, pkcs11::kMaximumObjects, &rv);
        // A certificate becomes an identity only when its CKA_ID matches a listed key id, it
        // parses, it is valid now and its issuer equals one of the requested names. One token may
        // yield several identities.
        for (std::size_t index = 0; index < certificates.size(); ++index) {
            auto id = session.attribute(certificates[index].first, CKA_ID);
            if (!id || id->empty() || !keyIds.count(*id)) continue;
            auto certificate = parseCertificate(certificates[index].second);
            if (!certificate || !validNow(certificate.get())) continue;
            const X509_NAME* issuer = X509_get_issuer_name(certificate.get());
            bool issued = false;
            for (const auto& name : issuers) issued = issued || X509_NAME_cmp(issuer, name.get()) == 0;
            if (!issued) continue;
            auto identity = std::make_shared<CertificateIdentity>();
            identity->certificate = certificates[index].second;
            // Every other certificate of the same token goes with the identity, in search order,
            // whether related or not.
            for (std::size_t other = 0; other < certificates.size(); ++other)
                if (other != index) identity->tokenCertificates.push_back(certificates[other].second);
            identity->tokenLabel = pkcs11::paddedText(slot.info.label, sizeof(slot.info.label));
            found.emplace_back(ObjectRef(std::move(identity)));
        }
    }
    if (found.empty()) return errSecItemNotFound;
    *result = Value(std::move(found));
    return errSecSuccess;
}

std::string Pkcs11CertificateKeychain::statusMessage(OSStatus status) {
    if (status == errSecSuccess) return "No error.";
    if (status == errSecItemNotFound) return "The specified item could not be found in the keychain.";
    // Any other status is read back as the CK_RV it was cast from, going through uint32_t so that
    // a negative status keeps its 32-bit pattern; p11-kit may have no text for it.
    const char* text = p11_kit_strerror(static_cast<CK_RV>(static_cast<std::uint32_t>(status)));
    return text ? text : "Unknown error";
}

}  // namespace nuv
