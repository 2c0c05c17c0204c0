#pragma once

// The installer's orchestrator: install, update (with a rollback folder, a
// start check and a rollback), and full removal, for the user that runs it.
//
// The entry points run on the main thread to their end. One run per user at a
// time: each takes an flock on "$XDG_DATA_HOME/Nuv/Nuv Tools Installer.lock"
// for the whole run; a run that finds it held changes nothing.
//
// The manager reaches the dialogs through NVInstallerController and the
// preference and extension steps through NVInstallerPreferenceSteps; the
// canary goes through a function. Tests hand in fakes of all three.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NVInstallLocations.h"
#include "platform/Error.h"
#include "platform/PropertyList.h"
#include "platform/RunningApplications.h"

namespace nuv {

class NVFileOps;
class Folders;
class Keychain;
class RunLoop;

// Options keys.
inline constexpr const char* kInstallTargetRootTypeKey = "kInstallTargetRootTypeKey";
inline constexpr const char* kIsSilentInstallKey = "kIsSilentInstallKey";
// Wrap-up keys.
inline constexpr const char* kInstallErrorKey = "kInstallErrorKey";
inline constexpr const char* kRollbackCompletedKey = "kRollbackCompletedKey";

// The installer's own error domain and codes.
inline constexpr const char* kNVNuvEditInstallerErrorDomain = "NVNuvEditInstaller";
inline constexpr std::int64_t kStartCheckErrorCode = 1;     // a new program did not start
inline constexpr std::int64_t kAnotherInstallerErrorCode = 2;  // "Another %@ installer is running."
inline constexpr std::int64_t kForeignHomeErrorCode = 3;    // root with another user's folders
inline constexpr std::int64_t kItemsStayedErrorCode = 4;    // a removal left some of the suite in place
// The install folder is a link whose target is missing (a disk not mounted).
inline constexpr std::int64_t kMissingInstallFolderErrorCode = 5;

// How long a removal waits, by default, for another run (a Nuv Edit this
// installer may not see) to let go of the working folders.
inline constexpr std::chrono::seconds kRemovalLockWait{60};

// The wrap-up dictionary, as the dialogs read it: empty after success; the
// error (as an Error value) and, for an update, whether the rollback completed.
struct NVWrapUp {
    std::optional<Error> error;
    std::optional<bool> rollbackCompleted;  // present only with an error of an update
};

// How a run ended, for the program's exit status.
enum class NVRunOutcome {
    Succeeded,  // 0
    Failed,     // 1: the run ended with an error
    Refused,    // 2: refused before any change (another installer, wrong user)
};

// What the manager asks of the dialogs (the view controller).
class NVInstallerController {
public:
    virtual ~NVInstallerController() = default;
    virtual void showWrapUpPrompt(const NVWrapUp& wrapUp) = 0;
};

// The preference, device-identifier and file-manager extension steps the
// install and removal steps call. None reports an outcome.
class NVInstallerPreferenceSteps {
public:
    virtual ~NVInstallerPreferenceSteps() = default;
    virtual void enableAutoUpdate() = 0;
    virtual void removeReleaseTrackUserDefault() = 0;
    virtual void resetSubsequentRunKeys() = 0;
    virtual void removeLoginItems() = 0;
    virtual void removeAllowedDomains() = 0;
    virtual void removeRolloutId() = 0;
    // The new rollout number as decimal text.
    virtual std::string setRolloutId() = 0;
    // The stored rollout number as text (empty when none).
    virtual std::string readRolloutId() = 0;
    // The installation identifier, kept or new.
    virtual std::string saveInstallationID() = 0;
    virtual void saveInstallationType() = 0;
    // Whether the application group's suite holds "installationType".
    virtual bool hasInstallationType() = 0;
    virtual void generateDeviceID() = 0;
    // Copies the server's allowed domains to PendraExtension and launches
    // Nuv Tools Pendra from `pendraPath` (nothing recorded: no launch).
    virtual void checkAllowedDomainsAndLaunchPendra(const std::optional<std::filesystem::path>& pendraPath) = 0;
    virtual void enableFinderSyncExtensionWithRetry() = 0;
    // Registers the extension once (no retry, no check that it starts).
    virtual void enableFinderSyncExtension() = 0;
    virtual void disableFinderSyncExtension() = 0;
    virtual void killFinderSyncExtensionProcess() = 0;
};

// Sends the canary (previous rollout text, current rollout text, installation
// identifier); returns when the post has finished or timed out.
using NVCanarySender = std::function<void(const std::string& previousRolloutId,
                                          const std::string& currentRolloutId,
                                          const std::string& installationId)>;

class NVInstallManager {
public:
    struct Dependencies {
        NVFileOps* fileOps = nullptr;
        std::shared_ptr<Folders> folders;
        std::shared_ptr<RunningApplications> applications;
        NVInstallerPreferenceSteps* preferences = nullptr;
        NVCanarySender canary;
        // Schedules the wrap-up 0.5 s after the run; nullptr: the Platform's.
        std::shared_ptr<RunLoop> runLoop;
        // Waits (the start check's seconds, the quit wait's polls).
        std::function<void(std::chrono::milliseconds)> sleep;
        // Whether a session bus answers; no bus, no program can run.
        std::function<bool()> sessionBusAvailable;
        // The effective user and the owner of HOME (tests).
        std::function<unsigned()> effectiveUser;
        // The keyring a removal deletes the suite's tokens from; nullptr: the
        // Platform's (none: the tokens cannot be reached).
        std::shared_ptr<Keychain> keychain;
        // How long a removal waits for the lock of another run that removes
        // working folders before it keeps them all.
        std::chrono::milliseconds removalLockWait = kRemovalLockWait;
    };

