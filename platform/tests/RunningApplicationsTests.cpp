// The running applications of /proc and the bus, the launcher nuv-open and
// the test bundle as a second program on the session bus.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/DistributedNotificationCenter.h"
#include "platform/Error.h"
#include "platform/FileIO.h"
#include "platform/Platform.h"
#include "platform/linux/BusNotificationCenter.h"
#include "platform/linux/ProcRunningApplications.h"
#include "platform/linux/ProcSpawn.h"
#include "platform/linux/QtRunLoop.h"
#include "platform/linux/SessionBusReturn.h"
#include "platform/testing/SocketListener.h"
#include "platform/testing/TestFolders.h"
#include "platform/tests/BusTestSupport.h"

namespace nuv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bustest::Child;
using bustest::waitUntil;

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The process has ended: its /proc entry is gone or says it is a zombie.
bool hasEnded(int pid) {
    const auto stat = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    const auto close = stat->rfind(')');
    return close != std::string::npos && stat->size() > close + 2 &&
           ((*stat)[close + 2] == 'Z' || (*stat)[close + 2] == 'X');
}

const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new bustest::QtApplication);

const fs::path BuiltApplications = NUV_APPLICATIONS_DIR;

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A suite folder of our own: nuv-open and a copy of the test bundle under a
// name no other test's process carries ("Nuv Probe <pid>"), so that finding
// by name sees only ours.
class SuiteFolder {
public:
    SuiteFolder() : folder_("nuv-suite") {
        name_ = "Nuv Probe " + std::to_string(::getpid());
        identifier_ = "com.nuv.Probe" + std::to_string(::getpid());
        fs::copy_file(BuiltApplications / "nuv-open", launcher());
        bundle_ = makeBundle(folder_.path(), name_, identifier_);
    }

    // A copy of the test program as the bundle "<folder>/<name>.app".
    static fs::path makeBundle(const fs::path& folder, const std::string& name, const std::string& identifier) {
        const fs::path source = BuiltApplications / "Nuv Test App.app";
        const fs::path bundle = folder / (name + ".app");
        fs::create_directories(bundle / "Contents/MacOS");
        fs::create_directories(bundle / "Contents/Resources");
        fs::copy_file(source / "Contents/MacOS/Nuv Test App", bundle / "Contents/MacOS" / name);
        // The program finds the suite's libraries in its own bundle.
        fs::copy(source / "Contents/Frameworks", bundle / "Contents/Frameworks", fs::copy_options::recursive);
        fs::copy_file(source / "Contents/Resources/Deployment.plist", bundle / "Contents/Resources/Deployment.plist");
        writeText(bundle / "Contents/Info.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                  "<key>CFBundleIdentifier</key><string>" + identifier + "</string>"
                  "<key>CFBundleName</key><string>" + name + "</string>"
                  "<key>CFBundleExecutable</key><string>" + name + "</string>"
                  "</dict></plist>\n");
        return bundle;
    }

    fs::path launcher() const { return folder_.path() / "nuv-open"; }
    fs::path scratch(const std::string& file) const { return folder_.path() / file; }
    const fs::path& bundle() const { return bundle_; }
    fs::path executable() const { return bundle_ / "Contents/MacOS" / name_; }
    const std::string& name() const { return name_; }
    const std::string& identifier() const { return identifier_; }

private:
    nuv::testing::TemporaryDirectory folder_;
    std::string name_, identifier_;
    fs::path bundle_;
};

class RunningApplicationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A program that outlives a failed test ends by itself.
        setenv("NUV_TEST_APP_LIFETIME_MS", "60000", 1);
    }
    void TearDown() override {
        // Whatever the launcher started is ours to end.
        for (const auto& app : apps_.runningApplications())
            if (app.localizedName == suite_.name()) apps_.terminate(app);
        waitUntil([&] { return withName(suite_.name()).empty(); }, 5s);
    }

    std::vector<RunningApplication> withName(const std::string& name) {
        std::vector<RunningApplication> found;
        for (auto& app : apps_.runningApplications())
            if (app.localizedName == name) found.push_back(app);
        return found;
    }

    ChildOutput runLauncher(const std::vector<std::string>& arguments) {
        return runChild(suite_.launcher(), arguments, 20s);
    }

    SuiteFolder suite_;
    ProcRunningApplications apps_{suite_.launcher()};
};

