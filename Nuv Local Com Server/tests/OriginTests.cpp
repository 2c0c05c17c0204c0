// The origin allow-list: the service's own domains and the administrator's
// "Domains" list; and the origin of a page address.

#include <gtest/gtest.h>

#include <memory>

#include "Nuv Local Com Server/NUVHTTPConnection.h"
#include "Nuv Local Com Server/NUVMetricsQueue.h"
#include "common/NuvToolsMetrics/NuvToolsMetricsImpl.h"
#include "common/NuvToolsMetrics/testing/CapturingMetricsWrapper.h"
#include "platform/Platform.h"
#include "platform/Preferences.h"
#include "platform/testing/FixedOperatingSystem.h"
#include "platform/testing/MemoryPreferences.h"

namespace nuv {
namespace {

// Each test fixes the system version at "12", sets the bundle identifier and the two service
// suffixes, captures metrics records, and resets the refusal budget. Records from one test
// therefore never reach another.
class OriginTest : public ::testing::Test {
protected:
    void SetUp() override {
        Platform::reset();
        Platform::setPreferences(std::make_shared<MemoryPreferences>());
        // The refusals' metric records name the system's version.
        Platform::set<OperatingSystem>(std::make_shared<FixedOperatingSystem>("12"));
        Platform::setMainBundle(Bundle("/tmp/Nuv Local Com Server.app",
                                       {{"CFBundleIdentifier", "com.nuv.Nuv-Local-Com-Server"}}));
        Platform::setDeployment(Deployment(plist::Dictionary{
            {"ServiceDomainSuffixes", plist::Array{".nuv.example", ".nuvcloud.example"}}}));
        metrics_ = std::make_shared<testing::CapturingMetricsWrapper>();
        NuvToolsMetricsImpl::setMetricsWrapper(metrics_);
        NUVMetricsQueue::resetRefusalBudget();
    }
    // Waits for the metrics queue to go idle before detaching the wrapper, so no record is written
    // after the test ends.
    void TearDown() override {
        EXPECT_TRUE(NUVMetricsQueue::waitUntilIdle());
        NuvToolsMetricsImpl::setMetricsWrapper(nullptr);
        Platform::reset();
    }
    // The records written so far (they are written on the metrics thread).
    std::vector<testing::CapturingMetricsWrapper::Record> recorded() {
        // Records are written on the metrics thread, so the queue must be idle before they are
        // read.
        EXPECT_TRUE(NUVMetricsQueue::waitUntilIdle());
        return metrics_->records();
    }
    // Writes any plist value to "Domains" in the standard defaults. A non-array value is allowed
    // so that its handling can be tested.
    void setDomains(plist::Value domains) { UserDefaults::standard().set("Domains", domains); }

