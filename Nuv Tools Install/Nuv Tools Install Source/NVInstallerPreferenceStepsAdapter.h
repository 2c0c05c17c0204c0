/*
 * Forwards each NVInstallerPreferenceSteps call unchanged to the NVInstallerPreferences it holds,
 * and returns its result where there is one. The install manager can then use the real preference
 * steps, while tests hand it a fake of the interface instead.
 */
#pragma once

// The manager's preference-step interface over the installer's preference
// adjustments (NVInstallerPreferences). Header only: the program that builds
// the manager links both libraries.

#include "Nuv Tools Install/Nuv Tools Install Source/NVInstallManager.h"
#include "Nuv Tools Install/Nuv Tools Install Source/NVInstallerPreferences.h"

namespace nuv {

class NVInstallerPreferenceStepsAdapter final : public NVInstallerPreferenceSteps {
public:
    // Only a reference is kept: the NVInstallerPreferences must outlive this adapter, and every
    // call goes to that one object.
    explicit NVInstallerPreferenceStepsAdapter(NVInstallerPreferences& steps) : steps_(steps) {}

    void enableAutoUpdate() override { steps_.enableAutoUpdate(); }
    void removeReleaseTrackUserDefault() override { steps_.removeReleaseTrackUserDefault(); }
    void resetSubsequentRunKeys() override { steps_.resetSubsequentRunKeys(); }
    void removeLoginItems() override { steps_.removeLoginItems(); }
    void removeAllowedDomains() override { steps_.removeAllowedDomains(); }
    void removeRolloutId() override { steps_.removeRolloutId(); }
    // Returns the decimal text of the rollout number that was just written, which lies from 1 to
    // 100.
    std::string setRolloutId() override { return steps_.setRolloutId(); }
    std::string readRolloutId() override { return steps_.readRolloutId(); }
    std::string saveInstallationID() override { return steps_.saveInstallationID(); }
    void saveInstallationType() override { steps_.saveInstallationType(); }
    bool hasInstallationType() override { return steps_.hasInstallationType(); }
    void generateDeviceID() override { steps_.generateDeviceID(); }
    // The path goes on as given; an absent or empty path means no launch, after the domains have
    // been copied.
    void checkAllowedDomainsAndLaunchPendra(const std::optional<std::filesystem::path>& pendraPath) override {
        steps_.checkAllowedDomainsAndLaunchPendra(pendraPath);
    }
    void enableFinderSyncExtensionWithRetry() override { steps_.enableFinderSyncExtensionWithRetry(); }
    void enableFinderSyncExtension() override { steps_.enableFinderSyncExtension(); }
    void disableFinderSyncExtension() override { steps_.disableFinderSyncExtension(); }
    void killFinderSyncExtensionProcess() override { steps_.killFinderSyncExtensionProcess(); }

private:
    // Not owned; the adapter adds no state of its own.
    NVInstallerPreferences& steps_;
};

}  // namespace nuv
