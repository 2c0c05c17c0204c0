/*
 * Runs the periodic update check. Timers on the run loop start each check on its own detached
 * thread, which fetches the manifest, picks an entry, compares versions and rollout share, then
 * hands off to the download. The shared mUpgradeInfo, guarded by infoMutex_, is the in-progress
 * mark: beginAttempt sets it only when empty, and every later ending clears or replaces it, except
 * a debug build or the hand-off to download. Each outcome is reported through one metric record
 * whose stage fields show how far the check got.
 */
#include "Lirvane/Autoupdate/NUVUpgradeManager.h"

#include <stdlib.h>

#include <thread>

#include "Lirvane/Autoupdate/ManifestJson.h"
#include "Lirvane/Autoupdate/NVVersionNumber.h"
#include "common/NuvToolsMetrics/NuvToolsMetricsImpl.h"
#include "DeviceId/NuvToolsDeviceIdManager.h"
#include "logging/Log.h"
#include "platform/FileIO.h"
#include "platform/Platform.h"
#include "platform/Preferences.h"
#include "platform/RunLoop.h"
#include "platform/RunningApplications.h"
#include "platform/Url.h"

namespace nuv {
namespace {

using namespace std::chrono_literals;

constexpr const char* kManifestPath = "/NuvEditAutoupdate4.json";
constexpr const char* kDebugBundleVersion = "DebugVersion.IDE";
// 1 << 20 caps the manifest at 1,048,576 bytes.
constexpr std::int64_t kMaxManifestSize = 1 << 20;

constexpr const char* kNotChecked = "NOT_CHECKED";
constexpr const char* kPassed = "PASSED";
constexpr const char* kFailed = "FAILED";

}  // namespace

NUVUpgradeManager::NUVUpgradeManager(std::string clientID, std::filesystem::path localInstallPath,
                                     std::string userAgent, std::string installerIdentifier,
                                     Collaborators collaborators)
    : mClientID(std::move(clientID)), mLocalInstallPath(std::move(localInstallPath)),
      mUserAgent(std::move(userAgent)), mInstallerIdentifier(std::move(installerIdentifier)),
      collaborators_(std::move(collaborators)) {
    // Only collaborators left unset get platform defaults, so a caller can supply any of them.
    auto& c = collaborators_;
    if (!c.transport) c.transport = std::make_shared<CommonUpgradeTransport>();
    if (!c.runningApplications) c.runningApplications = Platform::require<RunningApplications>();
    if (!c.recordMetric) c.recordMetric = [](const MetricFields& f) { NuvToolsMetricsImpl::metricForAutoUpgrade(f); };
    if (!c.recordSerialNumberMetric) c.recordSerialNumberMetric = [] { NuvToolsDeviceIdManager::recordMetricWithMacSerialNumber(); };
    if (!c.random) c.random = [] { return ::random(); };
    // arc4random_uniform(bound) gives 0 to bound-1 without modulo bias.
    if (!c.uniformRandom) c.uniformRandom = [](std::uint32_t bound) { return ::arc4random_uniform(bound); };
    if (!c.bundleVersion) c.bundleVersion = Platform::mainBundle().version();
    if (!c.shortVersion) c.shortVersion = Platform::mainBundle().shortVersion();
    if (!c.signingTeamIdentifier) c.signingTeamIdentifier = Platform::deployment().signingTeamIdentifier();
    if (!c.manifestHost) c.manifestHost = Platform::deployment().updateManifestHost();
}

void NUVUpgradeManager::startUpgradeCheckTimer() {
    NV_LOG_DEBUG("[NVUpgradeManager startUpgradeCheckTimer] - Calling checkForUpgrade in 30 seconds, after any "
                 "initial download");
    RunLoop& loop = Platform::runLoop();
    // The first check comes 30 seconds after start, apart from the repeating timer.
    loop.addOneShotTimer(30s, [this] { checkForUpgradeAsync(); });
    // random() is non-negative, so the remainder is 0 to 3599 and the period lies between 19801
    // and 23400 seconds, about 5.5 to 6.5 hours, which spreads installations' checks apart.
    period_ = std::chrono::seconds(23400 - (collaborators_.random() % 3600));
    NV_LOG_DEBUG("[NVUpgradeManager startUpgradeCheckTimer] - upgrade Timer period set to {}s", period_.count());
    // Fires first after one period, then every period; each fire, like the one-shot, starts a new
    // thread.
    const auto timer = loop.addRepeatingTimer(period_, period_, [this] { checkForUpgradeAsync(); });
    NV_LOG_DEBUG("[NVUpgradeManager startUpgradeCheckTimer] - Recurring Timer: {}", timer);
}

void NUVUpgradeManager::checkForUpgradeAsync() {
    // The manager lives for the whole process.
    std::thread([this] { checkForUpgrade(); }).detach();
}

std::string NUVUpgradeManager::defaultManifestURL() const {
    return "https://" + collaborators_.manifestHost.value_or("") + kManifestPath;
}

// Returns a copy of the pointer taken under the lock, so the caller keeps the object alive even if
// the manager clears it meanwhile.
std::shared_ptr<const NUVUpgradeInfo> NUVUpgradeManager::upgradeInfo() const {
    std::lock_guard lock(infoMutex_);
    return mUpgradeInfo;
}

bool NUVUpgradeManager::beginAttempt() {
    std::lock_guard lock(infoMutex_);
    // Any info, even an empty one, means an attempt is running, so overlapping checks from the two
    // timers start at most one attempt.
    if (mUpgradeInfo) return false;
    mUpgradeInfo = std::make_shared<NUVUpgradeInfo>();
    return true;
}

void NUVUpgradeManager::setUpgradeInfo(std::shared_ptr<NUVUpgradeInfo> info) {
    std::lock_guard lock(infoMutex_);
    mUpgradeInfo = std::move(info);
}

void NUVUpgradeManager::clearUpgradeInfo() { setUpgradeInfo(nullptr); }

void NUVUpgradeManager::clearUpgradeInfoOnError(const Error& error) {
    setUpgradeInfo(nullptr);
    NV_LOG_DEBUG("[NVUpgradeManager clearUpgradeInfoOnError] - Setting upgrade info to nil due to error: {}",
                 error.description());
}

// Gives each installation one lasting number in 1..100; any stored value outside that range, such
// as 0, is replaced by a new random one and written back.
std::int64_t NUVUpgradeManager::getRolloutId() {
    UserDefaults defaults = UserDefaults::standard();
    std::int64_t rollout = defaults.integer("RolloutID");
    if (rollout < 1 || rollout > 100) {
        NV_LOG_ERROR("[NVUpgradeManager getRolloutId] - RolloutId is out of range [1,100]. Generating a new rolloutId");
        // uniformRandom(100) gives 0..99, so adding 1 makes 1..100.
        rollout = static_cast<std::int64_t>(collaborators_.uniformRandom(100)) + 1;
        defaults.set("RolloutID", plist::Value(static_cast<long long>(rollout)));
        defaults.synchronize();
    }
    return rollout;
}

// Each stage starts NOT_CHECKED; the canary field is this installation's rollout id, which may be
// generated and stored here.
NUVUpgradeManager::MetricFields NUVUpgradeManager::initializeMetricData() {
    return {{kAUVersionsCheck, kNotChecked},   {kAUDownloadArtifact, kNotChecked},
            {kAU_UnzipArtifact, kNotChecked},  {kAU_UpgradeInstallation, kNotChecked},
            {kAU_UpgradeSucceed, "False"},     {kAU_UpgradeDisabled, "False"},
            {kAUDetail, "NULL"},               {kCurrentCanary, std::to_string(getRolloutId())}};
}

void NUVUpgradeManager::checkForUpgrade() {
    // The serial-number metric is recorded on every check, including disabled ones.
    collaborators_.recordSerialNumberMetric();
    NV_LOG_DEBUG("[NVUpgradeManager checkForUpgrade] - start");
    UserDefaults defaults = UserDefaults::standard();
    defaults.synchronize();
    Check check;
    check.metricData = initializeMetricData();

    // A disabled check never takes the in-progress mark, so enabling upgrades later lets the next
    // timer proceed.
    if (defaults.boolean("UpgradeDisabled")) {
        NV_LOG_DEBUG("[NVUpgradeManager checkForUpgrade] - user prefs have disabled upgrades... aborting upgrade check");
        defaults.set("UpgradeDisabled", true);
        defaults.synchronize();
        sendMetricsWhenAUDisabled(check);
        return;
    }
    // The in-progress mark: one compare-and-set, held until the attempt ends.
    if (!beginAttempt()) {
        NV_LOG_INFO("[NVUpgradeManager checkForUpgrade] - update check request skipped, as there seems to be an "
                    "update in progress");
        return;
    }

    const auto upgradeURL = defaults.string("UpgradeURL");
    // A stored UpgradeURL overrides the default only when it parses as a URL.
    if (upgradeURL && Url::parse(*upgradeURL)) {
        check.canaryURL = *upgradeURL;
    } else {
        check.canaryURL = defaultManifestURL();
        NV_LOG_INFO("[NVUpgradeManager checkForUpgrade] - using default upgrade check URL {}", check.canaryURL);
    }
    NV_LOG_DEBUG("[NVUpgradeManager checkForUpgrade] - query URL is {}", check.canaryURL);

    if (collaborators_.bundleVersion == kDebugBundleVersion) {
        NV_LOG_DEBUG("[NVUpgradeManager checkForUpgrade] - upgrade disabled for DebugVersion build... aborting "
                     "upgrade check");
        return;  // the mark stays: a development build never checks again
    }

    HttpRequest request;
    request.url = check.canaryURL;
    request.headers.set("User-Agent", mUserAgent);
    request.timeout = 60s;
    HttpResponse response;
    Error error;
    const auto body = collaborators_.transport->sendSynchronousRequest(request, kMaxManifestSize, &response, &error);
    NV_LOG_DEBUG("[NVUpgradeManager checkForUpgrade] - HTTP response: status {}", response.status);

    // An answer over the size limit is handled as an unreadable one.
    const bool tooLarge = !body && error.domain == kURLErrorDomain && error.code == URLErrorDataLengthExceedsMaximum;
    if (!body && !tooLarge) {
        const std::string message =
            "[NVUpgradeManager checkForUpgrade] - Error getting data from api server: " + error.description();
        // Being offline clears the mark without a metric; other network errors also record a
        // version-check failure.
        if (error.domain == kURLErrorDomain && error.code == URLErrorNotConnectedToInternet) {
            clearUpgradeInfo();
        } else {
            sendMetricWhenVersionsCheckFails(check, message);
            clearUpgradeInfoOnError(error);
        }
        NV_LOG_ERROR("{}", message);
        return;
    }
    if (body) NV_LOG_DEBUG("[NVUpgradeManager checkForUpgrade] - Got app data response: {}", *body);
    // An empty, over-cap or non-UTF-8 body all count as no response.
    if (!body || body->empty() || !isValidUtf8(*body)) {
        const std::string message = "[NVUpgradeManager checkForUpgrade] - no response from api server, aborting";
        sendMetricWhenVersionsCheckFails(check, message);
        NV_LOG_WARNING("{}", message);
        clearUpgradeInfoOnError(Error(kAUErrorDomain, -1));
        return;
    }
    Error parseError;
    const auto manifest = parseManifestJson(*body, &parseError);
    if (!manifest) {
        const std::string message =
            "[NVUpgradeManager checkForUpgrade] - error parsing response for new version check: " +
            parseError.description();
        sendMetricWhenVersionsCheckFails(check, message);
        NV_LOG_WARNING("{}", message);
        clearUpgradeInfoOnError(parseError);
        return;
    }

    const std::string track = defaults.string("AutoUpgradeTrack").value_or("");
    const std::string running = collaborators_.shortVersion.value_or("");
    auto info = NUVUpgradeInfo::initWithDictionary(*manifest, track, running);
    // The mark is replaced, with the chosen entry or an empty one, so it stays set while the
    // rollout id is read.
    setUpgradeInfo(info ? std::make_shared<NUVUpgradeInfo>(*info) : std::make_shared<NUVUpgradeInfo>());
    const std::int64_t rolloutId = getRolloutId();
    if (!info) {
        const std::string message =
            "[NVUpgradeManager checkForUpgrade] - upgrade info from api server malformed or incomplete";
        sendMetricWhenVersionsCheckFails(check, message);
        NV_LOG_WARNING("{}", message);
        clearUpgradeInfoOnError(Error(kAUErrorDomain, -1));
        return;
    }
    check.info = std::make_shared<NUVUpgradeInfo>(*info);

    NV_LOG_DEBUG("[NVUpgradeManager checkForUpgrade] - version available is {}", info->versionString());
    // Any compare result other than -1 ends the check as up to date.
    if (NVVersionNumber(running).compare(info->versionNumber()) != -1) {
        NV_LOG_INFO("[NVUpgradeManager checkForUpgrade] - no new version available");
        clearUpgradeInfo();
        return;
    }
    NV_LOG_DEBUG("[NVUpgradeManager checkForUpgrade] - Rollout Id is {} and rollout value is {}", rolloutId,
                 info->rollout());
    // Example: rollout 30 with id 42 skips the update, while id 30 takes it; a rollout of 0
    // excludes every id, since ids run from 1 to 100.
    if (info->rollout() < rolloutId) {
        NV_LOG_INFO("[NVUpgradeManager checkForUpgrade] - Rollout Id is above upgrade rollout value.");
        clearUpgradeInfo();
        return;
    }
    NV_LOG_DEBUG("[NVUpgradeManager checkForUpgrade] - newer version is available, proceeding to download");
    // The mark stays set, holding the chosen entry, when the check hands over to the download.
    downloadNewInstaller(check, info->downloadURL(), info->checkSum());
}

// Stages stay NOT_CHECKED and the URL is blank, since no manifest was requested.
void NUVUpgradeManager::sendMetricsWhenAUDisabled(Check& check) {
    check.metricData[kAU_UpgradeDisabled] = "True";
    check.metricData[kCanaryURL] = "";
    collaborators_.recordMetric(check.metricData);
}

namespace {

// The stages of a check in order: those before the failed one passed.
constexpr const char* kStages[] = {kAUVersionsCheck, kAUDownloadArtifact, kAU_UnzipArtifact, kAU_UpgradeInstallation};

// Example: failed 1 marks the version check PASSED and the download FAILED, leaving unzip and
// installation NOT_CHECKED; failed 4, past the last stage, marks all four PASSED.
void markStages(NUVUpgradeManager::MetricFields& fields, std::size_t failed) {
    for (std::size_t i = 0; i < std::size(kStages) && i <= failed; ++i)
        fields[kStages[i]] = i == failed ? kFailed : kPassed;
}

}  // namespace

// Each failure record carries the message and the manifest URL that was tried.
void NUVUpgradeManager::sendStageFailure(Check& check, std::size_t stage, const std::string& message) {
    markStages(check.metricData, stage);
    check.metricData[kAUDetail] = message;
    check.metricData[kCanaryURL] = check.canaryURL;
    collaborators_.recordMetric(check.metricData);
}

void NUVUpgradeManager::sendMetricWhenVersionsCheckFails(Check& check, const std::string& message) {
    sendStageFailure(check, 0, message);
}

void NUVUpgradeManager::sendMetricWhenDownloadArtifactFails(Check& check, const std::string& message) {
    sendStageFailure(check, 1, message);
}

void NUVUpgradeManager::sendMetricWhenUnzipArtifactFails(Check& check, const std::string& message) {
    sendStageFailure(check, 2, message);
}

void NUVUpgradeManager::sendMetricWhenUpgradeFails(Check& check, const std::string& message) {
    sendStageFailure(check, 3, message);
}

void NUVUpgradeManager::sendMetricWhenAllChecksWereSucceed(Check& check) {
    // Passing the stage count marks every stage PASSED.
    markStages(check.metricData, std::size(kStages));
    check.metricData[kAU_UpgradeSucceed] = "True";
    check.metricData[kCanaryURL] = check.canaryURL;
    collaborators_.recordMetric(check.metricData);
}

}  // namespace nuv
