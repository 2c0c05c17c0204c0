// The installer's canary record over real HTTPS on loopback: its body, its
// endpoint, and what a failing endpoint leaves in the log.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <regex>
#include <set>
#include <string>

#include "common/NVInstallerMetrics.h"
#include "logging/LogFacility.h"
#include "logging/NVLog.h"
#include "logging/tests/CapturingSink.h"
#include "platform/Bundle.h"
#include "platform/Deployment.h"
#include "platform/OperatingSystem.h"
#include "platform/Platform.h"
#include "platform/Preferences.h"
#include "platform/linux/CurlHttpClient.h"
#include "platform/testing/FixedOperatingSystem.h"
#include "platform/testing/LoopbackTlsServer.h"
#include "platform/testing/MemoryPreferences.h"
#include "platform/testing/TestCertificateAuthority.h"

namespace nuv {
namespace {

using testing::LoopbackHttpServer;

// Each test starts from in-memory preferences, an operating system reporting 12.5, a main bundle
// with a fixed identifier and version, and a capturing sink as the only log sink.
class CanaryTest : public ::testing::Test {
protected:
    void SetUp() override {
        Platform::setPreferences(std::make_shared<MemoryPreferences>());
        Platform::set<OperatingSystem>(std::make_shared<FixedOperatingSystem>("12.5"));
        plist::Dictionary info{{"CFBundleIdentifier", "com.nuv.Nuv-Edit-Installer"},
                               {"CFBundleVersion", "2.5.0.17"}};
        Platform::setMainBundle(Bundle("/nowhere/Nuv Tools Installer.app", info));
        sink_ = std::make_shared<testing::CapturingSink>();
        LogFacility::shared().removeAllSinks();
        LogFacility::shared().addSink(sink_);
        // Lines at every level up to debug reach the sink, so the sending and status lines can be
        // looked for.
        NVLog::sharedLog().setGeneralLogLevel(LogLevelDebugEnabled);
    }
    void TearDown() override {
        // Removing the sinks flushes first, so nothing queued by this test lands in the next
        // test's sink. reset then drops what SetUp installed.
        LogFacility::shared().removeAllSinks();
        Platform::reset();
    }

    void useHost(const std::string& host) {
        Platform::setDeployment(Deployment(plist::Dictionary{{"MetricsEndpointHost", host}}));
    }
    std::shared_ptr<HttpClient> trusting() {
        // The client trusts the test authority's root, which signs the loopback server's
        // certificate, so HTTPS succeeds on loopback.
        return std::make_shared<CurlHttpClient>(kDefaultHttpTimeLimit, authority_.root().certificatePem());
    }
    std::vector<std::string> logLines() {
        // Non-error lines are queued for a background writer; flushing makes every line logged so
        // far visible in the sink.
        LogFacility::shared().flush();
        return sink_->texts();
    }
    bool logged(const std::string& prefix) {
        for (const auto& line : logLines())
            if (line.rfind(prefix, 0) == 0) return true;
        return false;
    }