TEST_F(RunningApplicationsTest, LaunchedBundleFinishesLaunchingIsFoundAndQuits) {
    const LaunchOutput launch = apps_.openApplication(suite_.bundle());
    ASSERT_TRUE(launch.started) << launch.errorOutput;
    EXPECT_EQ(launch.exitStatus, 0) << launch.errorOutput;
    EXPECT_EQ(launch.output, "");
    EXPECT_EQ(launch.errorOutput, "");

    // Finished launching once it owns its identifier.
    ASSERT_TRUE(waitUntil([&] {
        auto found = apps_.runningApplicationsWithBundleIdentifier(suite_.identifier());
        return !found.empty() && apps_.isFinishedLaunching(found.front());
    }));
    const RunningApplication byIdentifier = apps_.runningApplicationsWithBundleIdentifier(suite_.identifier()).front();
    EXPECT_EQ(byIdentifier.bundlePath, suite_.bundle());
    EXPECT_EQ(byIdentifier.localizedName, suite_.name());

    // Launched detached: not our child, in a session of its own.
    EXPECT_NE(::getppid(), byIdentifier.processIdentifier);
    EXPECT_EQ(::getsid(byIdentifier.processIdentifier), byIdentifier.processIdentifier);

    // The launcher leaves a running program as it is: by path and by identifier.
    EXPECT_EQ(apps_.openApplication(suite_.bundle()).exitStatus, 0);
    EXPECT_EQ(runLauncher({"-b", suite_.identifier()}).exitStatus, 0);
    bustest::pump(500ms);
    ASSERT_EQ(withName(suite_.name()).size(), 1u);

    // Found by its executable's name; finished because it owns its name.
    const RunningApplication byName = withName(suite_.name()).front();
    EXPECT_EQ(byName.processIdentifier, byIdentifier.processIdentifier);
    EXPECT_EQ(byName.bundleIdentifier, suite_.identifier());
    EXPECT_TRUE(apps_.isFinishedLaunching(byName));

    EXPECT_TRUE(apps_.terminate(byName));
    // Gone: no longer listed, and ended (reaped, or a zombie) rather than
    // still on its way out (its executable link goes before its exit ends).
    EXPECT_TRUE(waitUntil([&] { return withName(suite_.name()).empty() && hasEnded(byName.processIdentifier); }));
    EXPECT_FALSE(apps_.isFinishedLaunching(byName));
    EXPECT_FALSE(apps_.terminate(byName)) << "a process that is gone is not signalled";
    EXPECT_THAT(apps_.runningApplicationsWithBundleIdentifier(suite_.identifier()), IsEmpty());
}

TEST_F(RunningApplicationsTest, StartingProgramIsNotFinishedUntilItOwnsItsName) {
    Child child(suite_.executable(), {"--claim-after", "1500"}, suite_.scratch("starting.err"));
    ASSERT_GT(child.pid(), 0);
    auto listed = apps_.runningApplicationsWithBundleIdentifier(suite_.identifier());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.front().processIdentifier, child.pid());
    EXPECT_FALSE(apps_.isFinishedLaunching(listed.front()));
    // The bus names no owner while it starts; once it claims, the owner is it.
    EXPECT_FALSE(apps_.applicationOwningBundleIdentifier(suite_.identifier()));
    EXPECT_TRUE(waitUntil([&] { return apps_.isFinishedLaunching(listed.front()); }));
    const auto owner = apps_.applicationOwningBundleIdentifier(suite_.identifier());
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->processIdentifier, child.pid());
    EXPECT_EQ(owner->localizedName, suite_.name());
    EXPECT_EQ(owner->bundleIdentifier, suite_.identifier());
}

TEST_F(RunningApplicationsTest, SecondInstanceExitsAtOnce) {
    Child first(suite_.executable(), {}, suite_.scratch("first.err"));
    ASSERT_TRUE(waitUntil([&] { return ProcRunningApplications::ownerProcess(suite_.identifier()) == first.pid(); }));
    Child second(suite_.executable(), {}, suite_.scratch("second.err"));
    EXPECT_EQ(second.waitExit(20s), 0);
    EXPECT_THAT(second.errorOutput(), HasSubstr("already runs"));
    EXPECT_EQ(ProcRunningApplications::ownerProcess(suite_.identifier()), first.pid());
    EXPECT_FALSE(first.waitExit(0ms).has_value());
}

