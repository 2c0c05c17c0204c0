/*
 * Tests BusNotificationCenter over a real session bus. Each test makes three centers in one
 * process, each with a bus connection of its own, all on one QtRunLoop that the bustest helpers
 * pump while waiting. The cases cover the kinds of values in user information, object filters,
 * posts targeted at owned names, a single subscription for every name, nested holds, posts from
 * other threads, a Qt bus thread's signal stack, and behaviour with no bus in a child process. The
 * last two tests drive FakeNotificationBus with a ManualRunLoop to show that the in-process fake
 * routes and holds the same way.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QThread>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/DistributedNotificationCenter.h"
#include "platform/Error.h"
#include "platform/linux/BusNotificationCenter.h"
#include "platform/linux/QtRunLoop.h"
#include "platform/testing/FakeDistributedNotificationCenter.h"
#include "platform/testing/ManualRunLoop.h"
#include "platform/testing/TestFolders.h"
#include "platform/tests/BusTestSupport.h"

namespace nuv {
namespace {

using namespace std::chrono_literals;
using bustest::waitUntil;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Registers the QtApplication environment before any test runs, so an application object exists
// for the Qt run loop and bus; the pointer is kept only so the registration runs at static
// initialisation.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new bustest::QtApplication);

// Everything one observer received.
struct Inbox {
    std::vector<DistributedNotification> received;
    // The callback captures this, so the Inbox must outlive every delivery to it; notifications
    // are appended in delivery order.
    DistributedNotificationCenter::Callback callback() {
        return [this](const DistributedNotification& n) { received.push_back(n); };
    }
    std::vector<std::string> objects() const {
        std::vector<std::string> out;
        for (const auto& n : received) out.push_back(n.object);
        return out;
    }
};

// Three programs in one process: each center has a bus connection of its own.
class BusNotificationTest : public ::testing::Test {
protected:
    // Each connection name carries its role and the test name. The ASSERT stops the test at once
    // when no session bus gave the first center a unique name.
    void SetUp() override {
        runLoop_ = std::make_shared<QtRunLoop>();
        for (const char* name : {"server", "desktop", "bystander"})
            centers_.push_back(std::make_unique<BusNotificationCenter>(*runLoop_, name + std::string("-") +
                ::testing::UnitTest::GetInstance()->current_test_info()->name()));
        ASSERT_FALSE(server().uniqueName().empty()) << "no session bus";
    }
    void TearDown() override {
        // The centers were built on *runLoop_, so they go first.
        centers_.clear();
        runLoop_.reset();
    }

    BusNotificationCenter& server() { return *centers_[0]; }
    BusNotificationCenter& desktop() { return *centers_[1]; }
    BusNotificationCenter& bystander() { return *centers_[2]; }

    std::shared_ptr<QtRunLoop> runLoop_;
    std::vector<std::unique_ptr<BusNotificationCenter>> centers_;
};

TEST_F(BusNotificationTest, UserInformationKeepsTheKindOfEveryValue) {
    Inbox inbox;
    desktop().addObserver("Kinds", std::nullopt, inbox.callback());
    // 1700000000 seconds plus 123456 microseconds; the equality check further down shows that the
    // fractional microseconds survive the trip.
    const plist::Date date = plist::Date(std::chrono::microseconds(1700000000123456));
    const plist::Dictionary userInfo{
        {"message", plist::Data{'{', '"', 'a', '"', ':', 0, 0xFF, '}'}},  // bytes, NUL and all
        {"callbackName", "NuvLocalServerNUVHTTPConnection0x7f00"},
        {"empty", ""},
        {"count", 42},
        {"ratio", 0.25},
        {"flag", true},
        {"when", date},
        {"list", plist::Array{"a", 1, plist::Data{1, 2}}},
        {"nested", plist::Dictionary{{"inner", "x"}, {"bytes", plist::Data{}}}},
    };
    Error error;
    ASSERT_TRUE(server().postNotification("Kinds", "com.nuv.nuvlocalserver", userInfo, &error))
        << error.description();
    ASSERT_TRUE(waitUntil([&] { return !inbox.received.empty(); }));
    const DistributedNotification& got = inbox.received.front();
    EXPECT_EQ(got.name, "Kinds");
    EXPECT_EQ(got.object, "com.nuv.nuvlocalserver");
    // One equality covers every entry, so a value that changed kind, such as a string arriving as
    // Data, fails here as well.
    EXPECT_EQ(got.userInfo, userInfo);
    EXPECT_TRUE(got.userInfo.at("message").is(plist::Kind::Data));
    EXPECT_TRUE(got.userInfo.at("callbackName").is(plist::Kind::String));
    EXPECT_EQ(got.sender, server().uniqueName());
}

// A nullopt object matches any object, a string matches only an equal object, and "" matches only
// posts made with an empty object. So the three posts give 3, 1 and 1 deliveries, and an observer
// of another name gets none.
TEST_F(BusNotificationTest, ObjectFilterAndAbsentObject) {
    Inbox any, fromServer, withoutObject;
    desktop().addObserver("Request", std::nullopt, any.callback());
    desktop().addObserver("Request", "com.nuv.nuvlocalserver", fromServer.callback());
    desktop().addObserver("Request", "", withoutObject.callback());
    Inbox otherName;
    desktop().addObserver("Other", std::nullopt, otherName.callback());

    server().postNotification("Request", "com.nuv.nuvlocalserver", {});
    server().postNotification("Request", "someone.else", {});
    server().postNotification("Request", "", {});
    ASSERT_TRUE(waitUntil([&] { return any.received.size() == 3; }));
    // The extra pump after the wait gives any stray or duplicate delivery time to show up before
    // the counts are checked.
    bustest::pump(100ms);
    EXPECT_EQ(any.objects(), (std::vector<std::string>{"com.nuv.nuvlocalserver", "someone.else", ""}));
    EXPECT_EQ(fromServer.objects(), (std::vector<std::string>{"com.nuv.nuvlocalserver"}));
    EXPECT_EQ(withoutObject.objects(), (std::vector<std::string>{""}));
    EXPECT_THAT(otherName.received, IsEmpty());
}

TEST_F(BusNotificationTest, TargetedPostsReachTheOwnerAloneAndCarryTheSendersNames) {
    ASSERT_TRUE(desktop().claimName("com.nuv.Nuv-Edit"));
    ASSERT_TRUE(server().claimName("com.nuv.Nuv-Local-Com-Server"));
    Error error;
    // A name already owned is refused at once rather than queued, so the desktop stays its owner.
    EXPECT_FALSE(bystander().claimName("com.nuv.Nuv-Edit", &error));  // never queued
    EXPECT_EQ(desktop().nameOwner("com.nuv.Nuv-Edit"), desktop().uniqueName());

    Inbox atDesktop, atBystander, replyAtServer, replyAtBystander;
    desktop().addObserver("NuvEditLocalServerMessage", std::nullopt, atDesktop.callback());
    bystander().addObserver("NuvEditLocalServerMessage", std::nullopt, atBystander.callback());
    server().addObserver("Reply", std::nullopt, replyAtServer.callback());
    bystander().addObserver("Reply", std::nullopt, replyAtBystander.callback());

    // A request to one program by its bundle identifier.
    ASSERT_TRUE(server().postNotificationTo("com.nuv.Nuv-Edit", "NuvEditLocalServerMessage",
                                            "com.nuv.nuvlocalserver", {{"callbackName", "Reply"}}));
    ASSERT_TRUE(waitUntil([&] { return !atDesktop.received.empty(); }));
    const DistributedNotification request = atDesktop.received.front();
    // senderOwns looks at the names the sender owned, so the server answers for its own name and
    // not for the desktop's.
    EXPECT_TRUE(request.senderOwns("com.nuv.Nuv-Local-Com-Server"));
    EXPECT_FALSE(request.senderOwns("com.nuv.Nuv-Edit"));

    // The reply to the requester's unique name.
    ASSERT_TRUE(desktop().postNotificationTo(request.sender, "Reply", "", {{"message", "{}"}}));
    ASSERT_TRUE(waitUntil([&] { return !replyAtServer.received.empty(); }));
    EXPECT_TRUE(replyAtServer.received.front().senderOwns("com.nuv.Nuv-Edit"));

    // A post to a name nobody owns goes nowhere.
    EXPECT_TRUE(server().postNotificationTo("com.nuv.Nobody", "Reply", "", {}));
    bustest::pump(200ms);
    EXPECT_THAT(atBystander.received, IsEmpty());
    EXPECT_THAT(replyAtBystander.received, IsEmpty());
    EXPECT_EQ(replyAtServer.received.size(), 1u);
}

// One subscription for every name: observers come and go without the bus,
// each notification reaches its observers once, and the owners are followed.
TEST_F(BusNotificationTest, OneSubscriptionForEveryName) {
    Inbox early, reply, gone;
    server().addObserver("Early", std::nullopt, early.callback());  // made before the switch
    server().subscribeToEveryName();
    // Before anyone claims the name, the followed owner is the empty string.
    EXPECT_EQ(server().followedNameOwner("com.nuv.Nuv-Edit"), std::string());
    ASSERT_TRUE(desktop().claimName("com.nuv.Nuv-Edit"));
    // The server learns the new owner from the bus without asking, so this waits for it to arrive.
    ASSERT_TRUE(waitUntil([&] { return server().followedNameOwner("com.nuv.Nuv-Edit") == desktop().uniqueName(); }));

    server().addObserver("Reply", std::nullopt, reply.callback());
    // Added and removed at once, so the later "Gone" post must reach no one.
    server().removeObserver(server().addObserver("Gone", std::nullopt, gone.callback()));
    const std::string to = server().uniqueName();
    // A targeted post of a name nobody observes succeeds and is simply not delivered.
    ASSERT_TRUE(desktop().postNotificationTo(to, "Unobserved", "", {}));
    ASSERT_TRUE(desktop().postNotificationTo(to, "Gone", "", {}));
    ASSERT_TRUE(desktop().postNotificationTo(to, "Reply", "targeted", {{"message", "{}"}}));
    ASSERT_TRUE(desktop().postNotification("Reply", "to everyone", {}));
    ASSERT_TRUE(desktop().postNotification("Early", "early", {}));
    // "Reply" arrives twice, once targeted and once broadcast; the observer added before
    // subscribeToEveryName still gets its post.
    ASSERT_TRUE(waitUntil([&] { return reply.received.size() == 2 && early.received.size() == 1; }));
    bustest::pump(200ms);
    EXPECT_THAT(reply.objects(), ElementsAre("targeted", "to everyone"));
    EXPECT_TRUE(reply.received.front().senderOwns("com.nuv.Nuv-Edit"));
    EXPECT_THAT(early.objects(), ElementsAre("early"));
    EXPECT_THAT(gone.received, IsEmpty());

    // Ending the desktop's connection releases its name, so the followed owner goes back to empty.
    centers_[1].reset();  // the desktop program ends
    ASSERT_TRUE(waitUntil([&] { return server().followedNameOwner("com.nuv.Nuv-Edit") == std::string(); }));
}

// senderNames reflect what the sender owned when it posted: the post before the claim lacks the
// name, the one after has it.
TEST_F(BusNotificationTest, SenderNamesFollowOwnershipChanges) {
    Inbox inbox;
    desktop().addObserver("Ping", std::nullopt, inbox.callback());
    server().postNotification("Ping", "before", {});
    ASSERT_TRUE(server().claimName("com.nuv.Claimed"));
    server().postNotification("Ping", "owning", {});
    ASSERT_TRUE(waitUntil([&] { return inbox.received.size() == 2; }));
    EXPECT_FALSE(inbox.received[0].senderOwns("com.nuv.Claimed"));
    EXPECT_THAT(inbox.received[1].senderNames, ElementsAre("com.nuv.Claimed"));
}

// Holds nest: two holds need two releases. Posts made meanwhile are kept and delivered in order
// before the later "4".
TEST_F(BusNotificationTest, HeldDeliveriesWaitAndComeInOrder) {
    Inbox inbox;
    const auto id = desktop().addObserver("Step", std::nullopt, inbox.callback());
    desktop().hold();
    desktop().hold();  // nested
    for (const char* step : {"1", "2", "3"}) server().postNotification("Step", step, {});
    bustest::pump(300ms);
    EXPECT_THAT(inbox.received, IsEmpty());
    desktop().release();
    bustest::pump(100ms);
    EXPECT_THAT(inbox.received, IsEmpty()) << "one hold is still on";
    desktop().release();
    server().postNotification("Step", "4", {});
    ASSERT_TRUE(waitUntil([&] { return inbox.received.size() == 4; }));
    EXPECT_EQ(inbox.objects(), (std::vector<std::string>{"1", "2", "3", "4"}));

    // Once the observer is removed, "5" reaches nobody and the count stays at 4.
    desktop().removeObserver(id);
    server().postNotification("Step", "5", {});
    bustest::pump(200ms);
    EXPECT_EQ(inbox.received.size(), 4u);
}

TEST_F(BusNotificationTest, PostsFromAnotherThreadAreDeliveredOnTheMainThreadInOrder) {
    const auto mainThread = std::this_thread::get_id();
    std::vector<std::string> objects;
    bool offMain = false;
    // offMain stays true once any call runs off the thread that runs the test.
    desktop().addObserver("Threaded", std::nullopt, [&](const DistributedNotification& n) {
        offMain = offMain || std::this_thread::get_id() != mainThread;
        objects.push_back(n.object);
    });
    // Twenty posts from a second thread; they must arrive on the main thread and in the order 0 to
    // 19.
    std::thread poster([&] {
        for (int i = 0; i < 20; ++i) server().postNotification("Threaded", std::to_string(i), {});
    });
    poster.join();
    ASSERT_TRUE(waitUntil([&] { return objects.size() == 20; }));
    EXPECT_FALSE(offMain);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(objects[static_cast<std::size_t>(i)], std::to_string(i));
}

// Without a session bus the center stays usable and says why it cannot post.
// It runs in a fresh process: the bus library reads the address only once.
int withoutBus() {
    // The address is set before any connection exists, pointing at a socket path that cannot
    // exist.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    QtRunLoop runLoop;
    BusNotificationCenter center(runLoop, "nobus");
    Error error;
    // Each expectation that fails adds one, so 0 means every check held; bools convert to 0 or 1.
    int faults = 0;
    faults += center.postNotification("X", "", {}, &error);
    // The error message must say why posting failed.
    faults += error.message.find("not available") == std::string::npos;
    faults += center.claimName("com.nuv.X", &error);
    faults += !center.uniqueName().empty();
    faults += !center.nameOwner("com.nuv.X").empty();
    // Adding an observer without a bus must neither throw nor crash.
    center.addObserver("X", std::nullopt, [](const DistributedNotification&) {});
    return faults;
}

// Qt reads the bus on a thread it starts itself; a center gives that thread
// its crash-report signal stack. (A sanitizer build gives every thread one.)
TEST_F(BusNotificationTest, QtsBusThreadGetsASignalStackOfItsOwn) {
    // The center is made first, so its setup has run before the check on the bus thread.
    BusNotificationCenter center(*runLoop_);
    QObject* onBusThread = QDBusConnection::sessionBus().interface();
    ASSERT_NE(onBusThread, nullptr);
    bool otherThread = false, hasStack = false;
    // BlockingQueuedConnection runs the lambda on the thread of onBusThread and waits for it, so
    // the captured locals are still alive while it writes them.
    QMetaObject::invokeMethod(
        onBusThread,
        [&] {
            otherThread = QThread::currentThread() != QCoreApplication::instance()->thread();
            stack_t current {};
            // Passing nullptr only queries the current alternate stack; SS_DISABLE unset means one
            // is installed.
            hasStack = ::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE);
        },
        Qt::BlockingQueuedConnection);
    EXPECT_TRUE(otherThread);
    EXPECT_TRUE(hasStack);
}

TEST(BusNotificationWithoutBus, PostsAndClaimsFail) {
    // The threadsafe style runs the death test in a freshly started copy of the test binary, so
    // the bus library there has not read an address yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // std::_Exit skips destructors and exit handlers, and the exit code is the fault count, so
    // only 0 passes.
    EXPECT_EXIT(std::_Exit(withoutBus()), ::testing::ExitedWithCode(0), "");
}

// The in-process fake that other tests use behaves the same way.
TEST(FakeNotificationBusTest, RoutesByOwnerAndHoldsInOrder) {
    ManualRunLoop loop;
    auto bus = nuv::testing::FakeNotificationBus::make();
    auto server = bus->connect(loop), desktop = bus->connect(loop), bystander = bus->connect(loop);
    ASSERT_TRUE(desktop->claimName("com.nuv.Nuv-Edit"));
    EXPECT_FALSE(bystander->claimName("com.nuv.Nuv-Edit"));
    Inbox atDesktop, atBystander;
    desktop->addObserver("Req", "obj", atDesktop.callback());
    bystander->addObserver("Req", std::nullopt, atBystander.callback());

    desktop->hold();
    // Of the three posts, the second has object "other", which the desktop's "obj" filter drops.
    // The first, to the owned name, and the third, to the unique name, both arrive: n 1 and 3.
    server->postNotificationTo("com.nuv.Nuv-Edit", "Req", "obj", {{"n", 1}});
    server->postNotificationTo("com.nuv.Nuv-Edit", "Req", "other", {{"n", 2}});
    server->postNotificationTo(desktop->uniqueName(), "Req", "obj", {{"n", 3}});
    // runPending while held delivers nothing; the next one after release delivers both, in order.
    loop.runPending();
    EXPECT_THAT(atDesktop.received, IsEmpty());
    desktop->release();
    loop.runPending();
    ASSERT_EQ(atDesktop.received.size(), 2u);
    EXPECT_EQ(atDesktop.received[0].userInfo.at("n"), plist::Value(1));
    EXPECT_EQ(atDesktop.received[1].userInfo.at("n"), plist::Value(3));
    EXPECT_EQ(atDesktop.received[0].sender, server->uniqueName());
    EXPECT_THAT(atBystander.received, IsEmpty());

    // A broadcast reaches the bystander, while the three targeted posts never did.
    server->postNotification("Req", "obj", {});
    loop.runPending();
    EXPECT_EQ(atBystander.received.size(), 1u);
    // posted() counts every post, including the filtered one: three targeted and one broadcast
    // make 4.
    EXPECT_EQ(bus->posted().size(), 4u);
    desktop.reset();  // leaving the bus releases its names
    EXPECT_EQ(bus->ownerOf("com.nuv.Nuv-Edit"), "");
}

// A modal prompt opened by an observer holds what arrives meanwhile; the
// held notifications follow in order once it closes, never during it.
TEST(NotificationDispatcherTest, HoldTakenInsideACallbackStopsDeliveryUntilReleased) {
    ManualRunLoop loop;
    auto bus = nuv::testing::FakeNotificationBus::make();
    auto server = bus->connect(loop), desktop = bus->connect(loop);
    std::vector<int> seen;
    // The first callback takes a hold while it runs, so 2 and 3, already queued, must wait.
    desktop->addObserver("Req", std::nullopt, [&](const DistributedNotification& n) {
        const int k = static_cast<int>(*n.userInfo.at("n").integer());
        seen.push_back(k);
        if (k == 1) desktop->hold();  // the prompt opens
    });
    for (int k = 1; k <= 3; ++k) server->postNotification("Req", "", {{"n", k}});
    // runPending stops delivering once the hold is taken, leaving only 1 seen.
    loop.runPending();
    EXPECT_EQ(seen, (std::vector<int>{1}));
    desktop->release();  // the prompt closes
    desktop->release();  // an unmatched release changes nothing
    server->postNotification("Req", "", {{"n", 4}});
    loop.runPending();
    // After the release, the held 2 and 3 arrive before the later 4.
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace nuv
