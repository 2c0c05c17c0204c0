// The file-manager extension through the real adapters: a stand-in extension
// installed in Nuv Edit's bundle in the sandbox, turned on (the bus starts
// it), off, and ended by name; and the same steps with no extension there.
//
// Ending by name reaches every process of the user called
// "NuvEditFinderExtension": this binary runs alone (RUN_SERIAL).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Nuv Tools Install/Nuv Tools Install Source/NVInstallerPreferences.h"
#include "logging/LogFacility.h"
#include "logging/NVLog.h"
#include "logging/tests/CapturingSink.h"
#include "platform/ExtensionControl.h"
#include "platform/Folders.h"
#include "platform/Platform.h"
#include "platform/linux/ChildProcessExtensionControl.h"
#include "platform/linux/LinuxPlatform.h"
#include "platform/linux/ProcRunningApplications.h"
#include "platform/tests/BusTestSupport.h"

namespace nuv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bustest::waitUntil;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using Prefs = NVInstallerPreferences;

// Registered during static initialization, so gtest sets this environment up before the first test
// runs.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new bustest::QtApplication);

const fs::path StandIn = NUV_STANDIN_EXTENSION;
const std::string Identifier = Prefs::kFinderExtensionBundleIdentifier;

// A file that cannot be opened yields an empty string, so a missing activation file fails
// HasSubstr rather than throwing.
std::string readText(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ExtensionControlTest : public ::testing::Test {
protected:
    // Each test gets fresh platform adapters, debug logging so the retry lines reach the sink, no
    // bundle and no activation file left by an earlier test, and a sleep that only records its
    // delay so retries cost no time.
    void SetUp() override {
        Platform::reset();
        installLinuxPlatform();
        NVLog::sharedLog().setGeneralLogLevel(LogLevelDebugEnabled);
        LogFacility::shared().addSink(sink_);
        applications_ = Platform::folders().applicationSupport() / "Nuv" / "Nuv Edit";
        activation_ = ChildProcessExtensionControl::activationFilePath(Identifier);
        fs::remove_all(applications_);
        fs::remove(activation_);
        Prefs::Collaborators c;
        c.sleep = [this](std::chrono::milliseconds d) { sleeps_.push_back(d); };
        steps_ = std::make_unique<Prefs>(std::move(c));
    }
    void TearDown() override {
        // Leave no stand-in running for the next test.
        if (const int owner = ProcRunningApplications::ownerProcess(Identifier); owner > 0) {
            if (auto app = ProcRunningApplications::applicationOfProcess(owner))
                ProcRunningApplications().forceTerminate(*app);
            waitUntil([] { return ProcRunningApplications::ownerProcess(Identifier) == 0; });
        }
        // Sinks go before the platform reset so no later line reaches this test's sink.
        LogFacility::shared().removeAllSinks();
        NVLog::sharedLog().setGeneralLogLevel(LogLevelDefault);
        Platform::reset();
    }

    // The stand-in as the installer lays Nuv Edit's extension out.
    fs::path installStandIn() {
        // The dereference assumes extensionBundlePath gives a path for this identifier inside
        // applications_.
        const fs::path appex = *ChildProcessExtensionControl::extensionBundlePath(applications_, Identifier);
        fs::create_directories(appex.parent_path());
        fs::copy(StandIn, appex, fs::copy_options::recursive);
        return appex;
    }
    std::vector<std::string> logLines() {
        // Flushed first so lines still queued in the log facility are in the sink before it is
        // read.
        LogFacility::shared().flush();
        return sink_->texts();
    }
    // True while the process can still be listed, whatever its state.
    static bool running(int pid) { return ProcRunningApplications::applicationOfProcess(pid).has_value(); }
    // Asks the session bus to start the extension by name; a valid reply means an activation file
    // still lets the bus start it.
    static bool busStarts() {
        QDBusReply<void> started =
            QDBusConnection::sessionBus().interface()->startService(QString::fromStdString(Identifier));
        return started.isValid();
    }

    // Shared with the log facility in SetUp and read back through logLines().
    std::shared_ptr<testing::CapturingSink> sink_ = std::make_shared<testing::CapturingSink>();
    fs::path applications_, activation_;
    std::unique_ptr<Prefs> steps_;
    std::vector<std::chrono::milliseconds> sleeps_;
};

TEST_F(ExtensionControlTest, StandInEnabledStartedOnTheBusDisabledAndKilled) {
    const fs::path appex = installStandIn();
    ASSERT_EQ(Platform::find<ExtensionControl>() != nullptr, true);

    steps_->enableFinderSyncExtensionWithRetry();
    EXPECT_THAT(logLines(), Contains("[NVInstallManager enableFinderSyncExtensionWithRetry] NuvEditFinderExtension "
                                     "has been successfully enabled"));
    EXPECT_THAT(readText(activation_), HasSubstr("Exec=\"" + (appex / "Contents/MacOS/NuvEditFinderExtension").string()));
    const int first = ProcRunningApplications::ownerProcess(Identifier);
    ASSERT_GT(first, 0) << "the bus started the extension";
    const auto app = ProcRunningApplications::applicationOfProcess(first);
    ASSERT_TRUE(app);
    EXPECT_EQ(app->bundlePath, appex);
    EXPECT_EQ(app->localizedName, "NuvEditFinderExtension");
    EXPECT_TRUE(steps_->isFinderSyncExtensionRunning());

    // Enabling again first turns it off and ends the running one.
    steps_->enableFinderSyncExtensionWithRetry();
    // Ending is polled for, since the process may outlive the call briefly.
    EXPECT_TRUE(waitUntil([&] { return !running(first); })) << "the earlier process was killed";
    const int second = ProcRunningApplications::ownerProcess(Identifier);
    EXPECT_GT(second, 0);
    // A new pid shows that the bus started it again after the old one ended.
    EXPECT_NE(second, first);

    // Removal: off, then ended; the bus no longer starts it.
    steps_->disableFinderSyncExtension();
    // Turning off only deletes the activation file; the process keeps running until it is ended
    // separately.
    EXPECT_FALSE(fs::exists(activation_));
    EXPECT_TRUE(running(second)) << "turning off does not end the process";
    steps_->killFinderSyncExtensionProcess();
    EXPECT_TRUE(waitUntil([&] { return !running(second); }));
    EXPECT_TRUE(waitUntil([] { return ProcRunningApplications::ownerProcess(Identifier) == 0; }));
    EXPECT_FALSE(steps_->isFinderSyncExtensionRunning());
    EXPECT_FALSE(busStarts());
    EXPECT_THAT(logLines(), Not(Contains(HasSubstr("failed to be enabled"))));
}

TEST_F(ExtensionControlTest, WithoutTheExtension) {
    // A previous installation's activation file names a program now gone.
    fs::create_directories(activation_.parent_path());
    // No bundle is installed, so this file is the only trace, and its Exec names a missing
    // program.
    std::ofstream(activation_) << "[D-BUS Service]\nName=" << Identifier << "\nExec=/nonexistent/NuvEditFinderExtension\n";

    steps_->enableFinderSyncExtensionWithRetry();
    EXPECT_FALSE(fs::exists(activation_)) << "turning it off removed the activation file";
    // Five failed attempts, each followed by a 1 s pause that the stub sleep records instead of
    // waiting.
    EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>(5, 1s));
    const auto lines = logLines();
    EXPECT_THAT(lines, Contains("[NVInstallManager enableFinderSyncExtensionWithRetry] Attempt number: 5"));
    EXPECT_THAT(lines,
                Contains("[NVInstallManager enableFinderSyncExtensionWithRetry] NuvEditFinderExtension failed to be "
                         "enabled"));
    EXPECT_FALSE(busStarts());
}

