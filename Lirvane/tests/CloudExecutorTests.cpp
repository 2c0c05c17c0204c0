#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "Lirvane/Nuv API/NUVV2APIRequest.h"
#include "Lirvane/tests/CloudCallsFixture.h"
#include "logging/Encryption.h"
#include "platform/testing/FakeHttpClient.h"
#include "platform/testing/LoopbackHttpServer.h"

namespace nuv::testing {
namespace {

using namespace std::chrono_literals;

class ExecutorFixture : public CloudCallsTest {
protected:
    NUVV2APIResponse run(const std::string& path, const std::string& fileId, std::chrono::milliseconds timeout = 5s,
                         std::shared_ptr<HttpCancellation> cancellation = nullptr) {
        HttpRequest request;
        request.url = cloud->origin() + path;
        auth.addAuthorizationHeaderToRequest(request, fileId);
        NUVV2APIRequest executor(request, timeout, fileId, services(), &auth);
        executor.setPollInterval(50ms);
        executor.setCancellation(std::move(cancellation));
        return executor.executeRequest();
    }
    std::size_t tokenRequests() const {
        std::size_t count = 0;
        for (const auto& r : cloud->requests()) count += r.endpoint == "token";
        return count;
    }
};

TEST_F(ExecutorFixture, AnswersComeBackWhateverTheirStatus) {
    const std::string id = fileWithTokens("Report.docx", "content");
    NUVV2APIResponse ok = run("/2.0/files/" + id + "/content", id);
    EXPECT_FALSE(ok.error);
    EXPECT_TRUE(ok.task);
    EXPECT_EQ(ok.responseData, "content");
    NUVV2APIResponse missing = run("/2.0/files/1/content", id);
    EXPECT_FALSE(missing.error);
    EXPECT_EQ(missing.response->status, 404);

    // Nothing listens: a failed transfer without an answer.
    HttpRequest request;
    request.url = "http://127.0.0.1:9/";
    NUVV2APIRequest executor(request, 5s, id, services(), &auth);
    NUVV2APIResponse failed = executor.executeRequest();
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->domain, kNUVV2APIRequestErrorDomain);
    EXPECT_EQ(failed.error->code, NUVV2APIRequestErrorTransfer);
    EXPECT_FALSE(failed.response);
}

TEST_F(ExecutorFixture, AStalledTransferTimesOutWithProgressAndItsBytesSoFar) {
    const std::string id = fileWithTokens("big.bin", std::string(200000, 'b'));
    cloud->failNext({.endpoint = "content", .stall = true});
    const auto start = std::chrono::steady_clock::now();
    NUVV2APIResponse stalled = run("/2.0/files/" + id + "/content", id, 600ms);
    // Ended by its time limit, not by the stall (ten minutes); the bound is
    // wide for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_TRUE(stalled.error);
    EXPECT_EQ(stalled.error->code, NUVV2APIRequestErrorTimedOut);
    EXPECT_EQ(stalled.error->message, "Download timed out");
    EXPECT_EQ(stalled.responseData.size(), 100000u);
    EXPECT_EQ(stalled.response->status, 200);
    loop->runPending();
    const auto changes = transferRows->changes();
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back(), "update " + id + " 100000/200000");

    // A cancelled run ends at once as a failed transfer.
    cloud->failNext({.endpoint = "content", .stall = true});
    auto cancellation = std::make_shared<HttpCancellation>();
    std::thread canceller([cancellation] {
        std::this_thread::sleep_for(200ms);
        cancellation->cancel();
    });
    const auto cancelStart = std::chrono::steady_clock::now();
    NUVV2APIResponse cancelled = run("/2.0/files/" + id + "/content", id, 120s, cancellation);
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - cancelStart, 30s) << "ended long before its time limit";
    ASSERT_TRUE(cancelled.error);
    EXPECT_EQ(cancelled.error->code, NUVV2APIRequestErrorTransfer);
}

TEST_F(ExecutorFixture, AnInvalidTokenIsRefreshedOnceAndTheRequestRunAgain) {
    const std::string id = fileWithTokens("Report.docx", "content");
    const std::string oldToken = recordField(id, kAccessTokenControlFieldName);
    cloud->expireAccessTokens();
    NUVV2APIResponse renewed = run("/2.0/files/" + id, id);
    EXPECT_FALSE(renewed.error);
    EXPECT_EQ(renewed.response->status, 200);
    const std::string newToken = recordField(id, kAccessTokenControlFieldName);
    EXPECT_NE(newToken, oldToken);
    EXPECT_EQ(cloud->requests().back().header("Authorization"), "Bearer " + newToken);

    struct Case {
        std::string challenge;
        bool refreshes;
    } cases[] = {{standin::invalidTokenChallenge(), true},
                 {"", true},
                 {"Bearer realm=\"Service\", error=\"insufficient_scope\"", false}};
    for (const Case& c : cases) {
        const std::size_t before = tokenRequests();
        cloud->failNext({.status = 401, .wwwAuthenticate = c.challenge, .endpoint = "info", .count = 2});
        NUVV2APIResponse answer = run("/2.0/files/" + id, id);
        EXPECT_EQ(answer.response->status, 401) << c.challenge;
        EXPECT_FALSE(answer.error) << c.challenge;
        EXPECT_EQ(tokenRequests() - before, c.refreshes ? 1u : 0u) << c.challenge;
        cloud->clearFailures();
    }

    // A refresh that fails returns the 401 with the refresh's error.
    ops.deleteControl(id, kRefreshTokenControlFieldName);
    cloud->expireAccessTokens();
    NUVV2APIResponse refused = run("/2.0/files/" + id, id);
    EXPECT_EQ(refused.response->status, 401);
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->domain, kAuthenticationErrorDomain);
    EXPECT_EQ(refused.error->code, AuthenticationErrorNoRefreshToken);
}

