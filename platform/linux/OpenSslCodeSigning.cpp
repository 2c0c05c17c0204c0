/*
 * Signs and verifies bundles with OpenSSL CMS: a detached SignedData over the exact bytes of the
 * CodeResources seal, both kept in the bundle's signature folder. signBundle() seals the bundle's
 * files, signs the seal text with the identity's key and certificate plus any intermediates, and
 * writes both files. checkValidity() reads them back and checks, in order: the CMS shape, the
 * signature over the seal bytes, a chain ending at the one configured anchor, code-signing usage,
 * the sealed files, then each requirement clause. The anchor is loaded once in the constructor,
 * and any failure is kept as text until verification. codeSigning() prefers a registered
 * implementation.
 */
#include "platform/linux/OpenSslCodeSigning.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "platform/Bundle.h"
#include "platform/Platform.h"
#include "platform/PropertyList.h"
#include "platform/linux/CodeSignatureFiles.h"

namespace nuv {
namespace {

namespace fs = std::filesystem;
using namespace codesign_files;

// Lets unique_ptr call the matching OpenSSL free function, so every early return below frees what
// was built before it.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreContextPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;

struct CertificateStackFree {
    // Frees each certificate, then the stack. It is used only for stacks this code owns with their
    // contents, such as get1 results and built chains.
    void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};
using CertificateStack = std::unique_ptr<STACK_OF(X509), CertificateStackFree>;

// The last OpenSSL error as text; the queue is emptied.
std::string openSslReason() {
    // Takes the newest error, then empties the whole queue so a later message does not pick up a
    // stale reason. The ": " prefix lets callers append the result; it is empty when no error is
    // queued.
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (!code) return {};
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return std::string(": ") + text;
}

bool isRegularNoFollow(const fs::path& path) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link standing in for a signature file or the
    // anchor counts as not regular.
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A signed code's two signature files, read and parsed.
struct Signature {
    std::string resources;  // the exact bytes of CodeResources
    CmsPtr cms;
};

// A missing signature file, or one that is not a regular file, reports "unsigned". A read failure
// with the size caps given, or a parse failure, reports "signature failed". On success `signature`
// holds the raw seal bytes and the parsed CMS.
bool readSignature(const fs::path& bundle, Signature& signature, Error* error) {
    const fs::path folder = bundle / kSignatureFolder;
    if (!isRegularNoFollow(folder / kSignatureFile) || !isRegularNoFollow(folder / kResourcesFile)) {
        return Error::report(error, codeSigningError(errSecCSUnsigned, "code object is not signed at all: " +
                                                                           bundle.string()));
    }
    std::string der;
    if (!readWholeFile(folder / kSignatureFile, kMaxSignatureSize, der) ||
        !readWholeFile(folder / kResourcesFile, kMaxResourcesSize, signature.resources)) {
        return Error::report(error, codeSigningError(errSecCSSignatureFailed,
                                                     "the signature files cannot be read: " + bundle.string()));
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    signature.cms.reset(d2i_CMS_ContentInfo(nullptr, &bytes, static_cast<long>(der.size())));
    // d2i advances `bytes` past what it parsed; requiring it to reach the end rejects any bytes
    // trailing the one structure.
    if (!signature.cms || bytes != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
        return Error::report(error, codeSigningError(errSecCSSignatureFailed,
                                                     "the signature is not one DER CMS structure" +
                                                         openSslReason()));
    }
    return true;
}

// The signer's certificate among the stored ones, and the others after it.
CertificateStack storedCertificatesLeafFirst(CMS_ContentInfo* cms) {
    // Only the first signer is consulted. If no stored certificate matches it, the stored order is
    // kept. When the CMS holds no certificates an empty stack is returned, never null, so callers
    // can count it.
    CertificateStack stored(CMS_get1_certs(cms));
    if (!stored) return CertificateStack(sk_X509_new_null());
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
    if (signers && sk_CMS_SignerInfo_num(signers) >= 1) {
        CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(signers, 0);
        for (int i = 0; i < sk_X509_num(stored.get()); ++i) {
            if (CMS_SignerInfo_cert_cmp(signer, sk_X509_value(stored.get(), i)) == 0) {
                // Delete, then unshift, moves the signer's certificate to position 0 and keeps the
                // others in their relative order; callers read position 0 as the leaf.
                X509* leaf = sk_X509_delete(stored.get(), i);
                sk_X509_unshift(stored.get(), leaf);
                break;
            }
        }
    }
    return stored;
}

// Only the first entry of `nid` counts. The result is empty when the entry is absent or cannot be
// converted to UTF-8.
std::string subjectEntry(X509* certificate, int nid) {
    X509_NAME* name = X509_get_subject_name(certificate);
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0) return {};
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
    if (length < 0) return {};
    std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return out;
}

// Every entry of the attribute is tried, since a subject may repeat one. An attribute name OpenSSL
// does not know makes the clause fail.
bool subjectHas(X509* certificate, const std::string& attribute, const std::string& value) {
    const int nid = OBJ_txt2nid(attribute.c_str());
    if (nid == NID_undef) return false;
    X509_NAME* name = X509_get_subject_name(certificate);
    for (int index = X509_NAME_get_index_by_NID(name, nid, -1); index >= 0;
         index = X509_NAME_get_index_by_NID(name, nid, index)) {
        unsigned char* utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
        if (length < 0) continue;
        const bool equal = std::string(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length)) == value;
        OPENSSL_free(utf8);
        if (equal) return true;
    }
    return false;
}

bool hasExtension(X509* certificate, const std::string& oid) {
    // The 1 makes OpenSSL accept only a dotted numeric OID. Only the extension's presence is
    // checked, never its value.
    ASN1_OBJECT* object = OBJ_txt2obj(oid.c_str(), 1);
    if (!object) return false;
    const bool found = X509_get_ext_by_OBJ(certificate, object, -1) >= 0;
    ASN1_OBJECT_free(object);
    return found;
}

// Text for error messages. Slot 0 prints as "leaf", -1 as "root", others as their number; a
// subject clause on -1 with key "CN" and value "X" prints certificate root[subject.CN] = "X".
std::string describe(const CodeRequirementClause& clause) {
    using Kind = CodeRequirementClause::Kind;
    const std::string slot = clause.certificate == 0    ? "leaf"
                             : clause.certificate == -1 ? "root"
                                                        : std::to_string(clause.certificate);
    switch (clause.kind) {
        case Kind::Anchor: return "anchor apple generic";
        case Kind::Identifier: return "identifier \"" + clause.value + "\"";
        case Kind::CertificateExtension: return "certificate " + slot + "[field." + clause.key + "]";
        case Kind::CertificateSubject:
            return "certificate " + slot + "[subject." + clause.key + "] = \"" + clause.value + "\"";
    }
    return {};
}

}  // namespace