// The adapter alone: what counts as no extension, and what "off" leaves.
TEST_F(ExtensionControlTest, AdapterRefusesWhatIsNoExtension) {
    // The adapter is built directly on the sandbox's applications folder, without the preferences
    // steps.
    ChildProcessExtensionControl control(applications_);
    const fs::path appex = *ChildProcessExtensionControl::extensionBundlePath(applications_, Identifier);
    const struct {
        const char* name;
        std::function<void()> prepare;
    } cases[] = {
        {"no bundle", [] {}},
        {"another identifier",
         [&] {
             installStandIn();
             std::ofstream(appex / "Contents/Info.plist")
                 << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
                    "<string>com.example.Other</string><key>CFBundleExecutable</key>"
                    "<string>NuvEditFinderExtension</string></dict></plist>";
         }},
        {"executable is a link",
         [&] {
             installStandIn();
             const fs::path exe = appex / "Contents/MacOS/NuvEditFinderExtension";
             fs::rename(exe, appex / "real");
             fs::create_symlink(appex / "real", exe);
         }},
        {"unreadable Info.plist",
         [&] {
             installStandIn();
             std::ofstream(appex / "Contents/Info.plist") << "<plist><dict><key>";
         }},
    };
    // Each case starts from an empty applications folder and a fresh activation file. Turning on
    // must fail with ENOENT and leave the file in place, while turning off must succeed and delete
    // it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(applications_);
        c.prepare();
        std::ofstream(activation_) << "[D-BUS Service]\n";
        Error error;
        EXPECT_FALSE(control.useExtension(Identifier, &error));
        EXPECT_EQ(error.code, ENOENT) << error.description();
        EXPECT_TRUE(fs::exists(activation_)) << "turning on changes nothing";
        EXPECT_TRUE(control.ignoreExtension(Identifier, &error)) << error.description();
        EXPECT_FALSE(fs::exists(activation_));
        EXPECT_EQ(ProcRunningApplications::ownerProcess(Identifier), 0);
    }
    Error error;
    // An identifier other than the extension's is refused by both calls.
    EXPECT_FALSE(control.useExtension("com.example.Other", &error));
    EXPECT_FALSE(control.ignoreExtension("com.example.Other", &error));
}

