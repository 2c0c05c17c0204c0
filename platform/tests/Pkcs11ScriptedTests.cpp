// The PKCS#11 adapters over a scripted in-process module: PIN entry, warnings
// and lock-out, removal and swaps, always-authenticate keys, PIN pads, keys
// that need no login, lying attribute lengths and bad ECDSA signatures. Every
// login is followed by a logout and every session is closed.

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Lirvane/SmartCard/NuvSmartCardWrapper.h"
#include "Lirvane/SmartCard/tests/SmartCardTestSupport.h"
#include "Lirvane/Utilities/Base64.h"
#include "platform/linux/Pkcs11SmartCard.h"
#include "platform/testing/ScriptedPinPrompt.h"
#include "platform/testing/ScriptedPkcs11.h"

namespace nuv::testing {
namespace {

// A self-signed certificate for a new key, with the key usage given (none: no extension).
std::vector<unsigned char> makeCertificate(bool ec, const char* keyUsage, const char* commonName = "Scripted Signer") {
    // Runs the smart card command wrapper through Pkcs11SmartCardPlatform over a ScriptedToken.
    // The token's fields set its flags, answers and attributes, and it records every call, PIN and
    // session. Each test edits the token and queues steps on the ScriptedPinPrompt, then sends
    // listIdentities or signHash JSON commands. It compares the answer text, the PINs the token
    // received, the prompts shown and the calls made. TearDown checks that sessions and logins
    // balanced out in every test. The helpers at the top build self-signed certificates in memory
    // with OpenSSL for the token to hold.
    EVP_PKEY* key = ec ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                       : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    X509* certificate = X509_new();
    X509_set_version(certificate, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // Issuer equals subject and the certificate is signed by its own key, making it self-signed.
    X509_set_issuer_name(certificate, name);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    // Valid from now for 86400 seconds, one day.
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    X509_set_pubkey(certificate, key);
    if (keyUsage) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, keyUsage);
        X509_add_ext(certificate, extension, -1);
        X509_EXTENSION_free(extension);
    }
    X509_sign(certificate, key, EVP_sha256());
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    std::vector<unsigned char> bytes(der, der + length);
    OPENSSL_free(der);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return bytes;
}

const std::vector<unsigned char>& rsaCertificate() {
    // Function-local static: the RSA key and certificate are made once per process and shared by
    // every test.
    static const auto der = makeCertificate(false, nullptr);
    return der;
}
const std::vector<unsigned char>& ecCertificate() {
    static const auto der = makeCertificate(true, "digitalSignature");
    return der;
}

class ScriptedTokens : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test starts with the RSA certificate; a test needing another assigns it after
        // SetUp.
        token.certificate = rsaCertificate();
        // The loader captures this fixture, so the module list it builds is backed by this test's
        // token.
        auto loader = [this] {
            return pkcs11::ModuleList::fromFunctionLists({{scriptedFunctionList(&token), "scripted", false}});
        };
        // Installed as the process-wide platform, which is how NuvSmartCardWrapper reaches the
        // scripted token.
        Platform::set<security::SmartCardPlatform>(std::make_shared<Pkcs11SmartCardPlatform>(prompt, loader));
    }
    void TearDown() override {
        Platform::set<security::SmartCardPlatform>(nullptr);
        // Every session closed, every login logged out.
        EXPECT_EQ(token.sessionsOpened, token.closeCalls);
        EXPECT_EQ(token.userLogins, token.logoutCalls);
    }

    std::string list() { return NuvSmartCardWrapper(metrics).executeCommand(R"({"command":"listIdentities"})"); }
    std::string label() {
        const auto answer = nlohmann::json::parse(list());
        // The first listed identity's key, or empty when nothing is listed; sign uses it as the
        // identityID.
        return answer["identities"].empty() ? std::string() : answer["identities"].begin().key();
    }
    std::string sign(const std::string& identityID = {}) {
        // label() lists before calls is cleared, so count sees only the calls made while signing.
        const std::string id = identityID.empty() ? label() : identityID;
        token.calls.clear();
        nlohmann::json request{{"command", "signHash"}, {"identityID", id}, {"hashAlgorithm", "SHA256"},
                               {"hash", Base64::base64EncodedString(std::vector<std::uint8_t>(32, 9))}};
        return NuvSmartCardWrapper(metrics).executeCommand(request.dump());
    }
    std::string signed_() {
        // The wrapper's exact pretty-printed answer when the token's scripted signature is passed
        // through unchanged.
        return "{\n  \"signatureValue\": \"" + Base64::base64EncodedString(token.signature) + "\"\n}";
    }
    int count(const std::string& call) const {
        return static_cast<int>(std::count(token.calls.begin(), token.calls.end(), call));
    }

    ScriptedToken token;
    std::shared_ptr<ScriptedPinPrompt> prompt = std::make_shared<ScriptedPinPrompt>();
    std::shared_ptr<RecordingSmartCardMetrics> metrics = std::make_shared<RecordingSmartCardMetrics>();
};