struct OpenSslCodeSigning::Anchor {
    X509Ptr certificate;
    std::string problem;
};

// Never fails. An absent, unreadable or unparsable anchor only records `problem`, which
// checkValidity() reports after reading the signature.
OpenSslCodeSigning::OpenSslCodeSigning(const fs::path& anchorFile) : anchor_(std::make_unique<Anchor>()) {
    if (anchorFile.empty()) {
        anchor_->problem = "no code-signing anchor is configured";
        return;
    }
    std::string pem;
    if (!isRegularNoFollow(anchorFile) || !readWholeFile(anchorFile, kMaxSignatureSize, pem)) {
        anchor_->problem = "the code-signing anchor " + anchorFile.string() + " cannot be read";
        return;
    }
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    // Only the first certificate in the PEM text is read.
    anchor_->certificate.reset(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!anchor_->certificate)
        anchor_->problem = "the code-signing anchor " + anchorFile.string() + " is not a PEM certificate" +
                           openSslReason();
}

OpenSslCodeSigning::~OpenSslCodeSigning() = default;

std::optional<StaticCode> OpenSslCodeSigning::createStaticCode(const fs::path& path, std::uint32_t flags,
                                                               Error* error) {
    // Only flags 0 are accepted.
    if (flags != 0) {
        Error::report(error, codeSigningError(errSecCSInvalidFlags, "invalid flags"));
        return std::nullopt;
    }
    return staticCodeAt(path, error);
}

std::optional<CodeRequirement> OpenSslCodeSigning::createRequirement(std::string_view text, std::uint32_t flags,
                                                                     Error* error) {
    // Only flags 0 are accepted, as in createStaticCode().
    if (flags != 0) {
        Error::report(error, codeSigningError(errSecCSInvalidFlags, "invalid flags"));
        return std::nullopt;
    }
    return compileCodeRequirement(text, error);
}

