// Nuv Edit's start-up and termination over fakes: the order of the steps,
// what each leaves behind, the launch of Nuv Local Com Server and the release
// of the save watchers.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <fstream>
#include <thread>
#include <vector>

#include "Lirvane/Autoupdate/NUVUpgradeManager.h"
#include "Lirvane/Shell/LirvaneAppDelegate.h"
#include "Lirvane/Shell/testing/RecordingPresenters.h"
#include "common/NuvIdentifiers.h"
#include "common/NuvToolsMetrics/NuvToolsMetricsImpl.h"
#include "common/tests/MetricsStartupTestSupport.h"
#include "logging/LogFacility.h"
#include "logging/NVLog.h"
#include "logging/tests/CapturingSink.h"
#include "platform/Platform.h"
#include "platform/PropertyList.h"
#include "platform/RunningApplications.h"
#include "platform/linux/FolderDistributedLock.h"
#include "platform/linux/ProcSpawn.h"
#include "platform/testing/FakeDistributedNotificationCenter.h"
#include "platform/testing/FakeHttpClient.h"
#include "platform/testing/FakeRunningApplications.h"
#include "platform/testing/FakeSerialNumber.h"
#include "platform/testing/FixedOperatingSystem.h"
#include "platform/testing/ManualRunLoop.h"
#include "platform/testing/MemoryKeychain.h"
#include "platform/testing/MemoryLegacyLoginItems.h"
#include "platform/testing/MemoryPreferences.h"
#include "platform/testing/TestFolders.h"

namespace nuv {
namespace {

namespace fs = std::filesystem;
using namespace nuv::testing;
using namespace std::chrono_literals;

// The running applications, counting how often the server's identifier is
// looked up; `onLookup` may change the list as a lookup comes in.
class CountingApplications final : public RunningApplications {
public:
    // Every call is passed straight to the wrapped fake; only the lookups below are counted, so
    // each test reads the fake's state through `fake`.
    std::vector<RunningApplication> runningApplications() override { return fake.runningApplications(); }
    std::vector<RunningApplication> runningApplicationsWithBundleIdentifier(const std::string& id) override {
        // The count rises and `onLookup` runs before the fake is asked. A server added by the hook
        // at lookup n is therefore already in the list that lookup n returns.
        if (id == kNuvLocalComServerBundleIdentifier) {
            const int n = ++serverLookups;
            if (onLookup) onLookup(n);
        }
        return fake.runningApplicationsWithBundleIdentifier(id);
    }
    bool isFinishedLaunching(const RunningApplication& a) override { return fake.isFinishedLaunching(a); }
    bool terminate(const RunningApplication& a) override { return fake.terminate(a); }
    LaunchOutput openApplication(const fs::path& bundle) override { return fake.openApplication(bundle); }
    bool launchApplication(const fs::path& bundle, const std::vector<std::string>& arguments, Error* error) override {
        return fake.launchApplication(bundle, arguments, error);
    }

    // Registers a running server under the server's identifier in the fake, so later lookups for
    // that identifier find it.
    void addServer() {
        RunningApplication server;
        server.processIdentifier = 4242;
        server.bundleIdentifier = kNuvLocalComServerBundleIdentifier;
        server.localizedName = "Nuv Local Com Server";
        fake.add(server);
    }