TEST_F(RunningApplicationsTest, LauncherFindsBundlesByIdentifierBesideItAndInLocalApplications) {
    // One in the local Applications folder of this sandbox.
    const fs::path local = XdgFolders().localApplications();
    const std::string localName = suite_.name() + " Local";
    SuiteFolder::makeBundle(local, localName, suite_.identifier() + ".Local");
    ChildOutput result = runLauncher({"-b", suite_.identifier() + ".Local"});
    EXPECT_EQ(result.exitStatus, 0) << result.errorOutput;
    EXPECT_TRUE(waitUntil([&] { return withName(localName).size() == 1; }));
    for (const auto& app : withName(localName)) apps_.terminate(app);

    // Identifiers are compared exactly.
    result = runLauncher({"-b", "COM.nuv.Probe" + std::to_string(::getpid())});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_THAT(result.errorOutput, HasSubstr("no application with the bundle identifier"));

    result = runLauncher({suite_.scratch("Missing.app").string()});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_THAT(result.errorOutput, HasSubstr("not an application bundle"));

    EXPECT_EQ(runLauncher({}).exitStatus, 2);
    EXPECT_EQ(runLauncher({"-b"}).exitStatus, 2);
    EXPECT_TRUE(waitUntil([&] { return withName(localName).empty(); }));
}

TEST_F(RunningApplicationsTest, NamesWithoutProgramsAndAMissingLauncher) {
    EXPECT_TRUE(withName("No Such Program " + std::to_string(::getpid())).empty());
    EXPECT_THAT(apps_.runningApplicationsWithBundleIdentifier("com.nuv.NoSuchProgram"), IsEmpty());
    EXPECT_THAT(apps_.runningApplicationsWithBundleIdentifier(""), IsEmpty());
    EXPECT_FALSE(apps_.applicationOwningBundleIdentifier("com.nuv.NoSuchProgram"));
    EXPECT_FALSE(apps_.applicationOwningBundleIdentifier(""));

    // This test binary lies in no bundle: it counts as finished at once.
    auto self = ProcRunningApplications::applicationOfProcess(::getpid());
    ASSERT_TRUE(self);
    EXPECT_TRUE(self->bundleIdentifier.empty());
    EXPECT_TRUE(apps_.isFinishedLaunching(*self));

    ProcRunningApplications noLauncher(suite_.scratch("no-such-launcher"));
    const LaunchOutput launch = noLauncher.openApplication(suite_.bundle());
    EXPECT_FALSE(launch.started);
    EXPECT_THAT(launch.errorOutput, HasSubstr("no-such-launcher"));
}

// The same program runs in another session of the user (its own bus) and
// started first: this session's instance still comes first by name.
TEST_F(RunningApplicationsTest, ThisSessionsProgramComesBeforeAnotherSessionsOfTheSameName) {
    ASSERT_EQ(ProcRunningApplications::ownerProcess(suite_.identifier()), 0);  // this process is on its bus now
    const std::string otherBus = "unix:path=" + suite_.scratch("other-bus").string();
    Child bus("/usr/bin/dbus-daemon", {"--session", "--nofork", "--address=" + otherBus}, suite_.scratch("bus.err"));
    ASSERT_TRUE(waitUntil([&] { return fs::exists(suite_.scratch("other-bus")); }));
    const std::string ours = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("DBUS_SESSION_BUS_ADDRESS", otherBus.c_str(), 1);
    Child other(suite_.executable(), {}, suite_.scratch("other.err"));
    setenv("DBUS_SESSION_BUS_ADDRESS", ours.c_str(), 1);
    // The other one has finished its start-up: it owns its name on its bus.
    QDBusConnection otherConnection = QDBusConnection::connectToBus(QString::fromStdString(otherBus), "other-session");
    ASSERT_TRUE(otherConnection.isConnected());
    ASSERT_TRUE(waitUntil([&] {
        return otherConnection.interface()->isServiceRegistered(QString::fromStdString(suite_.identifier())).value();
    }, 20s));
    Child mine(suite_.executable(), {}, suite_.scratch("mine.err"));
    ASSERT_TRUE(waitUntil([&] { return ProcRunningApplications::ownerProcess(suite_.identifier()) == mine.pid(); }));

    const auto named = withName(suite_.name());
    ASSERT_EQ(named.size(), 2u);
    EXPECT_EQ(named[0].processIdentifier, mine.pid());
    EXPECT_TRUE(apps_.isFinishedLaunching(named[0]));
    EXPECT_EQ(named[1].processIdentifier, other.pid());
    EXPECT_FALSE(apps_.isFinishedLaunching(named[1]));
}

