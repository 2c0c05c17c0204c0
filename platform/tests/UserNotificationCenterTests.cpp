/*
 * Tests DBusUserNotificationCenter against a python3-dbusmock notification_daemon running on the
 * test's session bus. The fixture starts the mock as a child process and waits until the bus name
 * belongs to that child. Through a separate "control" connection it uses the
 * org.freedesktop.DBus.Mock interface to replace methods, emit signals and read back recorded
 * calls. The centre's completions land in Answers under a mutex, and tests poll those records with
 * waitFor. The cases cover Notify's arguments, authorization from GetCapabilities, replacement
 * ids, which clicks reach the handler, and failing or silent servers.
 */
#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/DBusUserNotificationCenter.h"
#include "platform/tests/BusTestSupport.h"

namespace nuv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bustest::waitUntil;

// Registered during static initialisation, so gtest sets this environment up before any test here
// runs.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new bustest::QtApplication);

// Taken from the centre's own constants, so the test addresses the same name, path and interface
// the centre uses; kMock is dbusmock's control interface on that same object.
const QString kService = QString::fromLatin1(DBusUserNotificationCenter::Service);
const QString kPath = QString::fromLatin1(DBusUserNotificationCenter::ObjectPath);
const QString kInterface = QString::fromLatin1(DBusUserNotificationCenter::Interface);
const QString kMock = QStringLiteral("org.freedesktop.DBus.Mock");

// One Notify call as the server received it.
struct NotifyCall {
    // Fields in the order of Notify's eight arguments (susssasa{sv}i), which notifyCalls fills by
    // position.
    QString applicationName;
    quint32 replacesId = 0;
    QString icon, summary, body;
    QStringList actions;
    QVariantMap hints;
    qint32 expireTimeout = 0;
};

// Strips variant layers recursively and demarshals containers. An "as" argument becomes a
// QStringList; any other QDBusArgument is read as a string-keyed map whose values are unwrapped in
// turn, so a hint such as suppress-sound compares as a plain bool.
QVariant unwrap(const QVariant& value) {
    if (value.canConvert<QDBusVariant>()) return unwrap(value.value<QDBusVariant>().variant());
    if (value.userType() == qMetaTypeId<QDBusArgument>()) {
        const auto argument = value.value<QDBusArgument>();
        if (argument.currentSignature() == QLatin1String("as")) return qdbus_cast<QStringList>(argument);
        QVariantMap map = qdbus_cast<QVariantMap>(argument);
        for (auto& entry : map) entry = unwrap(entry);
        return map;
    }
    return value;
}

// What the centre answered, collected from its thread.
struct Answers {
    struct Authorization {
        bool granted;
        std::optional<Error> error;
    };
    std::vector<Authorization> authorizations;
    std::vector<std::optional<Error>> additions;
    std::vector<std::string> clicks;

    // Each completion captures this, so the centre must be gone before Answers is; TearDown and
    // the member order both see to that.
    UserNotificationCenter::AuthorizationCompletion authorized() {
        return [this](bool granted, std::optional<Error> error) {
            std::lock_guard lock(mutex);
            authorizations.push_back({granted, std::move(error)});
        };
    }
    UserNotificationCenter::AddCompletion added() {
        return [this](std::optional<Error> error) {
            std::lock_guard lock(mutex);
            additions.push_back(std::move(error));
        };
    }
    UserNotificationCenter::ResponseHandler clicked() {
        return [this](const std::string& identifier) {
            std::lock_guard lock(mutex);
            clicks.push_back(identifier);
        };
    }
    // Runs f under the mutex. The auto return type yields a copy, so the result stays valid after
    // the lock is released.
    template <class F>
    auto read(F&& f) {
        std::lock_guard lock(mutex);
        return f();
    }
    // Guards all three vectors against the centre's thread.
    std::mutex mutex;
};

