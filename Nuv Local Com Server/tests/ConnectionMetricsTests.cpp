// The metrics the answer hook records on its way, with the connection run
// directly (no socket).

#include <gtest/gtest.h>

#include <memory>

#include "Nuv Local Com Server/NUVHTTPConnection.h"
#include "Nuv Local Com Server/NUVMetricsQueue.h"
#include "common/NuvToolsMetrics/NuvToolsMetricsImpl.h"
#include "common/NuvToolsMetrics/testing/CapturingMetricsWrapper.h"
#include "platform/DistributedNotificationCenter.h"
#include "platform/Platform.h"
#include "platform/testing/FixedOperatingSystem.h"
#include "platform/testing/MemoryPreferences.h"
#include "platform/testing/TestFolders.h"

namespace nuv {
namespace {

// Runs NUVHTTPConnection in-process, with no socket, and checks the metrics records its answer
// path writes for refused, unknown and preflight requests, the header rules that answer before a
// body is read, and that failed relays leave no notification observation behind. SetUp resets
// Platform and installs in-memory preferences, test folders, a fixed operating system, a bundle, a
// deployment with the suffix ".nuv.example" and a capturing metrics wrapper. Records reach the
// wrapper through NUVMetricsQueue off the calling thread, so each check of records first waits for
// the queue to go idle.
class ConnectionMetricsTest : public ::testing::Test {
protected:
    void SetUp() override {
        Platform::reset();
        Platform::setPreferences(std::make_shared<MemoryPreferences>());
        Platform::setFolders(testing::makeTestFolders(folder_.path()));
        Platform::set<OperatingSystem>(std::make_shared<FixedOperatingSystem>("12"));
        Platform::setMainBundle(Bundle("/tmp/Nuv Local Com Server.app",
                                       {{"CFBundleIdentifier", "com.nuv.Nuv-Local-Com-Server"}}));
        Platform::setDeployment(Deployment(plist::Dictionary{{"ServiceDomainSuffixes", plist::Array{".nuv.example"}}}));
        metrics_ = std::make_shared<testing::CapturingMetricsWrapper>();
        NuvToolsMetricsImpl::setMetricsWrapper(metrics_);
        // The refusal budget outlives a single test; resetting it gives each test a full burst,
        // which the rate test counts on.
        NUVMetricsQueue::resetRefusalBudget();
    }
    void TearDown() override {
        // Draining the queue before the wrapper is unset keeps this test's pending records from
        // arriving after the wrapper is gone or in the next test.
        EXPECT_TRUE(NUVMetricsQueue::waitUntilIdle());
        NuvToolsMetricsImpl::setMetricsWrapper(nullptr);
        Platform::reset();
    }

    HTTPResponse answer(const std::string& method, const std::string& target, HTTPHeaders headers,
                        const std::string& body = {}) {
        // Each call builds its own connection, so no state carries from one request to the next;
        // the last test keeps one connection on purpose.
        NUVHTTPConnection connection("test", nullptr);
        HTTPRequest request{method, target, 11, std::move(headers), body};
        return connection.httpResponseForMethod(request);
    }
    // An answer with no alternative set means no route took the request and counts as 404; an
    // error carries its own status; any other answer counts as 200.
    static int status(const HTTPResponse& response) {
        if (std::holds_alternative<std::monostate>(response)) return 404;
        if (auto* error = std::get_if<HTTPErrorResponse>(&response)) return error->status;
        return 200;
    }
    // Flattens each captured record to "name: detail", with nothing after the colon when the
    // record has no detail, in capture order.
    std::vector<std::string> details() {
        EXPECT_TRUE(NUVMetricsQueue::waitUntilIdle());
        std::vector<std::string> found;
        for (const auto& record : metrics_->records()) {
            auto it = record.params.find("detail");
            found.push_back(record.name + ": " + (it == record.params.end() ? "" : it->second));
        }
        return found;
    }

