/*
 * Implements two posture checks over the keychain, plus the factory entries that create them.
 * "certificatePresent" loads every keychain certificate as DER, computes each one's SHA-1
 * fingerprint text, and compares it with the wanted fingerprint after both are normalized.
 * "perDeviceCertificatePresent" decodes the administrator certificate and uses its subject DER as
 * the issuer to look up identities. It then verifies each identity's certificate with OpenSSL,
 * with the administrator certificate as the only anchor and the identity's token certificates as
 * intermediates. Keychain query results are memoized through documentSources().once under a key,
 * so checks in one document share a single read.
 */
#include "nuv-device-trust/Classes/Mac/NUVCertificateCheck.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "nuv-device-trust/Classes/Shared/NUVDTLogger.h"
#include "nuv-device-trust/Classes/Shared/NUVPostureCheckError.h"
#include "nuv-device-trust/Classes/Shared/NUVPostureCheckRunner.h"
#include "platform/Platform.h"

namespace nuv {

using namespace security;

namespace {

// Deleter that lets X509Ptr release certificates with X509_free.
struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// d2i_X509 advances `at` past the bytes it consumed. A certificate followed by even one extra byte
// is therefore rejected, and the result is null unless the data is exactly one DER certificate.
X509Ptr parseCertificate(const Data& der) {
    const unsigned char* at = der.data();
    X509* certificate = d2i_X509(nullptr, &at, static_cast<long>(der.size()));
    if (certificate && at != der.data() + der.size()) {
        X509_free(certificate);
        certificate = nullptr;
    }
    return X509Ptr(certificate);
}

// Takes the first entry with this NID (lastpos -1 starts the search at the beginning). The result
// is empty when the entry is missing or the UTF-8 conversion yields no bytes.
std::string utf8Entry(const X509_NAME* name, int nid) {
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0) return {};
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    std::string text = length > 0 ? std::string(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length)) : "";
    OPENSSL_free(utf8);
    return text;
}

// With a null buffer, X509_NAME_oneline allocates the text itself, which must be released with
// OPENSSL_free. The result is empty when that fails.
std::string nameLine(const X509_NAME* name) {
    char* line = X509_NAME_oneline(name, nullptr, 0);
    std::string text = line ? line : "";
    OPENSSL_free(line);
    return text;
}

// The subject summary: its common name, else the whole subject.
std::string subjectSummary(X509* certificate) {
    const X509_NAME* subject = X509_get_subject_name(certificate);
    std::string common = utf8Entry(subject, NID_commonName);
    return common.empty() ? nameLine(subject) : common;
}

// What one document's certificate query gave.
struct CertificateList {
    // Stays errSecSuccess on a good read; certificates is filled only in that case.
    OSStatus status = errSecSuccess;
    std::vector<Data> certificates;
};

// Holds only references that cast to CertificateIdentity; any other kind of reference is dropped.
struct IdentityList {
    OSStatus status = errSecSuccess;
    std::vector<std::shared_ptr<const CertificateIdentity>> identities;
};

// Two lower-case digits per byte with no separator, so {0x0a, 0xff} gives "0aff". It is used to
// key the identity cache by issuer.
std::string hex(const Data& data) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t byte : data) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

}  // namespace

// --- certificatePresent ---

NUVCertificateCheck::NUVCertificateCheck(std::shared_ptr<CertificateKeychain> keychain)
    : keychain_(std::move(keychain)) {}

// A missing or non-text "sha1" only logs and returns false; error is left as it was.
bool NUVCertificateCheck::runCheckWithParameters(const nlohmann::json& parameters, Error* error) {
    const auto sha1 = parameters.find("sha1");
    if (sha1 == parameters.end() || !sha1->is_string()) {
        NUVDT_LOG(3, "Parameter \"sha1\" of check type \"certificatePresent\" is not text");
        return false;
    }
    return certificateInstalledWithSHA1(sha1->get<std::string>(), error);
}

