// The install manager's own rules over fakes: who may run, the start check
// that counts only the programs this run installed, and the bounded wait for
// programs asked to quit.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "Lirvane/NUVLocalFileOperations.h"
#include "../InstallerNotifications.h"
#include "../NVExtensionRegistration.h"
#include "../NVFileOps.h"
#include "../NVInstallManager.h"
#include "../NVRemovalMarker.h"
#include "platform/OperatingSystem.h"
#include "platform/FileIO.h"
#include "platform/Keychain.h"
#include "platform/Platform.h"
#include "platform/Preferences.h"
#include "platform/SessionBus.h"
#include "platform/PropertyList.h"
#include "platform/linux/FilePreferences.h"
#include "platform/testing/FakeRunningApplications.h"
#include "platform/testing/FixedOperatingSystem.h"
#include "platform/testing/ManualRunLoop.h"
#include "platform/testing/MemoryKeychain.h"
#include "platform/testing/MemoryLegacyLoginItems.h"
#include "platform/testing/TestFolders.h"

namespace nuv {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

void writeBundle(const fs::path& bundle, const std::string& id) {
    fs::create_directories(bundle / "Contents");
    ASSERT_TRUE(plist::writeFileAtomically(bundle / "Contents" / "Info.plist",
                                           plist::Dictionary{{"CFBundleIdentifier", id},
                                                             {"CFBundleShortVersionString", "2.5"}}));
}

class RecordingController final : public NVInstallerController {
public:
    std::vector<NVWrapUp> wrapUps;
    void showWrapUpPrompt(const NVWrapUp& wrapUp) override { wrapUps.push_back(wrapUp); }
};

// The preference steps, recording the extension's switches.
class RecordingSteps final : public NVInstallerPreferenceSteps {
public:
    std::vector<std::string> calls;
    void enableAutoUpdate() override {}
    void removeReleaseTrackUserDefault() override {}
    void resetSubsequentRunKeys() override {}
    void removeLoginItems() override {}
    void removeAllowedDomains() override {}
    void removeRolloutId() override {}
    std::string setRolloutId() override { return "1"; }
    std::string readRolloutId() override { return ""; }
    std::string saveInstallationID() override { return "id"; }
    void saveInstallationType() override {}
    bool hasInstallationType() override { return true; }
    void generateDeviceID() override {}
    void checkAllowedDomainsAndLaunchPendra(const std::optional<fs::path>&) override {}
    void enableFinderSyncExtensionWithRetry() override { calls.push_back("enable with retry"); }
    void enableFinderSyncExtension() override { calls.push_back("enable"); }
    void disableFinderSyncExtension() override { calls.push_back("disable"); }
    void killFinderSyncExtensionProcess() override {}
};

class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        folders_ = testing::makeTestFolders(dir_.path());
        fs::create_directories(folders_->home());
        payload_ = dir_.path() / "payload";
        writeBundle(payload_ / "Nuv Edit.app", "com.Nuv.Nuv-Edit");
        writeBundle(payload_ / "Nuv Local Com Server.app", "com.nuv.Nuv-Local-Com-Server");
        Platform::reset();
        Platform::setFolders(folders_);
        Platform::setPreferences(std::make_shared<FilePreferences>(folders_));
        Platform::set<RunningApplications>(apps_);
        Platform::set<OperatingSystem>(std::make_shared<FixedOperatingSystem>("12"));
        Platform::set<LegacyLoginItems>(std::make_shared<MemoryLegacyLoginItems>());
        files_ = std::make_unique<NVFileOps>(folders_, payload_, center_);
    }
    void TearDown() override { Platform::reset(); }

    std::unique_ptr<NVInstallManager> manager(unsigned user = ::geteuid(), NVInstallerPreferenceSteps* steps = nullptr) {
        NVInstallManager::Dependencies d;
        d.preferences = steps;
        d.fileOps = files_.get();
        d.folders = folders_;
        d.applications = apps_;
        d.runLoop = runLoop_;
        d.sleep = [this](std::chrono::milliseconds ms) {
            slept_.push_back(ms);
            if (onSleep_) onSleep_();
        };
        d.effectiveUser = [user] { return user; };
        d.keychain = keychain_;
        d.removalLockWait = removalLockWait_;
        auto m = std::make_unique<NVInstallManager>(d);
        m->setViewController(controller_);
        return m;
    }
    fs::path installed(const char* name) const { return *files_->pathToApp(name); }

    testing::TemporaryDirectory dir_{"nuv-manager"};
    std::shared_ptr<XdgFolders> folders_;
    fs::path payload_;
    InstallerNotificationCenter center_;
    std::unique_ptr<NVFileOps> files_;
    std::shared_ptr<testing::FakeRunningApplications> apps_ = std::make_shared<testing::FakeRunningApplications>();
    std::shared_ptr<ManualRunLoop> runLoop_ = std::make_shared<ManualRunLoop>();
    std::shared_ptr<RecordingController> controller_ = std::make_shared<RecordingController>();
    std::vector<std::chrono::milliseconds> slept_;
    std::function<void()> onSleep_;
    std::shared_ptr<MemoryKeychain> keychain_ = std::make_shared<MemoryKeychain>();
    std::chrono::milliseconds removalLockWait_ = 2s;
};

