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
    const KeyValuePair headers[] = {{"Content-Type", "application/json"},
                                    {"X-A", "1"},
                                    {"x-a", "2"},
                                    {"Content-Length", "1"},
                                    {nullptr, "stop"},
                                    {"After", "x"},
                                    {nullptr, nullptr}};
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
    EXPECT_EQ(client_->transfers()[0].timeLimit, 30s);
}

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
    const std::pair<long, std::int32_t> statuses[] = {
        {200, 200}, {204, 200}, {304, 200}, {399, 200}, {400, 400}, {404, 404}, {500, 500}};
    for (const auto& [status, code] : statuses) {
        client_->answerWith(status);
        EXPECT_EQ(MetricsHttpService::SendMetric(nullptr, "[]", "https://m.test/"), code) << status;
    }
    for (auto outcome : {HttpOutcome::Failed, HttpOutcome::TimedOut}) {
        client_->failWith(outcome, URLErrorTimedOut);
        EXPECT_EQ(MetricsHttpService::SendMetric(nullptr, "[]", "https://m.test/"), 0);
    }
}

TEST_F(MetricsHttpServiceTest, APayloadThatIsNotJsonIsNotSent) {
    EXPECT_EQ(MetricsHttpService::SendMetric(nullptr, "not json", "https://m.test/"), 999);
    EXPECT_TRUE(client_->requests().empty());
    EXPECT_EQ(helper_->levelOf("[NuvToolsMetricsImplementation HttpPostCallback:] - Error reading payload: "), 3);
}

TEST_F(MetricsHttpServiceTest, NoAnswerWithinTheTimeLimitGivesZero) {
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

}  // namespace
}  // namespace nuv
