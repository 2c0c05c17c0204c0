/*
 * Tests MetricsHttpService against two backends. FakeHttpClient covers header handling, status
 * mapping and redirect rules. LoopbackHttpServer with CurlHttpClient covers real time limits and
 * followed redirects. The fixture installs the fake client and a recording helper before each
 * test. Afterwards it restores a null session, a null helper and the 30 s limit, so no test's
 * settings carry into the next.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "RecordingLogHelper.h"
#include "metrics/MetricsHttpService.h"
#include "platform/linux/CurlHttpClient.h"
#include "platform/testing/FakeHttpClient.h"
#include "platform/testing/LoopbackHttpServer.h"

namespace nuv {
namespace {

using namespace std::chrono_literals;

class MetricsHttpServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        MetricsHttpService::setSession(client_);
        MetricsHttpService::setLogHelper(helper_);
    }
    void TearDown() override {
        MetricsHttpService::setSession(nullptr);
        MetricsHttpService::setLogHelper(nullptr);
        MetricsHttpService::setPostTimeLimit(30s);
    }
    std::shared_ptr<testing::FakeHttpClient> client_ = std::make_shared<testing::FakeHttpClient>();
    std::shared_ptr<testing::RecordingLogHelper> helper_ =
        std::make_shared<testing::RecordingLogHelper>();
};

TEST_F(MetricsHttpServiceTest, PostsTheStampedBatchWithTheGivenHeaders) {
    // Header names match without regard to case, so "x-a" replaces the earlier "X-A" and the value
    // becomes "2". The supplied Content-Length is replaced by the real body size. The pair with a
    // null key ends the list, so "After" is never sent.
    const KeyValuePair headers[] = {{"Content-Type", "application/json"},
                                    {"X-A", "1"},
                                    {"x-a", "2"},
                                    {"Content-Length", "1"},
                                    {nullptr, "stop"},
                                    {"After", "x"},
                                    {nullptr, nullptr}};
    // Seconds since the epoch, taken before the call. Each record's "created", including the one
    // that held "old", must fall between this value and five seconds later.
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    ASSERT_EQ(MetricsHttpService::SendMetric(headers, R"([{"a":1,"created":"old"},{"b":"x"}])",
                                             "https://metrics.test/index.php?rm=x"),
              200);

    auto requests = client_->requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url, "https://metrics.test/index.php?rm=x");
    EXPECT_EQ(request.headers.value("Content-Type"), "application/json");
    EXPECT_EQ(request.headers.value("X-A"), "2");
    EXPECT_FALSE(request.headers.contains("After"));
    EXPECT_EQ(request.headers.value("Content-Length"), std::to_string(request.body.size()));
    EXPECT_NE(request.body.find('\n'), std::string::npos);  // pretty-printed

    auto batch = nlohmann::json::parse(request.body);
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0]["a"], 1);
    EXPECT_EQ(batch[1]["b"], "x");
    for (const auto& record : batch) {
        ASSERT_TRUE(record["created"].is_string());
        const long created = std::stol(record["created"].get<std::string>());
        EXPECT_GE(created, before);
        EXPECT_LE(created, before + 5);
    }
    // The post's 30 s budget, less what passed before its first hop started
    // (a loaded machine takes some milliseconds there).
    EXPECT_LE(client_->transfers()[0].timeLimit, 30s);
    EXPECT_GT(client_->transfers()[0].timeLimit, 25s);
}

// A list that starts with a null pair and a null list behave the same: each request carries
// Content-Length and nothing else.
TEST_F(MetricsHttpServiceTest, AHeaderListStartingWithANullPairSetsOnlyTheLength) {
    const KeyValuePair headers[] = {{nullptr, nullptr}, {"X-A", "1"}};
    MetricsHttpService::SendMetric(headers, "[]", "https://metrics.test/");
    MetricsHttpService::SendMetric(nullptr, "[]", "https://metrics.test/");
    for (const auto& request : client_->requests()) {
        ASSERT_EQ(request.headers.size(), 1u);
        EXPECT_EQ(request.headers.value("Content-Length"), std::to_string(request.body.size()));
    }
}

TEST_F(MetricsHttpServiceTest, MapsAnswersToResultCodes) {
    // Each pair is an answer status and its expected result. Statuses 200 to 399 that are not
    // redirects become 200. 4xx and 5xx pass through unchanged. The fake client sets no redirect
    // target, so 301, 302, 303, 307 and 308 go unfollowed and give their own status.
    const std::pair<long, std::int32_t> statuses[] = {
        {200, 200}, {204, 200}, {304, 200}, {399, 200}, {400, 400}, {404, 404}, {500, 500},
        {301, 301}, {302, 302}, {303, 303}, {307, 307}, {308, 308}};
    for (const auto& [status, code] : statuses) {
        client_->answerWith(status);
        EXPECT_EQ(MetricsHttpService::SendMetric(nullptr, "[]", "https://m.test/"), code) << status;
    }
    // A failed transfer and a timed-out one both count as no answer and give 0.
    for (auto outcome : {HttpOutcome::Failed, HttpOutcome::TimedOut}) {
        client_->failWith(outcome, URLErrorTimedOut);
        EXPECT_EQ(MetricsHttpService::SendMetric(nullptr, "[]", "https://m.test/"), 0);
    }
}

TEST_F(MetricsHttpServiceTest, APayloadThatIsNotJsonIsNotSent) {
    // The payload is rejected before any request goes out, and the error is logged at level 3.
    EXPECT_EQ(MetricsHttpService::SendMetric(nullptr, "not json", "https://m.test/"), 999);
    EXPECT_TRUE(client_->requests().empty());
    EXPECT_EQ(helper_->levelOf("[NuvToolsMetricsImplementation HttpPostCallback:] - Error reading payload: "), 3);
}

TEST_F(MetricsHttpServiceTest, NoAnswerWithinTheTimeLimitGivesZero) {
    // The server never replies. With a 300 ms limit the post gives 0, and exactly one request must
    // arrive, so there is no retry.
    testing::LoopbackHttpServer server([](const auto&) {
        testing::LoopbackHttpServer::Reply reply;
        reply.never = true;
        return reply;
    });
    MetricsHttpService::setSession(std::make_shared<CurlHttpClient>());
    MetricsHttpService::setPostTimeLimit(300ms);
    EXPECT_EQ(MetricsHttpService::SendMetric(nullptr, R"([{"a":"1"}])", server.url("/m").c_str()), 0);
    EXPECT_EQ(server.requestCount(), 1u);
}

// The head arrives in time but the body stalls for 5 s. The 300 ms limit covers the whole answer,
// not just the head, so the post still gives 0.
TEST_F(MetricsHttpServiceTest, AHeadWithoutTheRestOfTheAnswerWithinTheLimitGivesZero) {
    testing::LoopbackHttpServer server([](const auto&) {
        testing::LoopbackHttpServer::Reply reply;
        reply.body = std::string(64, 'x');
        reply.pauseMidBody = 5s;  // the head and half the body, then silence
        return reply;
    });
    MetricsHttpService::setSession(std::make_shared<CurlHttpClient>());
    MetricsHttpService::setPostTimeLimit(300ms);
    EXPECT_EQ(MetricsHttpService::SendMetric(nullptr, R"([{"a":"1"}])", server.url("/m").c_str()), 0);
    EXPECT_EQ(server.requestCount(), 1u);
}

// A redirect answer from the fake client: `status` pointing to `target`.
testing::FakeHttpClient::Handler redirectingTo(long status, std::string target) {
    // Answers 200 once the request reaches target. Any other URL gets `status` with target as its
    // redirect.
    return [status, target](const HttpRequest& request, HttpResponse& response, const HttpTransfer&,
                            Error*) {
        response.status = request.url == target ? 200 : status;
        if (response.status != 200) response.redirectUrl = target;
        return HttpOutcome::Completed;
    };
}

TEST_F(MetricsHttpServiceTest, TemporaryAndPermanentRedirectsAreFollowedWithTheSamePost) {
    // Each status gets a fresh server and a fresh curl client, so request counts never mix between
    // rounds.
    for (long status : {307L, 308L}) {
        testing::LoopbackHttpServer server([&](const testing::LoopbackHttpServer::Request& request) {
            testing::LoopbackHttpServer::Reply reply;
            if (request.target == "/old") {
                reply.status = status;
                reply.headers.set("Location", "/new?rm=x");
            }
            return reply;
        });
        MetricsHttpService::setSession(std::make_shared<CurlHttpClient>());
        const KeyValuePair headers[] = {{"Content-Type", "application/json"},
                                        {"X-Collector-Key", "k"},
                                        {nullptr, nullptr}};
        EXPECT_EQ(MetricsHttpService::SendMetric(headers, R"([{"a":"1"}])", server.url("/old").c_str()),
                  200) << status;
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u) << status;
        // The Location header is relative, so the second request goes to the same server. It must
        // repeat the method, the body and the headers.
        EXPECT_EQ(requests[1].target, "/new?rm=x");
        EXPECT_EQ(requests[1].method, "POST");
        EXPECT_EQ(requests[1].body, requests[0].body);
        EXPECT_EQ(requests[1].headers.value("X-Collector-Key"), "k");  // the same host
        EXPECT_EQ(requests[1].headers.value("Content-Type"), "application/json");
    }
}

TEST_F(MetricsHttpServiceTest, RedirectsThatWouldLoseTheRecordsCountAsNotDelivered) {
    // 301, 302 and 303 turn a post into a GET that delivers nothing.
    for (long status : {301L, 302L, 303L}) {
        testing::LoopbackHttpServer server([&](const testing::LoopbackHttpServer::Request& request) {
            testing::LoopbackHttpServer::Reply reply;
            if (request.target == "/old") {
                reply.status = status;
                reply.headers.set("Location", "/new");
            }
            return reply;
        });
        MetricsHttpService::setSession(std::make_shared<CurlHttpClient>());
        // The result is the redirect status itself, and only the first request may reach the
        // server.
        EXPECT_EQ(MetricsHttpService::SendMetric(nullptr, "[]", server.url("/old").c_str()), status);
        EXPECT_EQ(server.requestCount(), 1u) << status;
    }

    // An endless chain: ten redirects followed, then the eleventh answer decides.
    testing::LoopbackHttpServer loop([](const auto&) {
        testing::LoopbackHttpServer::Reply reply;
        reply.status = 307;
        reply.headers.set("Location", "/again");
        return reply;
    });
    MetricsHttpService::setSession(std::make_shared<CurlHttpClient>());
    EXPECT_EQ(MetricsHttpService::SendMetric(nullptr, "[]", loop.url("/m").c_str()), 307);
    // One initial request plus ten followed redirects makes eleven requests. The eleventh answer,
    // still 307, is returned.
    EXPECT_EQ(loop.requestCount(), 11u);

    // Never from https to http; a redirect without a target is not followed.
    MetricsHttpService::setSession(client_);
    // A target that drops from https to http is not followed: one request is made, and the post
    // gives 307.
    client_->setHandler(redirectingTo(307, "http://m.test/plain"));
    EXPECT_EQ(MetricsHttpService::SendMetric(nullptr, "[]", "https://m.test/"), 307);
    EXPECT_EQ(client_->requests().size(), 1u);
    // answerWith sets no redirect target, so this 308 is not followed either. It adds just one
    // request, for a total of two.
    client_->answerWith(308);
    EXPECT_EQ(MetricsHttpService::SendMetric(nullptr, "[]", "https://m.test/"), 308);
    EXPECT_EQ(client_->requests().size(), 2u);
}

TEST_F(MetricsHttpServiceTest, CredentialsGoToTheCollectorsOwnHostOnly) {
    const KeyValuePair headers[] = {{"Content-Type", "application/json"},
                                    {"Authorization", "Bearer secret"},
                                    {"X-Api-Key", "secret"},
                                    {"Cookie", "session=secret"},
                                    {nullptr, nullptr}};
    // A redirect to another host keeps Content-Type but must drop Authorization, X-Api-Key and
    // Cookie.
    client_->setHandler(redirectingTo(307, "https://elsewhere.test/collect"));
    EXPECT_EQ(MetricsHttpService::SendMetric(headers, "[]", "https://m.test/collect"), 200);
    // "M.TEST:443" names the same host, since host names match without regard to case and 443 is
    // the default https port. The credentials must therefore still be sent.
    client_->setHandler(redirectingTo(308, "https://M.TEST:443/moved"));
    EXPECT_EQ(MetricsHttpService::SendMetric(headers, "[]", "https://m.test/collect"), 200);

    const auto requests = client_->requests();
    // Each call produces two requests: the original and the followed redirect.
    ASSERT_EQ(requests.size(), 4u);
    const HttpRequest& otherHost = requests[1];
    EXPECT_EQ(otherHost.url, "https://elsewhere.test/collect");
    EXPECT_EQ(otherHost.headers.value("Content-Type"), "application/json");
    for (const char* name : {"Authorization", "X-Api-Key", "Cookie"}) {
        EXPECT_FALSE(otherHost.headers.contains(name)) << name;
        // On the same-host hop, every credential header must equal the value sent on the first
        // request.
        EXPECT_EQ(requests[3].headers.value(name), requests[2].headers.value(name)) << name;
    }
    EXPECT_EQ(requests[3].headers.value("Authorization"), "Bearer secret");
}

}  // namespace
}  // namespace nuv