    std::shared_ptr<testing::CapturingMetricsWrapper> metrics_;
};

TEST_F(OriginTest, TableOfOrigins) {
    // The patterns cover: a wildcard subdomain, an exact port, a wildcard port, literal "+" and
    // ".", and upper-case letters.
    setDomains(plist::Array{"*.partner.test", "exact.test:8443", "wild.test:*", "plus+dot.test", "UPPER.test"});
    struct Case {
        const char* origin;
        bool accepted;
        bool isNuvDomain;
    };
    const Case cases[] = {
        {"https://app.nuv.example", true, true},
        {"https://app.nuv.example:8443", true, true},    // the port plays no part for own domains
        {"https://a.b.nuvcloud.example", true, true},
        {"https://nuv.example", false, false},           // the bare domain is not below it
        {"https://APP.NUV.EXAMPLE", false, false},       // the suffix test keeps letter case
        {"http://app.nuv.example", false, false},        // never plain http
        {"HTTPS://app.nuv.example", false, false},       // the scheme is compared exactly
        {"https://app.partner.test", true, false},
        {"https://APP.PARTNER.TEST", true, false},       // patterns ignore case
        {"https://partner.test", false, false},          // the entry needs the dot
        {"https://app.partner.test:8443", false, false}, // an entry without a port means 443
        {"https://exact.test:8443", true, false},
        {"https://exact.test", false, false},
        {"https://wild.test:1234", true, false},
        {"https://wild.test", true, false},
        {"https://plus+dot.test", true, false},
        {"https://plusxdot.test", false, false},         // "+" and "." are literal
        {"https://plussdotxtest", false, false},
        {"https://upper.test", true, false},
        {"null", false, false},
        {"https://", false, false},
        {"https://bad host.test", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        // An accepted origin keeps the exact text it was given. isNuvDomain is true only for
        // matches against the service's own suffixes, never for administrator patterns.
        const auto origin = NUVHTTPConnection::isOriginAllowed(std::string(c.origin));
        EXPECT_EQ(origin.has_value(), c.accepted) << c.origin;
        if (origin) {
            EXPECT_EQ(origin->origin(), c.origin);
            EXPECT_EQ(origin->isNuvDomain(), c.isNuvDomain) << c.origin;
        }
    }
    // A request with no Origin at all is refused.
    EXPECT_FALSE(NUVHTTPConnection::isOriginAllowed(std::nullopt));
}

// Plain http and the origin "null" are refused without any record. Only an https origin that
// matches no entry is recorded, under "Open_with" with event type OpenWithNonAllowedDomain.
TEST_F(OriginTest, OnlyAnUnmatchedHttpsOriginRecordsTheRefusal) {
    setDomains(plist::Array{"*.partner.test"});
    EXPECT_FALSE(NUVHTTPConnection::isOriginAllowed(std::string("http://app.nuv.example")));
    EXPECT_FALSE(NUVHTTPConnection::isOriginAllowed(std::string("null")));
    EXPECT_TRUE(recorded().empty());

    EXPECT_FALSE(NUVHTTPConnection::isOriginAllowed(std::string("https://partner.test")));
    const auto records = recorded();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].name, "Open_with");
    EXPECT_EQ(records[0].params.at("event_type"), "OpenWithNonAllowedDomain");
    EXPECT_EQ(records[0].params.at("origin_domain"), "https://partner.test");
    // The configured list is recorded as pretty-printed JSON with a two-space indent.
    EXPECT_EQ(records[0].params.at("whitelisted_domains"), "[\n  \"*.partner.test\"\n]");
}

// With no Domains set, the refusal record has no whitelisted_domains key. When Domains is a string
// rather than an array, it matches nothing.
TEST_F(OriginTest, NoListOrNotAnArrayMeansNoEntries) {
    EXPECT_FALSE(NUVHTTPConnection::isOriginAllowed(std::string("https://app.partner.test")));
    ASSERT_EQ(recorded().size(), 1u);
    EXPECT_FALSE(recorded()[0].params.contains("whitelisted_domains"));
    setDomains("*.partner.test");
    EXPECT_FALSE(NUVHTTPConnection::isOriginAllowed(std::string("https://app.partner.test")));
}

TEST_F(OriginTest, AWildcardPatternCannotExhaustTheMatcher) {
    // A pattern of 200 stars and an "x" is tested against a host of 8,000 'a's that cannot match.
    // The call must still return false within the test's run.
    setDomains(plist::Array{std::string(200, '*') + "x"});
    const std::string host(8000, 'a');
    EXPECT_FALSE(NUVHTTPConnection::isOriginAllowed("https://" + host));
}

TEST_F(OriginTest, OriginOfAPageAddress) {
    // Default ports are dropped: 443 for https, 80 for http. Any other port is kept. Scheme and
    // host letter case are kept as given. Schemes other than http and https, and text that is not
    // an address, give no origin.
    EXPECT_EQ(NUVHTTPConnection::getOrigin("https://app.nuv.example:8443/path?q=1#f"), "https://app.nuv.example:8443");
    EXPECT_EQ(NUVHTTPConnection::getOrigin("https://app.nuv.example:443/path?q=1"), "https://app.nuv.example");
    EXPECT_EQ(NUVHTTPConnection::getOrigin("http://app.nuv.example:80/"), "http://app.nuv.example");
    EXPECT_EQ(NUVHTTPConnection::getOrigin("HTTP://Host.Test:81"), "HTTP://Host.Test:81");
    EXPECT_FALSE(NUVHTTPConnection::getOrigin("ftp://host.test/file"));
    EXPECT_FALSE(NUVHTTPConnection::getOrigin("not a url"));
}

}  // namespace
}  // namespace nuv