    FakeRunningApplications fake;
    // Atomic because the lookups can come from the launch thread while the test thread reads the
    // count.
    std::atomic<int> serverLookups{0};
    std::function<void(int)> onLookup;
};

class AppStartup : public ::testing::Test {
protected:
    // `Platform::reset` comes first so nothing a previous test installed survives. Every service
    // the delegate reaches is then replaced by an in-memory or fixed fake before any test calls
    // into it.
    void SetUp() override {
        Platform::reset();
        Platform::setFolders(testing::makeTestFolders(dir_.path()));
        Platform::setPreferences(std::make_shared<MemoryPreferences>());
        Platform::setRunLoop(runLoop_);
        // The bundle sits in the temporary folder, and its CFBundleVersion differs from its short
        // version string. That lets the start-up log line show which of the two is printed.
        Platform::setMainBundle(Bundle(bundlePath_, plist::Dictionary{{"CFBundleIdentifier", kNuvEditBundleIdentifier},
                                                                      {"CFBundleVersion", "7.8.9.1234"},
                                                                      {"CFBundleShortVersionString", "7.8"}}));
        Platform::set<DistributedNotificationCenter>(bus_->connect(*runLoop_));
        Platform::set<RunningApplications>(applications_);
        Platform::set<Keychain>(std::make_shared<MemoryKeychain>());
        Platform::set<DistributedLockFactory>(std::make_shared<FolderDistributedLockFactory>());
        Platform::set<SerialNumber>(std::make_shared<FakeSerialNumber>("C02TEST"));
        Platform::set<OperatingSystem>(std::make_shared<FixedOperatingSystem>("12"));
        // The user agent names the machine's processor (uname).
        Platform::set<ChildProcesses>(std::make_shared<SpawnChildProcesses>());
        Platform::set<LegacyLoginItems>(std::make_shared<MemoryLegacyLoginItems>());
        auto http = std::make_shared<FakeHttpClient>();
        // With every request failing, the update check and metrics sending can run without any
        // network traffic.
        http->failWith(HttpOutcome::Failed, -1009);  // nothing leaves the test
        Platform::set<HttpClient>(http);
        Platform::set<UserNotificationPresenter>(notices_);
        // The general log level is raised and the capturing sink is made the only sink, so every
        // line the delegate logs can be searched by the helpers below.
        NVLog::sharedLog().setGeneralLogLevel(15);
        LogFacility::shared().removeAllSinks();
        LogFacility::shared().addSink(sink_);
        // Replaces the delegate's real wait with a recorder. Each requested length is kept in
        // `pauses_`, and `onPause` receives how many pauses there have been so far, so no test
        // actually sleeps.
        LirvaneAppDelegate::setLaunchPause([this](std::chrono::milliseconds length) {
            pauses_.push_back(length);
            if (onPause) onPause(pauses_.size());
        });
    }

    // The delegate is a shared object that outlives each test. Its watchers and the pause hook,
    // which captures `this`, are cleared so that a later test never calls into a destroyed
    // fixture.
    void TearDown() override {
        LirvaneAppDelegate::shared().directoryWatchers().removeAllWatchers();
        LirvaneAppDelegate::setLaunchPause(nullptr);
        // Flushing before the sinks are removed lets buffered lines still reach this test's sink
        // rather than being dropped or sent to the next test.
        LogFacility::shared().flush();
        LogFacility::shared().removeAllSinks();
        Platform::reset();
    }

    std::vector<std::string> lines() {
        // Flushes first so lines written by other threads are in the sink before it is read.
        LogFacility::shared().flush();
        return sink_->texts();
    }