// The notification server (python3-dbusmock) on the test's session bus,
// driven through its mock interface from a connection of the test's own.
class UserNotificationCenterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A named connection of the test's own, apart from the centre's, so forged signals come
        // from a sender other than the server.
        control_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("control")));
        ASSERT_TRUE(control_->isConnected()) << "no session bus";
        icon_ = fs::path(std::getenv("HOME")) / "Nuv Edit.app/Contents/Resources/NuvEdit_Mac.png";
    }
    void TearDown() override {
        // Order matters: the centre goes first, then a server a test froze with SIGSTOP is
        // continued before it is stopped.
        centre_.reset();
        if (server_) ::kill(server_->pid(), SIGCONT);
        if (server_) stopServer();
        control_.reset();
        // Dropping the QDBusConnection object alone does not close a named Qt connection;
        // disconnectFromBus does.
        QDBusConnection::disconnectFromBus(QStringLiteral("control"));
    }

    // `capabilities`: the server's list; empty for the template's own.
    void startServer(const std::string& capabilities = {}) {
        std::vector<std::string> arguments{"-m", "dbusmock", "--template", "notification_daemon"};
        // The parameters are passed as JSON built by concatenation, so `capabilities` is a
        // space-separated list such as "actions body" and must contain no quote.
        if (!capabilities.empty())
            arguments.insert(arguments.end(), {"-p", "{\"capabilities\": \"" + capabilities + "\"}"});
        server_ = std::make_unique<bustest::Child>("/usr/bin/python3", arguments,
                                                   fs::path(std::getenv("HOME")) / "dbusmock.txt");
        // The name must be this server's: the previous test's may still be ending.
        ASSERT_TRUE(waitUntil(
            [&] {
                // The owner's pid must match this child's, and the mock interface must already
                // reply; either alone could still be the previous server.
                const auto owner = control_->interface()->servicePid(kService);
                return owner.isValid() && static_cast<pid_t>(owner.value()) == server_->pid() &&
                       mock("GetCalls").type() == QDBusMessage::ReplyMessage;
            },
            20s))
            << server_->errorOutput();
    }
    void stopServer() {
        server_.reset();
        // Waits until the name is gone, so the next startServer cannot see the old owner.
        ASSERT_TRUE(waitUntil([&] { return !control_->interface()->isServiceRegistered(kService).value(); }));
    }

    void makeCentre(std::chrono::milliseconds replyTimeout = 10s) {
        centre_ = std::make_unique<DBusUserNotificationCenter>(
            UserNotificationSender{"Nuv Edit", "com.Nuv.Nuv-Edit", icon_},
            DBusUserNotificationOptions{replyTimeout, "centre"});
        // Set at creation, so every click the centre passes on lands in answers_.clicks.
        centre_->setResponseHandler(answers_.clicked());
    }
    // Makes the centre and waits for its authorization.
    void makeAuthorizedCentre(std::chrono::milliseconds replyTimeout = 10s) {
        makeCentre(replyTimeout);
        centre_->requestAuthorization(answers_.authorized());
        ASSERT_TRUE(waitFor([&] { return answers_.authorizations.size() == 1; }));
        ASSERT_TRUE(answers_.authorizations[0].granted);
    }
    void add(const std::string& identifier, const std::string& body = "text") {
        centre_->addRequest({identifier, identifier, body}, answers_.added());
    }
    // Waits until `n` additions have been answered, all without an error.
    void expectAdded(size_t n) {
        ASSERT_TRUE(waitFor([&] { return answers_.additions.size() >= n; }));
        // Checks every addition so far, not just the newest. The message is built only on failure,
        // when `error` holds a value.
        for (const auto& error : answers_.additions) EXPECT_FALSE(error) << error->description();
    }

    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
        // `done` is evaluated under the answers mutex on each poll, so predicates may read the
        // vectors directly.
        return waitUntil([&] { return answers_.read(done); }, limit);
    }

    QDBusMessage mock(const QString& method, const QVariantList& arguments = {}) {
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kMock, method);
        call.setArguments(arguments);
        return control_->call(call, QDBus::Block, 10000);
    }
    void addMethod(const QString& name, const QString& in, const QString& out, const QString& code) {
        // dbusmock runs `code` as the method body; an existing name such as Notify or
        // GetCapabilities is replaced.
        ASSERT_EQ(mock("AddMethod", {kInterface, name, in, out, code}).type(), QDBusMessage::ReplyMessage);
    }
    // The server sends a signal of the notification interface.
    void serverEmits(const QString& name, const QString& signature, const QVariantList& arguments) {
        ASSERT_EQ(mock("EmitSignal", {kInterface, name, signature, arguments}).type(), QDBusMessage::ReplyMessage);
    }
    // GetMethodCalls answers an array of (timestamp, arguments) since this server started. The
    // timestamp is discarded, and an error reply gives an empty list.
    std::vector<QVariantList> calls(const QString& method) {
        std::vector<QVariantList> out;
        const QDBusMessage reply = mock("GetMethodCalls", {method});
        if (reply.type() != QDBusMessage::ReplyMessage) return out;
        const auto list = reply.arguments().value(0).value<QDBusArgument>();
        list.beginArray();
        while (!list.atEnd()) {
            quint64 time = 0;
            QVariantList arguments;
            list.beginStructure();
            list >> time;
            list.beginArray();
            while (!list.atEnd()) {
                QDBusVariant argument;
                list >> argument;
                arguments << unwrap(argument.variant());
            }
            list.endArray();
            list.endStructure();
            out.push_back(arguments);
        }
        list.endArray();
        return out;
    }
    std::vector<NotifyCall> notifyCalls() {
        std::vector<NotifyCall> out;
        for (const QVariantList& a : calls(QStringLiteral("Notify"))) {
            // Entries without exactly eight arguments are skipped rather than misread by position.
            if (a.size() != 8) continue;
            out.push_back({a[0].toString(), a[1].toUInt(), a[2].toString(), a[3].toString(), a[4].toString(),
                           a[5].toStringList(), a[6].toMap(), a[7].toInt()});
        }
        return out;
    }
    std::vector<NotifyCall> waitForNotifyCalls(size_t n) {
        std::vector<NotifyCall> seen;
        // Returns whatever was seen even on timeout, so callers assert the size themselves.
        waitUntil([&] { return (seen = notifyCalls()).size() >= n; }, 15s);
        return seen;
    }

    fs::path icon_;
    std::unique_ptr<QDBusConnection> control_;
    std::unique_ptr<bustest::Child> server_;
    Answers answers_;
    // Declared last, so it is destroyed before answers_, whose completions it holds.
    std::unique_ptr<DBusUserNotificationCenter> centre_;
};

