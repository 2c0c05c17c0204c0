#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/HttpClient.h"

namespace nuv {

// The installer's canary record: one report per install or update, posted
// synchronously to the metrics logging endpoint. The installer links no
// metrics library; this class builds the record and posts it itself. Its
// outcome never changes the outcome of the install: every failure is logged.
class NVInstallerMetrics {
public:
    // `client` null: the registry's HttpClient, else the default one.
    explicit NVInstallerMetrics(std::shared_ptr<HttpClient> client = nullptr);

    // Builds the record of eleven keys and posts it; returns when the post has
    // completed, failed or timed out (5 seconds without activity).
    void sendCanaryMetric(const std::string& previousRolloutId, const std::string& currentRolloutId,
                          const std::string& installationId);

    // The installer bundle's "CFBundleVersion"; nothing when it has none.
    static std::optional<std::string> getInstallerVersion();
    // Whole seconds since 1970 as decimal text.
    static std::string getDateTimestamp();
    // "OSX <major>.<minor>.<patch>" from the OperatingSystem port.
    static std::string getOSVersion();
    // The application group's "Environment", or "Prod".
    static std::string getEnvironment();
    // The endpoint: "https://" + the deployment's MetricsEndpointHost +
    // "/index.php?rm=nuv_gen204_json_record".
    static std::string metricsEndpoint();

    // The body: a one-element array holding the record, pretty-printed.
    static std::optional<std::string> convertDictionaryToJSON(const nlohmann::json& record);
    // The synchronous post of `body`.
    void sendMetric(const std::string& body);

private:
    std::shared_ptr<HttpClient> client_;
};

}  // namespace nuv