TEST_F(ManagerTest, RootRefusesAHomeAnotherUserOwns) {
    // The home belongs to someone other than root: as root, nothing happens.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(folders_->home().c_str(), 65534, 65534), 0);
    }
    auto m = manager(0);
    EXPECT_EQ(m->updateNuvEdit({}), NVRunOutcome::Refused);
    EXPECT_FALSE(fs::exists(folders_->applicationSupport() / "Nuv"));
    runLoop_->advance(500ms);
    ASSERT_EQ(controller_->wrapUps.size(), 1u);
    EXPECT_EQ(controller_->wrapUps[0].error->domain, kNVNuvEditInstallerErrorDomain);
    EXPECT_EQ(controller_->wrapUps[0].error->code, kForeignHomeErrorCode);

    // A home that root owns is root's own.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(folders_->home().c_str(), 0, 0), 0);
        Error error;
        EXPECT_TRUE(manager(0)->checkRunAllowed(&error));
    }
    Error error;
    EXPECT_TRUE(manager(1000)->checkRunAllowed(&error));
}

TEST_F(ManagerTest, RootRefusesEveryFolderItWouldWriteThatAnotherUserOwns) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    constexpr unsigned kNobody = 65534;
    const fs::path home = folders_->home();
    // Each folder the installer writes, judged on its nearest existing
    // parent: that parent is given to another user.
    struct Case {
        const char* name;
        fs::path created;  // made, then given away (its missing children are judged by it)
    };
    const Case cases[] = {
        {"data", folders_->applicationSupport()},
        {"data not made yet", folders_->applicationSupport().parent_path()},
        {"config", folders_->launchAgents().parent_path()},
        {"state", folders_->logs().parent_path()},
        {"desktop", folders_->desktop()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home);
        fs::create_directories(c.created);
        ASSERT_EQ(::chown(c.created.c_str(), kNobody, kNobody), 0);
        auto refusal = NVInstallManager::refusalBeforeStart(0, *folders_);
        ASSERT_TRUE(refusal);
        EXPECT_NE(refusal->find(c.created.string()), std::string::npos) << *refusal;
        EXPECT_EQ(manager(0)->updateNuvEdit({{kIsSilentInstallKey, true}}), NVRunOutcome::Refused);
        EXPECT_FALSE(fs::exists(folders_->applicationSupport() / "Nuv")) << "nothing is written before the refusal";
        // Another user runs as themselves: no refusal of this kind.
        EXPECT_FALSE(NVInstallManager::refusalBeforeStart(kNobody, *folders_));
    }

    // Links are followed: a link root made to a folder another user owns is
    // that user's folder; a linked data folder of root's own is root's.
    fs::remove_all(home);
    fs::create_directories(folders_->applicationSupport().parent_path());
    const fs::path theirs = dir_.path() / "theirs", ours = dir_.path() / "ours";
    fs::create_directories(theirs);
    fs::create_directories(ours);
    ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
    fs::create_directory_symlink(theirs, folders_->applicationSupport());
    EXPECT_TRUE(NVInstallManager::refusalBeforeStart(0, *folders_));
    fs::remove(folders_->applicationSupport());
    fs::create_directory_symlink(ours, folders_->applicationSupport());
    EXPECT_FALSE(NVInstallManager::refusalBeforeStart(0, *folders_));
}

TEST_F(ManagerTest, TheStartCheckCountsOnlyTheProgramsThisRunInstalled) {
    // An old Nuv Edit elsewhere still runs (shutting down); the new server runs.
    apps_->add({101, 1, "Nuv Edit", "com.Nuv.Nuv-Edit", "/old/Nuv Edit.app", "/old/Nuv Edit.app/Contents/MacOS/x"});
    apps_->add({102, 1, "Nuv Local Com Server", "com.nuv.Nuv-Local-Com-Server", installed("Nuv Local Com Server"),
                installed("Nuv Local Com Server") / "Contents/MacOS/x"});
    EXPECT_EQ(manager()->updateNuvEdit({}), NVRunOutcome::Failed);
    runLoop_->advance(500ms);
    ASSERT_EQ(controller_->wrapUps.size(), 1u);
    EXPECT_EQ(controller_->wrapUps[0].error->code, kStartCheckErrorCode);
    EXPECT_EQ(controller_->wrapUps[0].error->message,
              "The newly installed Nuv Edit application did not start successfully.");
    EXPECT_EQ(std::count(slept_.begin(), slept_.end(), 1000ms), 8);
    // The removal step asked both to quit and, as they still ran after the
    // wait, ended them.
    EXPECT_EQ(apps_->terminated(), (std::vector<int>{102, 101}));
    EXPECT_EQ(apps_->forceTerminated(), (std::vector<int>{101, 102}));

    // Once the new Nuv Edit runs from its install path, the check passes.
    slept_.clear();
    controller_->wrapUps.clear();
    apps_->removeAll();
    apps_->add({201, 2, "Nuv Edit", "com.Nuv.Nuv-Edit", installed("Nuv Edit"), installed("Nuv Edit") / "Contents/MacOS/x"});
    apps_->add({202, 2, "Nuv Local Com Server", "com.nuv.Nuv-Local-Com-Server", installed("Nuv Local Com Server"),
                installed("Nuv Local Com Server") / "Contents/MacOS/x"});
    apps_->setLaunchOutput({true, 0, {}, {}});
    // The launches start the new programs from their install paths.
    int next = 300;
    apps_->setOnOpen([&](const fs::path& bundle) {
        const std::string name = bundle.stem().string();
        const std::string id = name == "Nuv Edit" ? "com.Nuv.Nuv-Edit" : "com.nuv.Nuv-Local-Com-Server";
        apps_->add({++next, 3, name, id, bundle, bundle / "Contents/MacOS/x"});
    });
    // (The removal step asks both to quit; the fake keeps them listed, so it
    // waits its ten seconds out and then ends them.)
    EXPECT_EQ(manager()->updateNuvEdit({}), NVRunOutcome::Succeeded);
    EXPECT_EQ(apps_->terminated(), (std::vector<int>{102, 101, 202, 201}));
    EXPECT_EQ(apps_->forceTerminated(), (std::vector<int>{101, 102, 201, 202}));
    std::chrono::milliseconds quitWait{0};
    for (auto ms : slept_)
        if (ms < 1000ms) quitWait += ms;
    EXPECT_EQ(quitWait, NVInstallManager::kQuitWait);
    EXPECT_EQ(std::count(slept_.begin(), slept_.end(), 1000ms), 0);
    runLoop_->advance(500ms);
    ASSERT_EQ(controller_->wrapUps.size(), 1u);
    EXPECT_FALSE(controller_->wrapUps[0].error);
    EXPECT_FALSE(fs::exists(*files_->rollbackDirectory()));
}