// Two instances start together: the one that loses the claim at the end of
// start-up ends, and the winner keeps its name.
TEST_F(RunningApplicationsTest, InstanceThatLosesTheClaimAtTheEndOfStartUpEnds) {
    Child late(suite_.executable(), {"--claim-after", "800"}, suite_.scratch("late.err"));
    ASSERT_GT(late.pid(), 0);
    QtRunLoop runLoop;
    BusNotificationCenter winner(runLoop, "winner");
    // The late instance is past its start check once it is on the bus; if it
    // is not yet, it ends at that check instead, which is as right.
    waitUntil([&] {
        for (const auto& app : apps_.runningApplications())
            if (app.processIdentifier == late.pid()) return true;
        return false;
    }, 2s);
    bustest::pump(200ms);
    ASSERT_TRUE(winner.claimName(suite_.identifier()));
    EXPECT_EQ(late.waitExit(20s), 0) << late.errorOutput();
    EXPECT_THAT(late.errorOutput(), HasSubstr("already runs"));
    EXPECT_EQ(winner.nameOwner(suite_.identifier()), winner.uniqueName());
}

// The child's two streams are read together to their ends, and the time limit
// holds whatever the child does with them.
TEST(RunChildTest, ReadsBothStreamsToTheirEndsAndKeepsTheTimeLimit) {
    // Far more than a pipe holds, on both streams, written in turns.
    ChildOutput big = runChild("/bin/sh",
                               {"-c", "i=0; while [ $i -lt 2000 ]; do "
                                      "printf '%0100d\\n' $i; printf '%0100d\\n' $i >&2; i=$((i+1)); done"},
                               20s);
    EXPECT_TRUE(big.started);
    EXPECT_EQ(big.exitStatus, 0);
    EXPECT_FALSE(big.timedOut);
    EXPECT_EQ(big.output.size(), 2000u * 101u);
    EXPECT_EQ(big.errorOutput, big.output);

    struct Case {
        const char* what;
        const char* script;
    };
    for (const Case& c : {
             // closes its streams and lives on
             Case{"silent sleeper", "exec >/dev/null 2>&1; sleep 30"},
             // ignores SIGTERM
             Case{"stubborn", "trap '' TERM; echo started; while :; do sleep 1; done"},
             // leaves a descendant holding the streams
             Case{"descendant", "echo parent; sleep 5 & exit 0"},
         }) {
        SCOPED_TRACE(c.what);
        const auto start = std::chrono::steady_clock::now();
        ChildOutput out = runChild("/bin/sh", {"-c", c.script}, 300ms);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(out.started);
        EXPECT_TRUE(out.timedOut);
        EXPECT_LT(took, 10s);
    }

    ChildOutput missing = runChild("/nonexistent/program", {}, 1s);
    EXPECT_FALSE(missing.started);
}

// Output past the limit is not kept: the child is ended as on a time-out,
// whichever stream it fills and whether or not it minds SIGTERM.
TEST(RunChildTest, OutputPastTheLimitEndsTheChild) {
    constexpr std::size_t kLimit = 64 * 1024;
    for (const char* script : {"yes 0123456789", "yes 0123456789 >&2", "trap '' TERM; yes 0123456789"}) {
        SCOPED_TRACE(script);
        const auto start = std::chrono::steady_clock::now();
        ChildOutput out = runChild("/bin/sh", {"-c", script}, 20s, kLimit);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        EXPECT_TRUE(out.outputTooLarge);
        EXPECT_FALSE(out.timedOut);
        EXPECT_EQ(out.exitStatus, -1);
        EXPECT_EQ(std::max(out.output.size(), out.errorOutput.size()), kLimit);
        EXPECT_NE(out.error.message.find("passed 65536 bytes"), std::string::npos) << out.error.message;
    }
    // Output up to the limit is whole.
    ChildOutput exact = runChild("/bin/sh", {"-c", "head -c 65536 /dev/zero"}, 20s, kLimit);
    EXPECT_FALSE(exact.outputTooLarge);
    EXPECT_EQ(exact.exitStatus, 0);
    EXPECT_EQ(exact.output.size(), kLimit);
}