TEST_F(ExecutorFixture, RedirectsAreAuthorisedAgainAndOnlyTowardTrustedTargets) {
    const std::string id = fileWithTokens("Report.docx", "content");
    const std::string token = recordField(id, kAccessTokenControlFieldName);
    standin::CloudStandin foreign({.dataFolder = root.path() / "foreign"});
    cloud->failNext({.status = 302, .noBody = true, .location = foreign.origin() + "/check", .endpoint = "info"});
    NUVV2APIResponse away = run("/2.0/files/" + id, id);
    EXPECT_EQ(away.response->status, 200);
    ASSERT_FALSE(foreign.requests().empty());
    EXPECT_FALSE(foreign.requests().back().header("Authorization"));

    cloud->failNext({.status = 307, .noBody = true, .location = cloud->origin() + "/2.0/users/me", .endpoint = "info"});
    NUVV2APIResponse home = run("/2.0/files/" + id, id);
    EXPECT_EQ(home.response->status, 200);
    EXPECT_EQ(cloud->requests().back().endpoint, "user");
    EXPECT_EQ(cloud->requests().back().header("Authorization"), "Bearer " + token);

    // Once a hop has left the trusted targets, no later hop of the chain is
    // authorised, not even one back at the service at the path the other host
    // chose (which then answers 401 as to anyone, without a refresh).
    ops.saveControl(id, kSharedLinkControlFieldName, plist::Value("https://s/1"));
    ops.saveControl(id, kSharedAccessCodeControlFieldName, plist::Value("sac-secret"));
    struct Chain {
        long away, back;
    } chains[] = {{302, 302}, {307, 308}, {303, 301}};
    for (const Chain& chain : chains) {
        SCOPED_TRACE(std::to_string(chain.away) + " away, " + std::to_string(chain.back) + " back");
        const std::size_t seen = cloud->requests().size();
        const std::size_t grants = tokenRequests();
        cloud->failNext({.status = chain.away, .noBody = true, .location = foreign.origin() + "/check",
                         .endpoint = "info"});
        foreign.failNext({.status = chain.back, .noBody = true, .location = cloud->origin() + "/2.0/users/me",
                          .endpoint = "check"});
        NUVV2APIResponse back = run("/2.0/files/" + id, id);
        EXPECT_EQ(back.response->status, 401);
        EXPECT_FALSE(foreign.requests().back().header("Authorization"));
        EXPECT_FALSE(foreign.requests().back().header("NuvApi"));
        const auto requests = cloud->requests();
        ASSERT_EQ(requests.size(), seen + 2);
        EXPECT_EQ(requests[seen].header("NuvApi"), "shared_access_code=sac-secret") << "the first hop has both";
        EXPECT_EQ(requests[seen + 1].endpoint, "user");
        EXPECT_FALSE(requests[seen + 1].header("Authorization"));
        EXPECT_FALSE(requests[seen + 1].header("NuvApi"));
        EXPECT_EQ(tokenRequests(), grants);
    }

    // Without a stored access token the redirect is not followed.
    cloud->failNext({.status = 302, .noBody = true, .location = cloud->origin() + "/check", .endpoint = "info"});
    NUVV2APIResponse unauthorised = run("/2.0/files/" + id, "no-such-file");
    EXPECT_EQ(unauthorised.response->status, 302);
}

