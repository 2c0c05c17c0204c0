// The installer's file operations on a real tree: error slots, the copy's
// refusal of links and special files, rwx bits only, removal that follows no
// link, leftovers of a killed run, and progress.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "../InstallerNotifications.h"
#include "../NVExtensionRegistration.h"
#include "../NVFileOps.h"
#include "../NVInstallManager.h"
#include "../NVInterruptedUpdate.h"
#include "../NVRemovalMarker.h"
#include "TestInstaller.h"
#include "platform/Bundle.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/linux/ProcSpawn.h"
#include "platform/testing/FakeRunningApplications.h"
#include "platform/testing/PermissionsObeyed.h"
#include "platform/testing/TestFolders.h"

extern char** environ;

namespace nuv {
namespace {
namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& text, mode_t mode = 0644) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

// A bundle with an Info.plist and an executable.
void writeBundle(const fs::path& bundle, const std::string& id, const std::string& version) {
    fs::create_directories(bundle / "Contents" / "MacOS");
    ASSERT_TRUE(plist::writeFileAtomically(bundle / "Contents" / "Info.plist",
                                           plist::Dictionary{{"CFBundleIdentifier", id},
                                                             {"CFBundleShortVersionString", version}}));
    writeFile(bundle / "Contents" / "MacOS" / "program", "#!/bin/sh\n", 0755);
}

constexpr fs::perms kReadOnlyFolder = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;

// Gives the owner rwx on `folder` and every folder in it, following no link,
// so that what an earlier case left can be cleared.
void makeFoldersWritable(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder, ec))) return;
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ec);
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
}

class FileOpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        folders_ = testing::makeTestFolders(dir_.path());
        payload_ = dir_.path() / "payload";
        fs::create_directories(payload_);
        files_ = std::make_unique<NVFileOps>(folders_, payload_, center_);
        token_ = center_.addObserver(kUpdateProgressIndicatorNotification, [this](const InstallerNotification& n) {
            progress_.push_back(InstallerNotificationCenter::progressIncrement(n));
            lastPoster_ = n.object;
        });
    }
    fs::path install() const { return *files_->installFolder(); }
    std::vector<std::string> listing(const fs::path& folder) const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    testing::TemporaryDirectory dir_{"nuv-fileops"};
    std::shared_ptr<XdgFolders> folders_;
    fs::path payload_;
    InstallerNotificationCenter center_;
    InstallerNotificationCenter::Token token_ = 0;
    std::unique_ptr<NVFileOps> files_;
    std::vector<double> progress_;
    const void* lastPoster_ = nullptr;
};

TEST_F(FileOpsTest, LayoutAndPresence) {
    EXPECT_EQ(AppFilename("Nuv Edit"), "Nuv Edit.app");
    EXPECT_EQ(*files_->newUserAppPath(), folders_->applicationSupport() / "Nuv" / "Nuv Edit" / "Nuv Edit.app");
    EXPECT_EQ(*files_->oldAppPath(), folders_->localApplications() / "Nuv Edit.app");
    EXPECT_EQ(*files_->oldPluginPath(), folders_->systemLibrary() / "Internet Plug-Ins" / "Nuv Edit.plugin");
    EXPECT_EQ(*files_->newUserPluginPath(), folders_->internetPlugIns() / "Nuv Edit.plugin");
    EXPECT_EQ(*files_->oldVodavivAvezedaPath(), install() / "VodavivAvezeda.app");
    EXPECT_EQ(*files_->rollbackDirectory(), install() / "rollback");
    for (int type = 0; type <= 8; ++type) EXPECT_FALSE(files_->isFileInstalled(type)) << type;
    EXPECT_FALSE(files_->isFileInstalled(-1));
    writeBundle(*files_->newUserAppPath(), "com.Nuv.Nuv-Edit", "2.4.9");
    EXPECT_TRUE(files_->isFileInstalled(kNewUserApp));
    EXPECT_EQ(files_->newAppVersion(), "2.4.9");
    EXPECT_EQ(files_->oldAppVersion(), std::nullopt);
    // A dangling link still takes the place: it is what removal must clear.
    fs::create_directories(folders_->internetPlugIns());
    fs::create_symlink("/nonexistent", *files_->newUserPluginPath());
    EXPECT_TRUE(files_->isFileInstalled(kNewUserPlugin));
}

