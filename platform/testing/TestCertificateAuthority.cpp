/*
 * Builds X.509 certificates and P-256 keys in memory with OpenSSL for tests. The
 * TestCertificateAuthority constructor makes a self-signed root, and further certificates are
 * signed by the root or by any other TestIdentity passed as issuer. Every certificate goes through
 * make(). It fills the subject, validity, serial and public key, adds extensions chosen by
 * CertificateOptions, and signs with SHA-256 using the issuer's key. TestIdentity holds the
 * certificate and key in shared_ptrs that have OpenSSL free functions as deleters, and turns them
 * into PEM text or files. Every OpenSSL failure here becomes a std::runtime_error through fail().
 */
#include "platform/testing/TestCertificateAuthority.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <fstream>
#include <stdexcept>

namespace nuv::testing {
namespace {

// Clears OpenSSL's per-thread error queue before throwing, so errors from the failed call are not
// left behind for later OpenSSL calls on the same thread.
[[noreturn]] void fail(const std::string& what) {
    ERR_clear_error();
    throw std::runtime_error("TestCertificateAuthority: " + what);
}

bool isIpAddress(const std::string& name) {
    unsigned char address[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, name.c_str(), address) == 1 ||
           ::inet_pton(AF_INET6, name.c_str(), address) == 1;
}

std::shared_ptr<EVP_PKEY> newKey() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (!key) fail("cannot make a key");
    return {key, EVP_PKEY_free};
}

// The configuration-string form lets OpenSSL parse values such as "critical,CA:TRUE". X509_add_ext
// keeps its own copy, so the local extension is freed whether or not adding succeeded.
void addExtension(X509* x, X509V3_CTX* context, int nid, const std::string& value) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value.c_str());
    if (!extension) fail("cannot make extension " + value);
    const int added = X509_add_ext(x, extension, -1);
    X509_EXTENSION_free(extension);
    if (added != 1) fail("cannot add extension " + value);
}

// OBJ_txt2obj with 1 as its second argument accepts only the numeric dotted form. Everything made
// here is freed at the end whatever failed, and the single ok flag turns any failure into one
// exception.
void addMarker(X509* x, const std::string& oid) {
    ASN1_OBJECT* object = OBJ_txt2obj(oid.c_str(), 1);
    ASN1_OCTET_STRING* empty = ASN1_OCTET_STRING_new();
    // The value is an empty DER NULL, as such marker extensions carry.
    static const unsigned char kNull[] = {0x05, 0x00};
    X509_EXTENSION* extension = nullptr;
    if (object && empty && ASN1_OCTET_STRING_set(empty, kNull, sizeof kNull) == 1)
        extension = X509_EXTENSION_create_by_OBJ(nullptr, object, 0, empty);
    const bool ok = extension && X509_add_ext(x, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    ASN1_OCTET_STRING_free(empty);
    ASN1_OBJECT_free(object);
    if (!ok) fail("cannot add marker " + oid);
}

std::string toPem(int (*write)(BIO*, void*), void* object) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio || write(bio, object) != 1) {
        BIO_free(bio);
        fail("cannot write PEM");
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // The memory BIO's data is not NUL-terminated, so the string is built from the returned
    // length, before the BIO is freed.
    std::string out(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return out;
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) fail("cannot write " + path.string());
}

