// The crash check: at most once per 8 hours across the suite, the new crash
// reports of the suite's applications become "Application_crash" records.
#include <chrono>
#include <memory>
#include <vector>

#include "common/DistributedLockUtils.h"
#include "common/NuvIdentifiers.h"
#include "common/NuvToolsMetrics/NuvToolsMetricsImpl.h"
#include "logging/Log.h"
#include "platform/CrashReporter.h"
#include "platform/Error.h"
#include "platform/Folders.h"
#include "platform/Platform.h"

namespace nuv {
namespace {

// Handed to getLockWithThreshold as the threshold for "CrashesLock".
constexpr double kCrashesLockThreshold = 600;
// 28,800 s is 8 hours. A check is skipped while the stored checkpoint is less than this old. A
// checkpoint more than this far ahead of the clock is ignored.
constexpr auto kCrashCheckInterval = std::chrono::seconds(28800);
// 604,800 s is 7 days. The crash query never starts earlier than this before now, however old the
// checkpoint is.
constexpr auto kLongestLookBack = std::chrono::seconds(604800);

// Asked for in this order: every program the suite installs, by the name its
// crash reporter writes, and the installer.
const std::vector<std::string>& crashAppNames() {
    // A function-local static, built once on first use, so the returned reference stays valid for
    // every caller.
    static const std::vector<std::string> names{kNuvLocalComServerProgramName,       kNuvEditProgramName,
                                                kNuvDeviceTrustProgramName,          kNuvEditFinderExtensionProgramName,
                                                kNuvToolsSafariExtensionProgramName, kNuvToolsInstallerProgramName};
    return names;
}

std::shared_ptr<CrashReporter> crashReporter() { return Platform::require<CrashReporter>(); }

// Builds one "Application_crash" record. Because commonFields is called with false, the record has
// no "event_time"; the crash's own moment goes into "crash_time" instead.
void recordCrash(const CrashReport& report, const std::string& component) {
    MetricParams fields = NuvToolsMetricsImpl::commonFields(false);
    fields["category"] = "plugins_crashes";
    fields["event_type"] = "Unknown";
    fields["component"] = component;
    // duration_cast truncates to whole seconds: a crash 90.9 s after the epoch gives "90".
    fields["crash_time"] = std::to_string(static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(report.crashDate.time_since_epoch()).count()));
    fields["detail"] = report.rawReport;
    NuvToolsMetricsImpl::recordMetric("Application_crash", fields);
}

}  // namespace

// Matches are exact and case-sensitive. Device Trust also accepts its program-name constant. Any
// other name gives "Unknown", which the crash check drops.
std::string NuvToolsMetricsImpl::getMetricAppNameFromCrashAppName(const std::string& crashAppName) {
    if (crashAppName == "Nuv Local Com Server") return "Nuv Local Com Server";
    if (crashAppName == "Nuv Edit") return "Nuv Edit Mac";
    if (crashAppName == "Device Trust" || crashAppName == kNuvDeviceTrustProgramName) return "Device Trust";
    if (crashAppName == "NuvEditFinderExtension") return "Nuv Edit Finder Extension";
    if (crashAppName == "NuvToolsSafariExtension") return "Nuv Edit Safari Extension";
    return "Unknown";
}

// Supplies the system clock's present moment to the two-argument form, so that form can be driven
// with a chosen time.
std::optional<plist::Date> NuvToolsMetricsImpl::calculateCrashCheckPointDateWithMetricsMetadata(
    const std::optional<plist::Dictionary>& metadata) {
    return calculateCrashCheckPointDateWithMetricsMetadata(metadata, std::chrono::system_clock::now());
}

