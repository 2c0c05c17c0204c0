// The certificate queries on the PKCS#11 layer: the trust module loaded with
// its paths pointed at a test folder, and SoftHSM2 tokens whose keys are
// visible without a login or hidden until one.

#include <openssl/x509.h>

#include <unistd.h>

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "platform/linux/Pkcs11CertificateKeychain.h"
#include "platform/testing/SoftHsmTokens.h"

namespace nuv {
namespace {

namespace fs = std::filesystem;
using namespace security;
using testing::derOf;

// Tests the certificate and identity queries of Pkcs11CertificateKeychain. The keychain reads from
// a trust module whose anchor folder is written here and, when asked, from the SoftHSM2 module
// holding two tokens. SetUpTestSuite builds the tokens, a CA, four leaf identities and the anchor
// file once for the suite, and keeps them in static members that the tests only read. Each test
// makes its own keychain through keychain(), whose loader lambda names the modules. It then
// compares copyMatching results with the DER of the expected certificates.
Data bytes(const std::string& text) { return Data(text.begin(), text.end()); }

// Returns the DER of the certificate's subject name, the form kSecMatchIssuers is given. With a
// null output pointer i2d_X509_NAME allocates the buffer itself, so the bytes are copied out and
// released with OPENSSL_free.
Data subjectOf(const testing::TestIdentity& identity) {
    unsigned char* der = nullptr;
    const int length = i2d_X509_NAME(X509_get_subject_name(identity.certificate.get()), &der);
    Data name(der, der + length);
    OPENSSL_free(der);
    return name;
}

class CertificateKeychain : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id in the folder name keeps concurrent runs of the suite apart.
        folder_ = fs::temp_directory_path() / ("nuv-certificates-" + std::to_string(::getpid()));
        tokens_ = new testing::SoftHsmTokens(folder_ / "softhsm");
        ca_ = new testing::TestCertificateAuthority("Nuv Device CA");
        ASSERT_TRUE(tokens_->addToken("Card"));
        ASSERT_TRUE(tokens_->addToken("Locked Card"));
        valid_ = new testing::TestIdentity(ca_->issue({.commonName = "Valid Device"}));
        // Valid from 48 hours ago to 24 hours ago, so it is already expired while its issuer still
        // matches ca_.
        expired_ = new testing::TestIdentity(ca_->issue(
            {.commonName = "Expired Device", .notBefore = std::chrono::hours(-48), .notAfter = std::chrono::hours(-24)}));
        // Issued by a second, temporary authority, so its issuer name differs from ca_'s.
        other_ = new testing::TestIdentity(testing::TestCertificateAuthority("Other CA").issue({.commonName = "Other"}));
        hidden_ = new testing::TestIdentity(ca_->issue({.commonName = "Hidden Device"}));
        // The last argument stores the private key beside the certificate; ids 01 to 04 all go on
        // Card.
        ASSERT_TRUE(tokens_->put("Card", *valid_, "01", true));
        ASSERT_TRUE(tokens_->put("Card", *expired_, "02", true));
        ASSERT_TRUE(tokens_->put("Card", *other_, "03", true));
        ASSERT_TRUE(tokens_->put("Card", ca_->root(), "04", false));  // a certificate alone
        // The Locked Card key cannot be seen until a login, so without one only hidden_'s
        // certificate is readable.
        ASSERT_TRUE(tokens_->put("Locked Card", *hidden_, "05", true, /*keyHiddenUntilLogin=*/true));
        // The trust store: one anchor file in a folder of its own.
        fs::create_directories(folder_ / "anchors");
        // The root's PEM is the only file in the anchor folder, so the trust module contributes
        // just that certificate.
        std::ofstream(folder_ / "anchors" / "anchor.pem") << ca_->root().certificatePem();
    }
    static void TearDownTestSuite() {
        delete tokens_;
        fs::remove_all(folder_);
    }

    // The trust module over the test's folder, and the tokens.
    static Pkcs11CertificateKeychain keychain(bool withTokens = true) {
        // The constructor only keeps this loader: the broken-module test shows a load failure
        // surfacing later as a copyMatching status.
        return Pkcs11CertificateKeychain([withTokens](Error* error) {
            std::vector<pkcs11::ModuleFile> files{
                {testing::kTrustModule, "paths='" + (folder_ / "anchors").string() + "'", true}};
            // Without tokens only the trust module is loaded, so the keychain has certificates but
            // no private keys.
            if (withTokens) files.push_back({testing::kSoftHsmModule, "", false});
            return pkcs11::ModuleList::loadFiles(files, error);
        });
    }

    static inline fs::path folder_;
    static inline testing::SoftHsmTokens* tokens_ = nullptr;
    static inline testing::TestCertificateAuthority* ca_ = nullptr;
    static inline testing::TestIdentity *valid_, *expired_, *other_, *hidden_;
};