    testing::TemporaryDirectory folder_;
    std::shared_ptr<testing::CapturingMetricsWrapper> metrics_;
};

TEST_F(ConnectionMetricsTest, AMissingOriginRecordsBadRequestWithThePath) {
    EXPECT_EQ(status(answer("POST", "/application_request?application=NuvEdit", {}, "{}")), 403);
    EXPECT_EQ(status(answer("GET", "/nowhere", {{"Origin", ""}})), 403);
    EXPECT_EQ(status(answer("GET", "/status", {{"Origin", "https://evil.test"}})), 403);
    const auto found = details();
    ASSERT_GE(found.size(), 3u);
    // The detail names the missing field and the path without its slash or query:
    // "/application_request?application=NuvEdit" becomes "application_request".
    EXPECT_EQ(found[0], "BadRequest: Mandatory empty field: Origin application_request");
    // An Origin header that is present but empty is treated as missing.
    EXPECT_EQ(found[1], "BadRequest: Mandatory empty field: Origin nowhere");
    EXPECT_EQ(found[2].rfind("Open_with: ", 0), 0u);  // a refused origin records its own, once
    EXPECT_EQ(found.size(), 3u);
}

// A page sending refused requests as fast as it can: none of their records
// is written on the connection thread, a huge origin is cut short in the
// record, and only a bounded number are recorded at all.
TEST_F(ConnectionMetricsTest, RefusalsAreRecordedOffTheThreadBoundedAndAtABoundedRate) {
    const std::string huge = "https://evil.test/" + std::string(15000, 'a');
    // The origin is 18 + 15000 = 15018 bytes; 200 such refusals use up the burst before the 50
    // requests with no origin are sent.
    for (int i = 0; i < 200; ++i) EXPECT_EQ(status(answer("GET", "/status", {{"Origin", huge}})), 403);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(status(answer("GET", "/status", {})), 403);
    EXPECT_TRUE(NUVMetricsQueue::waitUntilIdle());
    const auto recorded = metrics_->records();
    // The burst, and at most a refill or two on a slow machine.
    ASSERT_GE(recorded.size(), static_cast<std::size_t>(NUVMetricsQueue::kRefusalBurst));
    ASSERT_LE(recorded.size(), static_cast<std::size_t>(NUVMetricsQueue::kRefusalBurst) + 2);
    for (const auto& record : recorded) {
        EXPECT_NE(record.thread, std::this_thread::get_id());
        const auto origin = record.params.find("origin_domain");
        ASSERT_NE(origin, record.params.end());
        // Every record that got through comes from the huge origin, cut to the maximum plus room
        // for a suffix such as "(15018 bytes)".
        EXPECT_LE(origin->second.size(), NUVMetricsQueue::kMaximumOriginLength + 32);
        EXPECT_TRUE(origin->second.ends_with("(" + std::to_string(huge.size()) + " bytes)"));
    }
    // An origin within the limit passes unchanged, with no size suffix.
    EXPECT_EQ(NUVMetricsQueue::boundedOrigin("https://app.nuv.example"), "https://app.nuv.example");
}

TEST_F(ConnectionMetricsTest, PrivateNetworkAccessIsRecordedEvenWhenTheRouteIsUnknown) {
    const HTTPHeaders headers{{"Origin", "https://app.nuv.example"}, {"access-control-request-private-network", ""}};
    // The route is unknown and still answers 404, yet the private network access record is
    // written.
    EXPECT_EQ(status(answer("GET", "/nowhere", headers)), 404);
    EXPECT_EQ(details(), std::vector<std::string>{
                             "PNA: Using Chrome engine v98 or higher. Private Network Access requested"});
}

TEST_F(ConnectionMetricsTest, AnUnknownApplicationRecordsItsName) {
    const HTTPHeaders headers{{"Origin", "https://app.nuv.example"}};
    // An unknown application answers 500 and records the missing application name as a bad
    // request.
    EXPECT_EQ(status(answer("POST", "/application_command?application=Foo", headers, "{}")), 500);
    EXPECT_EQ(details(), std::vector<std::string>{"BadRequest: Mandatory empty field: Command ApplicationName"});
}

// answerForHeader judges method, target, declared length and chunking before any body is read;
// std::nullopt lets reading go on. application_request needs a declared length under 100000 (99999
// passes, 100000 gets 405), chunked gets 405 and no length gets 400; GET /status with a body gets
// 400 while "/statusx" passes, so the path must match exactly.
TEST_F(ConnectionMetricsTest, HeaderRules) {
    using L = std::optional<std::uint64_t>;
    EXPECT_EQ(NUVHTTPConnection::answerForHeader("POST", "/application_request?a=1", L(99999), false), std::nullopt);
    EXPECT_EQ(NUVHTTPConnection::answerForHeader("POST", "/application_request?a=1", L(100000), false), 405);
    EXPECT_EQ(NUVHTTPConnection::answerForHeader("POST", "/application_request?a=1", std::nullopt, true), 405);
    EXPECT_EQ(NUVHTTPConnection::answerForHeader("POST", "/application_request?a=1", std::nullopt, false), 400);
    EXPECT_EQ(NUVHTTPConnection::answerForHeader("POST", "/status", std::nullopt, false), std::nullopt);
    EXPECT_EQ(NUVHTTPConnection::answerForHeader("GET", "/status", L(3), false), 400);
    EXPECT_EQ(NUVHTTPConnection::answerForHeader("GET", "/statusx", L(0), false), std::nullopt);
    EXPECT_EQ(NUVHTTPConnection::answerForHeader("HEAD", "/x", std::nullopt, false), std::nullopt);
    EXPECT_EQ(NUVHTTPConnection::answerForHeader("OPTIONS", "/identity_parameters", std::nullopt, false), std::nullopt);
    EXPECT_EQ(NUVHTTPConnection::answerForHeader("OPTIONS", "/application_command", std::nullopt, false), 405);
}

// Counts the observations that are alive.
class CountingCenter final : public DistributedNotificationCenter {
public:
    bool postNotification(const std::string&, const std::string&, const plist::Dictionary&, Error*) override {
        return true;
    }
    bool postNotificationTo(const std::string&, const std::string&, const std::string&, const plist::Dictionary&,
                            Error*) override {
        return true;
    }
    // alive rises with every add and falls with every remove, so a count above zero at the end
    // means an observation was left registered.
    ObserverId addObserver(const std::string&, std::optional<std::string>, Callback) override {
        ++alive;
        return ++next;
    }
    void removeObserver(ObserverId) override { --alive; }
    void hold() override {}
    void release() override {}
    std::string uniqueName() const override { return ":1.1"; }
    bool claimName(const std::string&, Error*) override { return true; }
    std::string nameOwner(const std::string&) override { return {}; }

    int alive = 0;
    ObserverId next = 0;
};

TEST_F(ConnectionMetricsTest, FailedRelaysLeaveNoObservationBehindOnAKeptConnection) {
    auto center = std::make_shared<CountingCenter>();
    Platform::set<DistributedNotificationCenter>(center);
    // One connection serves all 100 requests, as a page keeping its connection open would.
    NUVHTTPConnection connection("kept", nullptr);
    const HTTPHeaders headers{{"Origin", "https://app.nuv.example"}};
    for (int i = 0; i < 100; ++i) {
        HTTPRequest request{"POST", "/application_command?application=Foo", 11, headers, "{}"};
        EXPECT_EQ(status(connection.httpResponseForMethod(request)), 500);
    }
    // Zero after 100 failures shows each failed relay removed whatever observation it added before
    // the next request.
    EXPECT_EQ(center->alive, 0);
}

}  // namespace
}  // namespace nuv
