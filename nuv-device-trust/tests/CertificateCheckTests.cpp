// The certificate checks over the PKCS#11 layer: the trust module loaded with
// its paths pointed at a test folder and SoftHSM2 tokens holding identities
// under certificate authorities made here.

#include <openssl/x509.h>

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "nuv-device-trust/Classes/Mac/NUVCertificateCheck.h"
#include "nuv-device-trust/Classes/Shared/NUVPostureCheckRunner.h"
#include "platform/linux/Pkcs11CertificateKeychain.h"
#include "platform/testing/SoftHsmTokens.h"

namespace nuv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::TestCertificateAuthority;
using testing::TestIdentity;

// Encodes with OpenSSL's EVP_EncodeBlock, which writes four characters per three bytes plus a
// closing NUL; 5 bytes give a buffer of 4*((5+2)/3)+1 = 9 and a returned length of 8, to which the
// text is cut.
std::string base64(const std::string& bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

// Formats the identity's DER with the check's own fingerprintText, so expected fingerprints are in
// the same form the check produces.
std::string sha1Text(const TestIdentity& identity) {
    const std::string der = testing::derOf(identity);
    return NUVCertificateCheck::fingerprintText(security::Data(der.begin(), der.end()));
}

class CertificateChecks : public ::testing::Test {
protected:
    // Runs once for the suite: a folder named by the process id holds the SoftHSM2 tokens and the
    // anchor folders, and each identity is stored under its own object id ("11", "12", and so on).
    static void SetUpTestSuite() {
        folder_ = fs::temp_directory_path() / ("nuv-dt-certificates-" + std::to_string(::getpid()));
        tokens_ = new testing::SoftHsmTokens(folder_ / "softhsm");
        ASSERT_TRUE(tokens_->addToken("Card"));
        ASSERT_TRUE(tokens_->addToken("Locked Card"));
        // Trusted, beside an expired one and the authority's own identity.
        deviceCA_ = new TestCertificateAuthority("Nuv Device CA");
        // deviceCA_ issues a current and an expired identity, and its own root goes on the token
        // too, so that root is both an anchor and a token object.
        ASSERT_TRUE(tokens_->put("Card", deviceCA_->issue({.commonName = "Trusted Device"}), "11", true));
        ASSERT_TRUE(tokens_->put("Card",
                                 deviceCA_->issue({.commonName = "Old Device", .notBefore = std::chrono::hours(-48),
                                                   .notAfter = std::chrono::hours(-1)}),
                                 "12", true));
        ASSERT_TRUE(tokens_->put("Card", deviceCA_->root(), "13", true));
        // Issued under the same name by another key.
        namedCA_ = new TestCertificateAuthority("Nuv Named CA");
        // namedCA_ is never stored; a second authority with the same name but a new key issues
        // Impostor, so its issuer name matches namedCA_ while its signature does not.
        ASSERT_TRUE(tokens_->put("Card", TestCertificateAuthority("Nuv Named CA").issue({.commonName = "Impostor"}),
                                 "21", true));
        // Only the authority's own identity.
        ownCA_ = new TestCertificateAuthority("Nuv Own CA");
        ASSERT_TRUE(tokens_->put("Card", ownCA_->root(), "31", true));
        // Expired, or with its key hidden until login.
        hiddenCA_ = new TestCertificateAuthority("Nuv Hidden CA");
        ASSERT_TRUE(tokens_->put("Card",
                                 hiddenCA_->issue({.commonName = "Expired", .notBefore = std::chrono::hours(-48),
                                                   .notAfter = std::chrono::hours(-1)}),
                                 "41", true));
        ASSERT_TRUE(tokens_->put("Locked Card", hiddenCA_->issue({.commonName = "Hidden Key"}), "42", true, true));

        // anchors holds deviceCA_'s root as a PEM file for the trust module; empty holds nothing
        // and backs the empty-keychain test.
        fs::create_directories(folder_ / "anchors");
        fs::create_directories(folder_ / "empty");
        std::ofstream(folder_ / "anchors" / "admin.pem") << deviceCA_->root().certificatePem();
    }
    static void TearDownTestSuite() {
        delete tokens_;
        fs::remove_all(folder_);
    }

    // Each keychain loads its modules through this callback: the trust module with its paths set
    // to the chosen folder, and SoftHSM2 only when withTokens is set.
    static std::shared_ptr<security::CertificateKeychain> keychain(const std::string& anchors = "anchors",
                                                                   bool withTokens = true) {
        return std::make_shared<Pkcs11CertificateKeychain>([anchors, withTokens](Error* error) {
            std::vector<pkcs11::ModuleFile> files{
                {testing::kTrustModule, "paths='" + (folder_ / anchors).string() + "'", true}};
            if (withTokens) files.push_back({testing::kSoftHsmModule, "", false});
            return pkcs11::ModuleList::loadFiles(files, error);
        });
    }

    // A fresh runner per call with both certificate checks over one source; the checks are wrapped
    // as {"mac": checks} and the answer is parsed, which throws if it is not JSON.
    static Json run(const Json& checks, std::shared_ptr<security::CertificateKeychain> source = keychain()) {
        NUVPostureCheckRunner runner("mac",
                                     {{"certificatePresent", std::make_shared<NUVCertificateCheck>(source)},
                                      {"perDeviceCertificatePresent",
                                       std::make_shared<NUVPerDeviceCertificatePresentCheck>(source)}},
                                     nullptr);
        return Json::parse(runner.runPostureCheckFromDocument(Json{{"mac", checks}}.dump()));
    }

    static Json perDevice(const Json& cert) { return {{"type", "perDeviceCertificatePresent"}, {"cert", cert}}; }
    // The "cert" text of an authority: its root's DER in one base64 line.
    static std::string certText(const TestCertificateAuthority& ca) { return base64(testing::derOf(ca.root())); }

    static inline fs::path folder_;
    static inline testing::SoftHsmTokens* tokens_;
    static inline TestCertificateAuthority *deviceCA_, *namedCA_, *ownCA_, *hiddenCA_;
};

TEST_F(CertificateChecks, PerDeviceIdentityIsTrustedOnlyUnderItsOwnAdministratorCertificate) {
    // Also in lines of 64 characters (the line breaks are skipped).
    std::string lines = certText(*deviceCA_);
    // Each insert adds two characters, so the step of 66 keeps every line at 64: breaks go at 64,
    // 130 (64+2+64), 196, and so on.
    for (std::size_t at = 64; at < lines.size(); at += 66) lines.insert(at, "\r\n");
    const Json answer = run({perDevice(certText(*deviceCA_)), perDevice(lines)});
    EXPECT_EQ(answer["checks"][0]["pass"], true) << answer.dump();
    EXPECT_EQ(answer["checks"][1]["pass"], true) << answer.dump();
    EXPECT_EQ(answer["pass"], true);
}

TEST_F(CertificateChecks, PerDeviceFailuresTable) {
    std::string spaced = certText(*ownCA_);
    // One blank after every 60 characters: at 60, then 121 (60+1+60), and so on.
    for (std::size_t at = 60; at < spaced.size(); at += 61) spaced.insert(at, " ");
    const struct {
        const char* name;
        Json cert;
        std::optional<std::string> error;  // none: "pass" false
    } cases[] = {
        // Same issuer name, another key: evaluated, not trusted.
        {"another key", certText(*namedCA_), std::string("unable to get local issuer certificate")},
        // The authority's own identity is never evaluated, however "cert" is written.
        {"own identity", certText(*ownCA_), std::nullopt},
        {"own identity, blanks in the text", spaced, std::nullopt},
        // Expired identities are not found; a hidden key makes no identity.
        {"expired or hidden", certText(*hiddenCA_), std::nullopt},
        {"not a certificate", "bm90IGEgY2VydGlmaWNhdGU=", std::nullopt},
        {"shifted by one character", "A" + certText(*deviceCA_), std::nullopt},
        {"not text", 42, std::nullopt},
    };
    for (const auto& c : cases) {
        const Json answer = run(Json::array({perDevice(c.cert)}));
        const Json& entry = answer["checks"][0];
        // Each case runs alone, so its one entry decides the overall answer.
        EXPECT_EQ(answer["pass"], false) << c.name;
        if (c.error) {
            // Error cases must carry the error text and no "pass"; the others must carry "pass"
            // false, the default of true making a missing "pass" fail, and no "error".
            EXPECT_EQ(entry.value("error", ""), *c.error) << c.name << ": " << entry.dump();
            EXPECT_FALSE(entry.contains("pass")) << c.name;
        } else {
            EXPECT_EQ(entry.value("pass", true), false) << c.name << ": " << entry.dump();
            EXPECT_FALSE(entry.contains("error")) << c.name;
        }
    }
}

TEST_F(CertificateChecks, CertificatePresentMatchesFingerprintsOfTheTrustStoreAndTokens) {
    const std::string anchor = sha1Text(deviceCA_->root());  // in the trust store and on the token
    std::string upper = anchor;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // sha1Text separates bytes with spaces; compact drops them and colons swaps them for ':'.
    // normalizedFingerprint keeps colons ("AB cd:EF" gives "abcd:ef"), so only the colon form
    // fails to match.
    std::string compact = anchor, colons = anchor;
    std::erase(compact, ' ');
    std::replace(colons.begin(), colons.end(), ' ', ':');
    const auto entry = [](const Json& sha1) { return Json{{"type", "certificatePresent"}, {"sha1", sha1}}; };
    const Json answer = run({entry(compact), entry(upper), entry(colons), entry(std::string(40, '0')),
                             entry(sha1Text(ownCA_->root())),
                             entry(nullptr)});
    const Json& checks = answer["checks"];
    EXPECT_EQ(checks[0]["pass"], true);
    EXPECT_EQ(checks[1]["pass"], true);
    EXPECT_EQ(checks[2]["pass"], false);
    EXPECT_EQ(checks[3]["pass"], false);
    EXPECT_EQ(checks[4]["pass"], true);  // on a token only
    EXPECT_EQ(checks[5]["pass"], false);

    // The trust store alone, without the anchor file there.
    const Json onlyStore = run(Json::array({entry(compact)}), keychain("anchors", false));
    EXPECT_EQ(onlyStore["checks"][0]["pass"], true);
}

// With no anchors and no tokens nothing loads, and the entry reports an error instead of "pass"
// false; the document still fails overall.
TEST_F(CertificateChecks, AnEmptyKeychainIsAnError) {
    const Json answer = run(Json::array({{{"type", "certificatePresent"}, {"sha1", std::string(40, 'a')}}}), keychain("empty", false));
    EXPECT_EQ(answer["checks"][0]["error"], "Error loading certificates from keychain.");
    EXPECT_EQ(answer["pass"], false);
}

TEST(CertificateCheckText, Base64SkipsCharactersOutsideItsAlphabet) {
    using Check = NUVPerDeviceCertificatePresentCheck;
    EXPECT_EQ(Check::decodeBase64SkippingUnknown("TWFu"), (security::Data{'M', 'a', 'n'}));
    // Space, newline, '-' and '!' are skipped, leaving "TWFu"; padding shortens the result, and a
    // lone leftover character such as the fifth in "TWFuT" gives no value at all.
    EXPECT_EQ(Check::decodeBase64SkippingUnknown("T W\nF-u!"), (security::Data{'M', 'a', 'n'}));
    EXPECT_EQ(Check::decodeBase64SkippingUnknown("TWE="), (security::Data{'M', 'a'}));
    EXPECT_EQ(Check::decodeBase64SkippingUnknown("TQ=="), (security::Data{'M'}));
    EXPECT_FALSE(Check::decodeBase64SkippingUnknown("TWFuT"));
    // Fingerprints are compared lowercased with blanks removed and colons kept.
    EXPECT_EQ(NUVCertificateCheck::normalizedFingerprint("AB cd:EF"), "abcd:ef");
}

}  // namespace
}  // namespace nuv