// A start-up whose probe heard no session bus answer left the bus libraries
// the stand-in of none: an update then knows at once that no program of the
// suite can start, without waiting for them.
TEST_F(ManagerTest, AnUpdateWithoutASessionBusFailsWithoutWaitingForItsPrograms) {
    const char* users = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string saved = users ? users : "";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", kNoSessionBusAddress, 1);
    const NVRunOutcome outcome = manager()->updateNuvEdit({});
    if (users) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    EXPECT_EQ(outcome, NVRunOutcome::Failed);
    EXPECT_EQ(std::count(slept_.begin(), slept_.end(), 1000ms), 0);
    runLoop_->advance(500ms);
    ASSERT_EQ(controller_->wrapUps.size(), 1u);
    ASSERT_TRUE(controller_->wrapUps[0].error);
    EXPECT_EQ(controller_->wrapUps[0].error->code, kStartCheckErrorCode);
}

// Each kind of silent run, by name: an install, an update and a removal.
struct SilentRun {
    const char* name;
    std::function<NVRunOutcome(NVInstallManager&)> run;
};
std::vector<SilentRun> everySilentRun() {
    return {
        {"install", [](NVInstallManager& m) { return m.installNuvEdit({{kIsSilentInstallKey, true}}); }},
        {"update", [](NVInstallManager& m) { return m.updateNuvEdit({{kIsSilentInstallKey, true}}); }},
        {"removal", [](NVInstallManager& m) { return m.uninstallNuvEdit({{kIsSilentInstallKey, true}}); }},
    };
}

// A run cut short while the file-manager extension was off left its marker:
// every run registers the extension first thing (a removal too, which then
// turns it off for good and drops the marker); with no marker, none does.
TEST_F(ManagerTest, EveryRunRegistersTheExtensionARunCutShortLeftOff) {
    const std::vector<SilentRun> cases = everySilentRun();
    const fs::path install = *files_->installFolder();
    for (const SilentRun& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool marked : {true, false}) {
            SCOPED_TRACE(marked ? "marked" : "not marked");
            ASSERT_EQ(marked ? markExtensionOff(install) : clearExtensionOffMarker(install), 0);
            RecordingSteps steps;
            c.run(*manager(::geteuid(), &steps));
            EXPECT_EQ(!steps.calls.empty() && steps.calls.front() == "enable", marked)
                << ::testing::PrintToString(steps.calls);
        }
    }
    EXPECT_FALSE(isExtensionMarkedOff(install)) << "the removal leaves nothing to register";
}

// A removal killed while it ran left its marker, which holds nuv-open up
// only while the run lock is held: whichever run takes the lock next (one
// that starts programs through nuv-open too) removes it first, and the
// removal that ends removes its own.
TEST_F(ManagerTest, EveryRunRemovesTheMarkerAKilledRemovalLeft) {
    const fs::path install = *files_->installFolder();
    fs::create_directories(install.parent_path());
    for (const SilentRun& c : everySilentRun()) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(markRemovalUnderWay(install), 0);
        bool markedInRun = true;
        files_->setFaults({nullptr, nullptr, [&](const fs::path&) {
                               markedInRun = markedInRun && fs::exists(removalMarkerPath(install));
                               return 0;
                           }});
        apps_->setOnOpen([&](const fs::path&) { markedInRun = markedInRun && fs::exists(removalMarkerPath(install)); });
        c.run(*manager());
        files_->setFaults({});
        apps_->setOnOpen(nullptr);
        EXPECT_EQ(markedInRun, std::string(c.name) == "removal") << "the marker while the run went on";
        EXPECT_FALSE(fs::exists(removalMarkerPath(install)));
    }
}

