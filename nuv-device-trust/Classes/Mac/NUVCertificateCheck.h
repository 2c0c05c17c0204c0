#pragma once

#include <memory>
#include <string>
#include <vector>

#include "nuv-device-trust/Classes/Shared/NUVDeviceTrustExport.h"
#include "nuv-device-trust/Classes/Shared/NUVPostureCheckItem.h"
#include "platform/CertificateKeychain.h"

namespace nuv {

// "certificatePresent": a certificate with the SHA-1 fingerprint "sha1" is
// among the certificates of the keychain (every PKCS#11 module p11-kit loads:
// the system trust store and the tokens).
class NUV_DT_EXPORT NUVCertificateCheck final : public NUVPostureCheckItem {
public:
    explicit NUVCertificateCheck(std::shared_ptr<security::CertificateKeychain> keychain);

    bool runCheckWithParameters(const nlohmann::json& parameters, Error* error) override;
    std::vector<std::string> requiredParameters() const override { return {"sha1"}; }

    bool certificateInstalledWithSHA1(const std::string& sha1, Error* error);

    // The fingerprint text of DER data: 20 bytes as lower-case hexadecimal
    // pairs separated by one space.
    static std::string fingerprintText(const security::Data& der);
    // Every space removed, then lower-cased; other separators stay.
    static std::string normalizedFingerprint(const std::string& text);

private:
    std::shared_ptr<security::CertificateKeychain> keychain_;
};

// "perDeviceCertificatePresent": the user holds an identity whose certificate
// was issued under the administrator certificate "cert" (base64 of its DER),
// is valid now, and is trusted with that certificate as the only anchor.
class NUV_DT_EXPORT NUVPerDeviceCertificatePresentCheck final : public NUVPostureCheckItem {
public:
    explicit NUVPerDeviceCertificatePresentCheck(std::shared_ptr<security::CertificateKeychain> keychain);

    bool runCheckWithParameters(const nlohmann::json& parameters, Error* error) override;
    std::vector<std::string> requiredParameters() const override { return {"cert"}; }

    bool perDeviceCertificateCheck(const std::string& certificate, Error* error);

    // Base64 with every character outside the alphabet skipped; none when
    // what is left is not base64.
    static std::optional<security::Data> decodeBase64SkippingUnknown(const std::string& text);

private:
    std::shared_ptr<security::CertificateKeychain> keychain_;
};

}  // namespace nuv