TestIdentity make(const TestIdentity* issuer, const CertificateOptions& options) {
    // Shared by all calls in the process and atomic, so every certificate made here gets a
    // distinct serial: 1000 for the first, then 1001, and so on.
    static std::atomic<long> serial{1000};
    TestIdentity identity;
    identity.key = newKey();
    identity.certificate.reset(X509_new(), X509_free);
    X509* x = identity.certificate.get();
    if (!x) fail("X509_new");
    X509_NAME* subject = X509_get_subject_name(x);
    auto addName = [&](const char* field, const std::string& value) {
        if (X509_NAME_add_entry_by_txt(subject, field, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                       0) != 1)
            fail(std::string("cannot set ") + field);
    };
    addName("CN", options.commonName);
    if (!options.organizationalUnit.empty()) addName("OU", options.organizationalUnit);
    addName("O", "Nuv Test");
    // Without an issuer, the certificate names itself as issuer and is signed with its own new
    // key, which makes it a self-signed root.
    X509* issuerCertificate = issuer ? issuer->certificate.get() : x;
    EVP_PKEY* issuerKey = issuer ? issuer->key.get() : identity.key.get();
    // The public key and issuer name must be in place before the extensions below, because the
    // subject key identifier is a hash of this public key. Validity offsets are seconds from now,
    // so the defaults run from one hour ago to one day ahead.
    if (X509_set_version(x, X509_VERSION_3) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(x), serial.fetch_add(1)) != 1 ||
        !X509_gmtime_adj(X509_getm_notBefore(x), options.notBefore.count()) ||
        !X509_gmtime_adj(X509_getm_notAfter(x), options.notAfter.count()) ||
        X509_set_pubkey(x, identity.key.get()) != 1 ||
        X509_set_issuer_name(x, X509_get_subject_name(issuerCertificate)) != 1) {
        fail("cannot fill the certificate");
    }
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The context names the issuer's certificate; the authority key identifier takes its keyid
    // from it.
    X509V3_set_ctx(&context, issuerCertificate, x, nullptr, nullptr, 0);
    if (options.certificateAuthority) {
        addExtension(x, &context, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(x, &context, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(x, &context, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(x, &context, NID_key_usage, "critical,digitalSignature");
    }
    addExtension(x, &context, NID_subject_key_identifier, "hash");
    // Only issued certificates get an authority key identifier; a root has none.
    if (issuer) addExtension(x, &context, NID_authority_key_identifier, "keyid");
    std::string usages;
    if (options.codeSigning) usages = "codeSigning";
    // With both flags set the value is "codeSigning,serverAuth"; the comma goes in only when a
    // usage is already there.
    if (options.serverAuthentication) usages += std::string(usages.empty() ? "" : ",") + "serverAuth";
    if (!usages.empty()) addExtension(x, &context, NID_ext_key_usage, usages);
    if (!options.names.empty()) {
        std::string alternatives;
        for (const auto& name : options.names) {
            if (!alternatives.empty()) alternatives += ',';
            alternatives += (isIpAddress(name) ? "IP:" : "DNS:") + name;
        }
        addExtension(x, &context, NID_subject_alt_name, alternatives);
    }
    for (const auto& oid : options.markerOids) addMarker(x, oid);
    if (X509_sign(x, issuerKey, EVP_sha256()) <= 0) fail("cannot sign the certificate");
    return identity;
}

}  // namespace

std::string TestIdentity::certificatePem() const {
    // The capture-free lambda converts to the plain function pointer that toPem takes.
    return toPem([](BIO* b, void* o) { return PEM_write_bio_X509(b, static_cast<X509*>(o)); },
                 certificate.get());
}

std::string TestIdentity::keyPem() const {
    return toPem(
        [](BIO* b, void* o) {
            // With no cipher and no password, the key is written unencrypted.
            return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(o), nullptr, nullptr, 0, nullptr,
                                            nullptr);
        },
        key.get());
}

void TestIdentity::writeCertificate(const std::filesystem::path& path) const {
    writeFile(path, certificatePem());
}

void TestIdentity::writeKey(const std::filesystem::path& path) const { writeFile(path, keyPem()); }

TestCertificateAuthority::TestCertificateAuthority(std::string commonName) {
    CertificateOptions options;
    options.commonName = std::move(commonName);
    options.certificateAuthority = true;
    // The root's validity ends thirty days ahead, past the one-day default of the certificates it
    // issues.
    options.notAfter = std::chrono::hours(24 * 30);
    root_ = make(nullptr, options);
}

TestIdentity TestCertificateAuthority::issue(const TestIdentity& issuer, const CertificateOptions& options) {
    return make(&issuer, options);
}

TestIdentity TestCertificateAuthority::issueServer(const std::vector<std::string>& names) const {
    // An empty list throws, because the first name becomes the common name. Every name, the first
    // included, also goes into the subject alternative names.
    if (names.empty()) fail("a server certificate needs a name");
    CertificateOptions options;
    options.commonName = names.front();
    options.serverAuthentication = true;
    options.names = names;
    return issue(options);
}

// Each pointer must be non-null, and the PEM blocks follow the order of the vector.
std::string certificatesPem(const std::vector<const TestIdentity*>& identities) {
    std::string out;
    for (const auto* identity : identities) out += identity->certificatePem();
    return out;
}

}  // namespace nuv::testing