// The result is empty when hashing fails. Otherwise 20 digest bytes such as 0x0a, 0xff, ... become
// "0a ff ...", which is 59 characters.
std::string NUVCertificateCheck::fingerprintText(const Data& der) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha1(), nullptr) != 1) return {};
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        if (i) text += ' ';
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 15];
    }
    return text;
}

// For example, "0A FF" becomes "0aff", while "0A:FF" becomes "0a:ff" and so can never equal a
// normalized fingerprintText.
std::string NUVCertificateCheck::normalizedFingerprint(const std::string& text) {
    std::string normalized;
    for (char c : text) {
        if (c == ' ') continue;
        normalized += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return normalized;
}

bool NUVCertificateCheck::certificateInstalledWithSHA1(const std::string& sha1, Error* error) {
    const std::string wanted = normalizedFingerprint(sha1);
    NUVDT_LOG(1, "SHA1 we are looking for: {}", sha1);
    NUVDT_LOG(1, "Normalized SHA1: {}", wanted);
    // Cleared up front, so only a keychain load failure leaves an error.
    clearPostureCheckError(error);

    // The first check in a document runs this query; later ones reuse the cached list, including a
    // failed status. kSecReturnData makes each result the certificate's DER, capped at
    // kDefaultCertificateLimit items.
    const CertificateList& list = documentSources().once<CertificateList>("keychain.certificates", [&] {
        CertificateList read;
        Value result;
        read.status = keychain_->copyMatching({{kSecClass, kSecClassCertificate},
                                               {kSecMatchLimit, kDefaultCertificateLimit},
                                               {kSecReturnData, true}},
                                              &result);
        if (read.status == errSecSuccess) read.certificates = toTypedArray<Data>(result);
        return read;
    });
    // A load failure is reported through error; a plain mismatch is not.
    if (list.status != errSecSuccess) {
        SetVodavivAvezeDaror(error, kNUVErrorCertificatesLoading, "Error loading certificates from keychain.");
        return false;
    }
    NUVDT_LOG(1, "Amount of certificates loaded: {}", list.certificates.size());
    for (const Data& der : list.certificates) {
        // Both sides go through normalizedFingerprint, so the spaces of fingerprintText and any
        // spaces or capitals in the parameter do not affect the comparison. The first match ends
        // the search.
        if (normalizedFingerprint(fingerprintText(der)) == wanted) return true;
        // The certificate is parsed only to name it in the mismatch log, so that work is skipped
        // when no logger is set.
        if (NUVDTLogger::hasLogger()) {
            auto certificate = parseCertificate(der);
            const std::string common =
                certificate ? utf8Entry(X509_get_subject_name(certificate.get()), NID_commonName) : std::string();
            NUVDT_LOG(0, "SHA1 mismatch for {} ({})", common.empty() ? "(null)" : common,
                      common.empty() ? "(null)" : "NSString");
        }
    }
    // No certificate matched; error stays cleared.
    return false;
}

// --- perDeviceCertificatePresent ---

NUVPerDeviceCertificatePresentCheck::NUVPerDeviceCertificatePresentCheck(std::shared_ptr<CertificateKeychain> keychain)
    : keychain_(std::move(keychain)) {}

// A missing or non-text "cert" logs and returns false without setting error.
bool NUVPerDeviceCertificatePresentCheck::runCheckWithParameters(const nlohmann::json& parameters, Error* error) {
    const auto cert = parameters.find("cert");
    if (cert == parameters.end() || !cert->is_string()) {
        NUVDT_LOG(3, "Parameter \"cert\" of check type \"perDeviceCertificatePresent\" is not text");
        return false;
    }
    return perDeviceCertificateCheck(cert->get<std::string>(), error);
}

// Each sextet adds 6 bits to `bits`. Decoding "TWE=" stops at '=' with three sextets (19, 22, 4),
// so bits is 79236. Then bits>>10 gives 77 and the low byte of bits>>2 gives 97, producing the
// bytes "Ma".
std::optional<Data> NUVPerDeviceCertificatePresentCheck::decodeBase64SkippingUnknown(const std::string& text) {
    const auto sextet = [](unsigned char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    Data data;
    std::uint32_t bits = 0;
    int count = 0;
    for (unsigned char c : text) {
        // Anything after the first '=' is ignored, whatever it is.
        if (c == '=') break;  // padding ends the data
        const int value = sextet(c);
        // Line breaks and other characters outside the alphabet are skipped without error.
        if (value < 0) continue;
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        // Four sextets make 24 bits, emitted as three bytes, high byte first.
        if (++count == 4) {
            data.push_back(static_cast<std::uint8_t>(bits >> 16));
            data.push_back(static_cast<std::uint8_t>(bits >> 8));
            data.push_back(static_cast<std::uint8_t>(bits));
            bits = 0;
            count = 0;
        }
    }
    // A single leftover sextet holds only 6 bits, which cannot form a byte, so the text is
    // rejected.
    if (count == 1) return std::nullopt;
    // Two sextets make 12 bits; the top 8 form one byte.
    if (count == 2) data.push_back(static_cast<std::uint8_t>(bits >> 4));
    // Three sextets make 18 bits; the top 16 form two bytes.
    if (count == 3) {
        data.push_back(static_cast<std::uint8_t>(bits >> 10));
        data.push_back(static_cast<std::uint8_t>(bits >> 2));
    }
    return data;
}

bool NUVPerDeviceCertificatePresentCheck::perDeviceCertificateCheck(const std::string& text, Error* error) {
    NUVDT_LOG(1, "Starting check");
    clearPostureCheckError(error);

    const auto der = decodeBase64SkippingUnknown(text);
    // Both undecodable text and bytes that are not exactly one certificate end here.
    X509Ptr admin = der ? parseCertificate(*der) : X509Ptr();
    if (!admin) {
        NUVDT_LOG(3, "Invalid DER-encoded X.509 certificate");
        return false;
    }
    NUVDT_LOG(1, "Calling SecCertificateCopyNormalizedSubjectSequence");
    const X509_NAME* subject = X509_get_subject_name(admin.get());
    unsigned char* subjectDer = nullptr;
    // With a null output pointer, i2d_X509_NAME allocates the buffer. A subject with no entries
    // counts as missing.
    const int subjectLength = subject && X509_NAME_entry_count(subject) > 0 ? i2d_X509_NAME(subject, &subjectDer) : 0;
    if (subjectLength <= 0) {
        OPENSSL_free(subjectDer);
        NUVDT_LOG(3, "Unable to retrieve subject from admin certificate.");
        return false;
    }
    // The subject DER is copied out so the OpenSSL buffer can be freed; it is the issuer that
    // identities must match.
    const Data issuer(subjectDer, subjectDer + subjectLength);
    OPENSSL_free(subjectDer);
    NUVDT_LOG(1, "Admin certificate subject is: {}", nameLine(subject));

    // The cache key includes the issuer's hex, so different administrator certificates in one
    // document each get their own query.
    const IdentityList& list = documentSources().once<IdentityList>("keychain.identities." + hex(issuer), [&] {
        IdentityList read;
        Value result;
        read.status = keychain_->copyMatching({{kSecClass, kSecClassIdentity},
                                               {kSecMatchLimit, kSecMatchLimitAll},
                                               {kSecReturnRef, true},
                                               {kSecMatchIssuers, Array{Value(issuer)}},
                                               {kSecMatchValidOnDate, Value()}},
                                              &result);
        if (read.status == errSecSuccess)
            for (const ObjectRef& ref : toTypedArray<ObjectRef>(result))
                if (auto identity = std::dynamic_pointer_cast<const CertificateIdentity>(ref))
                    read.identities.push_back(std::move(identity));
        return read;
    });
    // A keychain failure only logs; error stays cleared.
    if (list.status != errSecSuccess) {
        NUVDT_LOG(3, "Failure to get identities from the Keychain, status code is: {}, message: {}", list.status,
                  keychain_->statusMessage(list.status));
        return false;
    }

    // The administrator certificate's own DER: its identity is never evaluated.
    unsigned char* adminDer = nullptr;
    // The administrator certificate is re-encoded so it can be compared with each identity's DER;
    // the result is empty if encoding fails.
    const int adminLength = i2d_X509(admin.get(), &adminDer);
    const Data adminBytes = adminLength > 0 ? Data(adminDer, adminDer + adminLength) : Data();
    OPENSSL_free(adminDer);

    for (const auto& identity : list.identities) {
        // An identity whose certificate does not parse is logged with errSecItemNotFound and
        // skipped.
        X509Ptr certificate = parseCertificate(identity->certificate);
        if (!certificate) {
            NUVDT_LOG(3, "Failure to get certificate from the Identity, status code is: {}, message: {}",
                      errSecItemNotFound, keychain_->statusMessage(errSecItemNotFound));
            continue;
        }
        NUVDT_LOG(1, "Processing certificate with summary: {}", subjectSummary(certificate.get()));
        // The administrator certificate would verify against itself as the anchor, so it is
        // skipped whether it matches the re-encoded bytes or the decoded input bytes.
        if (identity->certificate == adminBytes || identity->certificate == *der) {
            NUVDT_LOG(1, "Skipping certificate validation for admin root certificate");
            continue;
        }
        // A fresh store and context are built for each identity.
        X509_STORE* store = X509_STORE_new();
        STACK_OF(X509)* intermediates = sk_X509_new_null();
        std::vector<X509Ptr> held;
        // Token certificates that do not parse are dropped. The stack holds raw pointers while
        // `held` owns them until the end of the iteration, because sk_X509_free releases only the
        // stack.
        for (const Data& other : identity->tokenCertificates)
            if (X509Ptr parsed = parseCertificate(other)) {
                sk_X509_push(intermediates, parsed.get());
                held.push_back(std::move(parsed));
            }
        X509_STORE_CTX* context = X509_STORE_CTX_new();
        // Any allocation or setup failure frees whatever was created and moves on to the next
        // identity.
        if (!store || !intermediates || !context || X509_STORE_add_cert(store, admin.get()) != 1 ||
            X509_STORE_CTX_init(context, store, certificate.get(), intermediates) != 1) {
            NUVDT_LOG(3, "Failure to create trust object, status code is: {}, message: {}", -1, "out of memory");
            X509_STORE_CTX_free(context);
            sk_X509_free(intermediates);
            X509_STORE_free(store);
            continue;
        }
        // The administrator certificate is the only anchor, wherever it
        // stands in its own chain.
        X509_STORE_CTX_set_flags(context, X509_V_FLAG_PARTIAL_CHAIN);
        // Reset before each evaluation, so after the loop error holds only the last identity's
        // failure.
        clearPostureCheckError(error);
        NUVDT_LOG(1, "Calling SecTrustEvaluateWithError");
        const bool trusted = X509_verify_cert(context) == 1;
        // Read before the context is freed.
        const int verifyError = X509_STORE_CTX_get_error(context);
        // Freed before the branch, so both the trusted and untrusted paths release the objects.
        X509_STORE_CTX_free(context);
        sk_X509_free(intermediates);
        X509_STORE_free(store);
        if (trusted) {
            NUVDT_LOG(1, "Trusted certificate found");
            return true;
        }
        const std::string reason = X509_verify_cert_error_string(verifyError);
        NUVDT_LOG(2, "This is an untrusted certificate {}", reason);
        // The loop continues, and a later trusted identity still makes the check pass.
        if (error) *error = Error("X509_verify_cert", verifyError, reason);
    }
    // Reached when there are no identities or none verified. error then holds the last
    // verification failure, if there was one.
    NUVDT_LOG(1, "No valid certificate found in user's machine");
    return false;
}

// --- the table's entries ---

void addCertificateCheckFactories(NUVPostureCheckFactories& factories) {
    // Each factory call requires a CertificateKeychain from Platform when the check is created.
    factories["certificatePresent"] = [] {
        return std::make_shared<NUVCertificateCheck>(Platform::require<CertificateKeychain>());
    };
    factories["perDeviceCertificatePresent"] = [] {
        return std::make_shared<NUVPerDeviceCertificatePresentCheck>(Platform::require<CertificateKeychain>());
    };
}

}  // namespace nuv
