#pragma once

// SoftHSM2 tokens made by a test: a configuration and token folder of its
// own (SOFTHSM2_CONF points at it), tokens initialised with softhsm2-util,
// and certificates and keys written through PKCS#11 with the attributes the
// test chooses (a key can be visible without a login, or hidden until one).

#include <filesystem>
#include <memory>
#include <string>

#include "platform/linux/Pkcs11.h"
#include "platform/testing/TestCertificateAuthority.h"

namespace nuv::testing {

inline constexpr const char* kSoftHsmModule = "/usr/lib/softhsm/libsofthsm2.so";
inline constexpr const char* kTrustModule = "/usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-trust.so";

class SoftHsmTokens {
public:
    // Makes `folder` (removed again when the object goes) and points
    // SOFTHSM2_CONF at its configuration.
    explicit SoftHsmTokens(std::filesystem::path folder);
    ~SoftHsmTokens();

    // Initialises a token with `label`; false when softhsm2-util fails.
    bool addToken(const std::string& label);
    // Writes the identity's certificate and, when `withKey`, its private key
    // (CKA_PRIVATE as `keyHiddenUntilLogin`), both under `id`.
    bool put(const std::string& tokenLabel, const TestIdentity& identity, const std::string& id, bool withKey,
             bool keyHiddenUntilLogin = false);

    // The SoftHSM2 module, loaded and initialised for this configuration.
    static std::shared_ptr<pkcs11::ModuleList> load(Error* error = nullptr);

    static constexpr const char* kPin = "739182";

private:
    std::filesystem::path folder_;
};

// DER of a certificate.
std::string derOf(const TestIdentity& identity);

}  // namespace nuv::testing
