// The PKCS#11 adapters against SoftHSM2 tokens made here: only signing
// identities are listed, token ids are stable, signatures verify, the token is
// logged out after signing, and the PIN never reaches the log folder.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Lirvane/SmartCard/NuvSmartCardWrapper.h"
#include "Lirvane/Utilities/Base64.h"
#include "logging/LogFacility.h"
#include "logging/NVLog.h"
#include "platform/Platform.h"
#include "platform/linux/Pkcs11SmartCard.h"
#include "platform/testing/ScriptedPinPrompt.h"

namespace nuv {
namespace {

namespace fs = std::filesystem;
// Runs the smart card wrapper against real SoftHSM2 tokens that shell commands build once per
// suite in a temporary folder, with SOFTHSM2_CONF pointed at a configuration of its own. Two
// tokens are initialised: Card RSA, with one RSA signer and a keyless CA certificate, and Card EC,
// with P-256 and P-384 signers. Each test installs a Pkcs11SmartCardPlatform over a
// ScriptedPinPrompt and sends JSON commands through NuvSmartCardWrapper. tokenIDs reads the tokens
// through Pkcs11TokenWatcher, and signatures are checked with OpenSSL against the listed
// certificates. kPin is the user PIN of both tokens.
const std::string kPin = "739182";

void sh(const std::string& script) {
    // set -e stops the script at the first failing command and all output is discarded, so a
    // failure shows only as a non-zero status with the script text.
    const int status = std::system(("set -e; " + script + " >/dev/null 2>&1").c_str());
    ASSERT_EQ(status, 0) << script;
}

class SoftHsm : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("nuv-softhsm-" + std::to_string(::getpid()));
        fs::create_directories(dir_ / "tokens");
        std::ofstream(dir_ / "softhsm2.conf") << "directories.tokendir = " << (dir_ / "tokens").string()
                                              << "\nobjectstore.backend = file\n";
        ::setenv("SOFTHSM2_CONF", (dir_ / "softhsm2.conf").c_str(), 1);
        const std::string d = dir_.string();
        const std::string tool = "pkcs11-tool --module /usr/lib/softhsm/libsofthsm2.so --login --pin " + kPin;
        // A certificate and its key (or the certificate alone) on a token.
        const auto put = [&](const std::string& token, const std::string& id, const std::string& label,
                             const std::string& newkey, const std::string& extensions, bool withKey) {
            // Makes a self-signed certificate and key with openssl and converts the certificate to
            // DER. With a key, the key is also converted to unencrypted PKCS#8 DER and written
            // first. Both objects get the same id and label.
            return "cd " + d + " && openssl req -x509 " + newkey + " -nodes -keyout " + id + ".key -out " + id +
                   ".pem -days 30 -subj '/CN=" + label + "' " + extensions + " && openssl x509 -in " + id +
                   ".pem -outform DER -out " + id + ".der && " +
                   (withKey ? "openssl pkcs8 -topk8 -nocrypt -in " + id + ".key -outform DER -out " + id +
                                  ".p8 && " + tool + " --token-label '" + token + "' --write-object " + id +
                                  ".p8 --type privkey --id " + id + " --label '" + label + "' && "
                            : std::string()) +
                   tool + " --token-label '" + token + "' --write-object " + id + ".der --type cert --id " + id +
                   " --label '" + label + "'";
        };
        // --free takes the first free slot; the first PIN is the security officer's and kPin is
        // the user's.
        sh("softhsm2-util --init-token --free --label 'Card RSA' --so-pin 12345678 --pin " + kPin);
        sh("softhsm2-util --init-token --free --label 'Card EC' --so-pin 12345678 --pin " + kPin);
        sh(put("Card RSA", "01", "RSA Signer", "-newkey rsa:2048", "", true));
        // A CA certificate without a key, which must not be listed as an identity.
        sh(put("Card RSA", "04", "Issuing CA", "-newkey rsa:2048",
               "-addext basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign,cRLSign", false));
        sh(put("Card EC", "02", "EC 256", "-newkey ec -pkeyopt ec_paramgen_curve:P-256", "", true));
        sh(put("Card EC", "03", "EC 384", "-newkey ec -pkeyopt ec_paramgen_curve:P-384", "", true));
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    void SetUp() override {
        Platform::set<security::SmartCardPlatform>(std::make_shared<Pkcs11SmartCardPlatform>(prompt_));
    }
    void TearDown() override { Platform::set<security::SmartCardPlatform>(nullptr); }