TEST_F(ManagerTest, ASilentRunSchedulesNoWrapUp) {
    EXPECT_EQ(manager()->installNuvEdit({{kIsSilentInstallKey, true}}), NVRunOutcome::Succeeded);
    runLoop_->advance(1s);
    EXPECT_TRUE(controller_->wrapUps.empty());
    EXPECT_EQ(apps_->opened(), (std::vector<fs::path>{installed("Nuv Edit"), installed("Nuv Local Com Server")}));
}

TEST_F(ManagerTest, AFullRemovalKeepsAnEditItCannotSaveToTheDesktop) {
    ASSERT_EQ(manager()->installNuvEdit({{kIsSilentInstallKey, true}}), NVRunOutcome::Succeeded);
    const fs::path install = *files_->installFolder();
    fs::create_directories(install / "Documents" / "f1");
    fs::create_directories(install / "Control" / "f1");
    ASSERT_TRUE(replaceFileAtomically(install / "Documents" / "f1" / "f1.txt", "edited", 0600));
    ASSERT_TRUE(plist::writeFileAtomically(install / "Control" / "f1" / "fileinfo.plist",
                                           plist::Dictionary{{"fileName", "f1.txt"}, {"fileSha1", "0000"}}));
    // No desktop can be made: a file stands where it goes.
    fs::create_directories(folders_->desktop().parent_path());
    ASSERT_TRUE(replaceFileAtomically(folders_->desktop(), "", 0600));

    EXPECT_EQ(manager()->uninstallNuvEdit({}), NVRunOutcome::Failed);
    // The folder stays (set aside) with its only copy of the edit.
    int kept = 0;
    for (const auto& entry : fs::recursive_directory_iterator(install / "Documents"))
        kept += entry.path().filename() == "f1.txt" ? 1 : 0;
    EXPECT_EQ(kept, 1);
    EXPECT_FALSE(fs::exists(install / "Nuv Edit.app"));
    EXPECT_FALSE(fs::exists(install / "Nuv Local Com Server.app"));
    runLoop_->advance(500ms);
    ASSERT_EQ(controller_->wrapUps.size(), 1u);
    // The message names the folder and why it stayed, not a stand-in error.
    const std::string message = controller_->wrapUps[0].error->message;
    EXPECT_NE(message.find((install / "Documents").string()), std::string::npos) << message;
    EXPECT_NE(message.find("f1.txt could not be copied to the desktop (Not a directory)"), std::string::npos)
        << message;
    EXPECT_EQ(message.find("Input/output error"), std::string::npos) << message;

    // Once the desktop can take it, the next removal finishes the folder,
    // though no application is left to find.
    fs::remove(folders_->desktop());
    EXPECT_EQ(manager()->uninstallNuvEdit({}), NVRunOutcome::Succeeded);
    EXPECT_FALSE(fs::exists(install));
    EXPECT_TRUE(fs::exists(folders_->desktop() / "f1.txt"));
}

// The working folder of file f1 as a killed run left it aside: the working
// copy (its content on the service) and an unsent "Save As" in a subfolder.
fs::path leaveWorkingFolderAside(const fs::path& install) {
    const fs::path aside = install / "Documents" / ".removing-1-f1";
    fs::create_directories(aside / "Drafts");
    fs::create_directories(install / "Control" / "f1");
    EXPECT_TRUE(replaceFileAtomically(aside / "f1.txt", "sent", 0600));
    EXPECT_TRUE(replaceFileAtomically(aside / "Drafts" / "f1 v2.txt", "unsent", 0600));
    EXPECT_TRUE(plist::writeFileAtomically(
        install / "Control" / "f1" / "fileinfo.plist",
        plist::Dictionary{{"fileName", "f1.txt"},
                          {"fileSha1", NUVLocalFileOperations::calculateSHA1ofFile(aside / "f1.txt")}}));
    return aside;
}

