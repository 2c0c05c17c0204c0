/*
 * Runs the shared notification bridge against a mock freedesktop notification server on the
 * session bus and checks, through captured log lines, the authorization request, a posted notice,
 * a click, and a post the stopped server never answers. A second bus connection named control
 * drives the server's mock interface, first to probe readiness and then to emit the click signal.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Lirvane/Shell/NUVUserNotifications.h"
#include "logging/LogFacility.h"
#include "logging/NVLog.h"
#include "logging/tests/CapturingSink.h"
#include "platform/Platform.h"
#include "platform/linux/DBusUserNotificationCenter.h"
#include "platform/tests/BusTestSupport.h"

namespace nuv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bustest::waitUntil;

// Registered during static initialisation so a Qt application exists before any test runs; Google
// Test takes ownership of the environment.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new bustest::QtApplication);

// Nuv Edit's notices end to end: the shared bridge, its manager and the
// desktop's notification server (python3-dbusmock) on the test's bus.
TEST(UserNotificationsOnTheBus, AuthorizationNoticesClicksAndASilentServerAreLogged) {
    auto sink = std::make_shared<testing::CapturingSink>();
    LogFacility::shared().removeAllSinks();
    LogFacility::shared().addSink(sink);
    NVLog::sharedLog().setGeneralLogLevel(LogLevelDefault);
    // Polls up to 15 seconds for an exact line, flushing the facility before each look so lines
    // logged so far are in the sink.
    const auto logged = [&](const std::string& line) {
        return waitUntil([&] {
            LogFacility::shared().flush();
            const auto texts = sink->texts();
            return std::find(texts.begin(), texts.end(), line) != texts.end();
        }, 15s);
    };

    // Starts the dbusmock notification daemon template advertising actions and body markup; the
    // path under HOME is passed for its output, which errorOutput shows if the server never
    // answers.
    bustest::Child server("/usr/bin/python3",
                          {"-m", "dbusmock", "--template", "notification_daemon", "-p",
                           "{\"capabilities\": \"actions body body-markup\"}"},
                          fs::path(std::getenv("HOME")) / "dbusmock.txt");
    QDBusConnection control = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "control");
    const auto mock = [&](const QString& method, const QVariantList& arguments) {
        QDBusMessage call = QDBusMessage::createMethodCall(DBusUserNotificationCenter::Service,
                                                           DBusUserNotificationCenter::ObjectPath,
                                                           "org.freedesktop.DBus.Mock", method);
        call.setArguments(arguments);
        // Blocks up to 10 seconds and reports true only for a reply, so errors and timeouts read
        // as false.
        return control.call(call, QDBus::Block, 10000).type() == QDBusMessage::ReplyMessage;
    };
    // GetCalls serves as a readiness probe, retried until the server answers on the bus.
    ASSERT_TRUE(waitUntil([&] { return mock("GetCalls", {}); }, 20s)) << server.errorOutput();

    Platform::set<UserNotificationCenter>(std::make_shared<DBusUserNotificationCenter>(
        NUVUserNotifications::notificationSender(), DBusUserNotificationOptions{1s, "centre"}));
    // Creating the shared instance builds its manager, which asks for authorization at once.
    auto& notifications = NUVUserNotifications::sharedInstance();
    EXPECT_TRUE(logged("[NotificationManager::NotificationManager] - Requesting authorization"));
    EXPECT_TRUE(logged("[NotificationManager::NotificationManager] - Authorization granted"));

    notifications.postNotificationWithTitle("Saved <a>.txt", "<a>.txt was saved & kept.");
    EXPECT_TRUE(logged("[NotificationManager::addNotification] - Added notification identifier: Saved <a>.txt, "
                       "title: Saved <a>.txt, body: <a>.txt was saved & kept."));

    // Emits ActionInvoked with id 1 and the default action, acting as a click on the one notice
    // posted so far; the log then shows that notice's identifier.
    ASSERT_TRUE(mock("EmitSignal", {DBusUserNotificationCenter::Interface, "ActionInvoked", "us",
                                    QVariantList{QVariant::fromValue(1u), QStringLiteral("default")}}));
    EXPECT_TRUE(logged("[NotificationManager::didReceive] - Did receive notification id=Saved <a>.txt"));

    ::kill(server.pid(), SIGSTOP);
    // With the server frozen by SIGSTOP this post gets no reply; starts_with is used because more
    // text follows the error name.
    notifications.postNotificationWithTitle("Saving b.txt", "Saving b.txt to Nuv.");
    EXPECT_TRUE(waitUntil([&] {
        LogFacility::shared().flush();
        const auto texts = sink->texts();
        return std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
            return t.starts_with("[NotificationManager::addNotification] - Error adding notification identifier: "
                                 "Saving b.txt, title: Saving b.txt, body: Saving b.txt to Nuv.: "
                                 "org.freedesktop.DBus.Error.NoReply ");
        });
    }, 15s));
    ::kill(server.pid(), SIGCONT);

    LogFacility::shared().removeAllSinks();
    Platform::reset();  // the manager keeps the centre until the process ends
    QDBusConnection::disconnectFromBus("control");
}

}  // namespace
}  // namespace nuv