// Two programs on the bus: requests by bundle identifier, replies to the
// requester alone, and a receiver that checks who asks.
TEST_F(RunningApplicationsTest, RequestAndReplyBetweenTwoProcesses) {
    Child desktop(suite_.executable(),
                  {"--reply-to", "NuvEditLocalServerMessage", "--accept-from", "com.nuv.Nuv-Local-Com-Server"},
                  suite_.scratch("desktop.err"));
    ASSERT_TRUE(waitUntil([&] { return ProcRunningApplications::ownerProcess(suite_.identifier()) == desktop.pid(); }));

    QtRunLoop runLoop;
    BusNotificationCenter server(runLoop, "server"), bystander(runLoop, "bystander");
    std::vector<DistributedNotification> replies, overheard;
    for (const char* reply : {"Reply.refused", "Reply.accepted"}) {
        server.addObserver(reply, std::nullopt, [&](const DistributedNotification& n) { replies.push_back(n); });
        bystander.addObserver(reply, std::nullopt, [&](const DistributedNotification& n) { overheard.push_back(n); });
    }
    bystander.addObserver("NuvEditLocalServerMessage", std::nullopt,
                          [&](const DistributedNotification& n) { overheard.push_back(n); });

    const plist::Data body{'{', '}', '&'};
    // Refused: the server does not own its name yet.
    ASSERT_TRUE(server.postNotificationTo(suite_.identifier(), "NuvEditLocalServerMessage", "com.nuv.nuvlocalserver",
                                          {{"message", body}, {"callbackName", "Reply.refused"}}));
    ASSERT_TRUE(server.claimName("com.nuv.Nuv-Local-Com-Server"));
    ASSERT_TRUE(server.postNotificationTo(suite_.identifier(), "NuvEditLocalServerMessage", "com.nuv.nuvlocalserver",
                                          {{"message", body}, {"callbackName", "Reply.accepted"}}));
    ASSERT_TRUE(waitUntil([&] { return !replies.empty(); }));
    bustest::pump(200ms);

    ASSERT_EQ(replies.size(), 1u);
    const DistributedNotification& reply = replies.front();
    EXPECT_EQ(reply.name, "Reply.accepted");
    EXPECT_EQ(reply.userInfo.at("message"), plist::Value("echo:{}&"));  // text, not data
    EXPECT_EQ(reply.userInfo.at("messageKind"), plist::Value("data"));
    EXPECT_TRUE(reply.senderOwns(suite_.identifier()));
    EXPECT_THAT(overheard, IsEmpty());
    EXPECT_THAT(desktop.errorOutput(), HasSubstr("refused NuvEditLocalServerMessage"));
}

// A session bus that takes the connection and never answers (a wedged bus
// daemon at login) holds the launcher no longer than the bus probe's bound:
// it goes on as without a bus and starts the program.
TEST_F(RunningApplicationsTest, TheLauncherOnASessionBusThatNeverAnswersStillStartsTheProgram) {
    const fs::path socket = suite_.scratch("silent-bus");
    const testing::Listener silentBus(AF_UNIX, socket.string());
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        if (!std::string_view(*entry).starts_with("DBUS_SESSION_BUS_ADDRESS=")) environment.emplace_back(*entry);
    }
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + socket.string());
    const ChildOutput launch =
        runChild(suite_.launcher(), {"-b", suite_.identifier()}, 40s, kDefaultChildOutputLimit, environment);
    EXPECT_FALSE(launch.timedOut) << "the launcher waited on the silent bus";
    EXPECT_EQ(launch.exitStatus, 0) << launch.errorOutput;
    ASSERT_TRUE(waitUntil([&] { return !withName(suite_.name()).empty(); })) << "the program was not started";
    // It has the user's own address, not the one the launcher's probe put in
    // its own place: a bus that answers later is the program's.
    const auto started = withName(suite_.name());
    ASSERT_FALSE(started.empty()) << "the program ended before it was looked at";
    const auto startedEnvironment = readSmallFile("/proc/" + std::to_string(started.front().processIdentifier) + "/environ");
    ASSERT_TRUE(startedEnvironment);
    EXPECT_THAT(*startedEnvironment, HasSubstr(std::string("DBUS_SESSION_BUS_ADDRESS=unix:path=") + socket.string() + '\0'))
        << "the program was started with the probe's stand-in address";
}