TEST_F(FileOpsTest, RemovalSlotRules) {
    const fs::path a = dir_.path() / "a", missing = dir_.path() / "missing";
    writeFile(a / "f", "x");
    Error slot("earlier", 5, "an earlier failure");
    // A success keeps what the slot holds; a missing item empties it.
    EXPECT_FALSE(files_->removeFile(a, &slot));
    EXPECT_EQ(slot.domain, "earlier");
    EXPECT_FALSE(fs::exists(a));
    EXPECT_TRUE(files_->removeFile(missing, &slot));
    EXPECT_TRUE(slot.domain.empty());
    // A failure replaces it.
    writeFile(a / "f", "x");
    files_->setFaults({nullptr, nullptr, [](const fs::path&) { return EBUSY; }});
    EXPECT_FALSE(files_->removeFile(a, &slot));
    EXPECT_EQ(slot.code, EBUSY);
    EXPECT_TRUE(fs::exists(a / "f"));
    // No path: nothing happens.
    EXPECT_FALSE(files_->removeFile(std::nullopt, &slot));
    EXPECT_EQ(slot.code, EBUSY);
}

TEST_F(FileOpsTest, RemovalFollowsNoLinkAndClearsReadOnlyFolders) {
    const fs::path outside = dir_.path() / "outside";
    writeFile(outside / "keep", "precious");
    writeBundle(install() / "Nuv Edit.app", "com.Nuv.Nuv-Edit", "2.5");
    fs::create_directory_symlink(outside, install() / "Nuv Edit.app" / "Contents" / "link");
    fs::create_directories(install() / "Control" / "ro");
    writeFile(install() / "Control" / "ro" / "f", "x");
    ::chmod((install() / "Control" / "ro").c_str(), 0555);
    std::vector<NVItemLeft> left;
    {
        testing::PermissionsObeyed obeyed;
        files_->removeInstallFolder({}, left);
    }
    EXPECT_TRUE(left.empty());
    EXPECT_FALSE(fs::exists(install()));
    EXPECT_TRUE(fs::exists(outside / "keep"));
    EXPECT_EQ(progress_, (std::vector<double>{20}));
}

// The working folders went through their own removal before the install
// folder goes: whatever is in Documents then appeared afterwards and was
// never rescued, so Documents goes only empty and keeps what is in it.
TEST_F(FileOpsTest, TheInstallFolderGoesWithDocumentsOnlyOnceItIsEmpty) {
    struct Case {
        const char* name;
        bool linked;  // the install folder is a link to the folder that holds the suite
        bool documentsHoldAFile;
        bool readOnly;  // the folder that holds the suite and every folder in its items are r-x
    };
    const Case cases[] = {
        {"empty", false, false, false},
        {"a file appeared", false, true, false},
        {"linked, empty", true, false, false},
        {"linked, a file appeared", true, true, false},
        {"read-only", false, false, true},
        {"linked, read-only", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = dir_.path() / "elsewhere";
        for (const fs::path& earlier : {install(), target}) {
            makeFoldersWritable(earlier);
            fs::remove_all(earlier);
        }
        const fs::path suite = c.linked ? target : install();
        fs::create_directories(suite);
        if (c.linked) fs::create_directory_symlink(target, install());
        writeBundle(suite / "Nuv Edit.app", "com.Nuv.Nuv-Edit", "2.5");
        fs::create_directories(suite / "Documents");
        writeFile(suite / "Control" / "f1" / "fileinfo.plist", "record");
        if (c.documentsHoldAFile) writeFile(suite / "Documents" / "f2" / "late.txt", "written late");
        if (c.readOnly) {
            writeBundle(suite / "Nuv Local Com Server.app", "com.nuv.Nuv-Local-Com-Server", "2.5");
            for (const auto& item : fs::recursive_directory_iterator(suite))
                if (item.is_directory() && !item.is_symlink()) fs::permissions(item.path(), kReadOnlyFolder);
            fs::permissions(suite, kReadOnlyFolder);
        }

        std::vector<NVItemLeft> left;
        {
            testing::PermissionsObeyed obeyed;  // the superuser would write into r-x folders anyway
            files_->removeInstallFolder({}, left);
        }
        if (c.documentsHoldAFile) {
            ASSERT_TRUE(fs::exists(suite / "Documents" / "f2" / "late.txt"));
            EXPECT_EQ(listing(suite), (std::vector<std::string>{"Documents"}));
            ASSERT_EQ(left.size(), 1u);
            EXPECT_EQ(left[0].item, suite / "Documents");
            EXPECT_EQ(left[0].error.code, ENOTEMPTY);
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(install())));
            EXPECT_FALSE(fs::exists(target));
            EXPECT_TRUE(left.empty()) << left.front().error.message;
        }
    }
}