    nlohmann::json run(const nlohmann::json& request) {
        return nlohmann::json::parse(NuvSmartCardWrapper().executeCommand(request.dump()));
    }
    std::map<std::string, std::string> identities() {
        std::map<std::string, std::string> found;
        const nlohmann::json answer = run({{"command", "listIdentities"}});
        // Maps each listed identity's key to its base64 certificate.
        for (const auto& [label, wrapper] : answer["identities"].items())
            found[label] = wrapper["certificate"].get<std::string>();
        return found;
    }
    static std::vector<std::string> tokenIDs() {
        // Each call loads the configured modules anew, so two calls compare separate loads.
        return Pkcs11TokenWatcher(pkcs11::ModuleList::loadConfigured()).tokenIDs();
    }

    static fs::path dir_;
    std::shared_ptr<testing::ScriptedPinPrompt> prompt_ = std::make_shared<testing::ScriptedPinPrompt>();
};
fs::path SoftHsm::dir_;

// Token ids are pkcs11: URIs with percent-encoded labels, so "Card RSA" appears as
// token=Card%20RSA. Returns empty when no id matches.
std::string tokenWithLabel(const std::vector<std::string>& ids, const std::string& encodedLabel) {
    for (const auto& id : ids)
        if (id.find("token=" + encodedLabel) != std::string::npos) return id;
    return {};
}

TEST_F(SoftHsm, OnlySigningIdentitiesOfInitialisedTokensAreListed) {
    const auto ids = tokenIDs();
    ASSERT_EQ(ids.size(), 2u);  // no trust store, no free slot
    const std::string rsa = tokenWithLabel(ids, "Card%20RSA"), ec = tokenWithLabel(ids, "Card%20EC");
    ASSERT_FALSE(rsa.empty());
    ASSERT_FALSE(ec.empty());
    EXPECT_EQ(rsa.rfind("pkcs11:", 0), 0u);
    EXPECT_NE(rsa.find("manufacturer="), std::string::npos);
    EXPECT_NE(rsa.find("serial="), std::string::npos);
    std::set<std::string> labels;
    // Three identities: RSA Signer and the two EC keys, since Issuing CA has no key. Each key is
    // the common name, a semicolon and its token id.
    for (const auto& [label, certificate] : identities()) {
        labels.insert(label);
        EXPECT_FALSE(certificate.empty()) << label;
    }
    EXPECT_EQ(labels, (std::set<std::string>{"RSA Signer;" + rsa, "EC 256;" + ec, "EC 384;" + ec}));
    EXPECT_TRUE(prompt_->asked.empty());  // listing never asks for the PIN
}

TEST_F(SoftHsm, TokenIdsAreStableAcrossLoads) {
    EXPECT_EQ(tokenIDs(), tokenIDs());
}

// Checks a prehashed signature against the certificate's public key: RSA with PKCS#1 v1.5 padding,
// EC with a DER signature. Any failing step gives false.
bool verifies(const std::string& certificateBase64, const security::Data& digest, const std::string& hashName,
              const security::Data& signature) {
    auto der = Base64::dataWithBase64EncodedString(certificateBase64);
    const unsigned char* at = der->data();
    X509* certificate = d2i_X509(nullptr, &at, static_cast<long>(der->size()));
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
    bool ok = EVP_PKEY_verify_init(context) == 1;
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) ok = ok && EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1;
    ok = ok && EVP_PKEY_CTX_set_signature_md(context, EVP_get_digestbyname(hashName.c_str())) == 1;
    // The digest is passed as is; the signature digest set above only tells the verifier which
    // hash produced it.
    ok = ok && EVP_PKEY_verify(context, signature.data(), signature.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(context);
    X509_free(certificate);
    return ok;
}

TEST_F(SoftHsm, SignaturesVerifyAndEachAsksForThePin) {
    const struct {
        const char* name;
        const char* digest;
        std::size_t length;
    } hashes[] = {{"SHA256", "SHA256", 32}, {"SHA384", "SHA384", 48}, {"SHA512", "SHA512", 64}};
    int signatures = 0;
    for (const auto& [label, certificate] : identities()) {
        for (const auto& hash : hashes) {
            security::Data digest(hash.length);
            // Each byte is i*7 plus the running count, so every digest differs; the second
            // signature's digest starts 1, 8, 15.
            for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i * 7 + signatures);
            prompt_->enter(kPin);
            // The origin is expected back as the prompt's site.
            const auto answer = run({{"command", "signHash"}, {"identityID", label}, {"hashAlgorithm", hash.name},
                                     {"hash", Base64::base64EncodedString(digest)},
                                     {"origin", "https://app.nuv.example"}});
            ASSERT_TRUE(answer.contains("signatureValue")) << label << " " << hash.name << ": " << answer.dump();
            auto signature = Base64::dataWithBase64EncodedString(answer["signatureValue"].get<std::string>());
            ASSERT_TRUE(signature);
            EXPECT_TRUE(verifies(certificate, digest, hash.digest, *signature)) << label << " " << hash.name;
            ++signatures;
        }
    }
    // Three identities times three hashes is nine, and each one asks for the PIN again.
    EXPECT_EQ(signatures, 9);
    ASSERT_EQ(prompt_->asked.size(), 9u);  // no PIN is kept between signatures
    const PinRequest& request = prompt_->asked.back();
    EXPECT_EQ(request.site, std::optional<std::string>("https://app.nuv.example"));
    EXPECT_TRUE(request.tokenLabel == "Card RSA" || request.tokenLabel == "Card EC");
    EXPECT_TRUE(request.needsPin);
    EXPECT_GT(request.maximumPinLength, 0u);
    EXPECT_NE(request.certificateSubject.find("CN="), std::string::npos);
}