// The socket of the test's own bus, from its "unix:path=" address.
std::optional<fs::path> ownBusSocket() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    std::string_view text = address ? address : "";
    if (!text.starts_with("unix:path=")) return std::nullopt;
    text.remove_prefix(std::string_view("unix:path=").size());
    return fs::path(text.substr(0, text.find(',')));
}

// The bus at `socket`, silent so far, answers: the socket becomes a link to
// the test's own bus.
void busAnswersAt(std::optional<testing::Listener>& silentBus, const fs::path& socket, const fs::path& ownBus) {
    silentBus.reset();
    fs::remove(socket);
    fs::create_symlink(ownBus, socket);
}

// A program started on a session bus that did not answer starts again
// through nuv-open once it answers, on the bus, and only once.
TEST_F(RunningApplicationsTest, AProgramStartedOnASilentBusStartsAgainOnceTheBusAnswers) {
    const auto ownBus = ownBusSocket();
    ASSERT_TRUE(ownBus) << "the test's bus has a socket path";
    const fs::path socket = suite_.scratch("late-bus");
    std::optional<testing::Listener> silentBus(std::in_place, AF_UNIX, socket.string());
    const std::string ours = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
    setenv("NUV_TEST_APP_BUS_RETRY_MS", "100", 1);
    Child first(suite_.executable(), {}, suite_.scratch("first.err"));
    setenv("DBUS_SESSION_BUS_ADDRESS", ours.c_str(), 1);
    unsetenv("NUV_TEST_APP_BUS_RETRY_MS");
    ASSERT_GT(first.pid(), 0);
    ASSERT_TRUE(waitUntil([&] { return first.errorOutput().find("without a session bus") != std::string::npos; }, 40s))
        << first.errorOutput();
    EXPECT_FALSE(first.waitExit(500ms)) << "it ended without a bus: " << first.errorOutput();

    busAnswersAt(silentBus, socket, *ownBus);
    EXPECT_TRUE(first.waitExit(30s)) << "it did not quit once the bus answered: " << first.errorOutput();
    EXPECT_THAT(first.errorOutput(), HasSubstr("quitting: the session bus answers now"));
    int owner = 0;
    ASSERT_TRUE(waitUntil([&] { return (owner = ProcRunningApplications::ownerProcess(suite_.identifier())) > 0; }, 30s))
        << "it did not start again on the bus";
    EXPECT_NE(owner, first.pid());
    bustest::pump(1500ms);
    EXPECT_EQ(ProcRunningApplications::ownerProcess(suite_.identifier()), owner);
    EXPECT_EQ(withName(suite_.name()).size(), 1u) << "it started again more than once";
}

}  // namespace
}  // namespace nuv