TEST_F(FileOpsTest, MoveWritesItsOwnOutcome) {
    const fs::path folder = dir_.path() / "into";
    fs::create_directories(folder);
    Error slot("earlier", 5);
    EXPECT_TRUE(files_->moveFileFrom(dir_.path() / "missing", folder, &slot));
    EXPECT_TRUE(slot.domain.empty());
    writeFile(dir_.path() / "item", "x");
    writeFile(folder / "item", "already");
    EXPECT_FALSE(files_->moveFileFrom(dir_.path() / "item", folder, &slot));
    EXPECT_EQ(slot.code, EEXIST);  // never replaces what is there
    EXPECT_TRUE(files_->moveFileFrom(std::nullopt, folder, &slot));
    EXPECT_TRUE(slot.domain.empty());
}

TEST_F(FileOpsTest, CacheResultIsThatOfTheLastMove) {
    writeBundle(install() / "Nuv Edit.app", "com.Nuv.Nuv-Edit", "2.4");
    writeBundle(install() / "Nuv Local Com Server.app", "com.nuv.Nuv-Local-Com-Server", "2.4");
    const fs::path edit = install() / "Nuv Edit.app";
    files_->setFaults({nullptr, [edit](const fs::path& from, const fs::path&) { return from == edit ? EACCES : 0; },
                       nullptr});
    Error slot;
    EXPECT_TRUE(files_->cacheNewInstallation(&slot));  // the plug-in, absent, moved last
    EXPECT_TRUE(slot.domain.empty());
    EXPECT_TRUE(fs::exists(edit));
    EXPECT_TRUE(fs::exists(install() / "rollback" / "Nuv Local Com Server.app"));
    EXPECT_EQ(progress_, (std::vector<double>{20, 20}));
}