TEST_F(UserNotificationCenterTest, ANoticeNamesItsSenderAndQuotesItsBodyOnlyForAMarkupServer) {
    struct Case {
        const char* capabilities;
        QStringList actions;
        const char* body;
    } cases[] = {
        // The template's own list: body markup, no actions.
        {"", {}, "&lt;b&gt;Tom &amp; Jerry&lt;/b&gt; \"x\" 'y' caf\xC3\xA9"},
        {"actions body", {QStringLiteral("default"), QString()}, "<b>Tom & Jerry</b> \"x\" 'y' caf\xC3\xA9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capabilities);
        startServer(c.capabilities);
        makeAuthorizedCentre();
        add("Opening <b>Tom & Jerry</b>", "<b>Tom & Jerry</b> \"x\" 'y' caf\xC3\xA9");
        expectAdded(1);

        const auto notices = waitForNotifyCalls(1);
        ASSERT_EQ(notices.size(), 1u);
        const NotifyCall& n = notices[0];
        EXPECT_EQ(n.applicationName, "Nuv Edit");
        EXPECT_EQ(n.replacesId, 0u);
        // A local path sent as a fully encoded file URL, e.g. the space in "Nuv Edit.app" as %20.
        EXPECT_EQ(n.icon, QUrl::fromLocalFile(QString::fromStdString(icon_.string())).toString(QUrl::FullyEncoded));
        EXPECT_TRUE(n.icon.startsWith("file:///") && n.icon.contains("Nuv%20Edit.app")) << n.icon.toStdString();
        EXPECT_EQ(n.summary, "Opening <b>Tom & Jerry</b>");  // a summary is never markup
        EXPECT_EQ(n.body.toStdString(), c.body);
        EXPECT_EQ(n.actions, c.actions);
        EXPECT_EQ(n.hints.value("suppress-sound"), QVariant(true));
        EXPECT_EQ(n.hints.value("desktop-entry"), QVariant(QStringLiteral("com.Nuv.Nuv-Edit")));
        EXPECT_EQ(n.hints.size(), 2);
        // -1 leaves the expiry to the server.
        EXPECT_EQ(n.expireTimeout, -1);

        // The records are cleared so the next case's waits for size 1 start from zero.
        centre_.reset();
        stopServer();
        answers_.read([&] {
            answers_.authorizations.clear();
            answers_.additions.clear();
            return 0;
        });
    }
}

TEST_F(UserNotificationCenterTest, AnAuthorizationIsTheServersAnswerToItsCapabilities) {
    struct Case {
        const char* name;
        const char* method;  // code of a replaced GetCapabilities; none: the template's own
        const char* out;
        bool server;
        bool granted;
        const char* error;  // the error's name; none: no error
    } cases[] = {
        {"answered", nullptr, nullptr, true, true, nullptr},
        {"refused", "raise dbus.exceptions.DBusException('not here', name='org.example.Refused')", "as", true,
         false, "org.example.Refused"},
        {"answered oddly", "ret = 'yes'", "s", true, false, nullptr},
        {"no server", nullptr, nullptr, false, false, "org.freedesktop.DBus.Error.ServiceUnknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.server) startServer();
        // Replaced before the centre exists, so its first capability query already meets the new
        // code.
        if (c.method) addMethod("GetCapabilities", "", c.out, c.method);
        makeCentre();
        centre_->requestAuthorization(answers_.authorized());
        ASSERT_TRUE(waitFor([&] { return answers_.authorizations.size() == 1; }));
        const auto answer = answers_.read([&] { return answers_.authorizations[0]; });
        EXPECT_EQ(answer.granted, c.granted);
        EXPECT_EQ(answer.error.has_value(), c.error != nullptr);
        if (answer.error && c.error) {
            EXPECT_EQ(answer.error->domain, c.error) << answer.error->description();
        }

        // A notice still goes out, and fails without a server.
        add("Saving");
        ASSERT_TRUE(waitFor([&] { return answers_.additions.size() == 1; }));
        const auto added = answers_.read([&] { return answers_.additions[0]; });
        // Posting does not depend on the authorization; only the missing server fails it.
        EXPECT_EQ(added.has_value(), !c.server);
        if (added) {
            EXPECT_EQ(added->domain, "org.freedesktop.DBus.Error.ServiceUnknown");
        }

        centre_.reset();
        if (c.server) stopServer();
        answers_.read([&] {
            answers_.authorizations.clear();
            answers_.additions.clear();
            return 0;
        });
    }
}

TEST_F(UserNotificationCenterTest, ANoticeReplacesTheLiveOneWithItsIdentifierUntilTheServerClosesIt) {
    startServer();
    makeAuthorizedCentre();
    // Posted one after the other without waiting: each call waits for the
    // answer to the last, so the second knows the id of the first.
    add("Saving a.txt");
    add("Saving a.txt");
    add("Saved a.txt");
    expectAdded(3);
    auto notices = waitForNotifyCalls(3);
    ASSERT_EQ(notices.size(), 3u);
    EXPECT_EQ(notices[0].replacesId, 0u);
    EXPECT_EQ(notices[1].replacesId, 1u);  // the template hands out 1, 2, ... and keeps a replaced id
    // The identifier is the title. The ids run 1, 1 (kept on replacement) and 2, and "Saved a.txt"
    // is new, so its replaces id is 0.
    EXPECT_EQ(notices[2].replacesId, 0u);

    // Closed by the server (here: expired): the next one stands alone. The
    // answer to a notice sent after the signal comes after it.
    serverEmits("NotificationClosed", "uu", {QVariant::fromValue(1u), QVariant::fromValue(1u)});
    add("Opening b.txt");
    // Waiting here makes sure the signal was handled before the next two posts.
    expectAdded(4);
    add("Saving a.txt");
    add("Saved a.txt");
    expectAdded(6);
    notices = waitForNotifyCalls(6);
    ASSERT_EQ(notices.size(), 6u);
    // id 1 is closed, so "Saving a.txt" stands alone; "Saved a.txt" still replaces its live id 2.
    EXPECT_EQ(notices[4].replacesId, 0u);
    EXPECT_EQ(notices[5].replacesId, 2u);

    // A new server knows none of the old ids, and has capabilities of its own.
    stopServer();
    startServer("actions body");
    // The recorded calls restart with the new server; waiting for its GetCapabilities lets the
    // centre learn the new list, so "a & b" goes unescaped and with actions.
    ASSERT_TRUE(waitUntil([&] { return !calls(QStringLiteral("GetCapabilities")).empty(); }, 15s));
    add("Saved a.txt", "a & b");
    expectAdded(7);
    notices = waitForNotifyCalls(1);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].replacesId, 0u);
    EXPECT_EQ(notices[0].actions, QStringList({QStringLiteral("default"), QString()}));
    EXPECT_EQ(notices[0].body, "a & b");
}

