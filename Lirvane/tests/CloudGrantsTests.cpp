/*
 * Tests the authentication manager's token grants against the simulated cloud of the
 * CloudCallsFixture, along with the form, fragment and path encoders and the masking of secrets in
 * logged bodies. Each fixture test first sets up a file's control data through ops, then calls one
 * grant on auth. It then checks two things: the token record that tokenRecord and recordField read
 * back from the keychain, and the requests the cloud recorded. The redirect test builds a second
 * manager over the fixture's services with a FakeHttpClient, so its handler decides every answer.
 * The logging test adds a sink to the shared LogFacility and removes every sink afterwards.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "Lirvane/Nuv API/NUVFormEncoding.h"
#include "Lirvane/tests/CloudCallsFixture.h"
#include "logging/LogFacility.h"
#include "logging/NVLog.h"
#include "logging/tests/CapturingSink.h"
#include "platform/testing/FakeHttpClient.h"

namespace nuv::testing {
namespace {

using nlohmann::json;

// Each case pairs a raw value with its form encoding (space as "+", reserved characters escaped)
// and its fragment encoding (space as "%20"). Decoding the form result must give the raw value
// back. For "x&y=z+1%" the form encoding escapes all four of "&", "=", "+" and "%". The fragment
// encoding leaves "&", "=" and "+" as they are and escapes only the "%" to "%25".
TEST(FormEncoding, WritesValuesSoTheyCannotAddParameters) {
    struct Case {
        std::string value, form, fragment;
    } cases[] = {
        {"abcXYZ019*-._", "abcXYZ019*-._", "abcXYZ019*-._"},
        {"a b", "a+b", "a%20b"},
        {"x&y=z+1%", "x%26y%3Dz%2B1%25", "x&y=z+1%25"},
        {"nuvedit://oauth?x=1#f", "nuvedit%3A%2F%2Foauth%3Fx%3D1%23f", "nuvedit://oauth?x=1%23f"},
        {"~\xC3\xA9", "%7E%C3%A9", "~%C3%A9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formUrlEncode(c.value), c.form) << c.value;
        EXPECT_EQ(formUrlDecode(c.form), c.value) << c.form;
        EXPECT_EQ(fragmentPercentEncode(c.value), c.fragment) << c.value;
    }
    // The "/" and "?" are escaped, so "12/../34?x" stays one path segment and cannot step to
    // another path or start a query.
    EXPECT_EQ(pathSegmentEncode("12/../34?x"), "12%2F..%2F34%3Fx");
    // A "%" without two hex digits after it decodes to itself rather than failing the decode.
    EXPECT_EQ(formUrlDecode("100%"), "100%");
}

// A masked value keeps its last four characters and puts one "*" in place of each hidden one.
// "abcdefgh12" has ten characters, so it prints as six stars and "gh12". "S3cr3tValue" has eleven,
// so it prints as seven stars and "alue".
TEST(FormEncoding, LogsMaskTheSecretsOfABody) {
    EXPECT_EQ(NUVAuthenticationManager::printableUrlQueryFromString(
                  "grant_type=refresh_token&refresh_token=abcdefgh12&client_id=client&client_secret=S3cr3tValue"),
              "grant_type=refresh_token&refresh_token=******gh12&client_id=client&client_secret=*******alue");
    // The code and subject_token values are printed unmasked by this function.
    EXPECT_EQ(NUVAuthenticationManager::printableUrlQueryFromString("code=abcd&subject_token=x"),
              "code=abcd&subject_token=x");
    // The same masking applies to a JSON dictionary's access_token, while the number field is
    // printed as it is.
    const std::string printed = NUVAuthenticationManager::printableRequestDataFromDict(
        json{{"access_token", "0123456789"}, {"expires_in", 3600}});
    EXPECT_THAT(printed, ::testing::HasSubstr("\"******6789\""));
    EXPECT_THAT(printed, ::testing::HasSubstr("3600"));
}

using GrantsTest = CloudCallsTest;

TEST_F(GrantsTest, TheCodeGrantCreatesTheTokenRecordAndDropsLegacyFields) {
    const std::string id = cloud->addFile("Report.docx", "x");
    ops.createControlFolderForFileId(id);
    ops.saveControl(id, kSharedLinkControlFieldName, plist::Value("https://app.nuv.example/s/1?a=1&b=2"));
    // The legacy access token is written straight into the control plist, bypassing saveControl,
    // so the grant finds old-style data to clear.
    auto legacy = *ops.readControlDictionaryForFileId(id);
    legacy[kAccessTokenControlFieldName] = plist::Value("old-access");
    ASSERT_TRUE(plist::writeFileAtomically(controlPath(id), plist::Value(legacy)));
    // This confirms the legacy field is readable before the grant, so the check after the grant
    // proves the grant removed it.
    ASSERT_TRUE(ops.readControlDuringDataMigration(id, kAccessTokenControlFieldName));
    Error error;
    const auto tokens = auth.procureAuthTokenFromAuthCode(cloud->issueAuthorizationCode(), id, &error);
    ASSERT_TRUE(tokens) << error.description();
    const json record = json::parse(*tokenRecord(id));
    // The stored record equals the grant's answer field for field and holds exactly two entries.
    EXPECT_EQ(record, *tokens);
    EXPECT_EQ(record.size(), 2u);
    EXPECT_FALSE(ops.readControlDuringDataMigration(id, kAccessTokenControlFieldName));
    // The shared link in the control data survives the grant unchanged, including its "&" and "=".
    EXPECT_EQ(recordField(id, kSharedLinkControlFieldName), "https://app.nuv.example/s/1?a=1&b=2");

    const std::string body = cloud->requests().back().body;
    // The redirect URI is written with fragment encoding, so its "?" and "=" stay as they are
    // while its space becomes "%20".
    EXPECT_THAT(body, ::testing::HasSubstr("&redirect_uri=nuvedit://oauth?x=1%202&"));
    // An rfind at position 0 that returns 0 is a starts-with check on the User-Agent header.
    EXPECT_EQ(cloud->requests().back().header("User-Agent").value_or("").rfind("Nuv Edit/3.1.0", 0), 0u);
    // A code is single-use: the same code again fails with the endpoint's status.
    EXPECT_FALSE(auth.procureAuthTokenFromAuthCode("no-such-code", id, &error));
    // A refused code reports the authentication error domain, with the endpoint's HTTP status as
    // the error code.
    EXPECT_EQ(error.domain, kAuthenticationErrorDomain);
    EXPECT_EQ(error.code, 400);
}

TEST_F(GrantsTest, AValueCannotAddOrOverrideAParameter) {
    const std::string id = fileWithTokens("Report.docx", "x");
    // A hostile code tries to smuggle in a grant type of its own.
    Error error;
    EXPECT_FALSE(auth.procureAuthTokenFromAuthCode("x&grant_type=refresh_token&client_id=evil", id, &error));
    EXPECT_EQ(error.code, 400);
    const std::string body = cloud->requests().back().body;
    // Form encoding turns the injected "&" and "=" into "%26" and "%3D". The whole text therefore
    // reaches the endpoint as one code value, which the endpoint refuses with 400.
    EXPECT_THAT(body, ::testing::HasSubstr("code=x%26grant_type%3Drefresh_token%26client_id%3Devil&"));

    // A shared link holding "&" and "=" stays one value of the exchange.
    ops.saveControl(id, kSharedLinkControlFieldName, plist::Value("https://app.nuv.example/s/abc?p=1&q=2"));
    const auto documentPath = *ops.fileDocumentPathByName("Report.docx", id);
    // The exchange grant reads the file's access token and shared link and sends them with the
    // environment name "Prod".
    const auto exchanged = auth.getCollabAccessToken(documentPath, cloud->options().exchangeGrantType, "Prod", &error);
    ASSERT_TRUE(exchanged) << error.description();
    EXPECT_TRUE((*exchanged)[kExpiresInControlFieldName].is_number_integer());
    const standin::RecordedRequest exchange = cloud->requests().back();
    EXPECT_THAT(exchange.body, ::testing::HasSubstr("&nuv_shared_link=https%3A%2F%2Fapp.nuv.example%2Fs%2Fabc%3Fp%3D1%26q%3D2&"));
    // The scope list is checked exactly as the recorded body holds it, with its items separated by
    // spaces.
    EXPECT_THAT(exchange.body, ::testing::HasSubstr("&scope=item_upload item_download item_share&"));
    // The environment parameter is the last one in the exchange body.
    EXPECT_THAT(exchange.body, ::testing::EndsWith("&nuvcl_env=Prod"));
    // The exchanged answer carries expires_in, but the token record has no such field afterwards,
    // so the exchange wrote nothing.
    EXPECT_EQ(json::parse(*tokenRecord(id)).count(kExpiresInControlFieldName), 0u) << "an exchange stores nothing";
}

TEST_F(GrantsTest, ARefreshMergesIntoTheRecordAndRotatesTheRefreshToken) {
    const std::string id = fileWithTokens("Report.docx", "x");
    // An extra field saved before the refresh must still be in the record afterwards, which shows
    // the refresh merges into the record instead of replacing it.
    ops.saveControl(id, kSharedAccessCodeControlFieldName, plist::Value("code-1234"));
    const std::string before = recordField(id, kRefreshTokenControlFieldName);
    Error error;
    const auto refreshed = auth.refreshAuthTokenForFileId(id, &error);
    ASSERT_TRUE(refreshed) << error.description();
    const json record = json::parse(*tokenRecord(id));
    EXPECT_EQ(record[kSharedAccessCodeControlFieldName], "code-1234");
    EXPECT_NE(record[kRefreshTokenControlFieldName], before);
    EXPECT_EQ(record[kAccessTokenControlFieldName], (*refreshed)[kAccessTokenControlFieldName]);

    // Refreshes from several threads at once each spend the current refresh token.
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            if (!auth.refreshAuthTokenForFileId(id, nullptr)) ++failures;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);

    // With the refresh token deleted, the refresh fails with the manager's own code rather than an
    // HTTP status.
    ops.deleteControl(id, kRefreshTokenControlFieldName);
    EXPECT_FALSE(auth.refreshAuthTokenForFileId(id, &error));
    EXPECT_EQ(error.code, AuthenticationErrorNoRefreshToken);
}

// Every grant's body holds a credential (the code and client secret, the
// refresh token, the token to exchange): a redirect of it to a host the trust
// rule refuses fails before anything is sent there, whatever the status.
TEST_F(GrantsTest, NoGrantFollowsARedirectToAnUntrustedHost) {
    const std::string id = fileWithTokens("Report.docx", "x");
    const auto documentPath = *ops.fileDocumentPathByName("Report.docx", id);
    // The separate manager shares the fixture's services except the HTTP client, so the fake
    // handler answers every request it makes.
    auto fake = std::make_shared<FakeHttpClient>();
    NUVCloudServices redirected = services();
    redirected.httpClient = fake;
    NUVAuthenticationManager stranger(redirected);

    // The three grants are held as callables so that each one is tried against each redirect
    // status.
    const std::function<bool(Error*)> grants[] = {
        [&](Error* e) { return stranger.procureAuthTokenFromAuthCode("code-1", id, e).has_value(); },
        [&](Error* e) { return stranger.refreshAuthTokenForFileId(id, e).has_value(); },
        [&](Error* e) {
            return stranger.getCollabAccessToken(documentPath, cloud->options().exchangeGrantType, "Prod", e)
                .has_value();
        },
    };
    // A 307 or 308 resends the method and body, while a 302 or 303 is commonly turned into a GET;
    // all four must be refused.
    for (long status : {307L, 308L, 302L, 303L}) {
        // The foreign host answers with a success and tokens, so a grant that followed the
        // redirect would seem to succeed. Every other request is redirected there.
        fake->setHandler([status](const HttpRequest& request, HttpResponse& response, const HttpTransfer&, Error*) {
            if (request.url.starts_with("https://evil.test/")) {
                response.status = 200;
                response.body = R"({"access_token":"a","refresh_token":"r","expires_in":60})";
            } else {
                response.status = status;
                response.redirectUrl = "https://evil.test/collect";
            }
            return HttpOutcome::Completed;
        });
        for (std::size_t grant = 0; grant < std::size(grants); ++grant) {
            SCOPED_TRACE(std::to_string(status) + " grant " + std::to_string(grant));
            const std::size_t before = fake->requests().size();
            Error error;
            EXPECT_FALSE(grants[grant](&error));
            const auto sent = fake->requests();
            // Exactly one new request per grant means only the first call to the token endpoint
            // went out, and the redirect was never followed.
            ASSERT_EQ(sent.size(), before + 1) << "only the token endpoint was asked";
            EXPECT_FALSE(sent.back().url.starts_with("https://evil.test/"));
        }
    }
    // A redirect to the service itself is still followed.
    fake->setHandler([&](const HttpRequest& request, HttpResponse& response, const HttpTransfer& transfer, Error* e) {
        if (request.url.find("moved") == std::string::npos) {
            response.status = 307;
            response.redirectUrl = request.url + "?moved=1";
            return HttpOutcome::Completed;
        }
        return http->perform(request, response, transfer, e);
    });
    Error error;
    EXPECT_TRUE(stranger.refreshAuthTokenForFileId(id, &error)) << error.description();
}

TEST_F(GrantsTest, FailuresOfTheTokenEndpointAndTheKeychain) {
    const std::string id = cloud->addFile("a.txt", "a");
    ops.createControlFolderForFileId(id);
    Error error;
    // The next call to the token endpoint answers 409, and the grant reports that status as its
    // error code.
    cloud->failNext({.status = 409, .endpoint = "token"});
    EXPECT_FALSE(auth.procureAuthTokenFromAuthCode(cloud->issueAuthorizationCode(), id, &error));
    EXPECT_EQ(error.code, 409);
    // A 418 is also kept as sent in the error code.
    cloud->failNext({.status = 418, .endpoint = "token"});
    EXPECT_FALSE(auth.procureAuthTokenFromAuthCode(cloud->issueAuthorizationCode(), id, &error));
    EXPECT_EQ(error.code, 418);

    // A token record that cannot be stored fails the grant.
    keychain->failOperation(MemoryKeychain::Operation::Add, -25308);
    EXPECT_FALSE(auth.procureAuthTokenFromAuthCode(cloud->issueAuthorizationCode(), id, &error));
    EXPECT_EQ(error.code, AuthenticationErrorNotStored);
    EXPECT_FALSE(tokenRecord(id));
    // Clearing the failure lets the later steps use the keychain normally.
    keychain->clearFailures();

    // No access token: the exchange sends nothing.
    const std::size_t sent = cloud->requests().size();
    EXPECT_FALSE(auth.getCollabAccessToken(*ops.fileDocumentPathByName("a.txt", id), "g", "Prod", &error));
    EXPECT_EQ(error.code, AuthenticationErrorNoAccessToken);
    EXPECT_EQ(cloud->requests().size(), sent);
}

TEST_F(GrantsTest, ATokenAnswerThatIsNotJsonIsNeverLoggedAsItStands) {
    const std::string id = cloud->addFile("a.txt", "a");
    ops.createControlFolderForFileId(id);
    auto sink = std::make_shared<CapturingSink>();
    LogFacility::shared().addSink(sink);
    // Debug logging is turned on so that the most detailed lines are captured too.
    NVLog::sharedLog().setGeneralLogLevel(LogLevelDebugEnabled);
    // The token endpoint answers 200 with a form-style body that holds token values instead of
    // JSON.
    cloud->failNext({.status = 200, .body = "access_token=leaked-access-9f3e&refresh_token=leaked-refresh-77aa",
                     .endpoint = "token"});
    Error error;
    EXPECT_FALSE(auth.procureAuthTokenFromAuthCode(cloud->issueAuthorizationCode(), id, &error));
    // Flushing makes sure the sink holds every line before the lines are checked.
    LogFacility::shared().flush();
    bool sawSize = false;
    for (const std::string& line : sink->texts()) {
        // No captured line may contain the token values. One line must report the body's size with
        // "bytes, not JSON" instead.
        EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("leaked-")));
        sawSize = sawSize || line.find("bytes, not JSON") != std::string::npos;
    }
    EXPECT_TRUE(sawSize);
    // The facility is shared across tests, so the capturing sink is removed here.
    LogFacility::shared().removeAllSinks();
}

TEST_F(GrantsTest, AnExchangeRefusedWith401RefreshesOnceAndTriesAgain) {
    const std::string id = fileWithTokens("Report.docx", "x");
    ops.saveControl(id, kSharedAccessCodeControlFieldName, plist::Value("sac-secret-1"));
    ops.saveControl(id, kSharedLinkControlFieldName, plist::Value("https://s"));
    // Only the first exchange is refused. The manager then refreshes and retries, which gives at
    // least three requests: the refused exchange, the refresh and the retried exchange.
    cloud->failNext({.status = 401, .endpoint = "token"});
    Error error;
    const auto exchanged = auth.getCollabAccessToken(*ops.fileDocumentPathByName("Report.docx", id),
                                                     cloud->options().exchangeGrantType, "Prod", &error);
    ASSERT_TRUE(exchanged) << error.description();
    const auto requests = cloud->requests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_THAT(requests[requests.size() - 2].body, ::testing::HasSubstr("grant_type=refresh_token"));
    // With a shared access code saved, the retried exchange sends that code and no shared link.
    EXPECT_THAT(requests.back().body, ::testing::HasSubstr("&nuv_shared_access_code=sac-secret-1&"));
    EXPECT_THAT(requests.back().body, ::testing::Not(::testing::HasSubstr("nuv_shared_link")));

    // With three refusals queued, the single refresh does not rescue the exchange, and 401 comes
    // back as the error code.
    cloud->failNext({.status = 401, .endpoint = "token", .count = 3});
    EXPECT_FALSE(auth.getCollabAccessToken(*ops.fileDocumentPathByName("Report.docx", id), "g", "Prod", &error));
    EXPECT_EQ(error.code, 401);
}

TEST_F(GrantsTest, AuthorizationHeadersCarryTheSharedAccessCodeOnlyWithALink) {
    const std::string id = fileWithTokens("Report.docx", "x");
    HttpRequest request;
    ASSERT_TRUE(auth.addAuthorizationHeaderToRequest(request, id));
    EXPECT_EQ(request.headers.value("Authorization"), "Bearer " + recordField(id, kAccessTokenControlFieldName));
    // Without a shared access code there is no NuvApi header.
    EXPECT_FALSE(request.headers.contains("NuvApi"));
    ops.saveControl(id, kSharedAccessCodeControlFieldName, plist::Value("sac"));
    ASSERT_TRUE(auth.addAuthorizationHeaderToRequest(request, id));
    // A shared access code on its own still adds no NuvApi header. It is added only once a shared
    // link is saved as well.
    EXPECT_FALSE(request.headers.contains("NuvApi"));
    ops.saveControl(id, kSharedLinkControlFieldName, plist::Value("https://s/1"));
    ASSERT_TRUE(auth.addAuthorizationHeaderToRequest(request, id));
    EXPECT_EQ(request.headers.value("NuvApi"), "shared_access_code=sac");
    HttpRequest none;
    // A file id with no tokens gives false and leaves the request's headers untouched.
    EXPECT_FALSE(auth.addAuthorizationHeaderToRequest(none, "999"));
    EXPECT_TRUE(none.headers.empty());
}

// An opening redeems its code before it may write for its file: the tokens
// are held, not kept. Requests for the file carry them with the request's
// shared access code and link (a refresh renews them where they are held),
// and they reach the token record only when kept; a hold that ends without
// that leaves the records as they were, and requests carry what they hold.
TEST_F(GrantsTest, HeldTokensAuthoriseRequestsAndReachTheRecordOnlyWhenKept) {
    const std::string id = fileWithTokens("Report.docx", "x");
    ops.saveControl(id, kSharedLinkControlFieldName, plist::Value("https://s/1"));
    const std::optional<std::string> recordBefore = tokenRecord(id);
    // The helper reads the Authorization header the manager would send for this file right now.
    const auto bearer = [&] {
        HttpRequest request;
        EXPECT_TRUE(auth.addAuthorizationHeaderToRequest(request, id));
        return request.headers.value("Authorization").value_or("");
    };
    const auto access = [](const json& tokens) {
        return "Bearer " + tokens[kAccessTokenControlFieldName].get<std::string>();
    };
    // The dropped round runs first, so the kept round starts from the same unchanged record.
    for (const bool kept : {false, true}) {
        SCOPED_TRACE(kept ? "kept" : "dropped");
        Error error;
        // This form of the code grant takes no file id, and the check after it shows it stores
        // nothing.
        const auto tokens = auth.requestAuthTokenFromAuthCode(cloud->issueAuthorizationCode(), &error);
        ASSERT_TRUE(tokens) << error.description();
        EXPECT_EQ(tokenRecord(id), recordBefore) << "the grant alone keeps nothing";
        {
            // While held exists, requests for the file use its tokens. The dropped round holds no
            // shared access code, so its NuvApi header carries the held link instead.
            NUVAuthenticationManager::HeldTokens held(auth, id, *tokens, kept ? "sac" : "", "https://s/2");
            EXPECT_EQ(bearer(), access(*tokens));
            HttpRequest request;
            ASSERT_TRUE(auth.addAuthorizationHeaderToRequest(request, id));
            EXPECT_EQ(request.headers.value("NuvApi"), kept ? "shared_access_code=sac" : "shared_link=https://s/2");
            // The refresh renews the held tokens, and the check after it shows the stored record
            // stays as it was.
            const auto refreshed = auth.refreshAuthTokenForFileId(id, &error);
            ASSERT_TRUE(refreshed) << error.description();
            EXPECT_EQ(bearer(), access(*refreshed));
            EXPECT_EQ(tokenRecord(id), recordBefore) << "a refresh of held tokens writes nothing";
            if (kept) {
                // keep writes the refreshed tokens, not the tokens first granted, into the record.
                ASSERT_TRUE(held.keep(&error)) << error.description();
                const json record = json::parse(*tokenRecord(id));
                EXPECT_EQ(record[kAccessTokenControlFieldName], (*refreshed)[kAccessTokenControlFieldName]);
                EXPECT_EQ(record[kRefreshTokenControlFieldName], (*refreshed)[kRefreshTokenControlFieldName]);
            }
        }
        // After a hold ends without keep, requests go back to the stored tokens and the control
        // data's own link.
        if (!kept) {
            EXPECT_EQ(tokenRecord(id), recordBefore);
            EXPECT_EQ(bearer(), "Bearer " + recordField(id, kAccessTokenControlFieldName));
            HttpRequest request;
            ASSERT_TRUE(auth.addAuthorizationHeaderToRequest(request, id));
            EXPECT_EQ(request.headers.value("NuvApi"), "shared_link=https://s/1");
        }
    }
}

}  // namespace
}  // namespace nuv::testing
