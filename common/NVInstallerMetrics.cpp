/*
 * Builds and posts the installer's canary record. sendCanaryMetric gathers the bundle version, one
 * clock reading, the OS version, the environment and a fresh event identifier into a JSON object,
 * and checks the deployment's metrics host. It then serializes the object with
 * convertDictionaryToJSON and hands the text to sendMetric, which POSTs it through the HttpClient
 * chosen at construction. A missing input or a thrown exception ends the report with a log line,
 * and nothing is sent.
 */
#include "common/NVInstallerMetrics.h"

#include <nlohmann/json.hpp>

#include <chrono>

#include "logging/Log.h"
#include "platform/OperatingSystem.h"
#include "platform/Platform.h"
#include "platform/Preferences.h"
#include "platform/Uuid.h"

namespace nuv {
namespace {

// The application-group suite whose defaults hold "Environment"; only getEnvironment reads it.
constexpr const char* kAppGroupSuite = "T4KQ9WZR2J.com.nuv.tools";
constexpr const char* kEndpointPathAndQuery = "/index.php?rm=nuv_gen204_json_record";
// Used in sendMetric both as the request's inactivity timeout and as the transfer's overall time
// limit.
constexpr auto kRequestTimeout = std::chrono::seconds(5);

}  // namespace

NVInstallerMetrics::NVInstallerMetrics(std::shared_ptr<HttpClient> client) : client_(std::move(client)) {
    // Fallback order: the given client, then one registered in the Platform registry, then
    // makeDefaultHttpClient.
    if (!client_) client_ = Platform::find<HttpClient>();
    if (!client_) client_ = makeDefaultHttpClient();
}

std::optional<std::string> NVInstallerMetrics::getInstallerVersion() {
    std::string version = Platform::mainBundle().version();
    // An empty version is treated like a missing one, which makes sendCanaryMetric give up before
    // building the record.
    if (version.empty()) return std::nullopt;
    return version;
}

std::string NVInstallerMetrics::getDateTimestamp() {
    using namespace std::chrono;
    // Truncated to whole seconds, e.g. 12.9 s after the epoch gives "12".
    return std::to_string(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

std::string NVInstallerMetrics::getOSVersion() {
    const OperatingSystemVersion v = operatingSystem()->operatingSystemVersion();
    return fmt::format("OSX {}.{}.{}", v.majorVersion, v.minorVersion, v.patchVersion);
}

std::string NVInstallerMetrics::getEnvironment() {
    // Any text the suite yields, even an empty one, is used as it is; "Prod" is returned only when
    // string() yields nothing.
    if (auto environment = UserDefaults::suite(kAppGroupSuite).string("Environment")) return *environment;
    return "Prod";
}

std::string NVInstallerMetrics::metricsEndpoint() {
    // Rebuilt from the deployment on every call; sendCanaryMetric checks the host before
    // sendMetric calls this.
    return "https://" + Platform::deployment().metricsEndpointHost() + kEndpointPathAndQuery;
}

// Output is indented by 2 spaces, and ensure_ascii is off, so non-ASCII text stays UTF-8. The
// catch covers failures other than encoding, such as allocation.
std::optional<std::string> NVInstallerMetrics::convertDictionaryToJSON(const nlohmann::json& record) {
    try {
        // Texts other programs wrote (the environment, the installation
        // identifier) may hold invalid UTF-8: they travel with replacement
        // characters rather than stopping the report.
        return nlohmann::json::array({record}).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& failure) {
        NV_LOG_ERROR("There was an error serializing the request data to JSON. Detailed error message: {}",
                     failure.what());
        return std::nullopt;
    }
}

void NVInstallerMetrics::sendCanaryMetric(const std::string& previousRolloutId,
                                          const std::string& currentRolloutId,
                                          const std::string& installationId) {
    NV_LOG_INFO("Sending canary metric...");
    try {
        const auto version = getInstallerVersion();
        if (!version) {
            NV_LOG_ERROR("There was an exception sending the canary metric. Detailed exception message: {}",
                         "the installer bundle has no CFBundleVersion");
            return;
        }
        const std::string host = Platform::deployment().metricsEndpointHost();
        if (host.empty() || host.find_first_of("/?#@ \t\r\n") != std::string::npos) {
            NV_LOG_ERROR("There was an exception sending the canary metric. Detailed exception message: {}",
                         "the deployment names no usable MetricsEndpointHost");
            return;
        }
        // One reading of the clock serves "created" and "event_time".
        const std::string timestamp = getDateTimestamp();
        const nlohmann::json record = {
            {"category", "plugins_metrics_autoupgrade"},
            {"event_type", "Canary"},
            {"event_guid", newUuidString()},
            {"application_version", *version},
            {"created", timestamp},
            {"event_time", timestamp},
            {"os_version", getOSVersion()},
            {"environment", getEnvironment()},
            {"installation_id", installationId},
            {"previous_canary", previousRolloutId},
            {"current_canary", currentRolloutId},
        };
        const auto body = convertDictionaryToJSON(record);
        // convertDictionaryToJSON has already logged the failure.
        if (!body) return;
        sendMetric(*body);
    } catch (const std::exception& failure) {
        NV_LOG_ERROR("There was an exception sending the canary metric. Detailed exception message: {}",
                     failure.what());
    }
}

void NVInstallerMetrics::sendMetric(const std::string& body) {
    HttpRequest request;
    request.method = "POST";
    request.url = metricsEndpoint();
    request.headers.set("Content-Type", "application/json");
    request.body = body;
    request.timeout = kRequestTimeout;
    // The install waits for this post: an endpoint that trickles its answer
    // holds it no longer than one that is silent.
    HttpTransfer transfer;
    transfer.timeLimit = kRequestTimeout;
    HttpResponse response;
    Error error;
    // Blocks this thread until the client reports an outcome. The call fills in response and
    // error, and the error is read only when the outcome is not Completed.
    const HttpOutcome outcome = client_->perform(request, response, transfer, &error);
    // A redirect is not followed (the client never follows one): its status is all we log.
    NV_LOG_INFO("Response status code: {}", response.status);
    if (outcome != HttpOutcome::Completed)
        NV_LOG_ERROR("There was an error doing the request. Detailed error message: {}", error.description());
}

}  // namespace nuv
