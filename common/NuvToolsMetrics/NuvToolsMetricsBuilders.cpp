// The metric record builders of NuvToolsMetricsImpl that record on their
// caller's thread.
#include <cmath>
#include <cstdint>
#include <limits>

#include "common/NuvToolsMetrics/NuvToolsMetricsImpl.h"
#include "logging/Log.h"

namespace nuv {
namespace {

// A record is never worth ending the program for: a builder that fails
// (memory, the random source) drops its record.
template <class Build>
void guarded(Build&& build) noexcept {
    // The catch-all swallows every exception, recordMetric's included, so noexcept holds and no
    // builder's failure reaches its caller.
    try {
        build();
    } catch (...) {
    }
}

std::string valueOr(const MetricParams& map, const char* key, std::string fallback = {}) {
    const auto it = map.find(key);
    // A missing key gives the fallback, which is empty by default; a key that is present is copied
    // even when its value is empty.
    return it == map.end() ? std::move(fallback) : it->second;
}

// A text entry of a JSON object; numbers give their decimal text, anything
// else (or a missing entry) the empty text.
std::string textOf(const nlohmann::json& map, const char* key) {
    if (!map.is_object()) return {};
    const auto it = map.find(key);
    if (it == map.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    // dump gives JSON's own spelling: 42 gives "42" and 1.5 gives "1.5". True, null, arrays and
    // objects give the empty text.
    if (it->is_number()) return it->dump();
    return {};
}

// A timestamp read as a number and cut to an unsigned 64-bit integer: the
// fraction dropped; a missing entry, a negative value or a text that is no
// number reads as 0; a value too large to hold reads as the largest one.
std::uint64_t timestampOf(const nlohmann::json& map, const char* key) {
    if (!map.is_object()) return 0;
    const auto it = map.find(key);
    if (it == map.end()) return 0;
    const auto fromDouble = [](double d) -> std::uint64_t {
        if (!(d > 0)) return 0;  // negative or NaN
        // 18446744073709551616.0 is 2^64, the first double beyond the unsigned range. Any positive
        // value below it casts without overflow, e.g. 1234.9 gives 1234.
        if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
        return static_cast<std::uint64_t>(d);
    };
    // Checked before is_number_integer, because nlohmann reports unsigned values as integers too.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        return v < 0 ? 0 : static_cast<std::uint64_t>(v);
    }
    if (it->is_number_float()) return fromDouble(it->get<double>());
    if (it->is_string()) {
        // The text's leading number, as the platform reads a number text.
        const std::string& text = it->get_ref<const std::string&>();
        // Only spaces, tabs and newlines are skipped. "  +42ms" reads as 42, "-7" as 0, "" and
        // "abc" as 0, and "1.9" stops at the dot and gives 1.
        std::size_t i = text.find_first_not_of(" \t\n");
        if (i == std::string::npos) return 0;
        if (text[i] == '-') return 0;
        if (text[i] == '+') ++i;
        std::uint64_t value = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            const unsigned digit = static_cast<unsigned>(text[i] - '0');
            // Catches overflow before it happens. With value 1844674407370955161, digit 6 exceeds
            // the bound 1844674407370955160 and gives the maximum. Digit 5 meets the bound
            // 1844674407370955161 exactly and yields the maximum itself.
            if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
                return std::numeric_limits<std::uint64_t>::max();
            value = value * 10 + digit;
        }
        return value;
    }
    return 0;
}

// The access-code type when there is a shared access code (it wins), the
// shared-link type when there is a shared link, else the plain one.
struct PerformanceEventTypes {
    const char* sharedAccessCode;
    const char* sharedLink;
    const char* plain;
};
// Each triple lists its types in the order performanceEventType tries them.
constexpr PerformanceEventTypes kOpenWithTypes{"OpenWithSharedAccessCode", "OpenWithESL", "OpenWith"};
constexpr PerformanceEventTypes kUploadTypes{"UploadWithSharedAccessCode", "UploadWithESL", "Upload"};

std::string performanceEventType(const PerformanceEventTypes& types,
                                 const std::string& sharedAccessCode, const std::string& sharedLink) {
    // A non-empty access code wins even when a shared link is also present: code "a" with link "b"
    // gives the access-code type.
    if (!sharedAccessCode.empty()) return types.sharedAccessCode;
    if (!sharedLink.empty()) return types.sharedLink;
    return types.plain;
}

}  // namespace

