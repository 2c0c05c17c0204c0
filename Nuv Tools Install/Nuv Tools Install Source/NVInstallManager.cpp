#include "NVInstallManager.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>

#include "InstallerNotifications.h"
#include "NVExtensionRegistration.h"
#include "NVRemovalMarker.h"
#include "Lirvane/ControlFields.h"
#include "Lirvane/NUVLocalFileOperations.h"
#include "Lirvane/Nuv API/ZKKeychainItem.h"
#include "Lirvane/WorkingFolderRemoval.h"
#include "NVFileOps.h"
#include "common/NUVLoginItemManager.h"
#include "common/NUVProcessHandler.h"
#include "common/NuvIdentifiers.h"
#include "logging/Log.h"
#include "platform/FileIO.h"
#include "platform/Folders.h"
#include "platform/Keychain.h"
#include "platform/Platform.h"
#include "platform/RunLoop.h"
#include "platform/RunningApplications.h"
#include "platform/SessionBus.h"

namespace nuv {
namespace fs = std::filesystem;

namespace {

std::unique_ptr<NVInstallManager>& sharedSlot() {
    static std::unique_ptr<NVInstallManager> instance;
    return instance;
}

std::int32_t installType(const plist::Dictionary& options) {
    const plist::Value* value = plist::find(options, kInstallTargetRootTypeKey);
    if (!value) return 0;
    if (const auto* integer = value->integer()) return static_cast<std::int32_t>(*integer);
    if (const auto* real = value->real()) return static_cast<std::int32_t>(*real);
    return 0;
}

bool isSilent(const plist::Dictionary& options) {
    const plist::Value* value = plist::find(options, kIsSilentInstallKey);
    if (!value) return false;
    if (const auto* boolean = value->boolean()) return *boolean;
    if (const auto* integer = value->integer()) return *integer != 0;
    return false;
}

bool hasError(const Error& error) { return !error.domain.empty(); }

// One bundle, whatever the path it was reached by (a home behind a symbolic
// link, a resolved /proc path): compared by device and inode.
bool samePath(const fs::path& a, const fs::path& b) { return sameFileIdentity(a, b); }

constexpr auto kPollInterval = std::chrono::milliseconds(100);

}  // namespace

// The per-user run lock: an flock held for the whole run.
struct NVInstallManager::RunLock {
    UniqueFd fd;
};

NVInstallManager::NVInstallManager(Dependencies dependencies) : deps_(std::move(dependencies)) {
    if (!deps_.fileOps) deps_.fileOps = &NVFileOps::sharedFileOps();
    if (!deps_.folders) deps_.folders = std::shared_ptr<Folders>(&Platform::folders(), [](Folders*) {});
    if (!deps_.applications) deps_.applications = Platform::require<RunningApplications>();
    if (!deps_.sleep) deps_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    if (!deps_.effectiveUser) deps_.effectiveUser = [] { return static_cast<unsigned>(::geteuid()); };
    if (!deps_.keychain) deps_.keychain = Platform::find<Keychain>();
    if (!deps_.sessionBusAvailable) {
        // Where the bus library looks: the address in the environment (the
        // stand-in of no bus where the start-up's probe found none), else
        // the user's bus socket in the runtime folder.
        deps_.sessionBusAvailable = [] {
            if (sessionBusDidNotAnswer()) return false;
            const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
            if (address && *address) return std::string_view(address) != kNoSessionBusAddress;
            const char* runtime = std::getenv("XDG_RUNTIME_DIR");
            struct stat info {};
            return runtime && *runtime && ::stat((fs::path(runtime) / "bus").c_str(), &info) == 0 &&
                   S_ISSOCK(info.st_mode);
        };
    }
}

NVInstallManager::~NVInstallManager() = default;

NVInstallManager& NVInstallManager::sharedInstallManager() {
    auto& slot = sharedSlot();
    if (!slot) slot = std::make_unique<NVInstallManager>(Dependencies{});
    return *slot;
}

void NVInstallManager::setSharedInstallManager(std::unique_ptr<NVInstallManager> manager) {
    sharedSlot() = std::move(manager);
}

void NVInstallManager::incrementProgress(double increment) {
    InstallerNotificationCenter::defaultCenter().postProgress(increment, this);
}

void NVInstallManager::sleepFor(std::chrono::milliseconds duration) { deps_.sleep(duration); }

// ---------------------------------------------------------------- refusals

bool NVInstallManager::checkRunAllowed(Error* error) const {
    // Files root made there would belong to root, and the user's own later
    // updates could not replace them.
    const auto refusal = refusalBeforeStart(deps_.effectiveUser(), *deps_.folders);
    if (!refusal) return true;
    return Error::report(error, Error(kNVNuvEditInstallerErrorDomain, kForeignHomeErrorCode, *refusal));
}

bool NVInstallManager::holdRunLock(Error* error) {
    if (heldLock_) return true;
    if (!checkRunAllowed(error)) return false;
    heldLock_ = takeRunLock(error);
    return heldLock_ != nullptr;
}

void NVInstallManager::releaseRunLock() { heldLock_.reset(); }

std::optional<std::string> NVInstallManager::refusalBeforeStart(unsigned effectiveUser, const Folders& folders) {
    if (effectiveUser != 0) return std::nullopt;
    // Each folder is judged on its nearest existing parent, links followed:
    // that is where a folder it lacks would be made, and a home reached
    // through a link is the folder the link leads to.
    for (const fs::path& folder : {folders.home(), folders.applicationSupport(), folders.preferences(),
                                   folders.launchAgents(), folders.logs(), folders.crashReports(), folders.desktop(),
                                   folders.internetPlugIns()}) {
        if (folder.empty()) continue;
        fs::path existing = folder;
        struct stat info {};
        while (::stat(existing.c_str(), &info) != 0 && existing.has_relative_path()) existing = existing.parent_path();
        if (info.st_uid == effectiveUser) continue;
        return fmt::format("{} installs for the user who runs it; as root it does not write into {}, which another "
                           "user owns.",
                           kInstallerName, existing.string());
    }
    return std::nullopt;
}

std::unique_ptr<NVInstallManager::RunLock> NVInstallManager::takeRunLock(Error* error) {
    // Where nuv-open looks for it too.
    const fs::path path = installerRunLockPath(installFolderIn(*deps_.folders));
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    auto lock = std::make_unique<RunLock>();
    lock->fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock->fd) {
        Error::report(error, errnoError("Cannot open " + path.string(), errno));
        return nullptr;
    }
    int result;
    do {
        result = ::flock(lock->fd.get(), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        if (errno == EWOULDBLOCK) {
            Error::report(error, Error(kNVNuvEditInstallerErrorDomain, kAnotherInstallerErrorCode,
                                       fmt::format("Another {} installer is running.", kInstallerName)));
        } else {
            Error::report(error, errnoError("Cannot lock " + path.string(), errno));
        }
        return nullptr;
    }
    // Only a holder of this lock removes the suite: a marker of a removal
    // found now is one that a killed removal left.
    if (const fs::path folder = installFolderIn(*deps_.folders); !folder.empty()) {
        if (const int e = clearRemovalMarker(folder); e != 0)
            NV_LOG_WARNING("Cannot remove {}: {}", removalMarkerPath(folder).string(),
                           errnoError("unlink", e).description());
    }
    return lock;
}

NVRunOutcome NVInstallManager::finish(const plist::Dictionary& options, const NVWrapUp& wrapUp) {
    // A silent run has no wrap-up to show: what went wrong goes to standard
    // error as well as to the log.
    if (isSilent(options) && wrapUp.error)
        std::fprintf(stderr, "%s: %s\n", kInstallerName, wrapUp.error->description().c_str());
    if (!isSilent(options) && viewController_) {
        auto controller = viewController_;
        auto show = [controller, wrapUp] { controller->showWrapUpPrompt(wrapUp); };
        if (deps_.runLoop) {
            deps_.runLoop->addOneShotTimer(std::chrono::milliseconds(500), show);
        } else if (Platform::hasRunLoop()) {
            Platform::runLoop().addOneShotTimer(std::chrono::milliseconds(500), show);
        } else {
            show();
        }
    }
    return wrapUp.error ? NVRunOutcome::Failed : NVRunOutcome::Succeeded;
}

// ---------------------------------------------------------------- processes

bool NVInstallManager::waitForExit(const std::vector<RunningApplication>& asked) {
    if (asked.empty()) return true;
    // The time is counted in the pauses taken, so a slow listing of the
    // processes never cuts the wait short.
    std::chrono::milliseconds waited{0};
    for (;;) {
        bool anyLeft = false;
        for (const auto& app : deps_.applications->runningApplications()) {
            for (const auto& one : asked)
                anyLeft = anyLeft || (app.processIdentifier == one.processIdentifier && app.startTime == one.startTime);
        }
        if (!anyLeft) return true;
        if (waited >= kQuitWait) {
            NV_LOG_WARNING("Programs asked to quit still run after {} seconds", kQuitWait.count());
            return false;
        }
        sleepFor(kPollInterval);
        waited += kPollInterval;
    }
}

std::vector<std::string> NVInstallManager::quitAndWait(const std::vector<std::string>& names,
                                                       const std::vector<double>& increments) {
    // Every process of each name of this installation (a run killed half-way
    // may have left two), none of another installation of the same user.
    std::vector<RunningApplication> asked;
    for (std::size_t i = 0; i < names.size(); ++i) {
        for (auto& app : NUVProcessHandler::quitRunningAppsWithName(names[i])) asked.push_back(std::move(app));
        if (i < increments.size() && increments[i] > 0) incrementProgress(increments[i]);
    }
    return endWhenNotQuit(asked);
}

std::vector<std::string> NVInstallManager::quitProgramsInInstallFolder() {
    const auto folder = deps_.fileOps->installFolder();
    if (!folder) return {};
    // The browser's host, the extension and whatever else a bundle carries
    // run from there too; an update or a removal leaves none running on from
    // deleted files. (This installer may run from below it: not itself.)
    std::vector<RunningApplication> asked;
    for (const auto& app : deps_.applications->runningApplications()) {
        if (app.processIdentifier == ::getpid() || !liesWithinFolder(app.executablePath, *folder)) continue;
        NV_LOG_INFO("Quitting {} (process {}), which runs from {}", app.localizedName, app.processIdentifier,
                    folder->string());
        if (deps_.applications->terminate(app)) asked.push_back(app);
    }
    return endWhenNotQuit(asked);
}

std::vector<std::string> NVInstallManager::quitThisInstallation() {
    std::vector<std::string> left = quitAndWait({kNuvPendraAppName, kNuvLocalComServerAppName, kNuvEditAppName,
                                                 kVodavivAvezedaAppName, kOldVodavivAvezedaAppName},
                                                {});
    for (std::string& one : quitProgramsInInstallFolder()) left.push_back(std::move(one));
    return left;
}

std::vector<std::string> NVInstallManager::endWhenNotQuit(const std::vector<RunningApplication>& asked) {
    // The launcher leaves alone a program that still owns its bus name: the
    // new version would not start while the old one shuts down. One that
    // does not end in time is ended.
    if (waitForExit(asked)) return {};
    std::vector<RunningApplication> forced;
    for (const auto& app : deps_.applications->runningApplications()) {
        for (const auto& one : asked) {
            if (app.processIdentifier != one.processIdentifier || app.startTime != one.startTime) continue;
            NV_LOG_WARNING("Ending {} (process {}), which did not quit", app.localizedName, app.processIdentifier);
            if (deps_.applications->forceTerminate(app)) forced.push_back(app);
        }
    }
    std::chrono::milliseconds waited{0};
    auto anyLeft = [&] {
        for (const auto& app : deps_.applications->runningApplications())
            for (const auto& one : forced)
                if (app.processIdentifier == one.processIdentifier && app.startTime == one.startTime) return true;
        return false;
    };
    while (!forced.empty() && anyLeft() && waited < kQuitWait) {
        sleepFor(kPollInterval);
        waited += kPollInterval;
    }
    // What outlives even that (a process stuck in the kernel on a hung
    // mount) is named.
    std::vector<std::string> left;
    for (const auto& app : deps_.applications->runningApplications()) {
        for (const auto& one : asked) {
            if (app.processIdentifier != one.processIdentifier || app.startTime != one.startTime) continue;
            NV_LOG_ERROR("{} (process {}) could not be ended", app.localizedName, app.processIdentifier);
            left.push_back(fmt::format("{} (process {}), which could not be ended", app.localizedName,
                                       app.processIdentifier));
            break;
        }
    }
    return left;
}

void NVInstallManager::launch(const std::optional<fs::path>& bundle) {
    if (!bundle) {
        NV_LOG_INFO("No recorded install path, nothing to launch");
        return;
    }
    NUVProcessHandler::launchAppAtPath(bundle->string());
}

bool NVInstallManager::startCheckPasses() {
    // Only the programs of the bundles this run installed count: an old one
    // still shutting down is not the new version running.
    auto runs = [this](const char* identifier, const std::optional<fs::path>& installed) {
        if (!installed) return false;
        for (const auto& app : deps_.applications->runningApplicationsWithBundleIdentifier(identifier)) {
            if (samePath(app.bundlePath, *installed) && deps_.applications->isFinishedLaunching(app)) return true;
        }
        return false;
    };
    auto bothRun = [&] {
        return runs(kNuvEditBundleIdentifier, deps_.fileOps->appInstallPath()) &&
               runs(kNuvLocalComServerBundleIdentifier, deps_.fileOps->comServerInstallPath());
    };
    for (int wait = 0; wait < 8; ++wait) {
        if (bothRun()) return true;
        sleepFor(std::chrono::seconds(1));
    }
    return bothRun();
}

// ---------------------------------------------------------------- unsent edits

namespace {

void logWorkingFolderOutcome(const WorkingFolderOutcome& outcome) {
    for (const std::string& name : outcome.copiedToDesktop) {
        NV_LOG_WARNING("{} of file ID {} held edits that never reached the service; now on the desktop as {}", name,
                       outcome.fileId,
                       outcome.desktopFolder.empty() ? name : outcome.desktopFolder + "/" + name);
    }
    if (!outcome.removed) {
        NV_LOG_ERROR("The working folder of file ID {} stays at {}: {}", outcome.fileId, outcome.keptFolder.string(),
                     outcome.reason);
    }
}

}  // namespace

std::vector<std::string> NVInstallManager::rescueWorkingFolders(std::vector<std::string>& stillRunning) {
    NUVLocalFileOperations ops(*deps_.folders, nullptr);
    // Every working folder (and any a killed run left aside) goes by the
    // cache scan's own rule: aside, every file whose content is not on the
    // service to the desktop, then deleted; a folder whose files could not
    // all be made safe, or with a file a program still holds open for
    // writing, stays.
    WorkingFolderRemoval removal(ops);
    // Another run may be finishing folders aside: a Nuv Edit this installer
    // cannot see (another sandbox sharing the home, another machine on a
    // network home). Its lock is never waited on inside (Nuv Edit's removals
    // must not block), so it is asked again until the bound; without it,
    // every folder stays as it is.
    std::string why;
    auto state = removal.takeRunLock(&why);
    if (state == WorkingFolderRemoval::RunLockState::Busy) {
        NV_LOG_INFO("Another run is removing working folders; waiting up to {} ms for it",
                    deps_.removalLockWait.count());
    }
    for (std::chrono::milliseconds waited{0};
         state == WorkingFolderRemoval::RunLockState::Busy && waited < deps_.removalLockWait;
         waited += kPollInterval) {
        sleepFor(kPollInterval);
        state = removal.takeRunLock(&why);
    }
    // What started while this waited (nuv-open at a login, a menu entry, the
    // browser's host) would write working folders or run on from deleted
    // files: it is quit now, before anything is deleted.
    stillRunning = quitThisInstallation();
    const std::vector<WorkingFolderOutcome> outcomes = state == WorkingFolderRemoval::RunLockState::Held
                                                           ? removal.removeEveryWorkingFolder()
                                                           : removal.keepEveryWorkingFolder(why);
    std::vector<std::string> kept;
    std::vector<fs::path> keptFolders;
    for (const WorkingFolderOutcome& outcome : outcomes) {
        logWorkingFolderOutcome(outcome);
        if (!outcome.removed) {
            // The reason names the file: one the desktop could not take, or
            // a document a program still holds open for writing.
            kept.push_back(fmt::format("the working folder {}, kept for a later removal: {}",
                                       outcome.keptFolder.string(), outcome.reason));
            keptFolders.push_back(outcome.keptFolder);
        }
    }
    // Whatever is still there and no outcome named (set aside or made while
    // this removal ran) has not been rescued: it stays too.
    std::error_code ec;
    for (fs::directory_iterator it(ops.nuvApplicationDirectory() / kDocumentFolderName, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (std::find(keptFolders.begin(), keptFolders.end(), it->path()) != keptFolders.end()) continue;
        NV_LOG_ERROR("The working folder {} appeared while the working folders were removed; it stays",
                     it->path().string());
        kept.push_back(fmt::format("the working folder {}, kept for a later removal: it appeared while this "
                                   "removal ran",
                                   it->path().string()));
    }
    return kept;
}

void NVInstallManager::finishWorkingFoldersLeftAside() {
    // A removal, or Nuv Edit's cache scan, killed after it set a working
    // folder aside: finished by the same rule. A folder that must stay is
    // Nuv Edit's next scan's to finish; this run goes on.
    NUVLocalFileOperations ops(*deps_.folders, nullptr);
    for (const WorkingFolderOutcome& outcome : WorkingFolderRemoval(ops).finishFoldersLeftAside()) {
        logWorkingFolderOutcome(outcome);
    }
}

void NVInstallManager::removeUnfinishedDesktopCopies() {
    // Nuv Edit's start-up does this too, but after a removal nothing starts
    // it; by the same rule, copies still being written stay.
    NUVLocalFileOperations(*deps_.folders, nullptr).removeUnfinishedDesktopCopies();
}

void NVInstallManager::registerExtensionLeftOff() {
    const auto folder = deps_.fileOps->installFolder();
    if (!folder || !deps_.preferences || !isExtensionMarkedOff(*folder)) return;
    NV_LOG_WARNING("A run cut short left the file-manager extension off: registering it again");
    deps_.preferences->enableFinderSyncExtension();
}

void NVInstallManager::removeKeyringItems(std::vector<std::string>& stayed) {
    // The token records Nuv Edit and its extension kept, one per file, in
    // the keyring of this session; never unlocked for this.
    Error error;
    std::optional<int> deleted;
    if (deps_.keychain) {
        deleted = deps_.keychain->deleteGenericPasswords(kKeychainServiceControlFieldName, kSharedKeychainGroupName,
                                                         &error);
    } else {
        error = keychainError(KeychainStatus::NotAvailable);
    }
    if (deleted) {
        NV_LOG_INFO("Removed {} token records from the keyring", *deleted);
        return;
    }
    if (error.code == KeychainStatus::NotAvailable) {
        // No keyring service in this session (no bus, or no Secret Service
        // on it): none of Nuv Edit's tokens can be here to remove.
        NV_LOG_WARNING("No keyring service answers in this session ({}): sign-in tokens kept in another session's "
                       "keyring, if any, stay there",
                       error.description());
        return;
    }
    std::string reason;
    if (error.code == KeychainStatus::InteractionNotAllowed) {
        reason = "the keyring is locked, and the installer does not unlock it";
    } else {
        reason = error.message;
    }
    NV_LOG_WARNING("The sign-in tokens stay in the keyring: {} ({})", reason, error.description());
    stayed.push_back(fmt::format("the sign-in tokens Nuv Edit kept in the keyring ({})", reason));
}

void NVInstallManager::removeUserInstallation(std::vector<std::string>& stayed) {
    NVFileOps& files = *deps_.fileOps;
    for (auto path : {files.newUserAppPath(), files.vodavivAvezedaPath(), files.oldVodavivAvezedaPath(),
                      files.newUserLocalServerPath(), files.newUserNuvPendraPath()}) {
        if (path) NUVLoginItemManager::deleteAppFromLoginItemWithPath(*path);
    }
    if (deps_.preferences) deps_.preferences->removeLoginItems();
    // A working folder that holds the only copy of an edit stays, with the
    // control records that tell what is in it; everything else goes.
    std::vector<std::string> stillRunning;
    const std::vector<std::string> keptFolders = rescueWorkingFolders(stillRunning);
    std::vector<std::string> keep;
    // The lock file stays too: another run may hold it.
    if (!keptFolders.empty()) keep = {"Documents", "Control", kRemovalLockFileName};
    std::vector<NVItemLeft> left;
    files.removeInstallFolder(keep, left);
    // What the programs wrote for the user elsewhere (browser host
    // manifests, the extension's entries, autostart entries) names programs
    // that are gone now.
    files.removeSuiteEntries(left);
    // Nothing is left to register.
    if (const auto folder = files.installFolder()) clearExtensionOffMarker(*folder);
    if (deps_.preferences) {
        deps_.preferences->removeReleaseTrackUserDefault();
        deps_.preferences->removeAllowedDomains();
        deps_.preferences->removeRolloutId();
    }
    removeKeyringItems(stayed);
    stayed.insert(stayed.begin(), keptFolders.begin(), keptFolders.end());
    stayed.insert(stayed.begin(), stillRunning.begin(), stillRunning.end());
    for (const NVItemLeft& item : left) stayed.push_back(item.error.message);
}

// ---------------------------------------------------------------- steps

void NVInstallManager::uninstallNuvEditWithError(Error* error, bool forUpgrade) {
    NV_LOG_DEBUG("NVInstallManager::uninstallNuvEditWithError");
    NVFileOps& files = *deps_.fileOps;
    quitAndWait({kNuvPendraAppName, kNuvLocalComServerAppName, kNuvEditAppName, kVodavivAvezedaAppName,
                 kOldVodavivAvezedaAppName},
                {3, 3, 7, 0, 7});
    if (deps_.preferences) {
        deps_.preferences->disableFinderSyncExtension();
        deps_.preferences->killFinderSyncExtensionProcess();
    }
    quitProgramsInInstallFolder();
    // A desktop copy Nuv Edit was writing when the run started is no longer
    // held now that it has quit. (An install or an update starts Nuv Edit
    // again, whose start-up removes them.)
    if (!forUpgrade) removeUnfinishedDesktopCopies();

    Error legacyError;
    if (files.isFileInstalled(kOldApp) || files.isFileInstalled(kOldPlugin)) {
        NV_LOG_DEBUG("Found old app or old plugin");
        if (auto old = files.oldAppPath()) NUVLoginItemManager::deleteAppFromLoginItemWithPath(*old);
        if (deps_.preferences) deps_.preferences->removeLoginItems();
        files.removeOldInstallation(&legacyError);
    } else {
        incrementProgress(40);
    }

    Error userError;
    bool found = false;
    for (auto type : {kNewUserApp, kVodavivAvezeda, kOldVodavivAvezeda, kNewUserPlugin, kNewUserLocalServer,
                      kNewUserNuvPendra}) {
        if (files.isFileInstalled(type)) {
            found = true;
            break;
        }
    }
    if (found) NV_LOG_DEBUG("Found new app or new plugin");
    if (forUpgrade && !found) {
        incrementProgress(40);
    } else if (forUpgrade) {
        files.cacheNewInstallation(&userError);
    } else {
        // A full removal removes every item of the suite it finds, whatever
        // is missing (an install folder deleted by hand leaves autostart
        // entries, browser manifests, tokens), and says what stayed.
        std::vector<std::string> stayed;
        if (auto old = files.oldAppPath(); old && files.isFileInstalled(kOldApp)) stayed.push_back(old->string());
        if (auto old = files.oldPluginPath(); old && files.isFileInstalled(kOldPlugin)) stayed.push_back(old->string());
        if (!stayed.empty() && hasError(legacyError)) stayed.back() += ": " + legacyError.message;
        removeUserInstallation(stayed);
        if (!stayed.empty()) {
            std::string list;
            for (const std::string& item : stayed) list += (list.empty() ? "" : "; ") + item;
            legacyError = Error();
            userError = Error(kNVNuvEditInstallerErrorDomain, kItemsStayedErrorCode,
                              fmt::format("{} could not remove everything. Still in place: {}.", kInstallerName, list));
            NV_LOG_ERROR("{}", userError.message);
        }
    }
    if (error) *error = hasError(legacyError) ? legacyError : userError;
}

void NVInstallManager::installNuvEdit(const plist::Dictionary& options, Error* error, bool forUpgrade) {
    const std::int32_t type = installType(options);
    NV_LOG_INFO("Install type is {}", type);
    NVFileOps& files = *deps_.fileOps;
    Error copyError;
    files.install(type, false, &copyError);
    if (auto* prefs = deps_.preferences) {
        prefs->enableAutoUpdate();
        prefs->generateDeviceID();
        const std::string installationId = prefs->saveInstallationID();
        const std::string previous = prefs->readRolloutId();
        const std::string current = prefs->setRolloutId();
        NV_LOG_INFO("Previous rollout id: {}. Current rollout id: {}", previous, current);
        if (deps_.canary) deps_.canary(previous, current, installationId);
        if (!forUpgrade || !prefs->hasInstallationType()) prefs->saveInstallationType();
        prefs->resetSubsequentRunKeys();
    }
    launch(files.appInstallPath());
    launch(files.comServerInstallPath());
    if (auto* prefs = deps_.preferences) {
        prefs->checkAllowedDomainsAndLaunchPendra(files.nuvPendraInstallPath());
        prefs->enableFinderSyncExtensionWithRetry();
    }
    incrementProgress(30);
    if (error) *error = copyError;
}

void NVInstallManager::rollbackNuvEdit(const plist::Dictionary& options, Error* error) {
    const std::int32_t type = installType(options);
    NV_LOG_INFO("Install type is {} for rollback", type);
    NVFileOps& files = *deps_.fileOps;

    // Whatever of the rejected version runs goes first, whoever started it
    // (this run, the bus, a browser), and the step waits for it to end.
    quitProgramsInInstallFolder();

    Error deleteError, copyError;
    files.removeNewInstallation(&deleteError);
    files.install(type, true, &copyError);
    launch(files.appInstallPath());
    launch(files.comServerInstallPath());
    // The update turned the extension off; the restored suite has it on.
    if (deps_.preferences) deps_.preferences->enableFinderSyncExtensionWithRetry();
    if (error) *error = hasError(copyError) ? copyError : deleteError;
}

// ---------------------------------------------------------------- entry points

// Every run starts here: allowed for this user and alone, or refused with the
// wrap-up before anything changes.
std::unique_ptr<NVInstallManager::RunLock> NVInstallManager::beginRun(const plist::Dictionary& options,
                                                                      Error* error, NVRunOutcome& refusal) {
    refusal = NVRunOutcome::Refused;
    std::unique_ptr<RunLock> lock;
    if (checkRunAllowed(error)) {
        // Held since start-up: this run goes under it.
        lock = heldLock_ ? std::make_unique<RunLock>() : takeRunLock(error);
    }
    if (!lock) {
        NV_LOG_ERROR("{}", error->description());
        finish(options, {*error, std::nullopt});
        return nullptr;
    }
    // An install folder whose link leads to a folder that is not there (its
    // disk not mounted) holds the suite, and maybe edits never sent, out of
    // reach: a removal would take only the link, an install would put a new
    // suite beside the missing one. Nothing changes until it is back.
    if (const auto missing = deps_.fileOps->missingInstallFolderTarget()) {
        *error = Error(kNVNuvEditInstallerErrorDomain, kMissingInstallFolderErrorCode,
                       fmt::format("The install folder {} is a link to {}, which is missing (is its disk mounted?). "
                                   "Nothing was changed; run {} again once it is there.",
                                   deps_.fileOps->installFolder()->string(), missing->string(), kInstallerName));
        NV_LOG_ERROR("{}", error->description());
        finish(options, {*error, std::nullopt});
        refusal = NVRunOutcome::Failed;
        return nullptr;
    }
    // Before anything of this run copies to the desktop.
    removeUnfinishedDesktopCopies();
    return lock;
}

NVRunOutcome NVInstallManager::installNuvEdit(const plist::Dictionary& options) {
    NV_LOG_DEBUG("NVInstallManager::installNuvEdit");
    NV_LOG_INFO("------------ Beginning Install ------------");
    Error error;
    NVRunOutcome refusal;
    auto lock = beginRun(options, &error, refusal);
    if (!lock) return refusal;
    deps_.fileOps->removeLeftoverTemporaries();
    registerExtensionLeftOff();
    // Nuv Edit's cache scan finishes folders left aside too: a Nuv Edit of
    // this installation that still runs quits first (it is started anew).
    quitAndWait({kNuvEditAppName}, {});
    finishWorkingFoldersLeftAside();
    installNuvEdit(options, &error, false);
    const NVRunOutcome outcome = finish(options, {hasError(error) ? std::optional(error) : std::nullopt, {}});
    NV_LOG_DEBUG("------------ Finished Install ------------");
    return outcome;
}

NVRunOutcome NVInstallManager::uninstallNuvEdit(const plist::Dictionary& options) {
    NV_LOG_DEBUG("NVInstallManager::uninstallNuvEdit");
    NV_LOG_INFO("------------ Beginning Uninstall ------------");
    Error error;
    NVRunOutcome refusal;
    auto lock = beginRun(options, &error, refusal);
    if (!lock) return refusal;
    // nuv-open starts nothing while this runs (a login, a menu entry or the
    // browser's host would bring back what was quit), and the lock alone
    // does not tell it a removal from an update: the marker does, for as
    // long as the removal runs.
    struct RemovalMarker {
        fs::path folder;
        ~RemovalMarker() {
            if (folder.empty()) return;
            if (const int e = clearRemovalMarker(folder); e != 0)
                NV_LOG_WARNING("Cannot remove {}: {}", removalMarkerPath(folder).string(),
                               errnoError("unlink", e).description());
        }
    } marker;
    if (const fs::path folder = installFolderIn(*deps_.folders); !folder.empty()) {
        if (const int e = markRemovalUnderWay(folder); e != 0) {
            NV_LOG_WARNING("Cannot write {}: {}; nuv-open may start programs while this removal runs",
                           removalMarkerPath(folder).string(), errnoError("open", e).description());
        } else {
            marker.folder = folder;
        }
    }
    deps_.fileOps->removeLeftoverTemporaries();
    registerExtensionLeftOff();
    uninstallNuvEditWithError(&error, false);
    const NVRunOutcome outcome = finish(options, {hasError(error) ? std::optional(error) : std::nullopt, {}});
    NV_LOG_DEBUG("------------ Finished Uninstall ------------");
    return outcome;
}

NVRunOutcome NVInstallManager::updateNuvEdit(const plist::Dictionary& options) {
    NV_LOG_DEBUG("NVInstallManager::updateNuvEdit");
    NV_LOG_INFO("------------ Beginning Update ------------");
    Error error;
    NVRunOutcome refusal;
    auto lock = beginRun(options, &error, refusal);
    if (!lock) return refusal;
    NVFileOps& files = *deps_.fileOps;
    files.removeLeftoverTemporaries();
    // Applications an interrupted update left in the rollback folder are the
    // previous installation: they go back before anything else.
    files.restoreLeftoverRollback();
    registerExtensionLeftOff();

    uninstallNuvEditWithError(&error, true);
    // Nuv Edit has quit: nothing of it is finishing these meanwhile.
    finishWorkingFoldersLeftAside();
    if (!hasError(error)) installNuvEdit(options, &error, true);
    if (!hasError(error)) {
        if (!deps_.sessionBusAvailable()) {
            error = Error(kNVNuvEditInstallerErrorDomain, kStartCheckErrorCode,
                          fmt::format("The newly installed {} application did not start successfully.",
                                      kNuvEditAppName));
            NV_LOG_ERROR("No session bus answers (DBUS_SESSION_BUS_ADDRESS): no program of the suite can run");
        } else if (!startCheckPasses()) {
            error = Error(kNVNuvEditInstallerErrorDomain, kStartCheckErrorCode,
                          fmt::format("The newly installed {} application did not start successfully.",
                                      kNuvEditAppName));
        }
    }

    std::optional<bool> rollbackCompleted;
    if (hasError(error)) {
        Error rollbackError;
        rollbackNuvEdit(options, &rollbackError);
        if (hasError(rollbackError)) {
            NV_LOG_WARNING("Error rolling back to the previously installed version: {}", rollbackError.description());
            rollbackCompleted = false;
        } else {
            NV_LOG_INFO("Rolled back to previously installed version successfully");
            rollbackCompleted = true;
        }
    }

    // The rollback folder goes only when it holds no application missing
    // from the install folder: otherwise it is the last copy of one.
    std::vector<std::string> stranded;
    if (const auto rollbackFolder = files.rollbackDirectory()) {
        for (auto type : {kNewUserApp, kVodavivAvezeda, kNewUserLocalServer, kNewUserNuvPendra}) {
            const auto place = files.pathForType(type);
            std::error_code ec;
            if (place && fs::exists(fs::symlink_status(*rollbackFolder / place->filename(), ec)) &&
                !files.isFileInstalled(type))
                stranded.push_back(place->filename().string());
        }
        if (!stranded.empty()) {
            std::string names;
            for (const auto& n : stranded) names += (names.empty() ? "" : ", ") + n;
            NV_LOG_WARNING("Keeping the rollback directory {}: it holds the only copy of {}", rollbackFolder->string(),
                           names);
        } else {
            Error removeError;
            if (!files.removeRollbackDirectoryWithError(&removeError))
                NV_LOG_WARNING("Error removing the rollback directory: {}", removeError.description());
        }
    }

    NVWrapUp wrapUp;
    if (hasError(error)) {
        wrapUp.error = error;
        wrapUp.rollbackCompleted = rollbackCompleted.value_or(false);
    }
    const NVRunOutcome outcome = finish(options, wrapUp);
    NV_LOG_DEBUG("------------ Finished Update ------------");
    return outcome;
}

}  // namespace nuv