// An extension that fails says why; turning it off still leaves nothing the
// bus could start.
TEST_F(ExtensionControlTest, AdapterReportsTheExtensionsFailure) {
    installStandIn();
    ChildProcessExtensionControl control(applications_);
    fs::create_directories(activation_.parent_path());
    std::ofstream(activation_) << "[D-BUS Service]\n";
    ::setenv("NUV_STANDIN_EXTENSION_FAILS", "1", 1);
    Error use, ignore;
    const bool used = control.useExtension(Identifier, &use);
    const bool ignored = control.ignoreExtension(Identifier, &ignore);
    ::unsetenv("NUV_STANDIN_EXTENSION_FAILS");
    EXPECT_FALSE(used);
    EXPECT_EQ(use.code, 3);
    EXPECT_THAT(use.message, HasSubstr("NuvEditFinderExtension --enable failed: refused"));
    EXPECT_FALSE(ignored);
    EXPECT_EQ(ignore.code, 3);
    // Even though turning off reported a failure, the activation file is gone and nothing owns the
    // bus name.
    EXPECT_FALSE(fs::exists(activation_));
    EXPECT_EQ(ProcRunningApplications::ownerProcess(Identifier), 0);
}

// Ending the extension by name reaches this installation's processes only:
// those whose executable lies in the install folder (its rollback copy too).
// The same name elsewhere (another home's installation, any program renamed
// so) is left running.
TEST_F(ExtensionControlTest, KillEndsOnlyThisInstallationsExtension) {
    // Four copies of /bin/sleep run under the extension's name. Only the two under applications_,
    // the install folder and its rollback folder, should be ended.
    const fs::path home = Platform::folders().home();
    const fs::path inBundle = fs::path("Nuv Edit.app") / "Contents" / "PlugIns" / "NuvEditFinderExtension.appex" /
                              "Contents" / "MacOS" / "NuvEditFinderExtension";
    struct Row {
        const char* name;
        fs::path executable;
        bool ends;
    };
    const Row rows[] = {
        {"in the install folder", applications_ / inBundle, true},
        {"in the rollback folder", applications_ / "rollback" / inBundle, true},
        {"another home's installation", home / "other-home" / ".local/share/Nuv/Nuv Edit" / inBundle, false},
        {"a program of that name elsewhere", home / "elsewhere" / "NuvEditFinderExtension", false},
    };
    std::vector<std::unique_ptr<bustest::Child>> children;
    for (const Row& row : rows) {
        fs::create_directories(row.executable.parent_path());
        // Copying sleep under that file name gives the process the name the kill looks for.
        fs::copy_file("/bin/sleep", row.executable, fs::copy_options::overwrite_existing);
        children.push_back(std::make_unique<bustest::Child>(row.executable, std::vector<std::string>{"600"},
                                                            row.executable.string() + ".err"));
        const int pid = children.back()->pid();
        ASSERT_GT(pid, 0) << row.name;
        // Waits until the process is listed under that name, so the kill cannot run before the
        // process is visible.
        ASSERT_TRUE(waitUntil([&] {
            const auto app = ProcRunningApplications::applicationOfProcess(pid);
            return app && app->localizedName == "NuvEditFinderExtension";
        })) << row.name;
    }
    steps_->killFinderSyncExtensionProcess();
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        if (rows[i].ends)
            EXPECT_EQ(children[i]->waitExit(10s), -1) << "ended by a signal";
        else
            EXPECT_FALSE(children[i]->waitExit(200ms)) << "still running";
    }
    // The children are cleared before their folders under home are removed.
    children.clear();
    fs::remove_all(home / "other-home");
    fs::remove_all(home / "elsewhere");
}

// Ending by force hits the listed process only: a listing whose start time
// is not the process's (its identifier reused since) is left alone.
TEST_F(ExtensionControlTest, ForcedEndIsStartTimeGuarded) {
    fs::create_directories(applications_);
    const fs::path errors = applications_ / "sleep.err";
    bustest::Child child("/bin/sleep", {"60"}, errors);
    ASSERT_GT(child.pid(), 0);
    std::optional<RunningApplication> app;
    ASSERT_TRUE(waitUntil([&] { return (app = ProcRunningApplications::applicationOfProcess(child.pid())).has_value(); }));
    ProcRunningApplications applications;
    RunningApplication stale = *app;
    // One unit off the real start time makes the listing look like an earlier process that had the
    // same pid.
    stale.startTime += 1;
    // Refused, and the process keeps running.
    EXPECT_FALSE(applications.forceTerminate(stale));
    EXPECT_FALSE(child.waitExit(200ms)) << "still running";
    EXPECT_TRUE(applications.forceTerminate(*app));
    EXPECT_EQ(child.waitExit(10s), -1) << "ended by a signal";
    // The process has already ended, so a second forced end finds nothing to end.
    EXPECT_FALSE(applications.forceTerminate(*app)) << "gone";
    fs::remove(errors);
}

}  // namespace
}  // namespace nuv