// Only 1, 2 and 3 have their own types; 0, negative values and anything above 3 all count as a
// non-allowed domain.
std::string NuvToolsMetricsImpl::getEventTypeFromOpenWithMetricType(long element) {
    switch (element) {
        case 1: return "OpenWithAllowedDomain";
        case 2: return "OpenWithApproved";
        case 3: return "OpenWithDenied";
        default: return "OpenWithNonAllowedDomain";
    }
}

void NuvToolsMetricsImpl::metricForOpenWithElement(long element, const MetricParams& additionalInfo) {
    guarded([&] {
        // Each builder starts from commonFields(true) and then sets its own category and
        // event_type, overwriting any of those the common fields already hold.
        MetricParams fields = commonFields(true);
        fields["category"] = "plugins_metrics_open_with";
        fields["event_type"] = getEventTypeFromOpenWithMetricType(element);
        // Added last: an extra field replaces one of the same name.
        for (const auto& [key, value] : additionalInfo) fields[key] = value;
        recordMetric("Open_with", fields);
    });
}

void NuvToolsMetricsImpl::metricForEmptyMandatoryField(const std::string& field) {
    guarded([&] {
        MetricParams fields = commonFields(true);
        fields["category"] = "plugins_metrics_engineering";
        fields["event_type"] = "BadRequest";
        fields["component_started"] = "true";
        fields["detail"] = "Mandatory empty field: " + field;
        recordMetric("BadRequest", fields);
    });
}

void NuvToolsMetricsImpl::metricForAutoUpgrade(const MetricParams& info) {
    guarded([&] {
        MetricParams fields = commonFields(true);
        fields["category"] = "plugins_metrics_autoupgrade";
        fields["event_type"] = "Upgrade";
        // All nine keys are written, as empty text when `info` lacks them, so the record always
        // carries the full set and nothing else from `info`.
        for (const char* key : {kAUVersionsCheck, kAUDownloadArtifact, kAU_UnzipArtifact,
                                kAU_UpgradeInstallation, kAU_UpgradeSucceed, kAU_UpgradeDisabled,
                                kAUDetail, kCurrentCanary, kCanaryURL})
            fields[key] = valueOr(info, key);
        recordMetric("AU", fields);
    });
}

void NuvToolsMetricsImpl::metricForPNA(const std::string& detail) {
    guarded([&] {
        MetricParams fields = commonFields(true);
        fields["category"] = "plugins_metrics_open_with";
        fields["event_type"] = "PrivateNetworkValidationRequest";
        fields["component"] = "Nuv Edit Mac";
        fields["private_network_access_requested"] = "true";
        fields["detail"] = detail;
        recordMetric("PNA", fields);
    });
}

void NuvToolsMetricsImpl::metricForPerformanceOpenWith(const nlohmann::json& performance) {
    guarded([&] {
        // A stamp reads as 0 when it is missing or unreadable, and a 0 stamp zeroes the interval
        // that ends at it.
        const std::uint64_t r = timestampOf(performance, kRequestTimestamp);
        const std::uint64_t c = timestampOf(performance, kCOMServerProcessTimestamp);
        const std::uint64_t b = timestampOf(performance, kBeforeStartDownloadTimestamp);
        const std::uint64_t d = timestampOf(performance, kDownloadTimestamp);
        const std::uint64_t l = timestampOf(performance, kLaunchAppTimestamp);
        // Unsigned 64-bit arithmetic throughout: a later stamp smaller than an
        // earlier one wraps around modulo 2^64.
        const std::uint64_t time1 = r == 0 ? 0 : c - r;
        const std::uint64_t time2 = b == 0 ? 0 : b - c;
        const std::uint64_t time3 = d == 0 ? 0 : d - b;
        // Without a download stamp, the launch is measured from b. Example: r=1000, c=1100,
        // b=1300, d=1800, l=1900 give times 100, 200, 500 and 100, total 900. With d missing,
        // time3 is 0 and time4 is 1900-1300=600.
        const std::uint64_t time4 = l == 0 ? 0 : (d != 0 ? l - d : l - b);
        const std::uint64_t total = (time1 + time2) + (time3 + time4);

        MetricParams fields = commonFields(true);
        fields["category"] = "nuv_edit_performance";
        fields["event_type"] = performanceEventType(
            kOpenWithTypes, textOf(performance, kSharedAccessCode), textOf(performance, kSharedLink));
        fields["user_id"] = textOf(performance, kUserId);
        fields["time_1"] = std::to_string(time1);
        fields["time_2"] = std::to_string(time2);
        fields["time_3"] = std::to_string(time3);
        fields["time_4"] = std::to_string(time4);
        fields["total_time"] = std::to_string(total);
        fields["result"] = textOf(performance, kResult);
        fields["result_details"] = textOf(performance, kResultDetails);
        recordMetric("OpenWith", fields);
    });
}