// A document an editor still holds open for writing keeps its working folder
// (however long ago it last wrote: its next write would land in a deleted
// file); the removal names it and fails.
TEST_F(ManagerTest, AFullRemovalKeepsAWorkingFolderWhoseDocumentIsStillOpen) {
    ASSERT_EQ(manager()->installNuvEdit({{kIsSilentInstallKey, true}}), NVRunOutcome::Succeeded);
    const fs::path install = *files_->installFolder();
    fs::create_directories(install / "Documents" / "f1");
    fs::create_directories(install / "Control" / "f1");
    ASSERT_TRUE(replaceFileAtomically(install / "Documents" / "f1" / "f1.txt", "sent", 0600));
    ASSERT_TRUE(plist::writeFileAtomically(
        install / "Control" / "f1" / "fileinfo.plist",
        plist::Dictionary{{"fileName", "f1.txt"},
                          {"fileSha1", NUVLocalFileOperations::calculateSHA1ofFile(install / "Documents" / "f1" / "f1.txt")}}));
    UniqueFd editor(::open((install / "Documents" / "f1" / "f1.txt").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(editor);

    EXPECT_EQ(manager()->uninstallNuvEdit({}), NVRunOutcome::Failed);
    runLoop_->advance(500ms);
    ASSERT_EQ(controller_->wrapUps.size(), 1u);
    const std::string message = controller_->wrapUps[0].error->message;
    EXPECT_NE(message.find("f1.txt is still open for writing in a program"), std::string::npos) << message;
    ASSERT_EQ(::pwrite(editor.get(), "saved later", 11, 0), 11);
    int kept = 0;
    for (const auto& entry : fs::recursive_directory_iterator(install / "Documents"))
        kept += entry.path().filename() == "f1.txt" ? 1 : 0;
    EXPECT_EQ(kept, 1) << "the editor's later save lands in a file that is still there";
}

// A removal (or Nuv Edit's cache scan) killed after it set a working folder
// aside leaves it there: the next installer run of any kind finishes it, the
// unsent edit to the desktop first.
TEST_F(ManagerTest, AnInstallFinishesAWorkingFolderAKilledRunLeftAside) {
    const fs::path install = *files_->installFolder();
    const fs::path aside = leaveWorkingFolderAside(install);

    EXPECT_EQ(manager()->installNuvEdit({{kIsSilentInstallKey, true}}), NVRunOutcome::Succeeded);
    EXPECT_FALSE(fs::exists(aside));
    EXPECT_FALSE(fs::exists(install / "Control" / "f1"));
    // From a subfolder: in a desktop folder named after the document.
    EXPECT_TRUE(fs::exists(folders_->desktop() / "f1" / "Drafts" / "f1 v2.txt"));
    EXPECT_FALSE(fs::exists(folders_->desktop() / "f1" / "f1.txt")) << "the content on the service is not copied";
}

// Nuv Edit of this installation still runs (its bundle was deleted while it
// ran), and its cache scan finishes folders left aside too: the install asks
// it to quit, ends it when it does not, and only then finishes the folder.
TEST_F(ManagerTest, AnInstallFinishesAFolderLeftAsideOnlyOnceNuvEditHasQuit) {
    const fs::path install = *files_->installFolder();
    const fs::path aside = leaveWorkingFolderAside(install);
    apps_->add({101, 1, "Nuv Edit", "com.Nuv.Nuv-Edit", install / "Nuv Edit.app",
                install / "Nuv Edit.app/Contents/MacOS/Nuv Edit"});
    std::vector<bool> asideWhileWaiting;
    onSleep_ = [&] { asideWhileWaiting.push_back(fs::exists(aside)); };

    EXPECT_EQ(manager()->installNuvEdit({{kIsSilentInstallKey, true}}), NVRunOutcome::Succeeded);
    EXPECT_EQ(apps_->terminated(), std::vector<int>{101});
    EXPECT_EQ(apps_->forceTerminated(), std::vector<int>{101});
    ASSERT_FALSE(asideWhileWaiting.empty());
    EXPECT_EQ(std::count(asideWhileWaiting.begin(), asideWhileWaiting.end(), false), 0)
        << "the folder was finished while Nuv Edit still ran";
    EXPECT_FALSE(fs::exists(aside));
    EXPECT_TRUE(fs::exists(folders_->desktop() / "f1" / "Drafts" / "f1 v2.txt"));
    EXPECT_EQ(apps_->opened(), (std::vector<fs::path>{installed("Nuv Edit"), installed("Nuv Local Com Server")}));
}

// Another run holds the removal lock (a Nuv Edit this installer cannot see:
// another sandbox sharing the home, a hung network home, another machine on
// a network home): the removal waits for it, within its bound, and never
// deletes a folder aside that no rescue finished. Without the lock, every
// folder aside stays with Documents, Control and the lock file, and the
// removal fails naming them.
TEST_F(ManagerTest, ARemovalWaitsForTheRemovalLockAndKeepsEveryFolderAsideWithoutIt) {
    struct Case {
        const char* name;
        bool lockIsAFolder;  // the lock cannot be taken at all
        int releasedAfterPolls;  // -1: held for good
        NVRunOutcome outcome;
        const char* reason;
    };
    const Case cases[] = {
        {"held for longer than the wait", false, -1, NVRunOutcome::Failed, "another run is removing working folders"},
        {"released while the removal waits", false, 3, NVRunOutcome::Succeeded, ""},
        {"a lock that cannot be taken", true, -1, NVRunOutcome::Failed, "cannot be taken (Is a directory)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folders_->desktop());
        controller_->wrapUps.clear();
        ASSERT_EQ(manager()->installNuvEdit({{kIsSilentInstallKey, true}}), NVRunOutcome::Succeeded);
        const fs::path install = *files_->installFolder();
        const fs::path aside = leaveWorkingFolderAside(install);
        const fs::path lockFile = install / ".removal.lock";
        UniqueFd holder;
        if (c.lockIsAFolder) {
            fs::create_directories(lockFile);
        } else {
            holder.reset(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
            ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
        }
        slept_.clear();
        onSleep_ = [&] {
            if (c.releasedAfterPolls >= 0 && static_cast<int>(slept_.size()) >= c.releasedAfterPolls) holder.reset();
        };

        EXPECT_EQ(manager()->uninstallNuvEdit({}), c.outcome);
        onSleep_ = nullptr;
        holder.reset();
        EXPECT_FALSE(fs::exists(install / "Nuv Edit.app"));
        runLoop_->advance(500ms);
        ASSERT_EQ(controller_->wrapUps.size(), 1u);
        if (c.outcome == NVRunOutcome::Succeeded) {
            EXPECT_FALSE(controller_->wrapUps[0].error);
            EXPECT_FALSE(fs::exists(install));
            EXPECT_TRUE(fs::exists(folders_->desktop() / "f1" / "Drafts" / "f1 v2.txt"));
            continue;
        }
        std::chrono::milliseconds waited{0};
        for (auto ms : slept_) waited += ms;
        if (c.lockIsAFolder) {
            EXPECT_EQ(waited, 0ms) << "nothing to wait for";
        } else {
            EXPECT_GE(waited, removalLockWait_);
            EXPECT_LT(waited, removalLockWait_ + 1s);
        }
        EXPECT_TRUE(fs::exists(aside / "Drafts" / "f1 v2.txt"));
        EXPECT_TRUE(fs::exists(aside / "f1.txt"));
        EXPECT_TRUE(fs::exists(install / "Control" / "f1" / "fileinfo.plist"));
        EXPECT_TRUE(fs::exists(fs::symlink_status(lockFile)));
        EXPECT_FALSE(fs::exists(folders_->desktop() / "f1"));
        ASSERT_TRUE(controller_->wrapUps[0].error);
        const std::string message = controller_->wrapUps[0].error->message;
        EXPECT_NE(message.find(aside.string()), std::string::npos) << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        fs::remove_all(install);
    }
}

// A program of this installation started while the removal waited for the
// removal lock (nuv-open at a login, a menu entry, the browser's host): once
// the removal holds the lock it quits that program again, and ends it when
// it does not quit, before anything is deleted. One that outlives even that
// makes the removal fail, naming it.
TEST_F(ManagerTest, ARemovalQuitsWhatStartedDuringItsWaitBeforeItDeletes) {
    struct Case {
        const char* name;
        int pid;
        bool outlivesForcedEnd;
        NVRunOutcome outcome;
    };
    const Case cases[] = {
        {"ends when forced", 202, false, NVRunOutcome::Succeeded},
        {"outlives a forced end", 203, true, NVRunOutcome::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        apps_->removeAll();
        controller_->wrapUps.clear();
        ASSERT_EQ(manager()->installNuvEdit({{kIsSilentInstallKey, true}}), NVRunOutcome::Succeeded);
        const fs::path install = *files_->installFolder();
        UniqueFd holder(::open((install / ".removal.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
        // Nothing of the suite runs when the removal starts: its first pause
        // is the wait for the lock, where Nuv Edit starts; the lock is let go
        // of at the next.
        const RunningApplication started{c.pid, 7, "Nuv Edit", "com.Nuv.Nuv-Edit", install / "Nuv Edit.app",
                                         install / "Nuv Edit.app/Contents/MacOS/Nuv Edit"};
        bool startedYet = false;
        bool markedWhileWaiting = false;
        onSleep_ = [&] {
            if (!startedYet) {
                // The marker tells nuv-open of the removal; a second removal
                // is refused and leaves it alone.
                EXPECT_EQ(manager()->uninstallNuvEdit({{kIsSilentInstallKey, true}}), NVRunOutcome::Refused);
                markedWhileWaiting = fs::exists(removalMarkerPath(install));
                apps_->add(started);
                if (c.outlivesForcedEnd) apps_->outlivesForcedEnd(started.processIdentifier);
                startedYet = true;
            } else {
                holder.reset();
            }
        };
        bool ranWhileDeleting = false;
        files_->setFaults({nullptr, nullptr, [&](const fs::path&) {
                               ranWhileDeleting = ranWhileDeleting || !apps_->runningApplications().empty();
                               return 0;
                           }});

        EXPECT_EQ(manager()->uninstallNuvEdit({}), c.outcome);
        onSleep_ = nullptr;
        files_->setFaults({});
        EXPECT_TRUE(startedYet) << "the removal never waited";
        EXPECT_TRUE(markedWhileWaiting) << "no marker of the removal while it waited";
        EXPECT_FALSE(fs::exists(removalMarkerPath(install))) << "the marker outlived the removal";
        const std::vector<int> asked = apps_->terminated(), forced = apps_->forceTerminated();
        EXPECT_NE(std::count(asked.begin(), asked.end(), c.pid), 0) << "Nuv Edit was not asked to quit";
        EXPECT_NE(std::count(forced.begin(), forced.end(), c.pid), 0);
        if (!c.outlivesForcedEnd) {
            EXPECT_FALSE(ranWhileDeleting) << "deleted while Nuv Edit ran";
        }
        runLoop_->advance(500ms);
        ASSERT_EQ(controller_->wrapUps.size(), 1u);
        if (c.outcome == NVRunOutcome::Succeeded) {
            EXPECT_FALSE(controller_->wrapUps[0].error) << controller_->wrapUps[0].error->description();
        } else {
            ASSERT_TRUE(controller_->wrapUps[0].error);
            const std::string message = controller_->wrapUps[0].error->message;
            EXPECT_NE(message.find("Nuv Edit (process " + std::to_string(c.pid) + ")"), std::string::npos) << message;
        }
        fs::remove_all(install);
    }
}

// A desktop copy killed half-way (a removal's rescue, a save of Nuv Edit's)
// leaves its hidden unfinished file, which only Nuv Edit's start-up removed:
// every run removes those that no program holds, before it rescues anything.
TEST_F(ManagerTest, EveryRunRemovesTheUnfinishedDesktopCopiesNoProgramHolds) {
    const std::vector<SilentRun> cases = everySilentRun();
    const fs::path desktop = folders_->desktop();
    for (const SilentRun& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(desktop);
        fs::create_directories(desktop / ".nuv-edit-unfinished-copy-00112233445566ff");
        ASSERT_TRUE(replaceFileAtomically(desktop / ".nuv-edit-unfinished-copy-0011223344556677", "half", 0600));
        ASSERT_TRUE(replaceFileAtomically(desktop / ".nuv-desktop-save-a1b2c3", "half", 0600));
        ASSERT_TRUE(replaceFileAtomically(desktop / "report.txt", "mine", 0600));
        // One being written right now: its writer holds it.
        const fs::path held = desktop / ".nuv-edit-unfinished-copy-8899aabbccddeeff";
        ASSERT_TRUE(replaceFileAtomically(held, "being written", 0600));
        UniqueFd writer(::open(held.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_EQ(::flock(writer.get(), LOCK_EX), 0);
        // One that Nuv Edit of this installation writes until it is asked to
        // quit: the removal removes it once Nuv Edit has quit (an install or
        // an update starts Nuv Edit again, whose start-up removes it).
        const fs::path nuvEdits = desktop / ".nuv-edit-unfinished-copy-7766554433221100";
        ASSERT_TRUE(replaceFileAtomically(nuvEdits, "being written", 0600));
        UniqueFd nuvEdit(::open(nuvEdits.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_EQ(::flock(nuvEdit.get(), LOCK_EX), 0);
        const fs::path install = *files_->installFolder();
        apps_->removeAll();
        apps_->add({101, 1, "Nuv Edit", "com.Nuv.Nuv-Edit", install / "Nuv Edit.app",
                    install / "Nuv Edit.app/Contents/MacOS/Nuv Edit"});
        onSleep_ = [&] {
            if (!apps_->terminated().empty()) nuvEdit.reset();
        };

        c.run(*manager());
        onSleep_ = nullptr;
        EXPECT_FALSE(apps_->terminated().empty());
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(desktop)) left.push_back(entry.path().filename().string());
        std::sort(left.begin(), left.end());
        std::vector<std::string> expected{".nuv-edit-unfinished-copy-8899aabbccddeeff", "report.txt"};
        if (std::string_view(c.name) != "removal") expected.insert(expected.begin(), nuvEdits.filename().string());
        EXPECT_EQ(left, expected);
    }
}

TEST_F(ManagerTest, ARemovalWithoutApplicationsRemovesEveryItemOfTheSuiteItFinds) {
    // The install folder was deleted by hand; the entries the programs wrote
    // (autostart, browser manifests, file-manager scripts and menu, the bus
    // activation file) and the suite's preferences are still there.
    const auto entries = files_->suiteEntriesOutsideInstallFolder();
    ASSERT_GE(entries.size(), 9u);
    for (const fs::path& entry : entries) {
        fs::create_directories(entry.parent_path());
        ASSERT_TRUE(replaceFileAtomically(entry, "entry\n", 0644)) << entry;
    }
    ASSERT_TRUE(keychain_->addGenericPassword(
        {"Nuv Edit Finder Extension", "file_id - 7", "T4KQ9WZR2J.com.Nuv.Nuv-Edit.SharedKeychainItems", "", true,
         R"({"accessToken":"a","refreshToken":"r"})"}));

    EXPECT_EQ(manager()->uninstallNuvEdit({}), NVRunOutcome::Succeeded);
    for (const fs::path& entry : entries) EXPECT_FALSE(fs::exists(entry)) << entry;
    EXPECT_TRUE(keychain_->genericPasswords().empty());
}

TEST_F(ManagerTest, ARemovalThatLeavesSuiteFilesSaysWhatStayed) {
    ASSERT_EQ(manager()->installNuvEdit({{kIsSilentInstallKey, true}}), NVRunOutcome::Succeeded);
    const fs::path install = *files_->installFolder();
    // Nothing in the install folder can go; the plug-in removed after it is missing.
    files_->setFaults(
        {nullptr, nullptr, [install](const fs::path& item) { return item.parent_path() == install ? EROFS : 0; }});
    EXPECT_EQ(manager()->uninstallNuvEdit({}), NVRunOutcome::Failed);
    EXPECT_TRUE(fs::exists(install / "Nuv Edit.app"));
    runLoop_->advance(500ms);
    ASSERT_EQ(controller_->wrapUps.size(), 1u);
    const std::string message = controller_->wrapUps[0].error->message;
    EXPECT_NE(message.find(install.string()), std::string::npos) << message;
    EXPECT_NE(message.find("Read-only file system"), std::string::npos) << message;
}

TEST_F(ManagerTest, ARemovalThroughALinkedInstallFolderRemovesWhatTheLinkPointsTo) {
    // The install folder is a link to a folder on another disk, which also
    // holds a file that is not the suite's.
    const fs::path target = dir_.path() / "elsewhere" / "Nuv Edit";
    fs::create_directories(target);
    ASSERT_TRUE(replaceFileAtomically(target / "notes.txt", "mine", 0600));
    const fs::path install = *files_->installFolder();
    fs::create_directories(install.parent_path());
    fs::create_directory_symlink(target, install);
    ASSERT_EQ(manager()->installNuvEdit({{kIsSilentInstallKey, true}}), NVRunOutcome::Succeeded);
    ASSERT_TRUE(fs::exists(target / "Nuv Edit.app"));
    fs::create_directories(target / "Control" / "f1");
    fs::create_directories(target / "Install" / "2.6");

    EXPECT_EQ(manager()->uninstallNuvEdit({}), NVRunOutcome::Succeeded);
    EXPECT_FALSE(fs::exists(fs::symlink_status(install)));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(target)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"notes.txt"});

    // With nothing else in it, the folder the link pointed to goes too.
    fs::remove(target / "notes.txt");
    fs::create_directory_symlink(target, install);
    ASSERT_EQ(manager()->installNuvEdit({{kIsSilentInstallKey, true}}), NVRunOutcome::Succeeded);
    EXPECT_EQ(manager()->uninstallNuvEdit({}), NVRunOutcome::Succeeded);
    EXPECT_FALSE(fs::exists(fs::symlink_status(install)));
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(ManagerTest, ARemovalDeletesTheSuiteTokensFromTheKeyringOrSaysTheyStay) {
    const std::string group = "T4KQ9WZR2J.com.Nuv.Nuv-Edit.SharedKeychainItems";
    auto store = [&] {
        for (const char* account : {"file_id - 1", "file_id - 2"})
            ASSERT_TRUE(keychain_->addGenericPassword({"Nuv Edit Finder Extension", account, group, "", true, "{}"}));
    };
    store();
    // Someone else's item stays.
    ASSERT_TRUE(keychain_->addGenericPassword({"Other Program", "file_id - 1", group, "", false, "keep"}));
    EXPECT_EQ(manager()->uninstallNuvEdit({}), NVRunOutcome::Succeeded);
    ASSERT_EQ(keychain_->genericPasswords().size(), 1u);
    EXPECT_EQ(keychain_->genericPasswords()[0].service, "Other Program");
    runLoop_->advance(500ms);

    // A session with no keyring service (no bus, or none on it) holds no
    // tokens the removal could reach: it succeeds. A keyring that is there
    // but does not give the tokens up leaves them in place: it fails.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        NVRunOutcome outcome;
        const char* reason;  // in the wrap-up's message; none for success
    };
    const Case cases[] = {
        {"no keyring service", [&] { keychain_->makeUnavailable(); }, NVRunOutcome::Succeeded, nullptr},
        {"a locked keyring", [&] { ASSERT_TRUE(keychain_->lock()); }, NVRunOutcome::Failed, "locked"},
        {"a keyring that does not answer in time",
         [&] {
             keychain_->failOperation(MemoryKeychain::Operation::Delete,
                                      Error(KeychainErrorDomain, KeychainStatus::IO,
                                            "secret_service_search_sync: Timeout was reached"));
         },
         NVRunOutcome::Failed, "Timeout was reached"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keychain_ = std::make_shared<MemoryKeychain>();
        store();
        c.arrange();
        controller_->wrapUps.clear();
        ASSERT_EQ(runLoop_->activeTimerCount(), 0u);
        EXPECT_EQ(manager()->uninstallNuvEdit({}), c.outcome);
        EXPECT_EQ(keychain_->callCount(MemoryKeychain::Operation::Unlock), 0);
        keychain_->clearFailures();
        runLoop_->advance(500ms);
        ASSERT_EQ(controller_->wrapUps.size(), 1u);
        if (!c.reason) {
            EXPECT_FALSE(controller_->wrapUps[0].error) << controller_->wrapUps[0].error->message;
            continue;
        }
        ASSERT_TRUE(controller_->wrapUps[0].error);
        const std::string message = controller_->wrapUps[0].error->message;
        EXPECT_NE(message.find("tokens"), std::string::npos) << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    }
}

TEST_F(ManagerTest, AFullRemovalCopiesEveryUnsentFileOfAWorkingFolderToTheDesktop) {
    ASSERT_EQ(manager()->installNuvEdit({{kIsSilentInstallKey, true}}), NVRunOutcome::Succeeded);
    const fs::path install = *files_->installFolder();
    fs::create_directories(install / "Documents" / "f1");
    fs::create_directories(install / "Control" / "f1");
    // The working copy holds what the service holds; beside it, a "Save As" never sent.
    ASSERT_TRUE(replaceFileAtomically(install / "Documents" / "f1" / "f1.txt", "sent", 0600));
    ASSERT_TRUE(replaceFileAtomically(install / "Documents" / "f1" / "f1, saved as.txt", "saved as", 0600));
    ASSERT_TRUE(plist::writeFileAtomically(
        install / "Control" / "f1" / "fileinfo.plist",
        plist::Dictionary{{"fileName", "f1.txt"},
                          {"fileSha1", NUVLocalFileOperations::calculateSHA1ofFile(install / "Documents/f1/f1.txt")}}));

    EXPECT_EQ(manager()->uninstallNuvEdit({}), NVRunOutcome::Succeeded);
    EXPECT_FALSE(fs::exists(install / "Documents"));
    EXPECT_TRUE(fs::exists(folders_->desktop() / "f1, saved as.txt"));
    EXPECT_FALSE(fs::exists(folders_->desktop() / "f1.txt")) << "what the service holds stays there";
}

}  // namespace
}  // namespace nuv