TEST_F(ScriptedTokens, AWrongPinIsAskedAgainWithTheWarningThenCancelled) {
    prompt->enter("9999");
    prompt->cancel();
    EXPECT_EQ(sign(), errorAnswer("UserCanceled"));
    EXPECT_EQ(token.pinsReceived, std::vector<std::string>{"9999"});  // never retried by the program
    // Two prompts: the first, then the retry after the token rejected 9999, which is cancelled.
    ASSERT_EQ(prompt->asked.size(), 2u);
    EXPECT_TRUE(prompt->asked[1].previousPinIncorrect);
    EXPECT_TRUE(prompt->asked[1].countLow);
    EXPECT_EQ(prompt->asked[0].tokenLabel, "Scripted Card");
    EXPECT_EQ(prompt->asked[0].minimumPinLength, 4u);
    EXPECT_EQ(prompt->asked[0].maximumPinLength, 8u);
}

TEST_F(ScriptedTokens, CountLowAndFinalTryWarningsThenTheRightPin) {
    prompt->enter("0000");
    // 0000 and 1111 are wrong, so the token's count drops; the warnings follow it, and 1234 then
    // signs.
    prompt->enter("1111");
    prompt->enter("1234");
    EXPECT_EQ(sign(), signed_());
    ASSERT_EQ(prompt->asked.size(), 3u);
    EXPECT_FALSE(prompt->asked[0].countLow);
    EXPECT_TRUE(prompt->asked[1].countLow);
    EXPECT_TRUE(prompt->asked[2].finalTry);
    EXPECT_EQ(token.pinsReceived, (std::vector<std::string>{"0000", "1111", "1234"}));
}

TEST_F(ScriptedTokens, ALockedPinIsNotAsked) {
    token.flags |= CKF_USER_PIN_LOCKED;
    prompt->enter("1234");
    EXPECT_EQ(sign(), errorAnswer("UserCanceled"));
    EXPECT_TRUE(prompt->asked.empty());
    EXPECT_EQ(prompt->lockedShown.size(), 1u);
    EXPECT_EQ(count("C_Login"), 0);
    // A third wrong PIN locks the token: the dialog says so instead of asking again.
    token.flags &= ~CKF_USER_PIN_LOCKED;
    prompt->steps.clear();
    // The queued PINs are 1000, 2000, 3000 and 1234000. The third wrong one locks the token, so
    // the fourth is never sent and the locked dialog shows a second time.
    for (const char* pin : {"1", "2", "3", "1234"}) prompt->enter(std::string(pin) + "000");
    EXPECT_EQ(sign(), errorAnswer("UserCanceled"));
    EXPECT_EQ(token.pinsReceived.size(), 3u);
    EXPECT_EQ(prompt->lockedShown.size(), 2u);
}

TEST_F(ScriptedTokens, APinOutsideTheLengthRangeIsNeverSent) {
    // 2 digits is under the minimum of 4 and 9 is over the maximum of 8, so neither PIN reaches
    // the token.
    for (const char* pin : {"12", "123456789"}) {
        prompt->enter(pin);
        EXPECT_EQ(sign(), errorAnswer("UserCanceled")) << pin;
    }
    EXPECT_TRUE(token.pinsReceived.empty());
}

