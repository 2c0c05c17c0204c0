// The core's listing and signing over fake tokens.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Lirvane/SmartCard/tests/SmartCardTestSupport.h"

namespace nuv::testing {
namespace {

using security::Array;
using security::Data;

// Drives the smart-card core through SmartCardFixture's run, which takes request JSON text and
// returns answer text, against fake tokens registered with addToken. Each test checks the answer,
// the queries the fake Security API received and the metric records. The list and sign helpers
// build the two requests most tests need, and sign always asks for SHA256 over one fixed hash.
// Identities are keyed as "label;tokenID", and signing must name exactly that key. A test that
// replaces the fixture's platform registers it with Platform::set before adding tokens, so the
// core works against the new fakes.
class SmartCardCore : public SmartCardFixture {
protected:
    std::string list() { return run(R"({"command":"listIdentities"})"); }
    std::string sign(const std::string& identityID) {
        // The hash is 44 base64 characters, which decode to 32 bytes, the length SHA256 demands;
        // any other length would be refused as InvalidHash before a token is consulted.
        nlohmann::json request{{"command", "signHash"}, {"identityID", identityID}, {"hashAlgorithm", "SHA256"},
                               {"hash", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}};
        return run(request.dump());
    }
};

TEST_F(SmartCardCore, ListingAsksEachTokenWithTheSixEntryQuery) {
    addToken("tokA", Array{identityItem("Signer", identity({0xfb, 0xff}))});
    addToken("tokB", Array{identityItem("Signer", identity({1}))});
    // Entries come out sorted by key, and the certificate is the base64 of the DER bytes with its
    // solidus escaped by the writer, so {0xfb, 0xff} appears as "+\/8=".
    EXPECT_EQ(list(),
              "{\n  \"identities\": {\n    \"Signer;tokA\": {\n      \"certificate\": \"+\\/8=\"\n    },\n"
              "    \"Signer;tokB\": {\n      \"certificate\": \"AQ==\"\n    }\n  }\n}");
    // One query goes to each token; only the first is inspected, and its token ID shows that tokA
    // was asked first.
    ASSERT_EQ(platform->api->queries.size(), 2u);
    const security::Dictionary& query = platform->api->queries[0];
    // Exactly six entries, so any extra or missing match key fails here whatever the values below
    // are.
    EXPECT_EQ(query.size(), 6u);
    EXPECT_EQ(*query.at(security::kSecClass).get<std::string>(), security::kSecClassIdentity);
    EXPECT_TRUE(*query.at(security::kSecAttrCanSign).get<bool>());
    EXPECT_EQ(*query.at(security::kSecMatchLimit).get<std::string>(), security::kSecMatchLimitAll);
    EXPECT_TRUE(*query.at(security::kSecReturnAttributes).get<bool>());
    EXPECT_TRUE(*query.at(security::kSecReturnRef).get<bool>());
    EXPECT_EQ(*query.at(security::kSecAttrTokenID).get<std::string>(), "tokA");
    EXPECT_EQ(metrics->records,
              (std::vector<std::string>{"readers|Success|2", "command|ListIdentitiesCommand|Success|"}));
}

TEST_F(SmartCardCore, OddItemsAreSkippedAndUnreadableCertificatesListedEmpty) {
    auto noKey = identity({2});
    // A nonzero private-key status drops the identity from the listing altogether.
    noKey->privateKeyStatus = -25300;
    auto noData = identity({});
    // Without DER bytes, copying the certificate data fails; the identity is still listed, with an
    // empty certificate and an exception record.
    noData->certificate->der.reset();
    auto noCertificate = identity({3});
    // A nonzero certificate status also lists the identity with an empty certificate, but records
    // no exception.
    noCertificate->certificateStatus = -25300;
    // A non-dictionary item, a dictionary with no ref and a ref with no label are all skipped
    // without any record.
    addToken("tok", Array{std::string("not a dictionary"), security::Dictionary{{security::kSecAttrLabel, "no ref"}},
                          security::Dictionary{{security::kSecValueRef, security::ObjectRef(identity({4}))}},
                          identityItem("NoKey", noKey), identityItem("NoData", noData),
                          identityItem("NoCert", noCertificate), identityItem("Good", identity({5}))});
    // Parsing and re-dumping compacts the answer, so the comparison ignores the pretty layout.
    const auto answer = nlohmann::json::parse(list());
    EXPECT_EQ(answer.dump(),
              R"({"identities":{"Good;tok":{"certificate":"BQ=="},"NoCert;tok":{"certificate":""},"NoData;tok":{"certificate":""}}})");
    // The readers record counts the three listed identities, not the one token or its seven items.
    EXPECT_EQ(metrics->records,
              (std::vector<std::string>{"readers|Success|3",
                                        "exception|Identity.getCertificate|Context: SecCertificateCopyDataHelper failed "
                                        "for identity: NoData;tok, Details: Failed to copy certificate data, "
                                        "SecCertificateCopyDataHelper returned nil",
                                        "command|ListIdentitiesCommand|Success|"}));
}

TEST_F(SmartCardCore, FailingQueriesFailTheWholeListing) {
    const struct {
        const char* name;
        security::OSStatus status;
        bool withResult;
        std::vector<std::string> metrics;
    } table[] = {
        {"query fails", -25291, true,
         {"exception|StorageProvider.getIdentitiesForToken|Context: SecItemCopyMatchingHelper failed for token: "
          "tokB, Details: Security framework error, status: -25291",
          "command|ListIdentitiesCommand|Error|UnknownError"}},
        {"no result", 0, false, {"command|ListIdentitiesCommand|Error|UnknownError"}},
    };
    for (const auto& row : table) {
        // Each row gets a fresh platform, registered globally, so the previous row's tokens and
        // results cannot leak into it.
        platform = std::make_shared<FakeSmartCardPlatform>();
        Platform::set<security::SmartCardPlatform>(platform);
        metrics->records.clear();
        addToken("tokA", Array{identityItem("A", identity({1}))});
        // tokB's query returns the row's status, and a failure there discards tokA's identities
        // along with it.
        addToken("tokB", Array{}, row.status);
        // A zero status with no result value also fails the listing, but only the command error is
        // recorded.
        if (!row.withResult) platform->api->tokens["tokB"].result = security::Value{};
        EXPECT_EQ(list(), errorAnswer("UnknownError")) << row.name;
        EXPECT_EQ(metrics->records, row.metrics) << row.name;
    }
}

TEST_F(SmartCardCore, EqualLabelsKeepTheLaterInTheListAndSignWithTheFirst) {
    auto first = identity({1});
    first->key->signature = Data{0xAA};
    auto second = identity({2});
    second->key->signature = Data{0xBB};
    addToken("tok", Array{identityItem("Same", first), identityItem("Same", second)});
    // For a repeated key, the listing keeps the later identity's certificate.
    EXPECT_EQ(nlohmann::json::parse(list()).dump(), R"({"identities":{"Same;tok":{"certificate":"Ag=="}}})");
    // Signing uses the first matching identity, whose signature byte 0xAA encodes as "qg==".
    EXPECT_EQ(sign("Same;tok"), "{\n  \"signatureValue\": \"qg==\"\n}");
}

TEST_F(SmartCardCore, SigningFindsOnlyTheWholeLabel) {
    auto id = identity({1});
    id->key->signature = Data{1, 2, 3};
    addToken("pkcs11:token=Card", Array{identityItem("Signer", id)});
    // A wrong letter case, a missing or different token, an empty ID, a trailing separator or a
    // leading blank must all miss, because the key matches only as the whole text.
    for (const char* forged : {"signer;pkcs11:token=Card", "Signer", "Signer;pkcs11:token=Other", "",
                               "Signer;pkcs11:token=Card;", " Signer;pkcs11:token=Card"}) {
        metrics->records.clear();
        EXPECT_EQ(sign(forged), errorAnswer("IdentityNotFound")) << forged;
        EXPECT_EQ(metrics->records, std::vector<std::string>{"command|SignHashCommand|Error|IdentityNotFound"});
    }
    EXPECT_EQ(sign("Signer;pkcs11:token=Card"), "{\n  \"signatureValue\": \"AQID\"\n}");
    // A SHA256 request on an RSA key signs with PKCS#1 v1.5 SHA256, and exactly once across all
    // attempts, which shows that none of the forged IDs reached signing.
    EXPECT_TRUE(platform->api->signedWith.size() == 1 &&
                platform->api->signedWith[0] == security::kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256);
}

TEST(SmartCardTypedArray, KeepsOnlyTheWantedKind) {
    // toTypedArray keeps, in order, only the elements of the requested type: of these four values,
    // the two dictionaries.
    security::Value mixed(Array{security::Dictionary{{"a", 1LL}}, std::string("x"), 5LL, security::Dictionary{}});
    auto dictionaries = security::toTypedArray<security::Dictionary>(mixed);
    ASSERT_EQ(dictionaries.size(), 2u);
    EXPECT_EQ(dictionaries[0].count("a"), 1u);
    // A value that is not an array yields an empty result rather than an error.
    EXPECT_TRUE(security::toTypedArray<security::Dictionary>(security::Value(std::string("no array"))).empty());
}

}  // namespace
}  // namespace nuv::testing