TEST_F(FileOpsTest, CopyKeepsRwxBitsOnlyAndSkipsWhatThePayloadLacks) {
    writeBundle(payload_ / "Nuv Edit.app", "com.Nuv.Nuv-Edit", "2.5");
    ::chmod((payload_ / "Nuv Edit.app" / "Contents" / "MacOS" / "program").c_str(), 04755);
    ::chmod((payload_ / "Nuv Edit.app" / "Contents").c_str(), 02755);
    writeBundle(payload_ / "Nuv Local Com Server.app", "com.nuv.Nuv-Local-Com-Server", "2.5");
    writeFile(payload_ / "nuv-open", "#!/bin/sh\n", 0755);
    Error slot;
    EXPECT_TRUE(files_->install(0, false, &slot)) << slot.description();
    EXPECT_TRUE(slot.domain.empty());
    struct stat info {};
    ASSERT_EQ(::stat((install() / "Nuv Edit.app" / "Contents" / "MacOS" / "program").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((install() / "Nuv Edit.app" / "Contents").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(files_->appInstallPath(), install() / "Nuv Edit.app");
    EXPECT_EQ(files_->comServerInstallPath(), install() / "Nuv Local Com Server.app");
    EXPECT_EQ(files_->nuvPendraInstallPath(), std::nullopt);  // not in the payload: skipped
    EXPECT_EQ(listing(install()), (std::vector<std::string>{"Documents", "Nuv Edit.app", "Nuv Local Com Server.app",
                                                            "nuv-open"}));
    EXPECT_EQ(progress_, (std::vector<double>{25, 25, 10, 10}));
    EXPECT_EQ(lastPoster_, files_.get());
}

TEST_F(FileOpsTest, CopyFailuresLeaveNothingBehindAndTheOthersGoOn) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& bundle)> spoil;
        NVFileOpsFaults faults;
        int code;
    };
    const std::vector<Case> cases = {
        {"a link inside", [](const fs::path& b) { fs::create_symlink("/etc/passwd", b / "Contents" / "Resources"); },
         {}, ELOOP},
        {"the bundle itself a link",
         [](const fs::path& b) {
             fs::rename(b, b.string() + ".real");
             fs::create_directory_symlink(b.string() + ".real", b);
         },
         {}, ELOOP},
        {"a special file", [](const fs::path& b) { ASSERT_EQ(::mkfifo((b / "Contents" / "fifo").c_str(), 0600), 0); },
         {}, EINVAL},
        {"disk full mid-copy", nullptr,
         {[](const fs::path& target) {
              return target.filename() == "program" && target.string().find("Nuv Edit.app") != std::string::npos
                         ? ENOSPC
                         : 0;
          },
          nullptr, nullptr},
         ENOSPC},
        {"the target exists", [this](const fs::path&) { writeBundle(install() / "Nuv Edit.app", "old", "1"); }, {},
         EEXIST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(payload_);
        fs::remove_all(install());
        progress_.clear();
        writeBundle(payload_ / "Nuv Edit.app", "com.Nuv.Nuv-Edit", "2.5");
        writeBundle(payload_ / "Nuv Device Trust.app", "com.nuv.Nuv-Device-Trust", "2.5");
        if (c.spoil) c.spoil(payload_ / "Nuv Edit.app");
        NVFileOps files(folders_, payload_, center_);
        files.setFaults(c.faults);
        Error slot;
        EXPECT_FALSE(files.install(0, false, &slot));
        EXPECT_EQ(slot.code, c.code) << slot.description();
        EXPECT_NE(slot.message.find("Nuv Edit.app"), std::string::npos) << slot.message;
        EXPECT_EQ(files.appInstallPath(), std::nullopt);
        EXPECT_TRUE(fs::exists(install() / "Nuv Device Trust.app"));
        // No temporary and no half bundle is left.
        for (const auto& name : listing(install())) {
            EXPECT_EQ(name.find(".nuv-install-"), std::string::npos) << name;
        }
        if (c.code != EEXIST) {
            EXPECT_FALSE(fs::exists(install() / "Nuv Edit.app"));
        }
        EXPECT_FALSE(fs::exists("/etc/passwd.copy"));
    }
}

TEST_F(FileOpsTest, NoWorkingFolderNoCopy) {
    writeBundle(payload_ / "Nuv Edit.app", "com.Nuv.Nuv-Edit", "2.5");
    fs::create_directories(install().parent_path());
    writeFile(install(), "a file where the install folder goes");
    Error slot;
    EXPECT_FALSE(files_->install(0, false, &slot));
    EXPECT_FALSE(slot.domain.empty());
    EXPECT_TRUE(progress_.empty());
}

TEST_F(FileOpsTest, LeftoversOfAKilledRun) {
    writeBundle(install() / "rollback" / "Nuv Edit.app", "com.Nuv.Nuv-Edit", "2.4");
    writeBundle(install() / "rollback" / "Nuv Local Com Server.app", "com.nuv.Nuv-Local-Com-Server", "2.4");
    writeBundle(install() / "Nuv Local Com Server.app", "com.nuv.Nuv-Local-Com-Server", "2.5");
    fs::create_directories(install() / ".Nuv Edit.app.nuv-install-0123456789ab" / "Contents");
    fs::create_directories(install() / "rollback" / ".x.nuv-install-0123456789ab");
    files_->removeLeftoverTemporaries();
    // Only the application whose place is empty goes back.
    EXPECT_EQ(files_->restoreLeftoverRollback(), 1);
    EXPECT_EQ(files_->newAppVersion(), "2.4");
    EXPECT_EQ(listing(install()), (std::vector<std::string>{"Nuv Edit.app", "Nuv Local Com Server.app", "rollback"}));
    EXPECT_EQ(listing(install() / "rollback"), (std::vector<std::string>{"Nuv Local Com Server.app"}));
}

TEST_F(FileOpsTest, CachingKeepsALeftoverThatCannotGoBack) {
    writeBundle(install() / "rollback" / "Nuv Edit.app", "com.Nuv.Nuv-Edit", "2.4");
    writeBundle(install() / "rollback" / "Nuv Local Com Server.app", "com.nuv.Nuv-Local-Com-Server", "2.4");
    writeBundle(install() / "Nuv Local Com Server.app", "com.nuv.Nuv-Local-Com-Server", "2.5");
    const fs::path kept = install() / "rollback" / "Nuv Edit.app";
    files_->setFaults({nullptr, [kept](const fs::path& from, const fs::path&) { return from == kept ? EIO : 0; },
                       nullptr});
    Error slot;
    files_->cacheNewInstallation(&slot);
    // Nuv Edit's only copy stays; the server's older duplicate made way.
    EXPECT_EQ(Bundle::atPath(kept) ? Bundle::atPath(kept)->shortVersion() : "", "2.4");
    EXPECT_EQ(Bundle::atPath(install() / "rollback" / "Nuv Local Com Server.app")->shortVersion(), "2.5");
    EXPECT_EQ(listing(install()), (std::vector<std::string>{"rollback"}));
}

TEST_F(FileOpsTest, RollbackRestoresByRenameAndNeverDeletesALastCopy) {
    writeBundle(install() / "rollback" / "Nuv Edit.app", "com.Nuv.Nuv-Edit", "2.4");
    writeBundle(payload_ / "Nuv Edit.app", "com.Nuv.Nuv-Edit", "2.5");
    writeBundle(payload_ / "Nuv Tools Pendra.app", "com.Nuv.NuvToolsPendra", "2.5");
    writeBundle(payload_ / "Nuv Local Com Server.app", "com.nuv.Nuv-Local-Com-Server", "2.5");
    // The server stayed in place (its move failed), so this run's copy failed.
    writeBundle(install() / "Nuv Local Com Server.app", "com.nuv.Nuv-Local-Com-Server", "2.4");
    Error slot;
    EXPECT_FALSE(files_->install(0, false, &slot));
    EXPECT_EQ(slot.code, EEXIST);
    progress_.clear();
    EXPECT_TRUE(files_->removeNewInstallation(&slot));
    // Pendra was copied by this run and the previous installation had none:
    // the restore of it fails as its copy would.
    EXPECT_FALSE(files_->install(0, true, &slot));
    EXPECT_EQ(slot.code, ENOENT);
    EXPECT_EQ(listing(install()),
              (std::vector<std::string>{"Documents", "Nuv Edit.app", "Nuv Local Com Server.app", "rollback"}));
    EXPECT_EQ(files_->newAppVersion(), "2.4");
    EXPECT_EQ(Bundle::atPath(install() / "Nuv Local Com Server.app")->shortVersion(), "2.4");
    EXPECT_TRUE(listing(install() / "rollback").empty());
    EXPECT_EQ(progress_, (std::vector<double>{25, 25, 10, 10}));
}

TEST_F(FileOpsTest, RollbackRemovalCutShortNeverCostsThePreviousCopy) {
    // The deletion of this run's Nuv Edit stops half-way (a file that cannot
    // go, or the run killed there); the run then goes on, or the next one
    // starts.
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed" : "goes on");
        fs::remove_all(install());
        writeBundle(install() / "rollback" / "Nuv Edit.app", "com.Nuv.Nuv-Edit", "2.4");
        writeBundle(install() / "Nuv Edit.app", "com.Nuv.Nuv-Edit", "2.5");
        NVFileOps run(folders_, payload_, center_);
        run.setFaults({nullptr, nullptr, [](const fs::path& item) {
                           fs::remove(item / "Contents" / "Info.plist");
                           return EIO;
                       }});
        Error slot;
        run.removeNewInstallation(&slot);
        if (!killed) {
            run.install(0, true, &slot);
        } else {
            NVFileOps next(folders_, payload_, center_);
            next.removeLeftoverTemporaries();
            next.restoreLeftoverRollback();
            next.cacheNewInstallation(&slot);
            ASSERT_TRUE(fs::exists(install() / "rollback" / "Nuv Edit.app"));
            fs::rename(install() / "rollback" / "Nuv Edit.app", install() / "Nuv Edit.app");
        }
        EXPECT_EQ(files_->newAppVersion(), "2.4");
        // What could not be deleted waits out of the way until a run starts.
        NVFileOps(folders_, payload_, center_).removeLeftoverTemporaries();
        for (const auto& name : listing(install())) EXPECT_EQ(name.find(".nuv-install-"), std::string::npos) << name;
    }
}