    explicit NVInstallManager(Dependencies dependencies);
    ~NVInstallManager();

    // The process's instance, made by the program's start-up.
    static NVInstallManager& sharedInstallManager();
    static void setSharedInstallManager(std::unique_ptr<NVInstallManager> manager);

    void setViewController(std::shared_ptr<NVInstallerController> controller) {
        viewController_ = std::move(controller);
    }

    // Entry points; each runs to its end and schedules the wrap-up unless
    // the options say silent.
    NVRunOutcome installNuvEdit(const plist::Dictionary& options);
    NVRunOutcome updateNuvEdit(const plist::Dictionary& options);
    NVRunOutcome uninstallNuvEdit(const plist::Dictionary& options);

    // Steps.
    void uninstallNuvEditWithError(Error* error, bool forUpgrade);
    void installNuvEdit(const plist::Dictionary& options, Error* error, bool forUpgrade);
    void rollbackNuvEdit(const plist::Dictionary& options, Error* error);

    void incrementProgress(double increment);

    // The refusals checked before a run changes anything: root working on a
    // folder another user owns. Fills `error` and answers false.
    bool checkRunAllowed(Error* error) const;

    // The same refusal for the program's start, before it creates anything
    // (logs, crash reports): its text, or nothing when the run may go on.
    // Run as root, every folder the installer writes (home, data, config,
    // state, the desktop) must be root's own, judged on the nearest existing
    // parent with links followed.
    static std::optional<std::string> refusalBeforeStart(unsigned effectiveUser, const Folders& folders);

    // Takes the per-user run lock for the life of this manager (or until
    // released): the program takes it at start, before its first window, so
    // a second installer is refused even while this one only shows its
    // prompt. Runs then go under it. False, with the refusal in `error`, when
    // another installer holds it or the run is not allowed.
    bool holdRunLock(Error* error);
    void releaseRunLock();

    // How long the removal step waits for quit programs to end before it
    // ends them.
    static constexpr std::chrono::seconds kQuitWait{10};

private:
    struct RunLock;

    NVRunOutcome finish(const plist::Dictionary& options, const NVWrapUp& wrapUp);
    std::unique_ptr<RunLock> takeRunLock(Error* error);
    // Nothing, with the run's outcome in `refusal`, when the run may not go
    // on: refused (another installer, wrong user), or failed (an install
    // folder that is a link to a missing folder).
    std::unique_ptr<RunLock> beginRun(const plist::Dictionary& options, Error* error, NVRunOutcome& refusal);
    // The programs below answer what could not be ended, one text each.
    std::vector<std::string> quitAndWait(const std::vector<std::string>& names, const std::vector<double>& increments);
    // Every program whose executable lies in the install folder (the
    // rollback copy and temporaries below it too), whatever its name: asked
    // to quit, then ended.
    std::vector<std::string> quitProgramsInInstallFolder();
    // The suite's programs by name, then whatever else runs from the install
    // folder.
    std::vector<std::string> quitThisInstallation();
    // Waits for the programs asked to quit, then ends those that did not.
    std::vector<std::string> endWhenNotQuit(const std::vector<RunningApplication>& asked);
    // True when every one has ended within the quit wait.
    bool waitForExit(const std::vector<RunningApplication>& asked);
    bool startCheckPasses();
    void launch(const std::optional<std::filesystem::path>& bundle);
    // A full removal's per-user part; what stays, and why, goes to `stayed`.
    void removeUserInstallation(std::vector<std::string>& stayed);
    // Rescues every working folder; answers the ones that stay, with why.
    // Once no other run removes working folders, it quits this
    // installation's programs again, before anything is deleted: what could
    // not be ended goes to `stillRunning`.
    std::vector<std::string> rescueWorkingFolders(std::vector<std::string>& stillRunning);
    void finishWorkingFoldersLeftAside();
    // What a desktop copy killed half-way left on the desktop, unless a
    // program holds it (one being written).
    void removeUnfinishedDesktopCopies();
    // A run cut short while the file-manager extension was off left its
    // marker: the extension is registered again.
    void registerExtensionLeftOff();
    void removeKeyringItems(std::vector<std::string>& stayed);
    void sleepFor(std::chrono::milliseconds duration);

    Dependencies deps_;
    std::shared_ptr<NVInstallerController> viewController_;
    std::unique_ptr<RunLock> heldLock_;
};

}  // namespace nuv
