#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Lirvane/Autoupdate/NUVUpgradeInfo.h"
#include "Lirvane/Autoupdate/UpgradeTransport.h"
#include "platform/Error.h"

namespace nuv {

class RunningApplications;

inline constexpr const char* kAUErrorDomain = "AUErrorDomain";

// Keeps the suite up to date: each check reads the release manifest, and when
// the entry for this installation offers a newer version within its rollout,
// downloads the zipped installer into "<install path>/<version>/", checks its
// SHA-1, unpacks it with /usr/bin/unzip into a fresh folder, checks the
// installer's code signature and version, and starts it detached with
// "-silent". Each outcome but "nothing to do" is one "AU" metric record.
class NUVUpgradeManager {
public:
    using MetricFields = std::map<std::string, std::string>;

    // What the manager reaches outside itself; each has a default that the
    // program uses and tests replace.
    struct Collaborators {
        std::shared_ptr<UpgradeTransport> transport;                 // CommonUpgradeTransport
        std::shared_ptr<RunningApplications> runningApplications;    // the Platform's
        std::function<void(const MetricFields&)> recordMetric;       // NuvToolsMetricsImpl::metricForAutoUpgrade
        std::function<void()> recordSerialNumberMetric;              // NuvToolsDeviceIdManager
        std::function<long()> random;                                // ::random
        std::function<std::uint32_t(std::uint32_t)> uniformRandom;   // ::arc4random_uniform
        std::optional<std::string> bundleVersion;                    // the main bundle's CFBundleVersion
        std::optional<std::string> shortVersion;                     // its CFBundleShortVersionString
        std::optional<std::string> signingTeamIdentifier;            // the deployment's
        std::optional<std::string> manifestHost;                     // the deployment's "UpdateManifestHost"
        std::filesystem::path unzipTool = "/usr/bin/unzip";
    };

    NUVUpgradeManager(std::string clientID, std::filesystem::path localInstallPath, std::string userAgent,
                      std::string installerIdentifier, Collaborators collaborators);
    NUVUpgradeManager(std::string clientID, std::filesystem::path localInstallPath, std::string userAgent,
                      std::string installerIdentifier)
        : NUVUpgradeManager(std::move(clientID), std::move(localInstallPath), std::move(userAgent),
                            std::move(installerIdentifier), Collaborators()) {}

    // The first check after 30 seconds, then every 23,400 - (random() % 3,600)
    // seconds, on the Platform's run loop; each firing checks on a new thread.
    void startUpgradeCheckTimer();
    void checkForUpgradeAsync();
    // One whole check, on the calling thread.
    void checkForUpgrade();

    // This installation's rollout number, 1 to 100, created when missing.
    std::int64_t getRolloutId();

    // The attempt under way (an empty entry while the manifest is read), or none.
    std::shared_ptr<const NUVUpgradeInfo> upgradeInfo() const;
    // The built-in manifest URL: "https://<UpdateManifestHost>/NuvEditAutoupdate4.json".
    std::string defaultManifestURL() const;
    // The period of the repeating check, once computed.
    std::chrono::seconds timerPeriod() const { return period_; }

    // What belongs to the check that is running: its "AU" record and manifest URL.
    struct Check {
        MetricFields metricData;
        std::string canaryURL;
        std::shared_ptr<NUVUpgradeInfo> info;
    };

    // Steps of one check, in the order it calls them (public for tests).
    bool checkDownloadAttempts(const std::filesystem::path& folder, int* attempt = nullptr);
    bool verifyFile(const std::filesystem::path& file, const std::string& sha1);
    bool unzipArchiveAtURL(const std::filesystem::path& zip, const std::filesystem::path& into);
    bool verifyCodeSignatureAtURL(Check& check, const std::filesystem::path& bundle);
    void launchInstallerAtURL(Check& check, const std::filesystem::path& bundle);

private:
    void downloadNewInstaller(Check& check, const std::string& url, const std::string& sha1);
    void downloadDidFinish(Check& check, const std::filesystem::path& folder);
    void giveBackAttempt(const std::filesystem::path& folder, int attempt);

    MetricFields initializeMetricData();
    void clearUpgradeInfo();
    void clearUpgradeInfoOnError(const Error& error);
    bool beginAttempt();
    void setUpgradeInfo(std::shared_ptr<NUVUpgradeInfo> info);

    void sendStageFailure(Check& check, std::size_t stage, const std::string& message);
    void sendMetricsWhenAUDisabled(Check& check);
    void sendMetricWhenVersionsCheckFails(Check& check, const std::string& message);
    void sendMetricWhenDownloadArtifactFails(Check& check, const std::string& message);
    void sendMetricWhenUnzipArtifactFails(Check& check, const std::string& message);
    void sendMetricWhenUpgradeFails(Check& check, const std::string& message);
    void sendMetricWhenAllChecksWereSucceed(Check& check);

    std::string mClientID;
    std::filesystem::path mLocalInstallPath;
    std::string mUserAgent;
    std::string mInstallerIdentifier;
    Collaborators collaborators_;
    std::chrono::seconds period_{0};

    mutable std::mutex infoMutex_;
    std::shared_ptr<NUVUpgradeInfo> mUpgradeInfo;
};

}  // namespace nuv