// nuv-open's repair of an update cut short registers the file-manager
// extension before the rollback folder goes: killed in between, the folder
// still tells the next call, which registers it then. A marker of an
// extension left off has it registered with no rollback folder at all, once
// the run lock is free; the marker goes only once the registration is written.
TEST_F(FileOpsTest, AnInterruptedUpdateRegistersTheExtensionBeforeItsRollbackFolderGoes) {
    struct Killed {};
    writeBundle(install() / "Nuv Edit.app", "com.Nuv.Nuv-Edit", "2.5");
    writeBundle(install() / "rollback" / "Nuv Edit.app", "com.Nuv.Nuv-Edit", "2.4");
    EXPECT_THROW(finishInterruptedUpdate(install(), [](NVInterruptedUpdateOutcome&) -> bool { throw Killed{}; }),
                 Killed);
    EXPECT_TRUE(fs::exists(install() / "rollback")) << "the folder went before the extension was registered";
    int registrations = 0;
    auto registers = [&](NVInterruptedUpdateOutcome&) { return ++registrations > 0; };
    EXPECT_EQ(finishInterruptedUpdate(install(), registers).kind, NVInterruptedUpdateOutcome::Kind::FinishedUpdate);
    EXPECT_EQ(registrations, 1);
    EXPECT_FALSE(fs::exists(install() / "rollback"));

    // Only the marker: registered while the run lock is free, and the marker
    // goes with a registration that was written.
    ASSERT_EQ(markExtensionOff(install()), 0);
    auto fails = [&](NVInterruptedUpdateOutcome&) { return ++registrations < 0; };
    finishInterruptedUpdate(install(), fails);
    EXPECT_EQ(registrations, 2);
    EXPECT_TRUE(isExtensionMarkedOff(install())) << "a registration that failed is tried again";
    {
        UniqueFd held(::open(installerRunLockPath(install()).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
        EXPECT_EQ(finishInterruptedUpdate(install(), registers).kind, NVInterruptedUpdateOutcome::Kind::InstallerRuns);
        EXPECT_EQ(registrations, 2) << "an installer at work registers it itself";
    }
    finishInterruptedUpdate(install(), registers);
    EXPECT_EQ(registrations, 3);
    EXPECT_FALSE(isExtensionMarkedOff(install()));
    finishInterruptedUpdate(install(), registers);
    EXPECT_EQ(registrations, 3) << "nothing is left off";
}

// Whether a process other than this one has `file` open.
bool openElsewhere(const fs::path& file) {
    struct stat target {};
    if (::stat(file.c_str(), &target) != 0) return false;
    const std::string self = std::to_string(::getpid());
    std::error_code ec;
    for (fs::directory_iterator process("/proc", ec), end; !ec && process != end; process.increment(ec)) {
        const std::string pid = process->path().filename();
        if (pid == self || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code fdError;
        for (fs::directory_iterator fd(process->path() / "fd", fdError), last; !fdError && fd != last;
             fd.increment(fdError)) {
            struct stat info {};
            if (::stat(fd->path().c_str(), &info) == 0 && info.st_dev == target.st_dev && info.st_ino == target.st_ino)
                return true;
        }
    }
    return false;
}

bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The install folder reached through a symbolic link: nuv-open, which finds
// itself at the link's target, finds the marker and the run lock the
// installer names beside the link. With the marker, it registers the
// extension (none in this suite: settled) and the marker goes; with the
// installer's lock held over an update under way, it waits and leaves the
// rollback folder alone until the installer has finished.
TEST_F(FileOpsTest, TheLauncherInALinkedInstallFolderFindsTheInstallersMarkerAndLock) {
    const fs::path target = dir_.path() / "elsewhere" / "Nuv Edit";
    fs::create_directories(target);
    fs::create_directories(install().parent_path());
    fs::create_directory_symlink(target, install());
    fs::copy_file(testing::builtLauncher(), install() / "nuv-open");
    // nuv-open's folders are those of the test's.
    const fs::path home = folders_->home();
    const std::vector<std::pair<std::string, fs::path>> own = {
        {"HOME", home}, {"XDG_DATA_HOME", home / ".local/share"}, {"XDG_STATE_HOME", home / ".local/state"},
        {"XDG_CONFIG_HOME", home / ".config"}};
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        if (std::none_of(own.begin(), own.end(), [&](const auto& o) { return text.starts_with(o.first + "="); }))
            environment.push_back(text);
    }
    for (const auto& [name, value] : own) environment.push_back(name + "=" + value.string());
    ASSERT_EQ(folders_->applicationSupport(), home / ".local/share");
    auto launch = [&] {
        return runChild(install() / "nuv-open", {"-b", "com.nuv.none"}, std::chrono::seconds(60),
                        kDefaultChildOutputLimit, environment);
    };

    for (const bool lockHeld : {false, true}) {
        SCOPED_TRACE(lockHeld ? "the installer's lock held over an update" : "the installer's marker");
        if (!lockHeld) {
            ASSERT_EQ(markExtensionOff(install()), 0);
            const ChildOutput open = launch();
            EXPECT_NE(open.errorOutput.find("no application with the bundle identifier"), std::string::npos)
                << open.errorOutput;
            EXPECT_FALSE(isExtensionMarkedOff(install())) << open.errorOutput;
            continue;
        }
        // The update has moved the previous Nuv Edit aside and not yet copied
        // the new one.
        writeBundle(install() / "rollback" / "Nuv Edit.app", "com.Nuv.Nuv-Edit", "2.4");
        NVInstallManager::Dependencies d;
        d.fileOps = files_.get();
        d.folders = folders_;
        d.applications = std::make_shared<testing::FakeRunningApplications>();
        NVInstallManager installer(d);
        Error error;
        ASSERT_TRUE(installer.holdRunLock(&error)) << error.description();
        ChildOutput open;
        std::thread login([&] { open = launch(); });
        const bool waits = eventually([&] { return openElsewhere(installerRunLockPath(install())); });
        EXPECT_TRUE(waits) << "nuv-open does not wait for the installer's lock";
        EXPECT_TRUE(fs::exists(install() / "rollback" / "Nuv Edit.app")) << "nuv-open restored under the installer";
        EXPECT_FALSE(fs::exists(install() / "Nuv Edit.app"));
        // The installer copies the new one in and removes its rollback folder.
        writeBundle(install() / "Nuv Edit.app", "com.Nuv.Nuv-Edit", "2.5");
        fs::remove_all(install() / "rollback");
        installer.releaseRunLock();
        login.join();
        EXPECT_NE(open.errorOutput.find("no application with the bundle identifier"), std::string::npos)
            << open.errorOutput;
        EXPECT_EQ(files_->newAppVersion(), "2.5");
        EXPECT_FALSE(fs::exists(install() / "rollback"));
    }
}

// nuv-open waits only for a removal that runs: its marker there and the run
// lock held. The lock held without the marker is an update, which starts its
// programs through nuv-open; the marker without the lock is what a killed
// removal left (its lock went with it).
TEST_F(FileOpsTest, OnlyARemovalThatRunsHoldsTheLauncherUp) {
    struct Case {
        const char* name;
        bool marker;
        bool lockHeld;
        bool endsWhileWaiting;
        NVRemovalWait wait;
    };
    const Case cases[] = {
        {"neither", false, false, false, NVRemovalWait::NoneUnderWay},
        {"an update holds the lock", false, true, false, NVRemovalWait::NoneUnderWay},
        {"a killed removal's marker", true, false, false, NVRemovalWait::NoneUnderWay},
        {"a removal that ends meanwhile", true, true, true, NVRemovalWait::Ended},
        {"a removal that outlasts the wait", true, true, false, NVRemovalWait::StillRunning},
    };
    fs::create_directories(install());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.marker ? markRemovalUnderWay(install()) : clearRemovalMarker(install()), 0);
        UniqueFd holder;
        if (c.lockHeld) {
            holder.reset(::open(installerRunLockPath(install()).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
            ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
        }
        bool waited = false;
        EXPECT_EQ(waitForRemoval(install(), std::chrono::milliseconds(300),
                                 [&] {
                                     waited = true;
                                     if (c.endsWhileWaiting) holder.reset();
                                 }),
                  c.wait);
        EXPECT_EQ(waited, c.wait != NVRemovalWait::NoneUnderWay);
        EXPECT_EQ(fs::exists(removalMarkerPath(install())), c.marker) << "only the removal removes its marker";
    }
}

}  // namespace
}  // namespace nuv
