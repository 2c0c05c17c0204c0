// The key's order of checks, algorithm choice and code tables.

#include <p11-kit/pkcs11.h>

#include <gtest/gtest.h>

#include "Lirvane/SmartCard/Key.h"
#include "Lirvane/SmartCard/tests/SmartCardTestSupport.h"
#include "Lirvane/Utilities/Base64.h"

namespace nuv::testing {
namespace {

using security::Data;

// Exercises Key::signHash directly against a fake key and a fake Security API, without the command
// layer. digest makes a base64 hash with a given number of bytes, each of value 7. signWith builds
// a fresh Key for each call and turns either the signature or the thrown SmartCardFailure into one
// comparable string. The tables pin which checks refuse a request before the platform signing
// call, which signingAttempted detects in the fake API's call log: base64 decoding, then the
// algorithm name, then the hash length, along with the key type and platform support. They also
// pin how each error domain and code maps to a SmartCardError, and which mappings record an
// exception metric.
std::string digest(std::size_t length) { return Base64::base64EncodedString(Data(length, 7)); }

class SmartCardKey : public ::testing::Test {
protected:
    // The error the key fails with, or "signed:<base64>".
    std::string signWith(const std::string& hash, const std::string& algorithm) {
        // The Key is built from the shared fakes on every call, so changes made to fakeKey between
        // rows take effect.
        Key key(fakeKey, api, metrics);
        try {
            return "signed:" + key.signHash(hash, algorithm);
        } catch (const SmartCardFailure& failure) {
            // A failure becomes its error's description, so rows compare names such as InvalidHash
            // directly.
            return errorDescription(failure.error());
        }
    }
    bool signingAttempted() const {
        // True once the platform signing call has been logged; callers clear the log before each
        // attempt.
        return std::find(api->calls.begin(), api->calls.end(), "SecKeyCreateSignature") != api->calls.end();
    }