namespace nuv {
namespace {

// The watch itself, in this process: looks at a silent bus again and again,
// each look bounded, without quitting; once the bus answers, quits only at a
// quiet point, and once.
TEST(SessionBusReturnTest, LooksAgainWithinItsBoundAndQuitsOnceTheBusAnswersAndNothingIsUnderWay) {
    const auto ownBus = ownBusSocket();
    ASSERT_TRUE(ownBus) << "the test's bus has a socket path";
    Platform::setRunLoop(std::make_shared<QtRunLoop>());
    testing::TemporaryDirectory folder("nuv-bus-return");
    const fs::path socket = folder.path() / "late-bus";
    std::optional<testing::Listener> silentBus(std::in_place, AF_UNIX, socket.string());
    bool quiet = false;  // an opening is under way
    std::vector<std::string> quits;
    SessionBusReturn watch(
        "unix:path=" + socket.string(), [&] { return quiet; }, [&](const std::string& why) { quits.push_back(why); },
        {.interval = 50ms, .bound = 200ms});

    // A bus that never answers: look after look, each given up at its bound.
    EXPECT_TRUE(waitUntil([&] { return silentBus->connections() >= 3; }, 10s)) << silentBus->connections();
    quiet = true;
    bustest::pump(300ms);
    EXPECT_FALSE(watch.answered());
    EXPECT_THAT(quits, IsEmpty());

    // It answers while an opening is under way: the quit waits for it.
    quiet = false;
    busAnswersAt(silentBus, socket, *ownBus);
    ASSERT_TRUE(waitUntil([&] { return watch.answered(); }, 10s));
    bustest::pump(1500ms);
    EXPECT_THAT(quits, IsEmpty()) << "it quit while an opening was under way";
    quiet = true;
    EXPECT_TRUE(waitUntil([&] { return !quits.empty(); }, 5s));
    bustest::pump(1500ms);
    ASSERT_EQ(quits.size(), 1u);
    EXPECT_THAT(quits.front(), HasSubstr("the session bus answers now"));
}

// A bundle whose executable is a script that records its arguments, its
// session and its open descriptors, then lingers a little.
fs::path makeRecordingBundle(const fs::path& folder, const fs::path& record) {
    const fs::path bundle = folder / "Recorder.app";
    writeText(bundle / "Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>CFBundleIdentifier</key><string>com.nuv.Recorder</string>"
              "<key>CFBundleExecutable</key><string>Recorder</string></dict></plist>\n");
    const fs::path script = bundle / "Contents/MacOS/Recorder";
    writeText(script, "#!/bin/sh\n"
                      "{ for a in \"$@\"; do printf 'arg:%s\\n' \"$a\"; done\n"
                      "  printf 'sid:%s\\n' \"$(ps -o sid= -p $$ | tr -d ' ')\"\n"
                      "  printf 'pid:%s\\n' $$\n"
                      "  printf 'fds:%s\\n' \"$(for f in /proc/$$/fd/*; do readlink $f; done | tr '\\n' ' ')\"\n"
                      "  printf 'stdin:%s\\n' \"$(readlink /proc/$$/fd/0)\"\n"
                      "} > '" + record.string() + ".tmp'\n"
                      "mv '" + record.string() + ".tmp' '" + record.string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    return bundle;
}

TEST(DetachedLaunchTest, StartsTheExecutableDetachedWithItsArguments) {
    testing::TemporaryDirectory folder("nuv-launch");
    const fs::path record = folder.path() / "record.txt";
    const fs::path bundle = makeRecordingBundle(folder.path(), record);
    // A descriptor of ours that a careless spawn would hand on.
    const int marker = ::open((folder.path() / "inherit-marker").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(marker, 0);
    ProcRunningApplications applications;
    Error error;
    const bool launched = applications.launchApplication(bundle, {"-silent", "two words"}, &error);
    ::close(marker);
    ASSERT_TRUE(launched) << error.message;
    ASSERT_TRUE(waitUntil([&] { return fs::exists(record); }, 10s));
    std::ifstream in(record);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_THAT(text, HasSubstr("arg:-silent\narg:two words\nsid:"));
    EXPECT_THAT(text, HasSubstr("stdin:/dev/null"));
    // A session of its own: the session leader is the script itself.
    const auto sid = text.substr(text.find("sid:") + 4, text.find('\n', text.find("sid:")) - text.find("sid:") - 4);
    const auto pid = text.substr(text.find("pid:") + 4, text.find('\n', text.find("pid:")) - text.find("pid:") - 4);
    EXPECT_EQ(sid, pid);
    EXPECT_NE(sid, std::to_string(::getsid(0)));
    // Nothing of ours is inherited.
    EXPECT_THAT(text, HasSubstr("fds:"));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("inherit-marker"))) << text;

    // The child is reaped: no zombie of it remains once it has ended.
    const int child = std::stoi(pid);
    EXPECT_TRUE(waitUntil([&] {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        return !stat.good();
    }, 10s));
}

TEST(DetachedLaunchTest, ABundleWithoutItsExecutableIsAnError) {
    testing::TemporaryDirectory folder("nuv-launch");
    const fs::path bundle = makeRecordingBundle(folder.path(), folder.path() / "r");
    fs::remove(bundle / "Contents/MacOS/Recorder");
    ProcRunningApplications applications;
    Error error;
    EXPECT_FALSE(applications.launchApplication(bundle, {"-silent"}, &error));
    EXPECT_EQ(error.domain, "NSPOSIXErrorDomain");
    EXPECT_FALSE(applications.launchApplication(folder.path() / "Missing.app", {}, &error));
    // A link in place of the executable is not started.
    fs::create_symlink("/bin/true", bundle / "Contents/MacOS/Recorder");
    EXPECT_FALSE(applications.launchApplication(bundle, {}, &error));
}

}  // namespace
}  // namespace nuv
