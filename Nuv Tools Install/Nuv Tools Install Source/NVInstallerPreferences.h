#pragma once

// The installer's preference adjustments, device-identifier check and
// file-manager extension control: the steps the install and removal steps
// call. None reports success or failure back; failures are log lines.
//
// Every change to another program's preferences goes through runCommand(),
// which keeps the system's command texts ("defaults ...", "pluginkit ...",
// "killall ...") but runs no shell and no outside tool: it splits the text
// into words, fills its values in whole, logs it, and carries it out itself
// on the preferences store, the extension-control port and the running
// applications. The application group's suite is written directly.
//
// Main thread only, like the manager that calls it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Nuv Tools Install/Nuv Tools Install Source/NVInstallerCommand.h"
#include "platform/PropertyList.h"

namespace nuv {

class ExtensionControl;
class Preferences;
class RunningApplications;

class NVInstallerPreferences {
public:
    // Preference domains, files and names.
    static constexpr const char* kNuvEditAppIdentifier = "com.Nuv.Nuv-Edit";
    static constexpr const char* kNuvLocalComServerIdentifier = "com.nuv.Nuv-Local-Com-Server";
    static constexpr const char* kVodavivAvezedaAppIdentifier = "com.nuv.Nuv-Device-Trust";
    static constexpr const char* kSafariExtensionPreferencesPath =
        "~/Library/Containers/com.nuv.Nuv-Local-Com-Server.NuvToolsSafariExtension/Data/Library/Preferences/"
        "com.nuv.Nuv-Local-Com-Server.NuvToolsSafariExtension.plist";
    static constexpr const char* kPendraSafariExtensionPreferencesPath =
        "~/Library/Containers/com.Nuv.NuvToolsPendra.PendraExtension/Data/Library/Preferences/"
        "com.Nuv.NuvToolsPendra.PendraExtension.plist";
    static constexpr const char* kNuvToolsAppGroup = "T4KQ9WZR2J.com.nuv.tools";
    static constexpr const char* kFinderExtensionBundleIdentifier = "com.Nuv.Nuv-Edit.NuvEditFinderExtension";
    static constexpr const char* kFinderExtensionProcessName = "NuvEditFinderExtension";

    // Keys and values.
    static constexpr const char* kUserDefaultsUpgradeDisabled = "UpgradeDisabled";
    static constexpr const char* kUserDefaultsReleaseTrack = "AutoUpgradeTrack";
    static constexpr const char* kUserDefaultsRollOutID = "RolloutID";
    static constexpr const char* kUserDefaultsSubsequentRun = "SubsequentRun";
    static constexpr const char* kUserDefaultsAllowedDomains = "Domains";
    static constexpr const char* kInstallationIDField = "installationID";
    static constexpr const char* kUserDefaultsInstallationType = "installationType";
    static constexpr const char* kInstallationType = "Dmg";

    // Attempts to turn the file-manager extension on, a second apart.
    static constexpr int kEnableAttempts = 5;

    // What the steps use; an empty member takes the default named beside it.
    struct Collaborators {
        std::shared_ptr<Preferences> preferences;                  // the Platform's
        std::shared_ptr<RunningApplications> runningApplications;  // the Platform's
        std::shared_ptr<ExtensionControl> extensionControl;        // the Platform's
        std::function<void(std::chrono::milliseconds)> sleep;      // std::this_thread::sleep_for
        std::function<std::uint32_t(std::uint32_t)> uniformRandom; // uniform below the bound
        std::function<void()> deviceIdCheck;  // NuvToolsDeviceIdManager init, then shutdown
        std::function<void(const std::string&)> launchApp;        // NUVProcessHandler::launchAppAtPath
        std::function<void(const std::string&)> deleteLaunchAgent;  // NUVLoginItemManager
        std::function<std::string()> newUUID;                     // newUuidString
        // Where the suite is installed, for the marker of an extension left
        // off (NVExtensionRegistration.h); empty: "Nuv/Nuv Edit" in the
        // Platform's Application Support.
        std::filesystem::path installFolder;
    };

    NVInstallerPreferences();
    explicit NVInstallerPreferences(Collaborators collaborators);

    // Runs one command text, its "%@" and "%d" words filled with `values`;
    // logs "running command: <filled text>" and answers what the command
    // printed ("defaults read": the value's text and a newline; nothing
    // else prints). `readValue`, when given, receives the value a read found.
    // A command that cannot be carried out logs why and answers nothing.
    std::string runCommand(std::string_view command, const std::vector<CommandValue>& values = {},
                           std::optional<plist::Value>* readValue = nullptr);

    void enableAutoUpdate();
    void removeReleaseTrackUserDefault();
    void resetSubsequentRunKeys();
    void removeLoginItems();
    void removeAllowedDomains();
    // The new rollout number, 1 to 100, as decimal text.
    std::string setRolloutId();
    // The stored rollout number as text, without newlines; empty when none.
    std::string readRolloutId();
    void removeRolloutId();

    // The allowed domains of the server (true) or of PendraExtension (false):
    // the text elements of the "Domains" array; none when it is no array.
    std::vector<std::string> getAllowedDomainsFromComServer(bool fromComServer);
    // Appends `domain` as one text element to PendraExtension's "Domains".
    void addAllowedDomainToExtension(const std::string& domain);
    // Copies the server's domains to PendraExtension when it has none, then
    // launches Nuv Tools Pendra from `pendraPath` (nothing recorded: no
    // launch); nothing at all when the server has no domains.
    void checkAllowedDomainsAndLaunchPendra(const std::optional<std::filesystem::path>& pendraPath);

    // The installation identifier, kept or new.
    std::string saveInstallationID();
    void saveInstallationType();
    // Whether the application group's suite holds "installationType".
    bool hasInstallationType();
    // The device-identifier check; nothing is recorded.
    void generateDeviceID();

    // Turning the extension on removes the marker of an extension left off
    // once its registration is written; turning it off (the retry's first
    // step too) writes the marker first.
    void enableFinderSyncExtension();
    void disableFinderSyncExtension();
    void killFinderSyncExtensionProcess();
    // True when an application with that identifier runs, finished launching
    // or not.
    bool isAppRunningWithBundleIdentifier(const std::string& bundleIdentifier);
    bool isFinderSyncExtensionRunning();
    void enableFinderSyncExtensionWithRetry();

    // The preferences domain a `defaults` domain word names: a container
    // preferences file ("~/..." or an absolute path ending in ".plist") names
    // the domain of its file name; any other word is the domain itself.
    // Nothing for a word that names no domain.
    static std::optional<std::string> preferencesDomain(std::string_view word);

private:
    std::string runDefaults(const std::vector<CommandWord>& words, std::optional<plist::Value>* readValue);
    void runPluginKit(const std::vector<CommandWord>& words);
    void runKillAll(const std::vector<CommandWord>& words);
    std::filesystem::path expandTilde(std::string_view path) const;
    std::filesystem::path installFolder() const;

    Preferences& preferences();
    // Null, after an error line, when the process has no such port.
    RunningApplications* runningApplications();
    ExtensionControl* extensionControl();

    Collaborators collaborators_;
};

}  // namespace nuv