    std::shared_ptr<FakeSecurityAPI> api = std::make_shared<FakeSecurityAPI>();
    std::shared_ptr<RecordingSmartCardMetrics> metrics = std::make_shared<RecordingSmartCardMetrics>();
    // The default key is RSA and signs with the bytes 0xfb 0xf0, whose base64 is "+/A=", so every
    // row that passes all checks shares one outcome.
    std::shared_ptr<FakeKey> fakeKey = [] {
        auto key = std::make_shared<FakeKey>();
        key->attributes = security::Dictionary{{security::kSecAttrKeyType, security::kSecAttrKeyTypeRSA}};
        key->signature = Data{0xfb, 0xf0};
        return key;
    }();
};

TEST_F(SmartCardKey, ChecksComeInOrderBeforeAnyPlatformSigning) {
    // The decoded length must match the named algorithm: 32, 48 or 64 bytes. The name is matched
    // case-sensitively. The base64 must be the standard alphabet, padded and free of whitespace. A
    // 31-byte hash named MD5 fails on the name, so the name is checked before the length, while
    // bad base64 wins over a bad name.
    const struct {
        const char* name;
        std::string hash;
        std::string algorithm;
        std::string outcome;
    } table[] = {
        {"SHA256 with 32 bytes", digest(32), "SHA256", "signed:+/A="},
        {"SHA384 with 48 bytes", digest(48), "SHA384", "signed:+/A="},
        {"SHA512 with 64 bytes", digest(64), "SHA512", "signed:+/A="},
        {"name in other case", digest(32), "sha256", "AlgorithmNotSupported"},
        {"31 bytes", digest(31), "SHA256", "InvalidHash"},
        {"31 bytes, unknown name", digest(31), "MD5", "AlgorithmNotSupported"},
        {"48 bytes for SHA256", digest(48), "SHA256", "InvalidHash"},
        {"empty", "", "SHA256", "InvalidHash"},
        {"not base64", "!!!!", "SHA256", "InvalidHash"},
        {"line break", digest(32).insert(8, "\n"), "SHA256", "InvalidHash"},
        {"blank", digest(32).insert(8, " "), "SHA256", "InvalidHash"},
        {"URL-safe letters", "-_" + digest(32).substr(2), "SHA256", "InvalidHash"},
        {"missing padding", digest(32).substr(0, 43), "SHA256", "InvalidHash"},
        {"96 KB", digest(96 * 1024), "SHA256", "InvalidHash"},
        {"bad base64 before a bad name", "%%%%", "none", "InvalidHash"},
    };
    for (const auto& row : table) {
        api->calls.clear();
        EXPECT_EQ(signWith(row.hash, row.algorithm), row.outcome) << row.name;
        // Signing is attempted for exactly the rows that succeed, so every refusal happens before
        // the platform call.
        EXPECT_EQ(signingAttempted(), row.outcome.rfind("signed:", 0) == 0) << row.name;
    }
    // None of these refusals records a metric.
    EXPECT_TRUE(metrics->records.empty());
}

TEST_F(SmartCardKey, KeyTypesChooseTheAlgorithm) {
    const struct {
        security::Value attributes;
        std::string hashAlgorithm;
        std::string algorithm;  // empty: refused before signing
    } table[] = {
        {security::Dictionary{{security::kSecAttrKeyType, security::kSecAttrKeyTypeRSA}}, "SHA384",
         security::kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA384},
        {security::Dictionary{{security::kSecAttrKeyType, security::kSecAttrKeyTypeECSECPrimeRandom}}, "SHA256",
         security::kSecKeyAlgorithmECDSASignatureDigestX962SHA256},
        {security::Dictionary{{security::kSecAttrKeyType, security::kSecAttrKeyTypeECSECPrimeRandom}}, "SHA512",
         security::kSecKeyAlgorithmECDSASignatureDigestX962SHA512},
        {security::Dictionary{{security::kSecAttrKeyType, "DSA"}}, "SHA256", ""},
        {security::Dictionary{}, "SHA256", ""},
        {security::Value(std::string("not a dictionary")), "SHA256", ""},
        {security::Value{}, "SHA256", ""},
    };
    for (const auto& row : table) {
        // Attributes may be any Value; only a dictionary whose key type is RSA or EC prime-random
        // selects an algorithm.
        fakeKey->attributes = row.attributes;
        api->signedWith.clear();
        api->calls.clear();
        // The digest length follows the row's hash algorithm: 32 for SHA256, 48 for SHA384,
        // otherwise 64. That way only the key type can cause a refusal.
        const std::string outcome = signWith(digest(hashAlgorithmFromText(row.hashAlgorithm) == HashAlgorithm::sha256   ? 32
                                                    : hashAlgorithmFromText(row.hashAlgorithm) == HashAlgorithm::sha384 ? 48
                                                                                                                        : 64),
                                             row.hashAlgorithm);
        if (row.algorithm.empty()) {
            EXPECT_EQ(outcome, "AlgorithmNotSupported");
            EXPECT_FALSE(signingAttempted());
        } else {
            EXPECT_EQ(outcome, "signed:+/A=");
            // Exactly one signing call, with the algorithm chosen by key type and hash: PKCS#1
            // v1.5 for RSA, X9.62 ECDSA for EC.
            EXPECT_EQ(api->signedWith, std::vector<std::string>{row.algorithm});
        }
    }
}

TEST_F(SmartCardKey, AnUnsupportedAlgorithmNeverReachesSigning) {
    // A key that reports the algorithm as unsupported is refused with AlgorithmNotSupported, even
    // though the hash and key type are valid.
    fakeKey->supported = false;
    EXPECT_EQ(signWith(digest(32), "SHA256"), "AlgorithmNotSupported");
    EXPECT_FALSE(signingAttempted());
}

TEST_F(SmartCardKey, CodeTablesMapPlatformErrors) {
    const std::string la = security::kLAErrorDomain;
    // CK_RV is unsigned, and the cast puts these codes in the same signed field as the other
    // domains' negative codes.
    const auto code = [](CK_RV rv) { return static_cast<std::int64_t>(rv); };
    // Codes are read per domain. -4 is UserCanceled under LocalAuthentication but
    // AlgorithmNotSupported under PKCS#11, and CKR_PIN_INCORRECT is UnknownError under
    // LocalAuthentication but UserCanceled under PKCS#11. Only the UnknownError rows expect an
    // exception record, under a location named for LocalAuthentication or the Security framework.
    const struct {
        std::string domain;
        std::int64_t code;
        std::string error;
        std::string metric;  // the location, or empty
    } table[] = {
        {la, -1, "UserCanceled", ""},
        {la, -2, "UserCanceled", ""},
        {la, -4, "UserCanceled", ""},
        {la, -5, "UnknownError", "Key.signHash.LocalAuthentication"},
        {la, code(CKR_PIN_INCORRECT), "UnknownError", "Key.signHash.LocalAuthentication"},
        {"PKCS#11", -4, "AlgorithmNotSupported", ""},
        {"other", -128, "UserCanceled", ""},
        {"other", -67747, "AlgorithmNotSupported", ""},
        {"other", -25293, "UserCanceled", ""},
        {"PKCS#11", code(CKR_FUNCTION_CANCELED), "UserCanceled", ""},
        {"PKCS#11", code(CKR_PIN_INCORRECT), "UserCanceled", ""},
        {"PKCS#11", code(CKR_PIN_LOCKED), "UserCanceled", ""},
        {"PKCS#11", code(CKR_PIN_LEN_RANGE), "UserCanceled", ""},
        {"PKCS#11", code(CKR_MECHANISM_INVALID), "AlgorithmNotSupported", ""},
        {"PKCS#11", code(CKR_KEY_FUNCTION_NOT_PERMITTED), "AlgorithmNotSupported", ""},
        {"PKCS#11", code(CKR_DATA_LEN_RANGE), "AlgorithmNotSupported", ""},
        {"PKCS#11", code(CKR_FUNCTION_NOT_SUPPORTED), "AlgorithmNotSupported", ""},
        {"PKCS#11", code(CKR_DEVICE_REMOVED), "UnknownError", "Key.signHash.SecurityFramework"},
        {"PKCS#11", code(CKR_TOKEN_NOT_PRESENT), "UnknownError", "Key.signHash.SecurityFramework"},
        {"PKCS#11", code(CKR_GENERAL_ERROR), "UnknownError", "Key.signHash.SecurityFramework"},
    };
    for (const auto& row : table) {
        // With no signature and an error set, the fake's signing fails with that error, so the
        // mapping alone decides the outcome.
        fakeKey->signature.reset();
        fakeKey->error = Error(row.domain, row.code, "it failed");
        metrics->records.clear();
        EXPECT_EQ(signWith(digest(32), "SHA256"), row.error) << row.domain << " " << row.code;
        if (row.metric.empty()) {
            EXPECT_TRUE(metrics->records.empty()) << row.domain << " " << row.code;
        } else {
            ASSERT_EQ(metrics->records.size(), 1u);
            // The context wording follows which mapping handled the code, and the details carry
            // the domain, code and description exactly as given, after keyType and hashAlgorithm.
            const std::string context = row.metric == "Key.signHash.LocalAuthentication"
                                            ? "Context: LocalAuthentication error mapping failed"
                                            : "Context: Security framework error mapping failed";
            EXPECT_EQ(metrics->records[0], "exception|" + row.metric + "|" + context +
                                               ", keyType: RSA, hashAlgorithm: SHA256, Details: Domain: " +
                                               row.domain + ", Code: " + std::to_string(row.code) +
                                               ", Description: it failed");
        }
    }
}

TEST_F(SmartCardKey, NoSignatureAndNoErrorIsAnUnknownError) {
    // With neither a signature nor an error, the key still fails as UnknownError and records its
    // own location and context.
    fakeKey->signature.reset();
    EXPECT_EQ(signWith(digest(32), "SHA256"), "UnknownError");
    EXPECT_EQ(metrics->records,
              std::vector<std::string>{"exception|Key.signHash.UnknownError|Context: No error details available from "
                                       "SecKeyCreateSignature, keyType: RSA, hashAlgorithm: SHA256, Details: "
                                       "SecKeyCreateSignature returned nil with no error information"});
    // An error with an empty description is recorded with "Unknown error" in its place.
    fakeKey->error = Error("PKCS#11", 5, "");
    metrics->records.clear();
    signWith(digest(32), "SHA256");
    ASSERT_EQ(metrics->records.size(), 1u);
    EXPECT_NE(metrics->records[0].find("Description: Unknown error"), std::string::npos);
}

}  // namespace
}  // namespace nuv::testing
