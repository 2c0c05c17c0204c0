/*
 * Checks the shell's logging and notification pieces against a capturing log sink and a fake
 * notification centre: the component logger's function-name prefix and levels, the block timer,
 * the notification manager's authorization and post logging, the shared bridge's choice of
 * presenter, and the sender's name and icon. The fixture resets the platform registry with
 * in-memory preferences and installs a fresh sink before each test, then clears both afterwards,
 * so tests do not depend on one another. Every log read flushes the facility first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Lirvane/Shell/CodeBlockTimer.h"
#include "Lirvane/Shell/ComponentLoggerImpl.h"
#include "Lirvane/Shell/NUVUserNotifications.h"
#include "Lirvane/Shell/NotificationManager.h"
#include "Lirvane/Shell/testing/RecordingPresenters.h"
#include "logging/LogFacility.h"
#include "logging/NVLog.h"
#include "logging/tests/CapturingSink.h"
#include "platform/Platform.h"
#include "platform/testing/FakeUserNotificationCenter.h"
#include "platform/testing/MemoryPreferences.h"
#include "platform/testing/TestFolders.h"

namespace nuv {
namespace {

using testing::FakeUserNotificationCenter;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

class UserNotificationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        Platform::reset();
        Platform::setPreferences(std::make_shared<MemoryPreferences>());
        LogFacility::shared().removeAllSinks();
        LogFacility::shared().addSink(sink_);
        NVLog::sharedLog().setGeneralLogLevel(LogLevelDefault);
    }
    void TearDown() override {
        LogFacility::shared().removeAllSinks();
        NVLog::sharedLog().setGeneralLogLevel(LogLevelDefault);
        Platform::reset();
    }

    // Flushes so every line logged so far is in the sink before it is read.
    std::vector<testing::CapturingSink::Line> lines() {
        LogFacility::shared().flush();
        return sink_->lines();
    }
    std::vector<std::string> texts() {
        LogFacility::shared().flush();
        return sink_->texts();
    }

    std::shared_ptr<testing::CapturingSink> sink_ = std::make_shared<testing::CapturingSink>();
    // Registered with the platform only by tests that need it; others hand it to a manager
    // directly.
    std::shared_ptr<FakeUserNotificationCenter> centre_ = std::make_shared<FakeUserNotificationCenter>();
};

TEST_F(UserNotificationsTest, TheLoggerWritesFunctionAndMessageAtTheLevelsTheProcessAllows) {
    ComponentLoggerImpl logger;
    // Runs once at the default level and once with debug enabled; the debug line appears only in
    // the second run, and each line carries the flag of the call that made it.
    for (std::int32_t level : {LogLevelDefault, LogLevelDebugEnabled}) {
        SCOPED_TRACE(level);
        // A fresh sink for each level keeps the second run's lines apart from the first's.
        sink_ = std::make_shared<testing::CapturingSink>();
        LogFacility::shared().removeAllSinks();
        LogFacility::shared().addSink(sink_);
        NVLog::sharedLog().setGeneralLogLevel(level);

        // The first argument is the message and the last the function, giving lines such as "[f] -
        // i"; file and line number do not appear in the text.
        logger.info("i", "a.cpp", 1, "f");
        logger.warn("w", "a.cpp", 2, "f");
        logger.error("e", "a.cpp", 3, "f");
        logger.debug("d", "a.cpp", 4, "f");
        std::vector<std::string> expected{"[f] - i", "[f] - w", "[f] - e"};
        if (level == LogLevelDebugEnabled) expected.push_back("[f] - d");
        EXPECT_EQ(texts(), expected);
        std::vector<std::int32_t> flags;
        for (const auto& line : lines()) flags.push_back(line.flag);
        std::vector<std::int32_t> expectedFlags{LogFlagInfo, LogFlagWarning, LogFlagError};
        if (level == LogLevelDebugEnabled) expectedFlags.push_back(LogFlagDebug);
        EXPECT_EQ(flags, expectedFlags);
    }

    // Through the interface, a caller's own position is filled in.
    sink_ = std::make_shared<testing::CapturingSink>();
    LogFacility::shared().removeAllSinks();
    LogFacility::shared().addSink(sink_);
    static_cast<ComponentLogger&>(logger).warn("here");
    ASSERT_EQ(texts().size(), 1u);
    // The regex accepts a name without spaces or parentheses ending in ::TestBody, the function
    // Google Test generates for this test.
    EXPECT_THAT(texts()[0], MatchesRegex("\\[[^] (]*::TestBody\\] - here"));

    // qualifiedName drops the return type, a leading nuv:: and the parameter list, and cuts a
    // lambda back to its enclosing function: "void nuv::A::f(int)" gives A::f, and an empty
    // signature gives an empty name.
    const std::pair<const char*, const char*> names[] = {
        {"void nuv::A::f(int)", "A::f"},
        {"static void nuv::NotificationManager::didReceive(nuv::ComponentLogger&, const string&)",
         "NotificationManager::didReceive"},
        {"nuv::NotificationManager::NotificationManager(std::shared_ptr<nuv::ComponentLogger>)::<lambda(bool, "
         "std::optional<nuv::Error>)>",
         "NotificationManager::NotificationManager"},
        {"std::map<int, std::basic_string<char> > nuv::A::g(const std::vector<int>&) const", "A::g"},
        {"void nuv::{anonymous}::h()", "{anonymous}::h"},
        {"int main()", "main"},
        {"", ""},
    };
    for (auto [signature, name] : names) EXPECT_EQ(ComponentLogger::qualifiedName(signature), name) << signature;
}

TEST_F(UserNotificationsTest, TheBlockTimerLogsItsDurationOnlyWithDebug) {
    { CodeBlockTimer quiet; }
    // At the default level the timer writes nothing when it leaves scope.
    EXPECT_THAT(texts(), IsEmpty());

    NVLog::sharedLog().setGeneralLogLevel(LogLevelDebugEnabled);
    { CodeBlockTimer timer; }
    { CodeBlockTimer timer("Upload of a.txt"); }
    // Without a label the line starts with "Block"; durations carry six decimals.
    EXPECT_THAT(texts(), ElementsAre(MatchesRegex("Block finished in [0-9]+\\.[0-9]{6} seconds"),
                                     MatchesRegex("Upload of a.txt finished in [0-9]+\\.[0-9]{6} seconds")));
    EXPECT_EQ(lines()[0].flag, LogFlagDebug);
    // 1,500,000,000 ticks give 1.5 seconds, so one second is 1,000,000,000 ticks.
    EXPECT_DOUBLE_EQ(CodeBlockTimer::clockTicksToSeconds(1'500'000'000), 1.5);
    EXPECT_DOUBLE_EQ(CodeBlockTimer::clockTicksToSeconds(0), 0.0);
}

TEST_F(UserNotificationsTest, TheManagerLogsEachAuthorizationOutcome) {
    // The error by pointer: an array of aggregates holding std::optional
    // trips GCC's -Wmaybe-uninitialized in the optimised build.
    const Error noServer("org.freedesktop.DBus.Error.ServiceUnknown", 2, "no server");
    // Each case sets what the fake centre answers to the single authorization request the
    // manager's constructor makes.
    struct Case {
        bool granted;
        const Error* error;
        std::string line;
        std::int32_t flag;
    } cases[] = {
        {true, nullptr, "Authorization granted", LogFlagInfo},
        {false, &noServer, "Authorization error: org.freedesktop.DBus.Error.ServiceUnknown 2: no server",
         LogFlagError},
        {false, nullptr, "Authorization unexpected state", LogFlagError},
    };
    // A refusal with no error gives the unexpected-state line; an error is written as name, code,
    // then message after a colon.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        sink_ = std::make_shared<testing::CapturingSink>();
        LogFacility::shared().removeAllSinks();
        LogFacility::shared().addSink(sink_);
        auto centre = std::make_shared<FakeUserNotificationCenter>();
        FakeUserNotificationCenter::AuthorizationAnswer answer;
        answer.granted = c.granted;
        if (c.error) answer.error = *c.error;
        centre->answerAuthorizationWith(answer);

        NotificationManager manager(std::make_shared<ComponentLoggerImpl>(), centre);
        EXPECT_EQ(centre->authorizationRequests(), 1);
        const auto logged = lines();
        // Exactly two lines: the request at info level and the outcome, at error level for both
        // failures.
        ASSERT_EQ(logged.size(), 2u);
        EXPECT_EQ(logged[0].text, "[NotificationManager::NotificationManager] - Requesting authorization");
        EXPECT_EQ(logged[0].flag, LogFlagInfo);
        EXPECT_EQ(logged[1].text, "[NotificationManager::NotificationManager] - " + c.line);
        EXPECT_EQ(logged[1].flag, c.flag);
    }
}

TEST_F(UserNotificationsTest, TheManagerPostsUnderTheTitleLogsTheOutcomeAndHearsClicks) {
    // The manager uses centre_ directly; the fake's default answer produces the two authorization
    // lines that open the log.
    NotificationManager manager(std::make_shared<ComponentLoggerImpl>(), centre_);
    manager.postNotificationWithTitle("Saved a.txt", "a.txt was saved to Nuv.");
    // Only posts after this call fail, so the first notice was added and the second is refused
    // with this error.
    centre_->failAdditionsWith(Error("org.freedesktop.DBus.Error.NoReply", 12, "no answer"));
    manager.postNotificationWithTitle("Saving b.txt", "Saving b.txt to Nuv.");
    // respond acts as a click on the notice with that identifier and is asserted to succeed.
    ASSERT_TRUE(centre_->respond("Saved a.txt"));

    // Both posts reach the centre, the refused one included, and each identifier is the title.
    const auto requests = centre_->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].identifier, "Saved a.txt");
    EXPECT_EQ(requests[0].title, "Saved a.txt");
    EXPECT_EQ(requests[0].body, "a.txt was saved to Nuv.");

    const auto logged = lines();
    // Five lines: two for authorization, the added notice, the refused one at error level, and the
    // click.
    ASSERT_EQ(logged.size(), 5u);
    EXPECT_EQ(logged[2].text,
              "[NotificationManager::addNotification] - Added notification identifier: Saved a.txt, "
              "title: Saved a.txt, body: a.txt was saved to Nuv.");
    EXPECT_EQ(logged[2].flag, LogFlagInfo);
    EXPECT_EQ(logged[3].text,
              "[NotificationManager::addNotification] - Error adding notification identifier: Saving b.txt, "
              "title: Saving b.txt, body: Saving b.txt to Nuv.: org.freedesktop.DBus.Error.NoReply 12: no answer");
    EXPECT_EQ(logged[3].flag, LogFlagError);
    EXPECT_EQ(logged[4].text, "[NotificationManager::didReceive] - Did receive notification id=Saved a.txt");
    EXPECT_EQ(logged[4].flag, LogFlagInfo);
}

// The only test of this binary that makes the shared bridge and its manager.
TEST_F(UserNotificationsTest, TheSharedBridgeMakesOneManagerOnceACentreIsInstalled) {
    // No centre yet: no manager, the notice is only logged.
    NUVUserNotifications::sharedInstance().postNotificationWithTitle("Opening a.txt", "text");
    // Before a centre is registered the bridge only logs the notice.
    EXPECT_THAT(texts(), ElementsAre(MatchesRegex(".*notification not shown: Opening a.txt - text")));

    Platform::set<UserNotificationCenter>(centre_);
    auto& shared = NUVUserNotifications::sharedInstance();
    EXPECT_EQ(&shared, &NUVUserNotifications::sharedInstance());
    // A single authorization request shows that one manager was built, even though sharedInstance
    // was called twice.
    EXPECT_EQ(centre_->authorizationRequests(), 1);

    // An injected presenter comes first, then the registry's, then the manager.
    auto injected = std::make_shared<testing::RecordingUserNotificationPresenter>();
    auto registered = std::make_shared<testing::RecordingUserNotificationPresenter>();
    // A bridge built with its own presenter sends there, bypassing the registry and the manager.
    NUVUserNotifications(injected).postNotificationWithTitle("one", "1");
    Platform::set<UserNotificationPresenter>(registered);
    shared.postNotificationWithTitle("two", "2");
    // Clearing the registered presenter sends the next notice to the manager and on to the centre.
    Platform::set<UserNotificationPresenter>(nullptr);
    shared.postNotificationWithTitle("three", "3");

    ASSERT_EQ(injected->posted().size(), 1u);
    EXPECT_EQ(injected->posted()[0].identifier, "one");
    ASSERT_EQ(registered->posted().size(), 1u);
    EXPECT_EQ(registered->posted()[0].identifier, "two");
    ASSERT_EQ(centre_->requests().size(), 1u);
    EXPECT_EQ(centre_->requests()[0].identifier, "three");
    EXPECT_EQ(centre_->requests()[0].body, "3");
}

TEST_F(UserNotificationsTest, NuvEditNamesItselfWithItsIdentifierAndItsIconWhenTheBundleHasOne) {
    EXPECT_EQ(NUVUserNotifications::notificationSender().applicationName, "Nuv Edit");
    EXPECT_EQ(NUVUserNotifications::notificationSender().desktopEntry, "com.Nuv.Nuv-Edit");
    // No main bundle is set yet, so there is no icon.
    EXPECT_TRUE(NUVUserNotifications::notificationSender().icon.empty());

    testing::TemporaryDirectory folder;
    const auto bundle = folder.path() / "Nuv Edit.app";
    std::filesystem::create_directories(bundle / "Contents/Resources");
    Platform::setMainBundle(Bundle(bundle, {}));
    // A bundle without the PNG in Contents/Resources still leaves the icon empty; once the file
    // exists, its path becomes the icon.
    EXPECT_TRUE(NUVUserNotifications::notificationSender().icon.empty());
    std::ofstream(bundle / "Contents/Resources/NuvEdit_Mac.png") << "png";
    EXPECT_EQ(NUVUserNotifications::notificationSender().icon, bundle / "Contents/Resources/NuvEdit_Mac.png");
}

}  // namespace
}  // namespace nuv