TEST_F(CertificateKeychain, CertificatesComeFromTheTrustStoreAndEveryToken) {
    auto keychain = this->keychain();
    Value result;
    ASSERT_EQ(keychain.copyMatching({{kSecClass, kSecClassCertificate}, {kSecMatchLimit, std::int64_t(1000)},
                                     {kSecReturnData, true}},
                                    &result),
              errSecSuccess);
    const auto found = toTypedArray<Data>(result);
    // A multiset checks that each certificate is present and returned exactly as often as it is
    // stored.
    std::multiset<Data> certificates(found.begin(), found.end());
    EXPECT_EQ(certificates.count(bytes(derOf(ca_->root()))), 2u);  // the anchor file and the token's copy
    // hidden_ is counted too, because its certificate needs no login even though its key does.
    for (const auto* identity : {valid_, expired_, other_, hidden_})
        EXPECT_EQ(certificates.count(bytes(derOf(*identity))), 1u);

    // The match limit holds.
    ASSERT_EQ(keychain.copyMatching({{kSecClass, kSecClassCertificate}, {kSecMatchLimit, std::int64_t(2)},
                                     {kSecReturnData, true}},
                                    &result),
              errSecSuccess);
    // The limit cuts the six certificates found above down to two.
    EXPECT_EQ(toTypedArray<Data>(result).size(), 2u);
}

TEST_F(CertificateKeychain, IdentitiesAreValidIssuedAndHaveAKeySeenWithoutLogin) {
    auto keychain = this->keychain();
    Value result;
    // An identity must be issued under ca_'s root subject and be valid on the date given, here an
    // empty value. kSecMatchLimitAll returns every hit.
    const Dictionary query{{kSecClass, kSecClassIdentity}, {kSecMatchLimit, kSecMatchLimitAll},
                           {kSecReturnRef, true}, {kSecMatchIssuers, Array{Value(subjectOf(ca_->root()))}},
                           {kSecMatchValidOnDate, Value()}};
    ASSERT_EQ(keychain.copyMatching(query, &result), errSecSuccess);
    const auto refs = toTypedArray<ObjectRef>(result);
    ASSERT_EQ(refs.size(), 1u);  // not expired, not another issuer, not without a key, not hidden
    // Identities come back as object refs; the cast checks the concrete type before its fields are
    // read.
    auto identity = std::dynamic_pointer_cast<const CertificateIdentity>(refs[0]);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->certificate, bytes(derOf(*valid_)));
    EXPECT_EQ(identity->tokenLabel, "Card");
    // Card holds four certificates (valid, expired, other, root), so three remain beside the
    // chosen one.
    EXPECT_EQ(identity->tokenCertificates.size(), 3u);  // the token's others

    // Another issuer's name finds only its own.
    Dictionary other = query;
    // other_'s subject belongs to a leaf that issued nothing, and the three bytes name no issuer
    // either, so no identity matches.
    other[kSecMatchIssuers] = Array{Value(subjectOf(*other_)), Value(Data{0x30, 0x00, 0x01})};
    EXPECT_EQ(keychain.copyMatching(other, &result), errSecItemNotFound);
}

TEST_F(CertificateKeychain, OtherQueriesAndAnEmptyKeychainAreRefusedOrFindNothing) {
    Value result;
    auto trustOnly = keychain(false);
    // With only the trust module there are no keys, so even the right issuer finds no identity.
    EXPECT_EQ(trustOnly.copyMatching({{kSecClass, kSecClassIdentity}, {kSecMatchLimit, kSecMatchLimitAll},
                                      {kSecReturnRef, true}, {kSecMatchIssuers, Array{Value(subjectOf(ca_->root()))}},
                                      {kSecMatchValidOnDate, Value()}},
                                     &result),
              errSecItemNotFound);
    // A key-class query and an identity query lacking a match limit and issuers must both end in a
    // non-success status.
    EXPECT_NE(trustOnly.copyMatching({{kSecClass, "key"}}, &result), errSecSuccess);
    EXPECT_NE(trustOnly.copyMatching({{kSecClass, kSecClassIdentity}, {kSecReturnRef, true}}, &result), errSecSuccess);
    Pkcs11CertificateKeychain broken([](Error* error) {
        return pkcs11::ModuleList::loadFiles({{"/nonexistent/module.so", "", false}}, error);
    });
    const OSStatus status = broken.copyMatching(
        {{kSecClass, kSecClassCertificate}, {kSecMatchLimit, std::int64_t(10)}, {kSecReturnData, true}}, &result);
    EXPECT_NE(status, errSecSuccess);
    // The load failure must be reported as something other than "nothing found", and statusMessage
    // must have text for it.
    EXPECT_NE(status, errSecItemNotFound);
    EXPECT_FALSE(broken.statusMessage(status).empty());
}

}  // namespace
}  // namespace nuv
