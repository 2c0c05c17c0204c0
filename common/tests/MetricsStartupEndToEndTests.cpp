// The start-up code over the real metrics library and collector, with the
// network replaced by a fake HTTP client.
#include <thread>

#include "common/NuvToolsMetrics/NuvToolsMetricsLogHelper.h"
#include "common/tests/MetricsStartupTestSupport.h"
#include "metrics/NuvToolsMetricsImplementation.h"
#include "platform/Deployment.h"
#include "platform/testing/FakeHttpClient.h"

namespace nuv {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class MetricsEndToEndTest : public metricstest::MetricsStartupFixture {
protected:
    void SetUp() override {
        MetricsStartupFixture::SetUp();
        NuvToolsMetricsImpl::setMetricsWrapper(nullptr);
        http_->answerWith(200);
        Platform::set<HttpClient>(http_);
        Platform::setDeployment(Deployment(plist::Dictionary{{"MetricsEndpointHost", "metrics.example.test"}}));
    }
    void TearDown() override {
        NuvToolsMetricsImpl::shutdown();
        MetricsStartupFixture::TearDown();
    }

    std::vector<HttpRequest> waitForPosts() {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (http_->requests().empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        return http_->requests();
    }

    std::shared_ptr<testing::FakeHttpClient> http_ = std::make_shared<testing::FakeHttpClient>();
};

TEST_F(MetricsEndToEndTest, ARecordReachesTheEndpointThroughTheSendersFlush) {
    NuvToolsMetricsImpl::initMetricsLibrary("DEVICE-9");
    ASSERT_TRUE(std::dynamic_pointer_cast<NuvToolsMetricsWrapperImpl>(NuvToolsMetricsImpl::metricsWrapper()));
    EXPECT_TRUE(std::dynamic_pointer_cast<NuvToolsMetricsLogHelper>(NuvToolsMetricsImplementation::logHelper()));
    EXPECT_EQ(NuvToolsMetricsImplementation::deviceId(), "DEVICE-9");

    NuvToolsMetricsImpl::metricForPNA("through the library");
    EXPECT_TRUE(fs::exists(folder() / "NuvTools_Metrics.db"));
    NuvToolsMetricsImpl::sendNuvToolsMetricsInternal();

    const auto posts = waitForPosts();
    ASSERT_FALSE(posts.empty());
    EXPECT_EQ(posts[0].url, "https://metrics.example.test/index.php?rm=nuv_gen204_sync_record");
    EXPECT_NE(posts[0].body.find("through the library"), std::string::npos) << posts[0].body;
    EXPECT_NE(posts[0].body.find("DEVICE-9"), std::string::npos);
    EXPECT_TRUE(metadataDate("sendTimestamp").has_value());
    for (const char* lock : {"MetricsLibraryLock", "SendLock", "MetadataLock"})
        EXPECT_FALSE(fs::exists(folder() / lock)) << lock;
}

}  // namespace
}  // namespace nuv
