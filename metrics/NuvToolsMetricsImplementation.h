#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "metrics/LogHelper.h"
#include "metrics/NuvToolsMetricsConfig.h"
#include "platform/HttpClient.h"
#include "platform/PropertyList.h"

namespace nuv {

// A record's fields: text keys and text values.
using MetricFields = plist::Dictionary;

// The collector's log callback form: (unused pointer, level, UTF-8 message).
using MetricsLogCallback = void (*)(void*, std::int32_t, const char*);

// The only caller of the collector. Every call into it (but the shutdown) holds
// the cross-process lock "MetricsLibraryLock" in the metrics folder, so that
// the programs sharing that folder never call the collector at once.
class NuvToolsMetricsImplementation {
public:
    // Starts the collector with no log callback of the caller's (LogCallback
    // then) and the default HTTP client.
    static void InitializeMetricsWithConfig(const NuvToolsMetricsConfig& config);
    static void InitializeMetricsWithConfig(const NuvToolsMetricsConfig& config,
                                            MetricsLogCallback logCallBack,
                                            std::shared_ptr<HttpClient> session);

    // Records one metric. The fields get "installation_id" = the device
    // identifier when they have none and one is known. Every key and value
    // must be text: a record that breaks this is logged and dropped.
    static void RecordMetric(const std::string& metricName, const std::string& sourceFilePath,
                             const std::optional<MetricFields>& fields,
                             const std::optional<MetricFields>& extraFields);
    static void RecordMetric(const std::string& metricName, const std::string& sourceFilePath);

    // Asks the collector to post what it stores now.
    static void FlushMetrics();
    // Shuts the collector down (no lock taken).
    static void Shutdown();

    static std::shared_ptr<LogHelper> logHelper();
    static void setLogHelper(std::shared_ptr<LogHelper> logHelper);
    // The identifier added to records; absent when none is known.
    static std::optional<std::string> deviceId();
};

}  // namespace nuv
