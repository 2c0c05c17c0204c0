/*
 * Tests the metric builders of NuvToolsMetricsImpl. Each metricFor call builds one named record of
 * string parameters, made of the common fields, a category, an event type and the builder's own
 * fields, and hands it to the installed metrics wrapper. The common fields come from the main
 * bundle's version, the operating system registered in Platform, a new GUID, the current time and
 * the Environment key of the group suite. The fixture installs a fixed system, fixed languages,
 * memory preferences and a capturing wrapper. The OS locale record is built on another thread, so
 * tests call waitForBackgroundMetrics before looking at it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "common/NuvToolsMetrics/NuvToolsMetricsImpl.h"
#include "common/NuvToolsMetrics/testing/CapturingMetricsWrapper.h"
#include "logging/LogFacility.h"
#include "logging/NVLog.h"
#include "logging/tests/CapturingSink.h"
#include "platform/Bundle.h"
#include "platform/Platform.h"
#include "platform/Preferences.h"
#include "platform/testing/FixedOperatingSystem.h"
#include "platform/testing/FixedPreferredLanguages.h"
#include "platform/testing/MemoryPreferences.h"

namespace nuv {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// The five common keys every record has; the OS locale record has only these, and every other
// builder adds event_time.
const std::vector<std::string> kC5 = {"application_version", "event_guid", "created", "os_version",
                                      "environment"};

// Keys in the map's own order; tests compare them as an unordered set.
std::vector<std::string> keysOf(const MetricParams& params) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : params) keys.push_back(key);
    return keys;
}

// C5 or C6, "category", "event_type" and the record's own fields.
std::vector<std::string> expectedKeys(bool withEventTime, std::vector<std::string> own) {
    std::vector<std::string> keys = kC5;
    if (withEventTime) keys.push_back("event_time");
    keys.push_back("category");
    keys.push_back("event_type");
    keys.insert(keys.end(), own.begin(), own.end());
    return keys;
}

// Whole seconds since the epoch, the unit of the created and event_time fields.
long nowSeconds() {
    using namespace std::chrono;
    return static_cast<long>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

// A program of version "7.1.2" on system "12", memory preferences, fixed
// preferred languages, and a capturing wrapper installed.
class MetricBuilders : public ::testing::Test {
protected:
    void SetUp() override {
        Platform::setPreferences(preferences_);
        Platform::setMainBundle(Bundle("/opt/Nuv/Applications/Nuv Edit.app",
                                       {{"CFBundleIdentifier", "com.nuv.Nuv-Edit"},
                                        {"CFBundleVersion", "7.1.2"}}));
        Platform::set<OperatingSystem>(os_);
        Platform::set<PreferredLanguages>(languages_);
        NuvToolsMetricsImpl::setMetricsWrapper(wrapper_);
        sink_ = std::make_shared<testing::CapturingSink>();
        LogFacility::shared().removeAllSinks();
        LogFacility::shared().addSink(sink_);
        NVLog::sharedLog().setGeneralLogLevel(LogLevelDebugEnabled);
    }
    void TearDown() override {
        // Waits for background records first, so a record still being built reaches this test's
        // wrapper and not the next test's.
        NuvToolsMetricsImpl::waitForBackgroundMetrics();
        NuvToolsMetricsImpl::setMetricsWrapper(nullptr);
        LogFacility::shared().removeAllSinks();
        Platform::reset();
    }

    // The one record the last action produced.
    testing::CapturingMetricsWrapper::Record only() {
        auto records = wrapper_->records();
        EXPECT_EQ(records.size(), 1u);
        wrapper_ = std::make_shared<testing::CapturingMetricsWrapper>();
        NuvToolsMetricsImpl::setMetricsWrapper(wrapper_);
        // If the action made no record, an empty Record comes back, so the row's later checks fail
        // instead of crashing.
        return records.empty() ? testing::CapturingMetricsWrapper::Record{} : records.front();
    }

    std::shared_ptr<MemoryPreferences> preferences_ = std::make_shared<MemoryPreferences>();
    std::shared_ptr<FixedOperatingSystem> os_ = std::make_shared<FixedOperatingSystem>("12");
    std::shared_ptr<FixedPreferredLanguages> languages_ =
        std::make_shared<FixedPreferredLanguages>(std::vector<std::string>{"en-GB"});
    std::shared_ptr<testing::CapturingMetricsWrapper> wrapper_ =
        std::make_shared<testing::CapturingMetricsWrapper>();
    std::shared_ptr<testing::CapturingSink> sink_;
};

TEST_F(MetricBuilders, EachBuilderRecordsItsNameCategoryEventTypeAndFields) {
    // not_a_field is dropped, because the auto-upgrade builder copies only its nine known keys.
    const MetricParams au = {{"versions_check", "ok"},      {"download_artifact", "d"},
                             {"unzip_artifact", "u"},       {"upgrade_installation", "i"},
                             {"upgrade_succeed", "true"},   {"upgrade_disabled", "false"},
                             {"detail", "x"},               {"current_canary", "5"},
                             {"canary_url", "https://c/"},  {"not_a_field", "dropped"}};
    // Builders fill each own field the caller left out with an empty text, take event_type from
    // the caller's map where they have no fixed one, and add fixed values such as result Success
    // for uploads.
    const struct {
        const char* what;
        std::function<void()> build;
        const char* name;
        const char* category;
        const char* eventType;
        bool eventTime;
        MetricParams own;
    } table[] = {
        {"bad request", [] { NuvToolsMetricsImpl::metricForEmptyMandatoryField("Origin status"); },
         "BadRequest", "plugins_metrics_engineering", "BadRequest", true,
         {{"component_started", "true"}, {"detail", "Mandatory empty field: Origin status"}}},
        {"auto upgrade", [&] { NuvToolsMetricsImpl::metricForAutoUpgrade(au); }, "AU",
         "plugins_metrics_autoupgrade", "Upgrade", true,
         {{"versions_check", "ok"}, {"download_artifact", "d"}, {"unzip_artifact", "u"},
          {"upgrade_installation", "i"}, {"upgrade_succeed", "true"}, {"upgrade_disabled", "false"},
          {"detail", "x"}, {"current_canary", "5"}, {"canary_url", "https://c/"}}},
        {"auto upgrade, keys missing", [] { NuvToolsMetricsImpl::metricForAutoUpgrade({{"detail", "d"}}); },
         "AU", "plugins_metrics_autoupgrade", "Upgrade", true,
         {{"versions_check", ""}, {"download_artifact", ""}, {"unzip_artifact", ""},
          {"upgrade_installation", ""}, {"upgrade_succeed", ""}, {"upgrade_disabled", ""},
          {"detail", "d"}, {"current_canary", ""}, {"canary_url", ""}}},
        {"private network", [] { NuvToolsMetricsImpl::metricForPNA("Using Chrome engine"); }, "PNA",
         "plugins_metrics_open_with", "PrivateNetworkValidationRequest", true,
         {{"component", "Nuv Edit Mac"}, {"private_network_access_requested", "true"},
          {"detail", "Using Chrome engine"}}},
        {"upload", [] { NuvToolsMetricsImpl::metricForPerformanceUpload({{"user_id", "42"}, {"shared_link", ""}}); },
         "Upload", "nuv_edit_performance", "Upload", true, {{"user_id", "42"}, {"result", "Success"}}},
        {"upload, nothing given", [] { NuvToolsMetricsImpl::metricForPerformanceUpload({}); }, "Upload",
         "nuv_edit_performance", "Upload", true, {{"user_id", ""}, {"result", "Success"}}},
        {"device id, only its event type",
         [] { NuvToolsMetricsImpl::metricForDeviceId({{"event_type", "DeviceIdCreated"}}); }, "DeviceId",
         "nuv_edit_performance", "DeviceIdCreated", true,
         {{"result", ""}, {"result_details", ""}, {"fq_rm", ""}}},
        {"device id, no event type",
         [] { NuvToolsMetricsImpl::metricForDeviceId({{"result", "Error"}, {"fq_rm", "f"}}); }, "DeviceId",
         "nuv_edit_performance", "", true, {{"result", "Error"}, {"result_details", ""}, {"fq_rm", "f"}}},
        {"smart card",
         [] {
             NuvToolsMetricsImpl::metricForSmartCard(
                 {{"event_type", "SignHash"}, {"result", "Success"}, {"total_time", "12"}});
         },
         "SmartCard", "nuv_edit_performance", "SignHash", true,
         {{"result", "Success"}, {"result_details", ""}, {"total_time", "12"}}},
        {"smart card, empty map", [] { NuvToolsMetricsImpl::metricForSmartCard({}); }, "SmartCard",
         "nuv_edit_performance", "", true, {{"result", ""}, {"result_details", ""}, {"total_time", ""}}},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.what);
        row.build();
        const auto record = only();
        EXPECT_EQ(record.name, row.name);
        std::vector<std::string> own;
        for (const auto& [key, value] : row.own) own.push_back(key);
        // Compared as a set: the common keys, event_time, category, event_type and the row's own
        // fields, and nothing else.
        EXPECT_THAT(keysOf(record.params), UnorderedElementsAreArray(expectedKeys(row.eventTime, own)));
        EXPECT_EQ(record.params.at("category"), row.category);
        EXPECT_EQ(record.params.at("event_type"), row.eventType);
        for (const auto& [key, value] : row.own) EXPECT_EQ(record.params.at(key), value) << key;
    }
}

TEST_F(MetricBuilders, CommonFieldsComeFromTheBundleTheSystemAndTheGroupSuite) {
    const long before = nowSeconds();
    NuvToolsMetricsImpl::metricForPNA("a");
    NuvToolsMetricsImpl::metricForPNA("b");
    const long after = nowSeconds();
    const auto records = wrapper_->records();
    ASSERT_EQ(records.size(), 2u);
    // Upper-case hex, version digit 4 and variant digit 8, 9, A or B.
    const std::regex guid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    for (const auto& record : records) {
        const auto& p = record.params;
        EXPECT_EQ(p.at("application_version"), "7.1.2");
        EXPECT_EQ(p.at("os_version"), "OSX 12.0.0");
        // Prod is what the record says while the group suite holds no Environment value.
        EXPECT_EQ(p.at("environment"), "Prod");
        EXPECT_TRUE(std::regex_match(p.at("event_guid"), guid)) << p.at("event_guid");
        // Both stamps must fall within the seconds read around the two calls, and created may not
        // be later than event_time.
        for (const char* key : {"created", "event_time"}) {
            EXPECT_GE(std::stol(p.at(key)), before);
            EXPECT_LE(std::stol(p.at(key)), after);
        }
        EXPECT_LE(std::stol(p.at("created")), std::stol(p.at("event_time")));
    }
    EXPECT_NE(records[0].params.at("event_guid"), records[1].params.at("event_guid"));

    // Changing the system version, the suite's Environment and the bundle shows that these are
    // read for each record. A bundle without CFBundleVersion gives an empty application_version,
    // and "22.04" is rendered as 22.4.0.
    os_->setProductVersion("22.04");
    UserDefaults::suite(kNuvToolsGroupSuite).set("Environment", "Stage");
    Platform::setMainBundle(Bundle("/x/Y.app", {}));
    NuvToolsMetricsImpl::metricForPNA("c");
    const auto record = wrapper_->records().back();
    EXPECT_EQ(record.params.at("os_version"), "OSX 22.4.0");
    EXPECT_EQ(record.params.at("environment"), "Stage");
    EXPECT_EQ(record.params.at("application_version"), "");
}

TEST_F(MetricBuilders, OpenWithEventTypeFollowsTheElementCodeAndExtrasComeLast) {
    // Codes 1 to 3 pick their own event type; any other code, negative included, reads as
    // OpenWithNonAllowedDomain.
    const std::pair<long, const char*> codes[] = {
        {1, "OpenWithAllowedDomain"},     {2, "OpenWithApproved"},          {3, "OpenWithDenied"},
        {0, "OpenWithNonAllowedDomain"},  {-1, "OpenWithNonAllowedDomain"}, {4, "OpenWithNonAllowedDomain"},
    };
    for (const auto& [code, eventType] : codes) {
        NuvToolsMetricsImpl::metricForOpenWithElement(code, {});
        const auto record = only();
        EXPECT_EQ(record.name, "Open_with");
        EXPECT_EQ(record.params.at("event_type"), eventType) << code;
        EXPECT_EQ(record.params.at("category"), "plugins_metrics_open_with");
        EXPECT_THAT(keysOf(record.params), UnorderedElementsAreArray(expectedKeys(true, {})));
    }
    // Caller extras are added after the builder's fields and override them, even event_type and
    // the common os_version.
    NuvToolsMetricsImpl::metricForOpenWithElement(
        0, {{"origin_domain", "https://x.example"}, {"event_type", "Custom"}, {"os_version", "mine"}});
    const auto record = only();
    EXPECT_EQ(record.params.at("event_type"), "Custom");
    EXPECT_EQ(record.params.at("os_version"), "mine");
    EXPECT_EQ(record.params.at("origin_domain"), "https://x.example");
}

// A non-empty shared access code wins over the shared link. A link counts only when it is
// non-empty, and with neither the type is plain OpenWith or Upload. The open-with builder reads a
// JSON object and the upload builder a string map, under the same rule.
TEST_F(MetricBuilders, PerformanceEventTypeFavoursTheSharedAccessCode) {
    const struct {
        std::optional<std::string> code, link;
        const char* openWith;
        const char* upload;
    } table[] = {
        {"abc", "https://l", "OpenWithSharedAccessCode", "UploadWithSharedAccessCode"},
        {"abc", std::nullopt, "OpenWithSharedAccessCode", "UploadWithSharedAccessCode"},
        {"", "https://l", "OpenWithESL", "UploadWithESL"},
        {std::nullopt, "https://l", "OpenWithESL", "UploadWithESL"},
        {"", "", "OpenWith", "Upload"},
        {std::nullopt, std::nullopt, "OpenWith", "Upload"},
    };
    for (const auto& row : table) {
        json performance = json::object();
        MetricParams upload;
        // Both inputs get the same entries, so the two builders are judged on equal data.
        if (row.code) performance["shared_access_code"] = upload["shared_access_code"] = *row.code;
        if (row.link) performance["shared_link"] = upload["shared_link"] = *row.link;
        NuvToolsMetricsImpl::metricForPerformanceOpenWith(performance);
        EXPECT_EQ(only().params.at("event_type"), row.openWith);
        NuvToolsMetricsImpl::metricForPerformanceUpload(upload);
        EXPECT_EQ(only().params.at("event_type"), row.upload);
    }
}

// Each step is its later stamp minus its earlier one: time_1 is COM server minus request, time_2
// before-download minus COM server, time_3 download minus before-download, and time_4 launch minus
// download, or minus before-download when nothing was downloaded. A step is 0 when either stamp
// reads as 0. Otherwise the difference is taken modulo 2^64, so 1000 − 1100 gives max − 99. Texts
// and fractions are truncated to whole numbers, and negative, non-numeric or boolean stamps read
// as 0.
TEST_F(MetricBuilders, OpenWithDurationsFollowTheStampsThatWereSet) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const struct {
        const char* what;
        json stamps;  // requestTimestamp, COMServer..., beforeStart..., download..., launchApp...
        std::uint64_t t1, t2, t3, t4;
    } table[] = {
        {"every step", {{"requestTimestamp", 1000u}, {"COMServerProcessTimestamp", 1100u},
                        {"beforeStartDownloadTimestamp", 1300u}, {"downloadTimestamp", 1700u},
                        {"launchAppTimestamp", 1750u}}, 100, 200, 400, 50},
        {"download never started", {{"requestTimestamp", 1000u}, {"COMServerProcessTimestamp", 1100u},
                                    {"beforeStartDownloadTimestamp", "0"}}, 100, 0, 0, 0},
        {"nothing downloaded: launch measured from before the download",
         {{"requestTimestamp", 1000u}, {"COMServerProcessTimestamp", 1100u},
          {"beforeStartDownloadTimestamp", 1300u}, {"downloadTimestamp", "0"}, {"launchAppTimestamp", 1350u}},
         100, 200, 0, 50},
        {"no request stamp", {{"requestTimestamp", 0}, {"COMServerProcessTimestamp", 1100u},
                              {"beforeStartDownloadTimestamp", 1300u}}, 0, 200, 0, 0},
        {"stamps as texts and fractions", {{"requestTimestamp", "1000"}, {"COMServerProcessTimestamp", 1100.9},
                                           {"beforeStartDownloadTimestamp", " 1300.7"}}, 100, 200, 0, 0},
        {"negative, non-numeric and non-text stamps read as 0",
         {{"requestTimestamp", -5}, {"COMServerProcessTimestamp", "abc"},
          {"beforeStartDownloadTimestamp", true}, {"launchAppTimestamp", -1.5}}, 0, 0, 0, 0},
        {"a request stamp later than the arrival wraps around",
         {{"requestTimestamp", 1100u}, {"COMServerProcessTimestamp", 1000u}}, max - 99, 0, 0, 0},
        {"a download stamp before the start of the download wraps around",
         {{"requestTimestamp", 1u}, {"COMServerProcessTimestamp", 1u},
          {"beforeStartDownloadTimestamp", 10u}, {"downloadTimestamp", 5u}, {"launchAppTimestamp", 6u}},
         0, 9, max - 4, 1},
        {"the largest stamps", {{"requestTimestamp", max}, {"COMServerProcessTimestamp", "99999999999999999999999"}},
         0, 0, 0, 0},
        {"no map at all", json::array(), 0, 0, 0, 0},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.what);
        NuvToolsMetricsImpl::metricForPerformanceOpenWith(row.stamps);
        const auto record = only();
        const auto& p = record.params;
        EXPECT_EQ(record.name, "OpenWith");
        EXPECT_EQ(p.at("time_1"), std::to_string(row.t1));
        EXPECT_EQ(p.at("time_2"), std::to_string(row.t2));
        EXPECT_EQ(p.at("time_3"), std::to_string(row.t3));
        EXPECT_EQ(p.at("time_4"), std::to_string(row.t4));
        // Summed modulo 2^64, in pairs.
        EXPECT_EQ(p.at("total_time"), std::to_string((row.t1 + row.t2) + (row.t3 + row.t4)));
    }
}

TEST_F(MetricBuilders, OpenWithCarriesTheRequestOutcome) {
    // resultDetails in the input becomes result_details in the record; keys the builder does not
    // copy, such as shared_link, do not appear.
    NuvToolsMetricsImpl::metricForPerformanceOpenWith(
        {{"user_id", "u1"}, {"result", "Error"}, {"resultDetails", "File info"}, {"shared_link", 7}});
    auto record = only();
    EXPECT_THAT(keysOf(record.params),
                UnorderedElementsAreArray(expectedKeys(true, {"user_id", "time_1", "time_2", "time_3", "time_4",
                                                               "total_time", "result", "result_details"})));
    EXPECT_EQ(record.params.at("category"), "nuv_edit_performance");
    EXPECT_EQ(record.params.at("user_id"), "u1");
    EXPECT_EQ(record.params.at("result"), "Error");
    EXPECT_EQ(record.params.at("result_details"), "File info");
    EXPECT_EQ(record.params.at("event_type"), "OpenWithESL");  // a number counts as its text

    // The entries the caller should have given are missing: empty texts, no crash.
    NuvToolsMetricsImpl::metricForPerformanceOpenWith(json::object());
    record = only();
    EXPECT_EQ(record.params.at("user_id"), "");
    EXPECT_EQ(record.params.at("result"), "");
    EXPECT_EQ(record.params.at("total_time"), "0");
}

// The locale record always has component and result; user_id, os_language and os_region appear
// only when found. One failure is named in result_description, and a missing region is named over
// a missing user ID. "-GB" yields no region either, and a script such as Hans is dropped.
TEST_F(MetricBuilders, OSLocaleIsRecordedOffTheCallersThreadWithItsFailuresInside) {
    const struct {
        std::optional<std::string> userId;
        std::vector<std::string> languages;
        const char* result;
        std::optional<std::string> description, language, region;
    } table[] = {
        {"u1", {"en-GB", "fr"}, "Success", std::nullopt, "en", "GB"},
        {"u1", {"fr"}, "Error", "Failed to get OS Region", "fr", std::nullopt},
        {std::nullopt, {"de-DE"}, "Error", "Failed to get UserID", "de", "DE"},
        {std::nullopt, {"fr"}, "Error", "Failed to get OS Region", "fr", std::nullopt},
        {"u1", {}, "Error", "Failed to get OS Locale", std::nullopt, std::nullopt},
        {"u1", {"en GB"}, "Error", "Failed to parse OS Locale", std::nullopt, std::nullopt},
        {"u1", {"-GB"}, "Error", "Failed to get OS Language", std::nullopt, std::nullopt},
        {"u1", {"zh-Hans-CN"}, "Success", std::nullopt, "zh", "CN"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.languages.empty() ? std::string("no language") : row.languages.front());
        languages_->setPreferredLanguages(row.languages);
        // nullopt stands for an unknown user.
        NuvToolsMetricsImpl::metricForOSLocale(row.userId);
        NuvToolsMetricsImpl::waitForBackgroundMetrics();
        const auto record = only();
        EXPECT_EQ(record.name, "OS_Locale");
        EXPECT_NE(record.thread, std::this_thread::get_id());
        const auto& p = record.params;
        std::vector<std::string> own = {"component", "result"};
        if (row.userId) own.push_back("user_id");
        if (row.description) own.push_back("result_description");
        if (row.language) own.push_back("os_language");
        if (row.region) own.push_back("os_region");
        EXPECT_THAT(keysOf(p), UnorderedElementsAreArray(expectedKeys(false, own)));
        EXPECT_EQ(p.at("category"), "plugins_metrics_os_locale");
        EXPECT_EQ(p.at("event_type"), "OSLocale");
        EXPECT_EQ(p.at("component"), "Nuv Edit Mac");
        EXPECT_EQ(p.at("result"), row.result);
        if (row.userId) {
            EXPECT_EQ(p.at("user_id"), *row.userId);
        }
        if (row.description) {
            EXPECT_EQ(p.at("result_description"), *row.description);
        }
        if (row.language) {
            EXPECT_EQ(p.at("os_language"), *row.language);
        }
        if (row.region) {
            EXPECT_EQ(p.at("os_region"), *row.region);
        }
    }
}

// The parsed answer picks the record: an identity_params key gives IdentityParameters, other valid
// JSON gives DeviceTrustCheck, and unparsable text gives PostureCheckFail with one error line
// logged. execution_time is metrics.total_ms truncated, so 123.9 gives 123, or 0 when absent, and
// detail holds the answer itself.
TEST_F(MetricBuilders, PostureCheckAnswersBecomeEngineeringRecords) {
    NuvToolsMetricsImpl::metricForPostureCheckCall(R"({"identity_params":{"a":1},"metrics":{"total_ms":123.9}})");
    auto record = only();
    EXPECT_EQ(record.name, "IdentityParameters");
    EXPECT_EQ(record.params.at("event_type"), "IdentityParameters");
    EXPECT_EQ(record.params.at("category"), "plugins_metrics_engineering");
    EXPECT_EQ(record.params.at("component_started"), "true");
    EXPECT_EQ(record.params.at("execution_time"), "123");
    EXPECT_EQ(json::parse(record.params.at("detail")),
              json::parse(R"({"identity_params":{"a":1},"metrics":{"total_ms":123.9}})"));
    EXPECT_THAT(keysOf(record.params),
                UnorderedElementsAreArray(expectedKeys(true, {"component_started", "detail", "execution_time"})));

    NuvToolsMetricsImpl::metricForPostureCheckCall(R"({"checks":[]})");
    record = only();
    EXPECT_EQ(record.name, "DeviceTrustCheck");
    EXPECT_EQ(record.params.at("event_type"), "DeviceTrustCheck");
    EXPECT_EQ(record.params.at("execution_time"), "0");

    NuvToolsMetricsImpl::metricForPostureCheckCall("{not json");
    record = only();
    EXPECT_EQ(record.name, "PostureCheckFail");
    EXPECT_EQ(record.params.at("event_type"), "DeviceTrustCheck");
    EXPECT_EQ(record.params.at("execution_time"), "0");
    // On a parse failure, detail is a JSON object whose NSDebugDescription describes the error.
    EXPECT_TRUE(json::parse(record.params.at("detail")).contains("NSDebugDescription"));
    LogFacility::shared().flush();
    const auto lines = sink_->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].flag, LogFlagError);
    EXPECT_THAT(lines[0].text, ::testing::StartsWith("Error while parsing posture check result for metrics "));
}

// With no wrapper, every builder, the background locale builder included, returns without
// recording or logging anything.
TEST_F(MetricBuilders, WithoutAWrapperEveryRecordIsDroppedSilently) {
    NuvToolsMetricsImpl::setMetricsWrapper(nullptr);
    EXPECT_EQ(NuvToolsMetricsImpl::metricsWrapper(), nullptr);
    NuvToolsMetricsImpl::metricForOpenWithElement(1, {});
    NuvToolsMetricsImpl::metricForEmptyMandatoryField("x");
    NuvToolsMetricsImpl::metricForAutoUpgrade({});
    NuvToolsMetricsImpl::metricForPNA("x");
    NuvToolsMetricsImpl::metricForPerformanceOpenWith(json::object());
    NuvToolsMetricsImpl::metricForPerformanceUpload({});
    NuvToolsMetricsImpl::metricForDeviceId({});
    NuvToolsMetricsImpl::metricForSmartCard({});
    NuvToolsMetricsImpl::metricForOSLocale("u");
    NuvToolsMetricsImpl::waitForBackgroundMetrics();

    NuvToolsMetricsImpl::setMetricsWrapper(wrapper_);
    EXPECT_THAT(wrapper_->records(), IsEmpty());
    LogFacility::shared().flush();
    EXPECT_THAT(sink_->lines(), IsEmpty());
}

// Eight threads each send twenty PNA records and one locale record, 8 × 21 = 168 in all; the total
// across both wrappers must be exactly that, so none is lost or counted twice.
TEST_F(MetricBuilders, RecordsFromManyThreadsAllReachTheWrapper) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([] {
            for (int j = 0; j < 20; ++j) NuvToolsMetricsImpl::metricForPNA("t");
            NuvToolsMetricsImpl::metricForOSLocale("u");
        });
    // The wrapper is replaced while records are in flight: each goes to one of them.
    auto second = std::make_shared<testing::CapturingMetricsWrapper>();
    NuvToolsMetricsImpl::setMetricsWrapper(second);
    for (auto& t : threads) t.join();
    NuvToolsMetricsImpl::waitForBackgroundMetrics();
    EXPECT_EQ(wrapper_->records().size() + second->records().size(), 8u * 21u);
}

// With no stored value the text "Couldn't retrieve" is returned; once the suite holds
// installationID, that value is returned as it is.
TEST_F(MetricBuilders, InstallationIdComesFromTheGroupSuite) {
    EXPECT_EQ(NuvToolsMetricsImpl::getInstallationID(), "Couldn't retrieve");
    UserDefaults::suite("T4KQ9WZR2J.com.nuv.tools").set("installationID", "5F0E-AB");
    EXPECT_EQ(NuvToolsMetricsImpl::getInstallationID(), "5F0E-AB");
}

}  // namespace
}  // namespace nuv