std::optional<CodeRequirement> OpenSslCodeSigning::copyDesignatedRequirement(const StaticCode& code,
                                                                             std::uint32_t flags, Error* error) {
    if (flags != 0) {
        Error::report(error, codeSigningError(errSecCSInvalidFlags, "invalid flags"));
        return std::nullopt;
    }
    Signature signature;
    if (!code.isBundle) {
        Error::report(error, codeSigningError(errSecCSUnsigned, "code object is not signed at all: " +
                                                                    code.path.string()));
        return std::nullopt;
    }
    // The files are read and parsed but the signature is not verified here.
    if (!readSignature(code.path, signature, error)) return std::nullopt;
    Seal seal;
    if (!parseSeal(signature.resources, seal, error)) return std::nullopt;
    auto stored = storedCertificatesLeafFirst(signature.cms.get());
    // The leaf's organizational unit, or empty when there is no stored certificate or it has none.
    const std::string unit =
        sk_X509_num(stored.get()) > 0 ? subjectEntry(sk_X509_value(stored.get(), 0), NID_organizationalUnitName)
                                      : std::string();
    return compileCodeRequirement(designatedRequirementText(seal.identifier, unit), error);
}

std::optional<std::vector<std::string>> OpenSslCodeSigning::certificates(const StaticCode& code, Error* error) {
    if (!code.isBundle) {
        Error::report(error, codeSigningError(errSecCSUnsigned, "code object is not signed at all: " +
                                                                    code.path.string()));
        return std::nullopt;
    }
    Signature signature;
    if (!readSignature(code.path, signature, error)) return std::nullopt;
    auto stored = storedCertificatesLeafFirst(signature.cms.get());
    std::vector<std::string> out;
    // DER bytes, signer's certificate first; any certificate that fails to encode is left out.
    for (int i = 0; i < sk_X509_num(stored.get()); ++i) {
        unsigned char* der = nullptr;
        const int length = i2d_X509(sk_X509_value(stored.get(), i), &der);
        if (length <= 0) continue;
        out.emplace_back(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
        OPENSSL_free(der);
    }
    return out;
}

bool OpenSslCodeSigning::checkValidity(const StaticCode& code, std::uint32_t flags,
                                       const CodeRequirement* requirement, Error* error) {
    if (flags != 0) return Error::report(error, codeSigningError(errSecCSInvalidFlags, "invalid flags"));
    if (!code.isBundle) {
        return Error::report(error, codeSigningError(errSecCSUnsigned, "code object is not signed at all: " +
                                                                           code.path.string()));
    }
    // The bundle folder itself must still be a folder, not a link put there since.
    struct stat st {};
    if (::lstat(code.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return Error::report(error, codeSigningError(errSecCSStaticCodeNotFound,
                                                     "no bundle folder at " + code.path.string()));
    }
    Signature signature;
    if (!readSignature(code.path, signature, error)) return false;
    // Checked after the signature is read, so an unsigned bundle is reported as unsigned even when
    // no anchor is usable.
    if (!anchor_->certificate) return Error::report(error, codeSigningError(errSecCSSignatureFailed, anchor_->problem));

    CMS_ContentInfo* cms = signature.cms.get();
    auto signatureFailed = [&](const std::string& why) {
        return Error::report(error, codeSigningError(errSecCSSignatureFailed, why));
    };
    // Detached means the content is not embedded: the CodeResources bytes supply it below.
    if (OBJ_obj2nid(CMS_get0_type(cms)) != NID_pkcs7_signed || CMS_is_detached(cms) != 1)
        return signatureFailed("the signature is not a detached CMS SignedData");
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
    if (!signers || sk_CMS_SignerInfo_num(signers) != 1)
        return signatureFailed("the signature does not have exactly one signer");
    X509_ALGOR* digest = nullptr;
    CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(signers, 0), nullptr, nullptr, &digest, nullptr);
    // The single signer's digest algorithm must be SHA-256.
    if (!digest || OBJ_obj2nid(digest->algorithm) != NID_sha256)
        return signatureFailed("the signature's digest is not SHA-256");

    BioPtr content(BIO_new_mem_buf(signature.resources.data(), static_cast<int>(signature.resources.size())));
    // No store is passed and signer-certificate verification is off, so only the signature over
    // the content is checked here; the chain is built separately below. CMS_BINARY keeps the bytes
    // unchanged, with no line-ending translation.
    if (!content || CMS_verify(cms, nullptr, nullptr, content.get(), nullptr,
                               CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
        return signatureFailed("the signature does not match the sealed resources" + openSslReason());
    }
    // The returned stack is new, but its certificates belong to the CMS. That is why only the
    // stack is freed, and why `leaf` stays valid while `signature` lives.
    STACK_OF(X509)* signerCertificates = CMS_get0_signers(cms);
    X509* leaf = signerCertificates && sk_X509_num(signerCertificates) == 1 ? sk_X509_value(signerCertificates, 0)
                                                                             : nullptr;
    sk_X509_free(signerCertificates);
    if (!leaf) return signatureFailed("the signer's certificate is not in the signature");

    // The chain: the stored certificates as untrusted helpers, the anchor alone trusted.
    StorePtr store(X509_STORE_new());
    // Every stored certificate, the leaf included, serves only as an untrusted helper for building
    // the path.
    CertificateStack untrusted(CMS_get1_certs(cms));
    StoreContextPtr context(X509_STORE_CTX_new());
    if (!store || !context || X509_STORE_add_cert(store.get(), anchor_->certificate.get()) != 1 ||
        X509_STORE_CTX_init(context.get(), store.get(), leaf, untrusted.get()) != 1) {
        return signatureFailed("cannot set up certificate verification" + openSslReason());
    }
    // Purpose "any": the leaf is a code-signing certificate, which the default
    // S/MIME purpose refuses; its usage is checked below.
    X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_ANY);
    if (X509_verify_cert(context.get()) != 1) {
        // The error is read from the context before the queue is cleared and then turned into
        // readable text.
        const int code = X509_STORE_CTX_get_error(context.get());
        ERR_clear_error();
        return signatureFailed(std::string("the signing certificate is not trusted: ") +
                               X509_verify_cert_error_string(code));
    }
    // The chain is owned by the context. Position 0 is the leaf and the last position must be the
    // anchor itself; requirement clauses index into this chain.
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context.get());
    const int chainLength = chain ? sk_X509_num(chain) : 0;
    if (chainLength < 1 || X509_cmp(sk_X509_value(chain, chainLength - 1), anchor_->certificate.get()) != 0)
        return signatureFailed("the signing certificate's chain does not end at the anchor");
    // The extended-key-usage extension must be present and include code signing; a certificate
    // without that extension is refused.
    if (!(X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN))
        return signatureFailed("the signing certificate is not for code signing");

    Seal seal;
    // The seal is parsed and the files compared only after the signature and chain pass.
    if (!parseSeal(signature.resources, seal, error)) return false;
    if (!checkSealedFiles(code.path, seal, error)) return false;

    // Without a requirement, a valid signature is enough.
    if (!requirement) return true;
    for (const auto& clause : requirement->clauses) {
        using Kind = CodeRequirementClause::Kind;
        X509* certificate = nullptr;
        if (clause.kind == Kind::CertificateExtension || clause.kind == Kind::CertificateSubject) {
            // -1 picks the last chain element (the anchor): with three certificates it gives 2. An
            // index outside the chain leaves `certificate` null, so the clause is unmet.
            const int index = clause.certificate == -1 ? chainLength - 1 : clause.certificate;
            if (index >= 0 && index < chainLength) certificate = sk_X509_value(chain, index);
        }
        bool met = false;
        switch (clause.kind) {
            case Kind::Anchor: met = true; break;  // the chain was built to the anchor above
            case Kind::Identifier: met = seal.identifier == clause.value; break;
            case Kind::CertificateExtension: met = certificate && hasExtension(certificate, clause.key); break;
            case Kind::CertificateSubject:
                met = certificate && subjectHas(certificate, clause.key, clause.value);
                break;
        }
        // The first unmet clause stops the check and is named in the error.
        if (!met) {
            return Error::report(error, codeSigningError(errSecCSReqFailed,
                                                         "the code does not satisfy its requirement: " +
                                                             describe(clause)));
        }
    }
    return true;
}