    testing::TestCertificateAuthority authority_;
    std::shared_ptr<testing::CapturingSink> sink_;
};

TEST_F(CanaryTest, PostsOneRecordOfElevenKeysToTheEndpoint) {
    testing::LoopbackTlsServer server(
        [](const LoopbackHttpServer::Request&) { return LoopbackHttpServer::Reply{200, {}, "{}"}; }, authority_);
    useHost("127.0.0.1:" + std::to_string(server.port()));

    NVInstallerMetrics metrics(trusting());
    // First report: no previous canary, current 42, and no environment preference, so the record
    // is expected to read Prod.
    metrics.sendCanaryMetric("", "42", "0B5C-INSTALL");
    // Set between the two reports, so only the second record is expected to carry Staging.
    UserDefaults::suite("T4KQ9WZR2J.com.nuv.tools").set("Environment", "Staging");
    NVInstallerMetrics(trusting()).sendCanaryMetric("42", "7", "0B5C-INSTALL");

    const auto requests = server.http().requests();
    ASSERT_EQ(requests.size(), 2u);
    std::set<std::string> guids;
    // An upper-case version-4 UUID: the third group starts with 4 and the fourth with 8, 9, A or
    // B.
    const std::regex upperUuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const auto& request = requests[i];
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/index.php?rm=nuv_gen204_json_record");
        EXPECT_EQ(request.headers.value("Content-Type"), "application/json");
        // A newline followed by two spaces appears only when the JSON is written indented.
        EXPECT_NE(request.body.find("\n  "), std::string::npos) << "pretty-printed";
        const auto body = nlohmann::json::parse(request.body);
        ASSERT_TRUE(body.is_array());
        ASSERT_EQ(body.size(), 1u);
        const auto& record = body[0];
        // Exactly eleven keys, each checked to be a string, so no field is added or dropped
        // unnoticed.
        ASSERT_EQ(record.size(), 11u) << record.dump();
        for (const auto& [key, value] : record.items()) EXPECT_TRUE(value.is_string()) << key;
        EXPECT_EQ(record["category"], "plugins_metrics_autoupgrade");
        EXPECT_EQ(record["event_type"], "Canary");
        EXPECT_EQ(record["application_version"], "2.5.0.17");
        // The fixed version 12.5 is expected padded to three components.
        EXPECT_EQ(record["os_version"], "OSX 12.5.0");
        EXPECT_EQ(record["installation_id"], "0B5C-INSTALL");
        EXPECT_EQ(record["created"], record["event_time"]);
        // Ten or more digits with no leading zero. created must equal event_time.
        EXPECT_TRUE(std::regex_match(record["created"].get<std::string>(), std::regex("[1-9][0-9]{9,}")));
        const auto guid = record["event_guid"].get<std::string>();
        EXPECT_TRUE(std::regex_match(guid, upperUuid)) << guid;
        guids.insert(guid);
        EXPECT_EQ(record["environment"], i == 0 ? "Prod" : "Staging");
        EXPECT_EQ(record["previous_canary"], i == 0 ? "" : "42");
        EXPECT_EQ(record["current_canary"], i == 0 ? "42" : "7");
    }
    // Two distinct GUIDs show that each report makes its own.
    EXPECT_EQ(guids.size(), 2u) << "a fresh guid per report";
    EXPECT_TRUE(logged("Sending canary metric..."));
    EXPECT_TRUE(logged("Response status code: 200"));
}

TEST_F(CanaryTest, FailingEndpointsOnlyLeaveLogLines) {
    // closed stops the server before the request. status is the line expected. errorLine says
    // whether the request-error line must appear too.
    struct Case {
        const char* name;
        LoopbackHttpServer::Reply reply;
        bool closed;
        const char* status;
        bool errorLine;
    };
    // This points away from the loopback server. One request there and status 302 show the client
    // reports the redirect without following it.
    LoopbackHttpServer::Reply redirect{302, {{"Location", "https://127.0.0.1:1/elsewhere"}}, ""};
    const Case cases[] = {
        {"500", {500, {}, "broken"}, false, "Response status code: 500", false},
        {"redirect not followed", redirect, false, "Response status code: 302", false},
        {"closed endpoint", {}, true, "Response status code: 0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh sink per case, so logged() sees only this case's lines.
        sink_ = std::make_shared<testing::CapturingSink>();
        LogFacility::shared().removeAllSinks();
        LogFacility::shared().addSink(sink_);
        auto reply = c.reply;
        // The handler holds its own copy of the reply for as long as the server runs.
        testing::LoopbackTlsServer server([reply](const auto&) { return reply; }, authority_);
        const auto port = server.port();
        // Stopping after taking the port leaves nobody listening: the connection fails, the status
        // reads 0, and only this case logs the request error.
        if (c.closed) server.stop();
        useHost("127.0.0.1:" + std::to_string(port));
        NVInstallerMetrics(trusting()).sendCanaryMetric("", "3", "ID");
        EXPECT_TRUE(logged(c.status));
        EXPECT_EQ(logged("There was an error doing the request. Detailed error message: "), c.errorLine);
        // A stopped server receives nothing, so the count is checked only for servers that
        // answered.
        if (!c.closed) {
            EXPECT_EQ(server.http().requestCount(), 1u);
        }
    }
}

TEST_F(CanaryTest, MissingValuesSendNothing) {
    testing::LoopbackTlsServer server(
        [](const LoopbackHttpServer::Request&) { return LoopbackHttpServer::Reply{200, {}, ""}; }, authority_);
    struct Case {
        const char* name;
        plist::Dictionary info;
        std::string host;
    };
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    // A missing bundle version, an empty host, and a host whose path and query characters would
    // alter the URL must each stop before any request, leaving the exception line.
    const Case cases[] = {
        {"no CFBundleVersion", {{"CFBundleIdentifier", "com.nuv.Nuv-Edit-Installer"}}, host},
        {"no endpoint host", {{"CFBundleVersion", "1"}}, ""},
        {"host that changes the URL", {{"CFBundleVersion", "1"}}, "evil.example/x?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Platform::setMainBundle(Bundle("/nowhere/Nuv Tools Installer.app", c.info));
        useHost(c.host);
        NVInstallerMetrics(trusting()).sendCanaryMetric("", "3", "ID");
        EXPECT_TRUE(logged("There was an exception sending the canary metric. Detailed exception message: "));
    }
    // The server answers anything, so zero requests show that no case reached the network.
    EXPECT_EQ(server.http().requestCount(), 0u);
}

}  // namespace
}  // namespace nuv