TEST_F(UserNotificationCenterTest, OnlyTheOwnersClickOnALiveNoticeReachesTheHandler) {
    startServer("actions body");
    // The two notices get ids 1 and 2.
    makeAuthorizedCentre();
    add("Saved a.txt");
    add("Saved b.txt");
    expectAdded(2);

    // Another connection forges a click; the server sends one on an action
    // that is not the default and one on an id it never gave us; then the
    // real click.
    QDBusMessage forged = QDBusMessage::createSignal(kPath, kInterface, QStringLiteral("ActionInvoked"));
    forged << QVariant::fromValue(2u) << QStringLiteral("default");
    // Same signal, but from the control connection rather than the server's, so the centre must
    // ignore it.
    ASSERT_TRUE(control_->send(forged));
    serverEmits("ActionInvoked", "us", {QVariant::fromValue(2u), QStringLiteral("other")});
    serverEmits("ActionInvoked", "us", {QVariant::fromValue(77u), QStringLiteral("default")});
    serverEmits("ActionInvoked", "us", {QVariant::fromValue(2u), QStringLiteral("default")});
    ASSERT_TRUE(waitFor([&] { return !answers_.clicks.empty(); }));
    // Gives any wrongly accepted click time to arrive before the exact comparison.
    bustest::pump(200ms);
    EXPECT_EQ(answers_.read([&] { return answers_.clicks; }), std::vector<std::string>{"Saved b.txt"});

    // A notice the server has closed is no longer ours to click.
    serverEmits("NotificationClosed", "uu", {QVariant::fromValue(1u), QVariant::fromValue(2u)});
    serverEmits("ActionInvoked", "us", {QVariant::fromValue(1u), QStringLiteral("default")});
    serverEmits("ActionInvoked", "us", {QVariant::fromValue(2u), QStringLiteral("default")});
    ASSERT_TRUE(waitFor([&] { return answers_.clicks.size() == 2; }));
    bustest::pump(200ms);
    EXPECT_EQ(answers_.read([&] { return answers_.clicks; }),
              (std::vector<std::string>{"Saved b.txt", "Saved b.txt"}));
}

