#pragma once

#include <cstdint>
#include <filesystem>  // start-up, timed sending and crash checks
#include <functional>  // start-up, timed sending and crash checks
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/NuvToolsMetrics/NuvToolsMetricsWrapper.h"
#include "platform/PropertyList.h"  // start-up, timed sending and crash checks

namespace nuv {

// Keys of the maps callers hand to the record builders.
inline constexpr const char* kCOMServerProcessTimestamp = "COMServerProcessTimestamp";
inline constexpr const char* kRequestTimestamp = "requestTimestamp";
inline constexpr const char* kBeforeStartDownloadTimestamp = "beforeStartDownloadTimestamp";
inline constexpr const char* kDownloadTimestamp = "downloadTimestamp";
inline constexpr const char* kLaunchAppTimestamp = "launchAppTimestamp";
inline constexpr const char* kResult = "result";
inline constexpr const char* kResultDetails = "resultDetails";
inline constexpr const char* kUserId = "user_id";
inline constexpr const char* kSharedLink = "shared_link";
inline constexpr const char* kSharedAccessCode = "shared_access_code";
inline constexpr const char* kAUVersionsCheck = "versions_check";
inline constexpr const char* kAUDownloadArtifact = "download_artifact";
inline constexpr const char* kAU_UnzipArtifact = "unzip_artifact";
inline constexpr const char* kAU_UpgradeInstallation = "upgrade_installation";
inline constexpr const char* kAU_UpgradeSucceed = "upgrade_succeed";
inline constexpr const char* kAU_UpgradeDisabled = "upgrade_disabled";
inline constexpr const char* kAUDetail = "detail";
inline constexpr const char* kCurrentCanary = "current_canary";
inline constexpr const char* kCanaryURL = "canary_url";

// The application group's preferences suite.
inline constexpr const char* kNuvToolsGroupSuite = "T4KQ9WZR2J.com.nuv.tools";

struct Error;
class NuvToolsMetricsLibraryWrapper;

// Connects a program to the metrics library: holds the program's one wrapper,
// and builds every metric record the program produces. Class operations only.
class NuvToolsMetricsImpl {
public:
    // --- The class-wide wrapper -------------------------------------------
    // Absent until the library is started; every record sent while it is
    // absent is dropped without a word. Safe from any thread.
    static std::shared_ptr<NuvToolsMetricsWrapper> metricsWrapper();
    static void setMetricsWrapper(std::shared_ptr<NuvToolsMetricsWrapper> wrapper);

    // The wrapper that flushes and shuts the library down, in a place of its
    // own: initMetricsLibrary sets it together with the record wrapper, and a
    // record wrapper set later (one that captures records, say) leaves
    // sending as it was. Absent until the library is started.
    static std::shared_ptr<NuvToolsMetricsLibraryWrapper> libraryWrapper();
    static void setLibraryWrapper(std::shared_ptr<NuvToolsMetricsLibraryWrapper> wrapper);

    // The application group's "installationID", or "Couldn't retrieve".
    static std::string getInstallationID();

    // --- Record builders ---------------------------------------------------
    // Each builds one record and hands it to the wrapper on the calling
    // thread before it returns; only metricForOSLocale builds and records on a
    // background thread. None reports anything to its caller, and a missing
    // input value reads as the empty text.

    // "Open_with": event type by element code, then every extra field.
    static void metricForOpenWithElement(long element, const MetricParams& additionalInfo);
    // "BadRequest": "Mandatory empty field: <field>".
    static void metricForEmptyMandatoryField(const std::string& field);
    // "AU": the nine auto-upgrade fields copied from `info`.
    static void metricForAutoUpgrade(const MetricParams& info);
    // "PNA": a private-network-access request, `detail` as its detail.
    static void metricForPNA(const std::string& detail);
    // "OpenWith": the open performance dictionary (a JSON object whose
    // timestamps are numbers or number texts) with its durations.
    static void metricForPerformanceOpenWith(const nlohmann::json& performance);
    // "Upload": always "result" "Success".
    static void metricForPerformanceUpload(const MetricParams& info);
    // "OS_Locale": the user's first preferred language and its region.
    static void metricForOSLocale(std::optional<std::string> userId);
    // "DeviceId": the event type and fields of the device-identifier report.
    static void metricForDeviceId(const MetricParams& info);
    // "SmartCard": the event type and fields of a smart-card command.
    static void metricForSmartCard(const MetricParams& info);
    // "IdentityParameters", "DeviceTrustCheck" or "PostureCheckFail" from a
    // posture-check answer given as JSON text.
    static void metricForPostureCheckCall(std::string_view answerJson);