    // Counts lines that contain `part` anywhere, so a prefix can match a longer line. A trailing
    // space in `part` is what separates "7.8 " from "7.8.9.1234".
    std::size_t count(const std::string& part) {
        const auto all = lines();
        return std::count_if(all.begin(), all.end(),
                             [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }

    // Waits (bounded) until a line holding `part` is logged.
    bool waitForLine(const std::string& part) {
        // Up to 1000 polls 10 ms apart, about ten seconds in all, before it returns false.
        for (int i = 0; i < 1000; ++i) {
            if (count(part) > 0) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Each of `parts` in a line of its own, in this order.
    void expectInOrder(const std::vector<std::string>& parts) {
        const auto all = lines();
        auto at = all.begin();
        for (const auto& part : parts) {
            // Each search starts just after the previous match, so two parts can never be
            // satisfied by the same line.
            at = std::find_if(at, all.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
            // A fatal assertion inside this helper only leaves the helper. The test goes on but is
            // marked failed.
            ASSERT_NE(at, all.end()) << "missing or out of order: " << part;
            ++at;
        }
    }

    testing::TemporaryDirectory dir_;
    // Initialised from `dir_`, which works only because `dir_` is declared above it and is
    // therefore built first.
    fs::path bundlePath_ = dir_.path() / "Applications" / "Nuv Edit.app";
    // Timers are only registered on this manual run loop and fire only if the test drives it,
    // which is why the start-up test can count timers that never ran.
    std::shared_ptr<ManualRunLoop> runLoop_ = std::make_shared<ManualRunLoop>();
    std::shared_ptr<FakeNotificationBus> bus_ = FakeNotificationBus::make();
    // Replaced for each case in LaunchOfTheServer, which also installs the new object on the
    // platform.
    std::shared_ptr<CountingApplications> applications_ = std::make_shared<CountingApplications>();
    std::shared_ptr<testing::RecordingUserNotificationPresenter> notices_ =
        std::make_shared<testing::RecordingUserNotificationPresenter>();
    std::shared_ptr<testing::CapturingSink> sink_ = std::make_shared<testing::CapturingSink>();
    std::vector<std::chrono::milliseconds> pauses_;  // only the launch thread writes it
    std::function<void(std::size_t)> onPause;
};

TEST_F(AppStartup, StepsRunInOrderAndLeaveTheirObjectsAndTimersBehind) {
    // Set before launch so that the launch reads it and logs the FedRAMP line checked below.
    UserDefaults::standard().set("fedRampMode", true);
    // What an earlier version left: a working folder open to others, and a
    // desktop copy that was killed half-way.
    const fs::path documents = Platform::folders().applicationSupport() / "Nuv/Nuv Edit/Documents";
    fs::create_directories(documents / "1");
    std::ofstream(documents / "1/Report.docx") << "words";
    // Leftover modes readable by others: 0644 on the file and 0755 on its folder. The launch is
    // expected to tighten them to 0600 and 0700.
    fs::permissions(documents / "1/Report.docx", fs::perms(0644));
    fs::permissions(documents / "1", fs::perms(0755));
    // A hidden file on the desktop with this prefix is what the launch is expected to delete.
    const fs::path unfinished = Platform::folders().desktop() / ".nuv-edit-unfinished-copy-0123456789abcdef";
    fs::create_directories(unfinished.parent_path());
    std::ofstream(unfinished) << "half a copy";
    auto& delegate = LirvaneAppDelegate::shared();
    // The permission and deletion checks follow straight after this call, so those steps must be
    // done before it returns. The server launch and the cache scan run on and are awaited through
    // their log lines.
    delegate.applicationDidFinishLaunching();
    EXPECT_EQ(fs::status(documents / "1").permissions(), fs::perms(0700));
    EXPECT_EQ(fs::status(documents / "1/Report.docx").permissions(), fs::perms(0600));
    EXPECT_FALSE(fs::exists(unfinished));

    // The launch thread finds no server and gives up; the cache scan ends.
    ASSERT_TRUE(waitForLine("Couldn't start Local Com Server"));
    ASSERT_TRUE(waitForLine("[NUVCacheFileScanner scanExistingFiles] - finished"));

    expectInOrder({"XXX ================== Starting up ================== XXX",
                   "Launching - Version 7.8.9.1234",  // the build number, not "7.8"
                   "FedRAMP mode enabled",
                   "[NUVCacheFileScanner scanFileCache] - start",
                   "[NUVCacheFileScanner startTimer] - start",
                   "[NUVLoginItemManager addAppAsLoginItem]",
                   "[DeviceId init",
                   "[DeviceId shutdown()] - Shutdown"});
    // With the trailing space, this matches only a line that prints the short version "7.8" on its
    // own.
    EXPECT_EQ(count("Launching - Version 7.8 "), 0u);

    // Logging: the file sink of "Logs/Nuv/Nuv Edit", with its own formatter.
    EXPECT_TRUE(delegate.fileLogger());
    EXPECT_TRUE(delegate.fileLogFormatter());
    EXPECT_TRUE(fs::exists(Platform::folders().logs() / "Nuv" / "Nuv Edit" / "Nuv Edit.log"));

    // The intake, the update manager and the login agent.
    EXPECT_TRUE(delegate.notification());
    EXPECT_TRUE(delegate.upgradeManager());
    EXPECT_TRUE(fs::exists(Platform::folders().launchAgents() / "com.Nuv.Nuv-Edit.launch.desktop"));
    // Start-up registers no save watchers; only later work adds them.
    EXPECT_EQ(delegate.directoryWatchers().count(), 0u);

    // The device identifier is stored and the metrics library runs with it.
    EXPECT_TRUE(NuvToolsMetricsImpl::libraryWrapper());

    // Timers on the main run loop: cache scan, update check, metrics sending
    // and crash check. None of them fired yet, and none ran its work here.
    EXPECT_GE(runLoop_->activeTimerCount(), 4u);

    // The server was looked for beside Nuv Edit's bundle.
    const auto opened = applications_->fake.opened();
    // Exactly one open request, for the server bundle in the folder that holds Nuv Edit's own
    // bundle.
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], bundlePath_.parent_path() / "Nuv Local Com Server.app");

    // The shutdown lines must come after all start-up lines already checked, in the order given.
    delegate.applicationWillTerminate();
    expectInOrder({"[LirvaneAppDelegate applicationWillTerminate] - Shutting down normally",
                   "XXX ================== Shutting down ================== XXX"});
}

TEST_F(AppStartup, LaunchOfTheServer) {
    struct Case {
        const char* name;
        bool runningBefore;
        // Counted from 1 in the order the lookups reach CountingApplications. The hook adds the
        // server during that lookup.
        int appearsAtLookup;  // 0: never
        int lookups;
        std::size_t pauses;
        bool launched;
        bool errorLine;
    };
    const Case cases[] = {
        // Running already: one lookup after the first second, nothing started.
        {"running", true, 0, 1, 1, false, false},
        // Bundle missing: the launch fails, five checks follow, one error line.
        {"missing", false, 0, 6, 4, true, true},
        // Appears at the second check after the launch (after one wait).
        {"late", false, 3, 4, 2, true, false},
    };
    // The delegate is shared across cases, so each case gets a fresh sink, pause record and
    // application list. Counts and logged lines then belong to that case alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink_ = std::make_shared<testing::CapturingSink>();
        LogFacility::shared().removeAllSinks();
        LogFacility::shared().addSink(sink_);
        pauses_.clear();
        applications_ = std::make_shared<CountingApplications>();
        Platform::set<RunningApplications>(applications_);
        if (c.runningBefore) applications_->addServer();
        if (c.appearsAtLookup)
            applications_->onLookup = [apps = applications_.get(), at = c.appearsAtLookup](int n) {
                if (n == at) apps->addServer();
            };

        // The expectations follow with no wait, so this call must finish all its lookups and
        // pauses before it returns.
        LirvaneAppDelegate::shared().launchLocalComServer();

        EXPECT_EQ(applications_->serverLookups, c.lookups);
        EXPECT_EQ(pauses_.size(), c.pauses);
        // Every wait asked for is exactly one second, whichever case ran.
        EXPECT_TRUE(std::all_of(pauses_.begin(), pauses_.end(), [](auto p) { return p == 1s; }));
        EXPECT_EQ(applications_->fake.opened().size(), c.launched ? 1u : 0u);
        EXPECT_EQ(count("Nuv Local Com Server is running, no need to start it"), c.runningBefore ? 1u : 0u);
        // Exactly one launch attempt is logged whenever the server was not already running,
        // including the case where the launch fails.
        EXPECT_EQ(count("Attempting to launch Nuv Local Com Server"), c.runningBefore ? 0u : 1u);
        EXPECT_EQ(count("Couldn't start Local Com Server"), c.errorLine ? 1u : 0u);
    }
}

TEST_F(AppStartup, TerminationReleasesEveryWatcherAndShutsMetricsDown) {
    // The same shared delegate terminates in both rounds, first with no watchers and then with
    // two, which also checks that a second termination still releases and shuts down.
    for (int watchers : {0, 2}) {
        SCOPED_TRACE(watchers);
        auto& delegate = LirvaneAppDelegate::shared();
        std::vector<std::shared_ptr<testing::RecordingSaveWatcher>> made;
        for (int i = 0; i < watchers; ++i) {
            made.push_back(std::make_shared<testing::RecordingSaveWatcher>());
            // The keys are distinct, so both watchers are registered separately.
            delegate.directoryWatchers().setWatcher("file-" + std::to_string(i), made.back());
        }
        auto library = std::make_shared<metricstest::FakeLibraryWrapper>();
        // A fresh fake library for each round, so `shutdowns` counts only this round's
        // termination.
        NuvToolsMetricsImpl::setLibraryWrapper(library);
        delegate.applicationWillTerminate();
        EXPECT_EQ(library->shutdowns, 1);
        // Each watcher is stopped exactly once, and the registry is left empty.
        for (const auto& w : made) EXPECT_EQ(w->stops(), 1);
        EXPECT_EQ(delegate.directoryWatchers().count(), 0u);
        expectInOrder({"[LirvaneAppDelegate applicationWillTerminate] - Shutting down normally",
                       "XXX ================== Shutting down ================== XXX"});
    }
}

}  // namespace
}  // namespace nuv