TEST_F(UserNotificationCenterTest, AFailingOrSilentServerFailsTheNoticeAndTheNextOneStillGoesOut) {
    startServer();
    makeAuthorizedCentre(1s);
    // The D-Bus error name of the raised exception becomes the failed notice's domain.
    addMethod("Notify", "susssasa{sv}i", "u",
              "raise dbus.exceptions.DBusException('full', name='org.example.TooMany')");
    add("Saving a.txt");
    ASSERT_TRUE(waitFor([&] { return answers_.additions.size() == 1; }));
    EXPECT_EQ(answers_.read([&] { return answers_.additions[0]->domain; }), "org.example.TooMany");

    // A server that never answers: each call fails once its time is up, in turn.
    ::kill(server_->pid(), SIGSTOP);
    add("Saving a.txt");
    add("Saved a.txt");
    ASSERT_TRUE(waitFor([&] { return answers_.additions.size() == 3; }));
    for (int i : {1, 2}) {
        const auto error = answers_.read([&] { return answers_.additions[i]; });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, "org.freedesktop.DBus.Error.NoReply") << error->description();
    }

    // Gone while a call is in flight: the centre stops at once and answers nothing more.
    add("Saving b.txt");
    bustest::pump(100ms);
    const auto answered = answers_.read([&] { return answers_.additions.size(); });
    centre_.reset();
    // Longer than the reply timeout, so a completion still pending would have fired had the centre
    // kept it.
    bustest::pump(1500ms);
    EXPECT_EQ(answers_.read([&] { return answers_.additions.size(); }), answered);
}

}  // namespace
}  // namespace nuv