// The REST calls that send a body (an upload: the document and its SHA-1; a
// preflight: the file's name and size) follow a redirect only to a target
// the trust rule accepts; toward any other the call fails before anything is
// sent there, whether the redirect keeps the method and body (307, 308).
TEST_F(ExecutorFixture, UploadsAndPreflightsFollowARedirectOnlyToATrustedTarget) {
    const std::string id = fileWithTokens("Report.docx", "v1");
    NUVV2Api api(services(), &auth);
    api.setRetryDelay(10ms);
    api.setConnectivityDelays(10ms, 10ms);
    const std::string document = "the user's private document";
    const std::string uploadURL = NUVV2Api::uploadURLForFile(*config, id)->absoluteString();
    const auto upload = [&] {
        return api.uploadNewVersionForFileID(id, document, Encryption::calculateSHA1ofData(document), "Report.docx",
                                             std::nullopt, uploadURL, nullptr).has_value();
    };
    const auto preflight = [&] { return api.preflightNewVersionForFileID(id, 4711, "Report.docx", nullptr).has_value(); };
    standin::CloudStandin foreign({.dataFolder = root.path() / "foreign"});
    struct Call {
        const char* endpoint;
        std::function<bool()> run;
    } calls[] = {{"upload", upload}, {"preflight", preflight}};
    for (long status : {307L, 308L}) {
        for (const Call& call : calls) {
            SCOPED_TRACE(std::to_string(status) + " " + call.endpoint);
            cloud->failNext({.status = status, .noBody = true, .location = foreign.origin() + "/collect",
                             .endpoint = call.endpoint});
            EXPECT_FALSE(call.run());
            EXPECT_TRUE(foreign.requests().empty()) << "nothing reached the other host";
            cloud->clearFailures();
        }
    }
    // Toward the service itself the redirect is followed, body and all.
    for (const Call& call : calls) {
        SCOPED_TRACE(call.endpoint);
        cloud->failNext({.status = 307, .noBody = true, .location = call.endpoint == std::string("upload")
                                                                        ? uploadURL
                                                                        : NUVV2Api::preflightURLForFile(*config, id)
                                                                              ->absoluteString(),
                         .endpoint = call.endpoint});
        EXPECT_TRUE(call.run());
    }
    EXPECT_EQ(cloud->content(id), document);

    // An upload sent on as a GET (303) loses its body and every field that
    // described it: a further redirect to another host takes none of them,
    // the document's SHA-1 (its "Content-MD5") included.
    cloud->failNext({.status = 303, .noBody = true, .location = cloud->origin() + "/2.0/users/me",
                     .endpoint = "upload"});
    cloud->failNext({.status = 302, .noBody = true, .location = foreign.origin() + "/collect", .endpoint = "user"});
    EXPECT_FALSE(upload());
    ASSERT_EQ(foreign.requests().size(), 1u);
    const standin::RecordedRequest arrived = foreign.requests().back();
    EXPECT_EQ(arrived.method, "GET");
    EXPECT_EQ(arrived.bodyLength, 0u);
    for (const char* name : {"Authorization", "Content-MD5", "Content-Type"}) {
        EXPECT_FALSE(arrived.header(name)) << name;
    }
}

// Only a content download holds an answer beyond the memory cap: an upload
// answered, or redirected, with an endless body fails with the size error
// as any API answer does, instead of taking memory until its time-out.
TEST_F(ExecutorFixture, OnlyADownloadHeldInMemoryPassesTheMemoryCap) {
    const std::string id = fileWithTokens("Report.docx", "v1");
    auto forwarding = std::make_shared<FakeHttpClient>();
    std::vector<std::int64_t> errorCodes;
    forwarding->setHandler([&](const HttpRequest& request, HttpResponse& response, const HttpTransfer& transfer,
                               Error* error) {
        const HttpOutcome outcome = http->perform(request, response, transfer, error);
        if (request.method == "POST") errorCodes.push_back(outcome == HttpOutcome::Completed ? 0 : error->code);
        return outcome;
    });
    NUVCloudServices forwarded = services();
    forwarded.httpClient = forwarding;
    NUVV2Api api(forwarded, &auth);
    api.setRetryDelay(10ms);
    api.setConnectivityDelays(10ms, 10ms);

    // Longer than the cap, with no announced length: endless as far as the
    // client can tell until the cap.
    const std::uint64_t pastTheCap = kDefaultHttpMemoryLimit + 8 * 1024 * 1024;
    for (long status : {201L, 307L}) {
        SCOPED_TRACE(status);
        LoopbackHttpServer endless([&](const auto&) {
            LoopbackHttpServer::Reply reply{status, {{"Location", cloud->uploadBaseURL() + "files/" + id + "/content"}}};
            reply.announceLength = false;
            reply.patternLength = pastTheCap;
            return reply;
        });
        errorCodes.clear();
        EXPECT_FALSE(api.uploadNewVersionForFileID(id, "a save", "sha1", "Report.docx", std::nullopt,
                                                   endless.url("/upload"), nullptr));
        EXPECT_EQ(errorCodes, std::vector<std::int64_t>{URLErrorDataLengthExceedsMaximum});
    }
    // A download held in memory is not capped.
    errorCodes.clear();
    const std::string version = cloud->file(id)->versions.back().id;
    EXPECT_EQ(api.downloadFileForFileID(id, "Report.docx", version, nullptr), "v1");
    ASSERT_FALSE(forwarding->transfers().empty());
    EXPECT_GT(forwarding->transfers().back().memoryLimit, kDefaultHttpMemoryLimit);
}

}  // namespace
}  // namespace nuv::testing