TEST_F(ScriptedTokens, RemovalAtSigningIsAnUnknownError) {
    token.signResult = CKR_DEVICE_REMOVED;
    prompt->enter("1234");
    EXPECT_EQ(sign(), errorAnswer("UnknownError"));
    ASSERT_GE(metrics->records.size(), 2u);
    // rfind at position 0 is a prefix test on the record before the last, so only the description
    // after this text may vary.
    EXPECT_EQ(metrics->records[metrics->records.size() - 2].rfind(
                  "exception|Key.signHash.SecurityFramework|Context: Security framework error mapping failed, keyType: "
                  "RSA, hashAlgorithm: SHA256, Details: Domain: PKCS#11, Code: 50, Description: ",
                  0),
              0u)
        << metrics->records[metrics->records.size() - 2];
    // Even though signing failed, the login is followed by exactly one logout.
    EXPECT_EQ(count("C_Logout"), 1);
}

TEST_F(ScriptedTokens, ASwapWhileTheDialogIsOpenKeepsThePinFromTheNewToken) {
    const std::string id = label();
    // The step's callback swaps the token for one with another serial while the dialog is still
    // open.
    prompt->steps.push_back({PinOutcome::Entered, "1234", [this] { token.swap("0002"); }});
    EXPECT_EQ(sign(id), errorAnswer("UnknownError"));
    // The PIN typed for the old card is not sent to the new one.
    EXPECT_TRUE(token.pinsReceived.empty());
    // The old token's label now names nothing.
    EXPECT_EQ(sign(id), errorAnswer("IdentityNotFound"));
}

TEST_F(ScriptedTokens, RemovalDuringListingListsNothing) {
    token.openSessionResult = CKR_DEVICE_REMOVED;
    // A device removed during listing gives an empty list, while another error fails the whole
    // command.
    EXPECT_EQ(list(), "{\n  \"identities\": {}\n}");
    token.openSessionResult = CKR_GENERAL_ERROR;
    EXPECT_EQ(list(), errorAnswer("UnknownError"));
    // A metrics record must name the storage provider step and carry the token's status.
    EXPECT_NE(std::find_if(metrics->records.begin(), metrics->records.end(),
                           [](const std::string& r) {
                               return r.find("StorageProvider.getIdentitiesForToken") != std::string::npos &&
                                      r.find("status: 5") != std::string::npos;
                           }),
              metrics->records.end());
}

TEST_F(ScriptedTokens, AnAlwaysAuthenticateKeyGetsTheContextLoginWithTheSamePin) {
    token.alwaysAuthenticate = true;
    prompt->enter("1234");
    EXPECT_EQ(sign(), signed_());
    EXPECT_EQ(token.pinsReceived, (std::vector<std::string>{"1234", "1234"}));
    // The context login must come between C_SignInit and C_Sign, as a second login with the same
    // PIN.
    const std::vector<std::string> order{"C_Login", "C_SignInit", "C_Login context", "C_Sign"};
    std::vector<std::string> seen;
    // Keeps only the calls named in order and skips a call equal to the one just kept.
    for (const auto& call : token.calls)
        if (std::find(order.begin(), order.end(), call) != order.end() && (seen.empty() || seen.back() != call))
            seen.push_back(call);
    EXPECT_EQ(seen, order);
    EXPECT_EQ(prompt->asked.size(), 1u);
}

TEST_F(ScriptedTokens, APinPadGetsNoPinFromTheProgram) {
    token.flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
    // The empty entry confirms the dialog; with a protected path no PIN is typed.
    prompt->enter("");
    EXPECT_EQ(sign(), signed_());
    ASSERT_EQ(prompt->asked.size(), 1u);
    EXPECT_TRUE(prompt->asked[0].protectedPath);
    EXPECT_TRUE(token.pinsReceived.empty());
    // C_Login is still called once, with no PIN from the program.
    EXPECT_EQ(count("C_Login"), 1);
}

