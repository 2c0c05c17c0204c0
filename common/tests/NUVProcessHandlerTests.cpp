/*
 * Tests of NUVProcessHandler's lookups and actions on running applications. Most tests use
 * FakeRunningApplications filled with app() entries and capture the log with debug lines included.
 * They check which process matches, the order of termination and the exact log lines, including
 * how the launcher's output is decoded. The last test uses the real process list, under a Qt core
 * application, to launch a test bundle, find it by identifier, launch it again and quit it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/NUVProcessHandler.h"
#include "logging/LogFacility.h"
#include "logging/NVLog.h"
#include "logging/tests/CapturingSink.h"
#include "platform/Platform.h"
#include "platform/linux/ProcRunningApplications.h"
#include "platform/testing/FakeRunningApplications.h"
#include "platform/testing/FixedOperatingSystem.h"
#include "platform/testing/MemoryPreferences.h"

namespace nuv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The start time comes from the pid (pid 30 gives 130), so entries differ; the bundle identifier
// defaults to empty.
RunningApplication app(int pid, std::string name, std::string identifier = {}) {
    RunningApplication a;
    a.processIdentifier = pid;
    a.startTime = 100 + static_cast<std::uint64_t>(pid);
    a.localizedName = std::move(name);
    a.bundleIdentifier = std::move(identifier);
    return a;
}

// The handler over a scripted list of applications, with its log captured.
class ProcessHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Platform::reset();
        apps_ = std::make_shared<nuv::testing::FakeRunningApplications>();
        Platform::set<RunningApplications>(apps_);
        Platform::set<OperatingSystem>(std::make_shared<FixedOperatingSystem>("12.8"));
        Platform::setPreferences(std::make_shared<MemoryPreferences>());
        NVLog::sharedLog().setGeneralLogLevel(15);  // debug lines included
        sink_ = std::make_shared<nuv::testing::CapturingSink>();
        // Earlier sinks are removed, so only this test's sink receives lines.
        LogFacility::shared().removeAllSinks();
        LogFacility::shared().addSink(sink_);
    }
    void TearDown() override {
        LogFacility::shared().flush();
        LogFacility::shared().removeAllSinks();
        Platform::reset();
    }
    std::vector<std::string> logged() {
        LogFacility::shared().flush();
        return sink_->texts();
    }

    std::shared_ptr<nuv::testing::FakeRunningApplications> apps_;
    std::shared_ptr<nuv::testing::CapturingSink> sink_;
};

TEST_F(ProcessHandlerTest, NamesMatchWholeTextWithoutRegardToCase) {
    apps_->add(app(10, ""));  // no name: never matches
    apps_->add(app(11, "nuv edit"));
    apps_->add(app(12, "Nuv Edit"));
    apps_->add(app(13, "Édition Nuv"));
    // Names match as whole text without regard to case, for É as well. An unaccented "Edition Nuv"
    // does not match, nor does a prefix, a trailing space or an empty name. Of 11 and 12, which
    // both match, 11 is the one returned.
    struct Case {
        std::string name;
        int expected;  // 0: none
    } cases[] = {
        {"NUV EDIT", 11}, {"Nuv Edit", 11}, {"Nuv Edi", 0}, {"Nuv Edit ", 0}, {"", 0},
        {"édition nuv", 13}, {"ÉDITION NUV", 13}, {"Edition Nuv", 0},
    };
    for (const auto& c : cases) {
        auto found = NUVProcessHandler::runningApplicationWithName(c.name);
        EXPECT_EQ(found ? found->processIdentifier : 0, c.expected) << '"' << c.name << '"';
    }
    // A miss logs the name as it was asked for.
    EXPECT_THAT(logged(), Contains("[NUVProcessHandler runningApplicationWithName] - no running app found with name: Nuv Edi"));
}

TEST_F(ProcessHandlerTest, RunningMeansFinishedLaunching) {
    // The second argument sets whether launching has finished, and an app that has not finished is
    // not counted as running.
    apps_->add(app(20, "Starting", "com.nuv.Starting"), false);
    apps_->add(app(21, "Ready", "com.nuv.Ready"), true);
    EXPECT_FALSE(NUVProcessHandler::isAppRunningWithName("starting"));
    EXPECT_FALSE(NUVProcessHandler::isAppRunningWithIdentifier("com.nuv.Starting"));
    EXPECT_TRUE(NUVProcessHandler::isAppRunningWithName("READY"));
    EXPECT_TRUE(NUVProcessHandler::isAppRunningWithIdentifier("com.nuv.Ready"));
    // Having no application at all counts as not running.
    EXPECT_FALSE(NUVProcessHandler::isAppRunning(std::nullopt));
    EXPECT_FALSE(NUVProcessHandler::isAppRunningWithIdentifier("com.nuv.Missing"));
    // Once the flag is set the same app counts as running, found by a name in a different case.
    apps_->setFinishedLaunching(20, true);
    EXPECT_TRUE(NUVProcessHandler::isAppRunningWithName("Starting"));

    const auto lines = logged();
    EXPECT_THAT(lines, Contains("[NUVProcessHandler isAppRunningWithName] - checking app running with name: starting"));
    EXPECT_THAT(lines, Contains("[NUVProcessHandler isAppRunningWithIdentifier] - checking app running with identifier: com.nuv.Ready"));
    EXPECT_THAT(lines, Contains("[NUVProcessHandler runningApplicationWithIdentifier] - no running app found with identifier: com.nuv.Missing"));
}

// By name: every process of that name of this installation, none of
// another's (the same user's programs from another home); by identifier: the
// one the bus names.
TEST_F(ProcessHandlerTest, QuittingByNameAsksEveryOneOfThisInstallation) {
    // 29 has the right name but belongs to another installation, so the name quit skips it. It is
    // terminated only by the identifier quit, which puts it last. The quits for unknown names and
    // for nullopt terminate nothing.
    auto other = app(29, "Nuv Edit", "com.nuv.Nuv-Edit");
    other.ofAnotherInstallation = true;
    apps_->add(other);
    apps_->add(app(30, "Nuv Edit", "com.nuv.Nuv-Edit"));
    apps_->add(app(31, "NUV EDIT", "com.nuv.Nuv-Edit"));
    // The lookup skips 29, although it was added first, and returns 30.
    EXPECT_EQ(NUVProcessHandler::runningApplicationWithName("Nuv Edit")->processIdentifier, 30);
    NUVProcessHandler::quitRunningAppWithName("nuv edit");
    NUVProcessHandler::quitRunningAppWithIdentifier("com.nuv.Nuv-Edit");
    NUVProcessHandler::quitRunningAppWithName("Nobody");
    NUVProcessHandler::quitRunningAppWithIdentifier("com.nuv.Nobody");
    NUVProcessHandler::quitRunningApp(std::nullopt);
    EXPECT_THAT(apps_->terminated(), ElementsAre(30, 31, 29));
    const auto lines = logged();
    EXPECT_THAT(lines, Contains("[NUVProcessHandler quitRunningAppWithName] - quitting app with name: nuv edit"));
    EXPECT_THAT(lines, Contains("[NUVProcessHandler quitRunningAppWithIdentifier] - quitting app with identifier: com.nuv.Nobody"));
}

TEST_F(ProcessHandlerTest, LaunchRunsTheLauncherAndLogsWhatItSaid) {
    // The fixed OS version "12.8" is logged with three parts, as 12.8.0.
    const std::string versionText = "12.8.0";
    // Each case scripts the launcher's result and the output and error lines expected from it. An
    // empty error is logged as empty, while any text that is not well-formed UTF-8 is logged as
    // (null).
    struct Case {
        LaunchOutput output;
        std::string outLine, errLine;
    } cases[] = {
        {{true, 0, "", ""}, "[NUVProcessHandler launchAppAtPath] open output: ",
         "[NUVProcessHandler launchAppAtPath] open error: "},
        {{true, 1, "", "nuv-open: not an application bundle: /x\n"},
         "[NUVProcessHandler launchAppAtPath] open output: ",
         "[NUVProcessHandler launchAppAtPath] open error: nuv-open: not an application bundle: /x\n"},
        {{false, -1, "", "cannot start"}, "[NUVProcessHandler launchAppAtPath] open output: ",
         "[NUVProcessHandler launchAppAtPath] open error: cannot start"},
        // Output that is no UTF-8 decodes to nothing; well-formed UTF-8 is kept.
        {{true, 0, "caf\xC3\xA9 \xF0\x9F\x98\x80", "bad \xC3("}, "[NUVProcessHandler launchAppAtPath] open output: caf\xC3\xA9 \xF0\x9F\x98\x80",
         "[NUVProcessHandler launchAppAtPath] open error: (null)"},
        {{true, 0, "\xC0\xAF", "\xED\xA0\x80"}, "[NUVProcessHandler launchAppAtPath] open output: (null)",
         "[NUVProcessHandler launchAppAtPath] open error: (null)"},
        {{true, 0, "\xF4\x90\x80\x80", "\xE2\x82"}, "[NUVProcessHandler launchAppAtPath] open output: (null)",
         "[NUVProcessHandler launchAppAtPath] open error: (null)"},
    };
    for (const auto& c : cases) {
        sink_->lines();  // (kept; compared as a tail below)
        apps_->setLaunchOutput(c.output);
        NUVProcessHandler::launchAppAtPath("/Apps/Nuv Edit.app");
        auto lines = logged();
        ASSERT_GE(lines.size(), 5u);
        // Only the last five lines belong to this launch, since lines from earlier cases stay in
        // the sink.
        lines.erase(lines.begin(), lines.end() - 5);
        EXPECT_THAT(lines, ElementsAre("[NUVProcessHandler launchAppAtPath] - launching app at path: /Apps/Nuv Edit.app",
                                       "[NUVProcessHandler launchAppAtPath] - operating system version: " + versionText,
                                       "[NUVProcessHandler launchAppAtPath] Using /usr/bin/open to launch app at path: /Apps/Nuv Edit.app",
                                       c.outLine, c.errLine));
    }
    // Every case launched once, each time with the same bundle path.
    EXPECT_EQ(apps_->opened().size(), std::size(cases));
    EXPECT_EQ(apps_->opened().front(), fs::path("/Apps/Nuv Edit.app"));
}

// The real thing: the launcher beside the program's bundle starts the test
// bundle, which is then running by its identifier until it is asked to quit.
TEST(ProcessHandlerOnTheBus, LaunchSeeRunningAndQuitByIdentifier) {
    // Static storage, because QCoreApplication keeps referring to argc and argv while it exists.
    static int argc = 1;
    static char name[] = "common_process_tests";
    static char* argv[] = {name, nullptr};
    QCoreApplication qtApp(argc, argv);
    Platform::reset();
    // This program poses as a bundle in the suite's folder, so the launcher
    // is found beside it.
    const fs::path applications = NUV_APPLICATIONS_DIR;
    Platform::setMainBundle(Bundle(applications / "Nuv Edit.app", {{"CFBundleIdentifier", "com.nuv.Nuv-Edit"}}));
    Platform::set<RunningApplications>(std::make_shared<ProcRunningApplications>());
    Platform::set<OperatingSystem>(std::make_shared<FixedOperatingSystem>());
    setenv("NUV_TEST_APP_LIFETIME_MS", "60000", 1);

    const std::string identifier = "com.nuv.NuvTestApp";
    const std::string bundle = (applications / "Nuv Test App.app").string();
    EXPECT_FALSE(NUVProcessHandler::isAppRunningWithIdentifier(identifier));
    NUVProcessHandler::launchAppAtPath(bundle);
    // Polls every 20 ms for up to 15 s, and returns a last check so that success at the deadline
    // still counts.
    auto waitFor = [](const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + 15s;
        while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
        return done();
    };
    ASSERT_TRUE(waitFor([&] { return NUVProcessHandler::isAppRunningWithIdentifier(identifier); }));
    const auto running = NUVProcessHandler::runningApplicationWithIdentifier(identifier);
    ASSERT_TRUE(running);
    // The running process reports the bundle it was launched from.
    EXPECT_EQ(running->bundlePath, fs::path(bundle));

    NUVProcessHandler::launchAppAtPath(bundle);  // already runs: left as it is
    std::this_thread::sleep_for(300ms);
    // The same pid shows that the second launch started no new instance.
    EXPECT_EQ(NUVProcessHandler::runningApplicationWithIdentifier(identifier)->processIdentifier,
              running->processIdentifier);

    NUVProcessHandler::quitRunningAppWithIdentifier(identifier);
    EXPECT_TRUE(waitFor([&] { return !NUVProcessHandler::isAppRunningWithIdentifier(identifier); }));
    // Platform is reset before qtApp goes out of scope at the end of the test.
    Platform::reset();
}

}  // namespace
}  // namespace nuv