// Needs an existing bundle folder (not a link) and an identifier, taken from the argument or else
// from the bundle's CFBundleIdentifier. It loads the identity and checks that the key fits the
// certificate, seals and signs, then writes both files.
bool OpenSslCodeSigning::signBundle(const fs::path& bundle, const SigningIdentity& identity,
                                    std::string identifier, Error* error) {
    auto refuse = [&](std::int64_t status, const std::string& why) {
        return Error::report(error, codeSigningError(static_cast<CodeSigningStatus>(status), why));
    };
    struct stat st {};
    if (::lstat(bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return refuse(errSecCSStaticCodeNotFound, "no bundle folder at " + bundle.string());
    if (identifier.empty()) {
        if (auto info = Bundle::atPath(bundle)) identifier = info->identifier();
    }
    if (identifier.empty()) return refuse(errSecCSSignatureFailed, "no identifier: the bundle has no CFBundleIdentifier");

    auto readPem = [&](const fs::path& path, std::string& out) {
        // The path must be non-empty and name a regular file, and the read is capped at the
        // signature size limit.
        return !path.empty() && isRegularNoFollow(path) && readWholeFile(path, kMaxSignatureSize, out);
    };
    std::string keyPem, certificatePem, chainPem;
    if (!readPem(identity.key, keyPem)) return refuse(errSecCSSignatureFailed, "cannot read the key " + identity.key.string());
    if (!readPem(identity.certificate, certificatePem))
        return refuse(errSecCSSignatureFailed, "cannot read the certificate " + identity.certificate.string());
    if (!identity.chain.empty() && !readPem(identity.chain, chainPem))
        return refuse(errSecCSSignatureFailed, "cannot read the chain " + identity.chain.string());

    BioPtr keyBio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
    KeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
    BioPtr certificateBio(BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size())));
    X509Ptr certificate(certificateBio ? PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) return refuse(errSecCSSignatureFailed, "the key is not a PEM private key" + openSslReason());
    if (!certificate) return refuse(errSecCSSignatureFailed, "the certificate is not PEM" + openSslReason());
    // Refuses a key that does not belong to the certificate.
    if (X509_check_private_key(certificate.get(), key.get()) != 1)
        return refuse(errSecCSSignatureFailed, "the key does not belong to the certificate" + openSslReason());
    CertificateStack chain(sk_X509_new_null());
    // Certificates after the signer's in its own file are intermediates too.
    while (X509* next = PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr)) sk_X509_push(chain.get(), next);
    ERR_clear_error();
    if (!chainPem.empty()) {
        BioPtr chainBio(BIO_new_mem_buf(chainPem.data(), static_cast<int>(chainPem.size())));
        const int before = sk_X509_num(chain.get());
        while (X509* next = PEM_read_bio_X509(chainBio.get(), nullptr, nullptr, nullptr)) sk_X509_push(chain.get(), next);
        ERR_clear_error();
        // A chain file that was given but yields no certificate is refused, not ignored.
        if (sk_X509_num(chain.get()) == before) return refuse(errSecCSSignatureFailed, "the chain holds no PEM certificate");
    }

    Seal seal;
    seal.identifier = identifier;
    if (!sealFiles(bundle, seal, error)) return false;
    // The same text is signed and written, so verification later sees exactly the bytes that were
    // signed.
    const std::string resources = sealText(seal);

    BioPtr content(BIO_new_mem_buf(resources.data(), static_cast<int>(resources.size())));
    // CMS_DETACHED leaves the content out of the signature, and CMS_NOSMIMECAP omits the S/MIME
    // capabilities attribute.
    CmsPtr cms(content ? CMS_sign(certificate.get(), key.get(), chain.get(), content.get(),
                                  CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP)
                       : nullptr);
    if (!cms) return refuse(errSecCSSignatureFailed, "signing failed" + openSslReason());
    unsigned char* der = nullptr;
    const int length = i2d_CMS_ContentInfo(cms.get(), &der);
    if (length <= 0) return refuse(errSecCSSignatureFailed, "cannot encode the signature" + openSslReason());
    const std::string signatureBytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);

    const fs::path folder = bundle / kSignatureFolder;
    std::error_code ignored;
    // A failure to create the folder is ignored here; replaceFile() reports it when the write
    // fails.
    fs::create_directories(folder, ignored);
    // CodeResources is written first, then the signature.
    if (!replaceFile(folder / kResourcesFile, resources, error)) return false;
    return replaceFile(folder / kSignatureFile, signatureBytes, error);
}

std::vector<std::optional<std::string>> OpenSslCodeSigning::digestFiles(const std::vector<fs::path>& files) {
    // Passes straight to sha256Files().
    return sha256Files(files);
}

CodeSigning& codeSigning() {
    // The registry is filled before other threads start and keeps its ports.
    if (auto registered = Platform::find<CodeSigning>()) return *registered;
    // Built once, on the first call that finds no registered implementation. The anchor is the
    // deployment's anchor name under the main bundle's resources; an empty name or bundle path
    // gives an empty path, which the constructor records as "no anchor configured".
    static OpenSslCodeSigning ownVerifier([] {
        const std::string anchor = Platform::deployment().codeSigningAnchor();
        const Bundle& bundle = Platform::mainBundle();
        if (anchor.empty() || bundle.bundlePath().empty()) return fs::path();
        return bundle.resourcesPath() / anchor;
    }());
    return ownVerifier;
}

}  // namespace nuv