TEST_F(ScriptedTokens, AKeyWithoutLoginStillNeedsTheUsersApproval) {
    token.flags &= ~CKF_LOGIN_REQUIRED;
    token.keyHiddenUntilLogin = false;
    prompt->cancel();
    EXPECT_EQ(sign(), errorAnswer("UserCanceled"));
    // The cancel stops before any signing call.
    EXPECT_EQ(count("C_SignInit"), 0);
    prompt->enter("");
    EXPECT_EQ(sign(), signed_());
    ASSERT_EQ(prompt->asked.size(), 2u);
    EXPECT_FALSE(prompt->asked[1].needsPin);
    // count sees only the second sign's calls, so the approved key was used without a login.
    EXPECT_EQ(count("C_Login"), 0);
}

TEST_F(ScriptedTokens, NoDisplayIsACancelAtOnce) {
    // A prompt that cannot be shown counts as a cancel, before any login.
    prompt->steps.push_back({PinOutcome::NoDisplay, "", {}});
    EXPECT_EQ(sign(), errorAnswer("UserCanceled"));
    EXPECT_EQ(count("C_Login"), 0);
}

TEST_F(ScriptedTokens, AttributeLengthsAreBounded) {
    // A label of unknown length falls back to the certificate's common name.
    token.reportedLabelLength = CK_UNAVAILABLE_INFORMATION;
    // The identity key is the label, a semicolon, then the token's pkcs11: URI.
    EXPECT_EQ(label().rfind("Scripted Signer;pkcs11:", 0), 0u);
    // A certificate that claims 70,000 bytes, or no length, is not read.
    for (CK_ULONG length : {CK_ULONG(70000), CK_UNAVAILABLE_INFORMATION}) {
        // The certificate is left out of the list, so nothing is listed for either length.
        token.reportedValueLength = length;
        EXPECT_EQ(list(), "{\n  \"identities\": {}\n}") << length;
    }
    token.reportedValueLength = 0;
    // A label that is not UTF-8 is listed with U+FFFD in place of its bad bytes.
    token.reportedLabelLength = 0;
    token.certificateLabel = {'A', 0xff, 'B'};
    EXPECT_EQ(label().rfind("A\xEF\xBF\xBD" "B;pkcs11:", 0), 0u);
}

TEST_F(ScriptedTokens, EcdsaSignaturesComeOutAsDerAndBadOnesAreRefused) {
    token.certificate = ecCertificate();
    token.keyType = CKK_EC;
    // 64 bytes is a raw r and s of 32 bytes each for P-256. The answer must be their DER form,
    // which d2i_ECDSA_SIG checks by parsing it.
    token.signature.assign(64, 0x11);
    prompt->enter("1234");
    const auto answer = nlohmann::json::parse(sign());
    auto der = Base64::dataWithBase64EncodedString(answer["signatureValue"].get<std::string>());
    ASSERT_TRUE(der);
    const unsigned char* at = der->data();
    ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(der->size()));
    ASSERT_NE(parsed, nullptr);
    ECDSA_SIG_free(parsed);
    // 63 bytes cannot split into two equal halves and 0 has no content, so both must fail the
    // command.
    for (std::size_t length : {std::size_t(63), std::size_t(0)}) {
        token.signature.assign(length, 0x22);
        prompt->enter("1234");
        EXPECT_EQ(sign(), errorAnswer("UnknownError")) << length;
    }
}

TEST_F(ScriptedTokens, AKeyUsageWithoutSigningHidesAKeylessCertificate) {
    token.certificate = makeCertificate(false, "keyCertSign,cRLSign", "Issuing CA");
    // The CA certificate has no signing usage and its key is hidden, so nothing is listed.
    EXPECT_EQ(list(), "{\n  \"identities\": {}\n}");
    // Once its key shows, that key decides.
    token.keyHiddenUntilLogin = false;
    token.keyCanSign = false;
    // A visible key that cannot sign still keeps it out; one that can sign brings it back despite
    // the certificate's key usage.
    EXPECT_EQ(list(), "{\n  \"identities\": {}\n}");
    token.keyCanSign = true;
    EXPECT_FALSE(label().empty());
}

}  // namespace
}  // namespace nuv::testing