    // --- Supporting operations ----------------------------------------------
    static std::string getAppVersion();
    // "OSX <major>.<minor>.<patch>".
    static std::string getOSVersion();
    // The present time in whole seconds since 1970.
    static std::string getCreationStr();
    // The application group's "Environment", or "Prod".
    static std::string getEnvironment();
    static std::string getEventTypeFromOpenWithMetricType(long element);
    static void metricForOSLocaleInternal(const std::optional<std::string>& userId);
    static MetricParams generateDictionaryForPostureCheckMetric(const nlohmann::json& answer,
                                                                bool isIdentityParametersCall);

    // "application_version", "event_guid", "created", "os_version",
    // "environment", and "event_time" when asked for.
    static MetricParams commonFields(bool withEventTime);
    // A new random UUID in upper-case hexadecimal, 8-4-4-4-12.
    static std::string newEventGuid();
    // Hands a record to the wrapper, or drops it when there is none.
    static void recordMetric(const std::string& name, const MetricParams& params);
    // Waits until every record handed to a background thread has been
    // recorded (or dropped).
    static void waitForBackgroundMetrics();

    // --- Start-up, timed sending and crash checks ---------------------------
    // Nuv Edit and Nuv Local Com Server call, on their main thread,
    // initMetricsLibrary (or initMetricsLibraryWithoutDeviceId), then
    // initCrashCollector, then initMetricsSender; shutdown at termination.
    // The runs share "MetricsMetadata.plist" and the locks "SendLock",
    // "CrashesLock" and "MetadataLock" in the metrics folder with every other
    // program of the suite.

    // The application group's container followed by "Library/Application Support/".
    static std::filesystem::path metricsFolderPath();
    // True when the metrics folder exists; made with its parents when missing.
    static bool metricsFolderExists();
    // The "fedRampMode" of the standard defaults, else of the group's suite.
    static bool getFedRampMode();

    // Makes the wrapper, stores it as the class-wide one and starts the
    // library; does nothing when the metrics folder cannot be made.
    static void initMetricsLibrary(const std::optional<std::string>& deviceId);
    static void initMetricsLibraryWithoutDeviceId();
    // Asks the wrapper to shut the library down; the wrapper stays.
    static void shutdown();

    // Repeating timers on the main run loop; each fire starts a new thread.
    // Sender: first after 5 s, then every 600 s. Crash check: first after
    // 0.5 s, then every 28,800 s.
    static void initMetricsSender();
    static void sendNuvToolsMetrics();
    // Flushes unless some program of the suite flushed less than 600 s ago.
    static void sendNuvToolsMetricsInternal();
    static void initCrashCollector();
    static void checkForNuvToolsCrashes();
    // Records the new crash reports, at most once per 8 hours across the suite.
    static void checkForNuvToolsCrashesInternal();
    // Waits until every run started by a timer has ended.
    static void waitForTimedRuns();

    // The crash query's start: max(checkpoint, now - 7 days), now when there
    // is no checkpoint, nothing (skip) within 8 hours of the checkpoint.
    static std::optional<plist::Date> calculateCrashCheckPointDateWithMetricsMetadata(
        const std::optional<plist::Dictionary>& metadata);
    static std::optional<plist::Date> calculateCrashCheckPointDateWithMetricsMetadata(
        const std::optional<plist::Dictionary>& metadata, plist::Date now);
    // "Nuv Edit" -> "Nuv Edit Mac", ...; "Unknown" for a name outside the table.
    static std::string getMetricAppNameFromCrashAppName(const std::string& crashAppName);

    // "MetricsMetadata.plist" under "MetadataLock": nothing when the file does
    // not exist, an empty dictionary when it is unreadable. Nothing with
    // `error` filled when the lock cannot be waited for.
    static std::optional<plist::Dictionary> readMetadataInMetricsFolder(
        const std::filesystem::path& metricsFolder, Error* error = nullptr);
    // Stores the present moment under `field`, keeping every other key.
    static bool saveMetadataInMetricsFolder(const std::filesystem::path& metricsFolder,
                                            const std::string& field, Error* error = nullptr);

    // What initMetricsLibrary makes: the wrapper over the metrics library,
    // unless a test installed another maker (an empty maker restores it).
    using MetricsWrapperMaker = std::function<std::shared_ptr<NuvToolsMetricsLibraryWrapper>()>;
    static void setMetricsWrapperMaker(MetricsWrapperMaker maker);
};

}  // namespace nuv
