#pragma once

#include <openssl/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace nuv::testing {

// A certificate with its private key, made at run time (P-256 keys, SHA-256
// signatures, kept in memory).
struct TestIdentity {
    std::shared_ptr<X509> certificate;
    std::shared_ptr<EVP_PKEY> key;

    std::string certificatePem() const;
    std::string keyPem() const;
    // Writes the PEM texts; throws std::runtime_error when it cannot.
    void writeCertificate(const std::filesystem::path& path) const;
    void writeKey(const std::filesystem::path& path) const;
};

struct CertificateOptions {
    std::string commonName = "Nuv Test";
    std::string organizationalUnit;  // none when empty
    bool certificateAuthority = false;
    bool codeSigning = false;        // extended key usage codeSigning
    bool serverAuthentication = false;
    // Subject alternative names: IP addresses where they read as one.
    std::vector<std::string> names;
    // Further non-critical extensions, by dotted OID (an empty value).
    std::vector<std::string> markerOids;
    // Validity relative to now.
    std::chrono::seconds notBefore{-3600};
    std::chrono::seconds notAfter{24 * 3600};
};

// The test suite's one certificate authority: a root made when the object is
// made, which issues intermediates, code-signing leaves and TLS server
// certificates. Tests of TLS, code signing and tokens share it.
class TestCertificateAuthority {
public:
    explicit TestCertificateAuthority(std::string commonName = "Nuv Test Root CA");

    const TestIdentity& root() const { return root_; }

    // A certificate for `options`, signed by `issuer` (the root by default).
    TestIdentity issue(const CertificateOptions& options) const { return issue(root_, options); }
    static TestIdentity issue(const TestIdentity& issuer, const CertificateOptions& options);

    // A TLS server certificate for `names` (the first is its common name).
    TestIdentity issueServer(const std::vector<std::string>& names) const;

private:
    TestIdentity root_;
};

// Concatenated PEM texts of several certificates.
std::string certificatesPem(const std::vector<const TestIdentity*>& identities);

}  // namespace nuv::testing