void NuvToolsMetricsImpl::metricForPerformanceUpload(const MetricParams& info) {
    guarded([&] {
        MetricParams fields = commonFields(true);
        fields["category"] = "nuv_edit_performance";
        fields["event_type"] = performanceEventType(
            kUploadTypes, valueOr(info, kSharedAccessCode), valueOr(info, kSharedLink));
        fields["user_id"] = valueOr(info, kUserId);
        // The result is fixed: no value from `info` is read for it.
        fields["result"] = "Success";
        recordMetric("Upload", fields);
    });
}

void NuvToolsMetricsImpl::metricForDeviceId(const MetricParams& info) {
    guarded([&] {
        MetricParams fields = commonFields(true);
        fields["category"] = "nuv_edit_performance";
        // The caller chooses the event type; a missing one leaves it empty.
        fields["event_type"] = valueOr(info, "event_type");
        // These three keys are always written, empty when absent from `info`, and no other key of
        // `info` is copied.
        for (const char* key : {"result", "result_details", "fq_rm"}) fields[key] = valueOr(info, key);
        recordMetric("DeviceId", fields);
    });
}

void NuvToolsMetricsImpl::metricForSmartCard(const MetricParams& info) {
    guarded([&] {
        MetricParams fields = commonFields(true);
        fields["category"] = "nuv_edit_performance";
        fields["event_type"] = valueOr(info, "event_type");
        // Same shape as metricForDeviceId, with total_time in place of fq_rm; total_time is passed
        // through as text, not computed.
        for (const char* key : {"result", "result_details", "total_time"})
            fields[key] = valueOr(info, key);
        recordMetric("SmartCard", fields);
    });
}

// Returns the fields rather than recording them, so metricForPostureCheckCall picks the metric
// name. It runs inside that caller's guarded lambda, so its exceptions drop the record there.
MetricParams NuvToolsMetricsImpl::generateDictionaryForPostureCheckMetric(
    const nlohmann::json& answer, bool isIdentityParametersCall) {
    MetricParams fields = commonFields(true);
    fields["category"] = "plugins_metrics_engineering";
    fields["event_type"] = isIdentityParametersCall ? "IdentityParameters" : "DeviceTrustCheck";
    fields["component_started"] = "true";
    // The whole answer in compact form, with no indentation; invalid UTF-8 is replaced rather than
    // thrown on.
    fields["detail"] = answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    long executionTime = 0;
    if (answer.is_object()) {
        const auto metrics = answer.find("metrics");
        if (metrics != answer.end() && metrics->is_object()) {
            const auto total = metrics->find("total_ms");
            if (total != metrics->end() && total->is_number()) {
                // get<double> accepts integer and float entries alike and truncates toward zero.
                // For example, total_ms 1234.9 gives "1234" and -2.5 gives "-2". A non-number, a
                // missing "metrics" object, or 1e19 gives "0".
                const double ms = total->get<double>();
                // Whole milliseconds; a value out of range counts as none.
                if (std::isfinite(ms) && std::fabs(ms) < 9.2e18) executionTime = static_cast<long>(ms);
            }
        }
    }
    fields["execution_time"] = std::to_string(executionTime);
    return fields;
}

void NuvToolsMetricsImpl::metricForPostureCheckCall(std::string_view answerJson) {
    guarded([&] {
        nlohmann::json answer;
        std::string reason;
        // Only parse errors lead to the failure record below; other exceptions, including those
        // from recordMetric, go to guarded and drop the record.
        try {
            answer = nlohmann::json::parse(answerJson);
            // Only a top-level object with an "identity_params" key counts as an identity call;
            // any other valid JSON, arrays included, is recorded as a device trust check.
            const bool identity = answer.is_object() && answer.contains("identity_params");
            recordMetric(identity ? "IdentityParameters" : "DeviceTrustCheck",
                         generateDictionaryForPostureCheckMetric(answer, identity));
            // Leaves the lambda, skipping the failure record below.
            return;
        } catch (const nlohmann::json::parse_error& e) {
            reason = e.what();
        }
        NV_LOG_ERROR("Error while parsing posture check result for metrics {}", reason);
        // The parse error's user information stands in for the answer.
        const nlohmann::json userInfo = {{"NSDebugDescription", reason}};
        // Recorded under "PostureCheckFail" but with event_type "DeviceTrustCheck", since the flag
        // passed is false; its detail holds the one-key object built above.
        recordMetric("PostureCheckFail", generateDictionaryForPostureCheckMetric(userInfo, false));
    });
}

}  // namespace nuv