std::optional<plist::Date> NuvToolsMetricsImpl::calculateCrashCheckPointDateWithMetricsMetadata(
    const std::optional<plist::Dictionary>& metadata, plist::Date now) {
    std::optional<plist::Date> checkpoint;
    if (metadata) {
        // A "checkpoint" key that holds anything but a date counts as no checkpoint.
        if (const auto* value = plist::find(*metadata, "checkpoint"); value && value->date())
            checkpoint = *value->date();
    }
    // A checkpoint more than an interval ahead of the clock comes from a clock
    // that was moved back: it counts as none, so checks do not stop until the
    // clock catches up.
    if (checkpoint && *checkpoint > now + kCrashCheckInterval) checkpoint.reset();
    // Traced with now = N. No checkpoint gives N. A checkpoint of N-3h gives nothing. N-10h is
    // kept as it is. N-9d is clamped to N-7d. N+9h is dropped and gives N. N+5h gives nothing.
    plist::Date start = now;
    if (checkpoint) {
        // The comparison is strict, so a checkpoint exactly 8 hours old lets the check run.
        if (*checkpoint > now - kCrashCheckInterval) return std::nullopt;
        start = *checkpoint;
    }
    if (now - kLongestLookBack > start) start = now - kLongestLookBack;
    return start;
}

void NuvToolsMetricsImpl::checkForNuvToolsCrashesInternal() {
    NV_LOG_DEBUG("[NuvToolsMetricsImpl checkForNuvToolsCrashes] - Starting to check for crashes");
    // Without the folder there is no lock file or metadata to use, so nothing is attempted.
    if (!metricsFolderExists()) return;
    const auto folder = metricsFolderPath();

    // The lock file sits in the folder shared with the other programs of the suite.
    auto crashesLock = distributedLockWithPath(folder / "CrashesLock");
    Error lockError;
    // When the lock is not acquired and the error's domain is empty, the function returns without
    // logging; only a filled error is logged.
    if (!getLockWithThreshold(*crashesLock, kCrashesLockThreshold, &lockError)) {
        if (!lockError.domain.empty())
            NV_LOG_ERROR("[NuvToolsMetricsImpl checkForNuvToolsCrashes] - Crashes Lock not acquired: {}",
                         lockError.description());
        return;
    }
    NV_LOG_DEBUG("[NuvToolsMetricsImpl checkForNuvToolsCrashes] - Crashes Lock acquired");

    Error readError;
    // A missing metadata file gives nothing with no error, so the run goes ahead with a start of
    // now. Only a failed MetadataLock wait fills readError.
    const auto metadata = readMetadataInMetricsFolder(folder, &readError);
    std::optional<plist::Date> since;
    if (!readError.domain.empty()) {
        // Without the checkpoint a run could report crashes twice: skip it.
        NV_LOG_DEBUG("[NuvToolsMetricsImpl checkForNuvToolsCrashes] - Skipped: the metadata cannot be read");
    } else {
        since = calculateCrashCheckPointDateWithMetricsMetadata(metadata);
        if (!since)
            NV_LOG_DEBUG("[NuvToolsMetricsImpl checkForNuvToolsCrashes] - Crashes have been recently checked");
    }
    // Both skip paths release "CrashesLock" here before returning.
    if (!since) {
        crashesLock->unlock();
        NV_LOG_DEBUG("[NuvToolsMetricsImpl checkForNuvToolsCrashes] - Crashes Lock released");
        return;
    }

    // The query and the checkpoint write both happen while "CrashesLock" is held. The next program
    // to take the lock therefore reads the new checkpoint and skips for 8 hours.
    const CrashReports reports = crashReporter()->reports(crashAppNames(), *since);
    // The checkpoint is the moment of this save. The next run's query starts from it.
    saveMetadataInMetricsFolder(folder, "checkpoint");
    crashesLock->unlock();
    NV_LOG_DEBUG("[NuvToolsMetricsImpl checkForNuvToolsCrashes] - Crashes Lock released");

    // Records are built after the lock is released, so slow recording never holds up other
    // programs' checks.
    for (const auto& [identifier, report] : reports) {
        const std::string component = getMetricAppNameFromCrashAppName(report.applicationName);
        if (component == "Unknown") continue;
        recordCrash(report, component);
    }
}

}  // namespace nuv