TEST_F(SoftHsm, AWrongPinIsAskedAgainAndACancelEndsIt) {
    const auto listed = identities();
    const std::string label = listed.begin()->first;
    const std::string digest = Base64::base64EncodedString(security::Data(32, 1));
    // A wrong PIN as long as kPin fits the length range, so the token rejects it and the prompt
    // asks again before the cancel.
    prompt_->enter("000000");
    prompt_->cancel();
    EXPECT_EQ(run({{"command", "signHash"}, {"identityID", label}, {"hashAlgorithm", "SHA256"}, {"hash", digest}}),
              nlohmann::json({{"errorMessage", "UserCanceled"}}));
    ASSERT_EQ(prompt_->asked.size(), 2u);
    EXPECT_FALSE(prompt_->asked[0].previousPinIncorrect);
    EXPECT_TRUE(prompt_->asked[1].previousPinIncorrect);
    prompt_->enter("12");  // shorter than the token allows: never sent
    EXPECT_EQ(run({{"command", "signHash"}, {"identityID", label}, {"hashAlgorithm", "SHA256"}, {"hash", digest}}),
              nlohmann::json({{"errorMessage", "UserCanceled"}}));
}

TEST_F(SoftHsm, TheTokenIsLoggedOutAfterSigning) {
    const auto listed = identities();
    prompt_->enter(kPin);
    const auto answer = run({{"command", "signHash"}, {"identityID", listed.begin()->first},
                             {"hashAlgorithm", "SHA256"}, {"hash", Base64::base64EncodedString(security::Data(32, 2))}});
    ASSERT_TRUE(answer.contains("signatureValue"));
    // A fresh module list opens new sessions on each slot that identityTokenSlots returns.
    auto modules = pkcs11::ModuleList::loadConfigured();
    for (const pkcs11::TokenSlot& slot : identityTokenSlots(*modules)) {
        CK_RV rv = CKR_OK;
        pkcs11::Session session(slot.module->functions, slot.slot, &rv);
        ASSERT_EQ(rv, CKR_OK);
        CK_SESSION_INFO info{};
        ASSERT_EQ(slot.module->functions->C_GetSessionInfo(session.handle(), &info), CKR_OK);
        // A read-only session reports this state only when no user is logged in to the token, so
        // the signing login was ended.
        EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION);
    }
}

TEST_F(SoftHsm, ThePinNeverReachesTheLogFolder) {
    NVLog::sharedLog().setGeneralLogLevel(LogLevelDebugEnabled);
    ASSERT_TRUE(setUpLogging("SmartCardTest"));
    const auto listed = identities();
    // "9" followed by kPin contains kPin, so logging either entry would fail the search below.
    prompt_->enter("9" + kPin);  // a wrong PIN first
    prompt_->enter(kPin);
    const auto answer = run({{"command", "signHash"}, {"identityID", listed.begin()->first},
                             {"hashAlgorithm", "SHA256"}, {"hash", Base64::base64EncodedString(security::Data(32, 3))}});
    EXPECT_TRUE(answer.contains("signatureValue"));
    // Flushed so the files read below hold everything logged so far.
    LogFacility::shared().flush();
    const char* state = std::getenv("XDG_STATE_HOME");
    // The log files are looked for under XDG_STATE_HOME, which the test environment must set.
    ASSERT_NE(state, nullptr);
    std::size_t files = 0;
    for (const auto& file : fs::recursive_directory_iterator(state)) {
        if (!file.is_regular_file()) continue;
        std::stringstream text;
        text << std::ifstream(file.path()).rdbuf();
        EXPECT_EQ(text.str().find(kPin), std::string::npos) << file.path();
        // Counting files with the signHash start message shows that the search covered the log
        // actually written.
        if (text.str().find("NuvSmartCardCore: Starting signHash") != std::string::npos) ++files;
    }
    EXPECT_GE(files, 1u);  // the log was written where we looked
    // Restores the default level for later tests.
    NVLog::sharedLog().setGeneralLogLevel(LogLevelDefault);
}

}  // namespace
}  // namespace nuv
