/*
 * Tests the shell services that other code reaches through Platform: alerts and consent prompts
 * queued onto the main loop, user notifications posted from the caller's thread, transfer changes
 * forwarded in order, and the watcher table and processing list under concurrent use. The fixture
 * resets Platform and installs a manual run loop plus recording presenters, so a test sees nothing
 * the loop should run until it calls runPending. The fixture resets Platform again in TearDown, so
 * the shared instances carry no presenters into the next test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "Lirvane/Shell/LirvaneAppDelegate.h"
#include "Lirvane/Shell/NUVAlertMessages.h"
#include "Lirvane/Shell/NUVDataTransfers.h"
#include "Lirvane/Shell/NUVUserNotifications.h"
#include "Lirvane/Shell/testing/RecordingPresenters.h"
#include "platform/Platform.h"
#include "platform/testing/FakeDistributedNotificationCenter.h"
#include "platform/testing/ManualRunLoop.h"
#include "platform/testing/MemoryPreferences.h"

namespace nuv {
namespace {

using testing::RecordingAlertPresenter;
using testing::RecordingSaveWatcher;
using testing::RecordingTransfersPresenter;
using testing::RecordingUserNotificationPresenter;
using namespace std::chrono_literals;

class ShellServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Reset comes first, so services left from an earlier test are dropped before the new ones
        // are set.
        Platform::reset();
        Platform::setPreferences(std::make_shared<MemoryPreferences>());
        Platform::setRunLoop(loop);
        Platform::set<AlertPresenter>(alerts);
        Platform::set<UserNotificationPresenter>(notifications);
        Platform::set<TransfersPresenter>(transfers);
    }
    void TearDown() override { Platform::reset(); }

    // Queued tasks run only when a test calls runPending.
    std::shared_ptr<ManualRunLoop> loop = std::make_shared<ManualRunLoop>();
    std::shared_ptr<RecordingAlertPresenter> alerts = std::make_shared<RecordingAlertPresenter>();
    std::shared_ptr<RecordingUserNotificationPresenter> notifications =
        std::make_shared<RecordingUserNotificationPresenter>();
    std::shared_ptr<RecordingTransfersPresenter> transfers =
        std::make_shared<RecordingTransfersPresenter>();
};

// Both alerts are queued, even the one raised on the main thread. runPending runs exactly those
// two in posting order, and the one raised on another thread is shown on the main thread.
TEST_F(ShellServicesTest, AlertsWaitForTheMainLoopEvenWhenPostedFromIt) {
    auto& messages = NUVAlertMessages::sharedInstance();
    EXPECT_EQ(&messages, &NUVAlertMessages::sharedInstance());
    messages.displayErrorWindowWithTitle("Unable to Save", "There was an error");
    std::thread([&] { messages.displayWarningWindowWithTitle("Conflict detected", "text"); }).join();
    EXPECT_TRUE(alerts->shown().empty());

    // runPending returns how many tasks it ran.
    EXPECT_EQ(loop->runPending(), 2u);
    auto shown = alerts->shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].kind, RecordingAlertPresenter::Shown::Error);
    EXPECT_EQ(shown[0].content.title, "Unable to Save");
    EXPECT_EQ(shown[0].content.message, "There was an error");
    // Icon name and accessibility identifier are filled in by the alert messages, not passed by
    // the caller.
    EXPECT_EQ(shown[0].content.iconName, "NuvEdit_Mac.icns");
    EXPECT_EQ(shown[0].content.accessibilityIdentifier, "NuvEditPromptDialog");
    EXPECT_EQ(shown[1].kind, RecordingAlertPresenter::Shown::Warning);
    EXPECT_EQ(shown[1].thread, std::this_thread::get_id());
}

// Each of the three choices is asked once on the main thread and once from another thread; only
// Approve grants.
TEST_F(ShellServicesTest, ConsentIsGrantedOnlyByApprove) {
    const std::pair<ConsentChoice, bool> cases[] = {
        {ConsentChoice::Approve, true}, {ConsentChoice::Deny, false}, {ConsentChoice::Closed, false}};
    for (auto [choice, granted] : cases) {
        alerts->answerConsentWith(choice);
        // On the main thread the prompt runs at once.
        EXPECT_EQ(NUVAlertMessages::sharedInstance().displayConsentWindowWithTitle("t", "m"), granted);
        // Elsewhere the caller waits until the main thread has run it.
        auto answer = std::async(std::launch::async, [] {
            return NUVAlertMessages::sharedInstance().displayConsentWindowWithTitle("t", "m");
        });
        // After 50 ms with no loop run the answer is still pending, which shows the caller blocks.
        EXPECT_EQ(answer.wait_for(50ms), std::future_status::timeout);
        while (answer.wait_for(1ms) != std::future_status::ready) loop->runPending();
        EXPECT_EQ(answer.get(), granted);
    }
    // All six prompts, 3 choices × 2 threads, ran on the test's thread.
    for (const auto& shown : alerts->shown()) {
        EXPECT_EQ(shown.kind, RecordingAlertPresenter::Shown::Consent);
        EXPECT_EQ(shown.thread, std::this_thread::get_id());
    }
}

// With no presenter and no loop, consent is refused and an error is only logged.
TEST_F(ShellServicesTest, ConsentWithoutAPresenterOrLoopRefuses) {
    Platform::reset();
    Platform::setPreferences(std::make_shared<MemoryPreferences>());
    EXPECT_FALSE(NUVAlertMessages::sharedInstance().displayConsentWindowWithTitle("t", "m"));
    NUVAlertMessages::sharedInstance().displayErrorWindowWithTitle("t", "m");  // logged only

    // A loop that goes away before running the prompt releases the caller refused.
    auto lonely = std::make_shared<ManualRunLoop>();
    Platform::setRunLoop(lonely);
    alerts->answerConsentWith(ConsentChoice::Approve);
    // Given the presenter directly, so the loop is the only thing missing later.
    NUVAlertMessages injected(alerts);
    auto answer = std::async(std::launch::async,
                             [&] { return injected.displayConsentWindowWithTitle("t", "m"); });
    while (lonely->pendingTaskCount() == 0) std::this_thread::sleep_for(1ms);
    // Resetting Platform and dropping the last reference destroys the loop with the task unrun.
    // The worker is expected to get false, and the presenter is never called.
    Platform::reset();
    lonely.reset();
    EXPECT_FALSE(answer.get());
    EXPECT_TRUE(alerts->shown().empty());
}

// A presenter whose alert, while open, lets `whileOpen` run (a request
// arriving, the modal loop turning), then ends as `ending` says.
class ModalPresenter final : public AlertPresenter {
public:
    // Runs while the alert is open, before open() returns or throws.
    std::function<void()> whileOpen;
    // When set, open() throws after whileOpen has run.
    bool throwOnClose = false;

    void runAlert(AlertStyle, const AlertContent&) override { open(); }
    ConsentChoice runConsent(const AlertContent&) override {
        open();
        return ConsentChoice::Approve;
    }

private:
    void open() {
        if (whileOpen) whileOpen();
        if (throwOnClose) throw std::runtime_error("no display");
    }
};

// Notifications posted while an alert is open are held: a turn of the loop inside the alert
// delivers none, and both arrive in posting order after it closes, even when the presenter throws.
TEST_F(ShellServicesTest, RequestsArrivingWhileAnAlertIsOpenAreDeliveredAfterItClosesInOrder) {
    auto bus = testing::FakeNotificationBus::make();
    // Two connections to one fake bus: ours observes and requester posts.
    auto ours = bus->connect(*loop);
    auto requester = bus->connect(*loop);
    Platform::set<DistributedNotificationCenter>(ours);
    std::vector<std::string> delivered;
    ours->addObserver("request", std::nullopt, [&](const DistributedNotification& n) {
        delivered.push_back(n.object);
    });

    auto modal = std::make_shared<ModalPresenter>();
    NUVAlertMessages messages(modal);
    int request = 0;
    std::vector<std::string> deliveredWhileOpen;
    modal->whileOpen = [&] {
        for (int i = 0; i < 2; ++i)
            requester->postNotification("request", std::to_string(++request), {});
        loop->runPending();  // the modal loop turns: nothing may be delivered
        deliveredWhileOpen.insert(deliveredWhileOpen.end(), delivered.begin(), delivered.end());
    };
    struct Case {
        const char* name;
        std::function<void()> show;
        bool throws;
    } cases[] = {
        {"consent prompt", [&] { EXPECT_TRUE(messages.displayConsentWindowWithTitle("t", "m")); }, false},
        {"error alert", [&] { messages.displayErrorWindowWithTitle("t", "m"); }, false},
        {"presenter that throws", [&] { messages.displayWarningWindowWithTitle("t", "m"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delivered.clear();
        deliveredWhileOpen.clear();
        modal->throwOnClose = c.throws;
        // Not wrapped in a try, so in the throwing case the presenter's exception must not escape
        // the call.
        c.show();
        // One turn of the loop after the alert delivers the held requests.
        loop->runPending();
        EXPECT_TRUE(deliveredWhileOpen.empty());
        ASSERT_EQ(delivered.size(), 2u);
        EXPECT_EQ(delivered[0], std::to_string(request - 1));
        EXPECT_EQ(delivered[1], std::to_string(request));
    }
    // Released on every path: a request after the last alert is not held.
    requester->postNotification("request", "after", {});
    loop->runPending();
    EXPECT_EQ(delivered.back(), "after");
}

// Posted synchronously from the caller's thread, with the title also used as the identifier.
TEST_F(ShellServicesTest, NotificationsArePostedFromTheCallingThreadWithTheTitleAsIdentifier) {
    std::thread([] {
        NUVUserNotifications::sharedInstance().postNotificationWithTitle("Saving", "Saving a.txt to Nuv.");
    }).join();
    auto posted = notifications->posted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].identifier, "Saving");
    EXPECT_EQ(posted[0].title, "Saving");
    EXPECT_EQ(posted[0].body, "Saving a.txt to Nuv.");
    EXPECT_NE(posted[0].thread, std::this_thread::get_id());
}

// Four changes from one worker thread reach the presenter only when the loop runs, in the order
// given, with updates read as done/total.
TEST_F(ShellServicesTest, TransferChangesReachTheWindowOnTheMainThreadInOrder) {
    auto& bridge = NUVDataTransfers::sharedInstance();
    std::thread([&] {
        bridge.startTransfer("42", "Report.docx");
        bridge.updateTransfer("42", 512, 0);
        bridge.updateTransfer("42", 1024, 2048);
        bridge.stopTransfer("42");
    }).join();
    EXPECT_TRUE(transfers->changes().empty());
    loop->runPending();
    EXPECT_EQ(transfers->changes(), (std::vector<std::string>{"start 42 Report.docx", "update 42 512/0",
                                                               "update 42 1024/2048", "stop 42"}));
}

// Setting the same watcher again leaves it running. Replacing or removing a watcher stops it once,
// and removing a missing id returns false.
TEST(DirectoryWatcherTable, EveryWatcherLeavingTheTableIsStoppedOnce) {
    DirectoryWatcherTable table;
    auto first = std::make_shared<RecordingSaveWatcher>();
    auto second = std::make_shared<RecordingSaveWatcher>();
    auto other = std::make_shared<RecordingSaveWatcher>();
    table.setWatcher("1", first);
    table.setWatcher("1", first);  // the same watcher again: kept running
    EXPECT_EQ(first->stops(), 0);
    table.setWatcher("1", second);  // replaced: stopped
    table.setWatcher("2", other);
    EXPECT_EQ(first->stops(), 1);
    EXPECT_EQ(table.watcherForFileId("1"), second);
    EXPECT_TRUE(table.removeWatcher("1"));
    EXPECT_FALSE(table.removeWatcher("1"));
    EXPECT_EQ(second->stops(), 1);
    EXPECT_EQ(table.watcherForFileId("1"), nullptr);
    table.removeAllWatchers();
    EXPECT_EQ(other->stops(), 1);
    EXPECT_EQ(table.count(), 0u);
}

// 8 threads × 200 rounds over 5 ids. Each watcher is replaced, removed or left for
// removeAllWatchers, and must be stopped exactly once.
TEST(DirectoryWatcherTable, ThreadsChangingTheTableStopEachWatcherExactlyOnce) {
    DirectoryWatcherTable table;
    constexpr int threads = 8, rounds = 200;
    std::vector<std::shared_ptr<RecordingSaveWatcher>> made[threads];
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                auto w = std::make_shared<RecordingSaveWatcher>();
                made[t].push_back(w);
                const std::string id = std::to_string(r % 5);
                table.setWatcher(id, w);
                // Every third round removes its id, so some watchers leave by removal and others
                // by replacement.
                if (r % 3 == 0) table.removeWatcher(id);
            }
        });
    }
    for (auto& w : workers) w.join();
    table.removeAllWatchers();
    for (auto& list : made)
        for (auto& w : list) EXPECT_EQ(w->stops(), 1);
}

// Eight threads race to add 7 and exactly one wins. The list then gives 7 then 8, and a removed id
// can be taken again.
TEST(ProcessingFileList, AFileIdIsTakenByOneThreadAtATime) {
    ProcessingFileList list;
    std::atomic<int> taken{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t)
        workers.emplace_back([&] {
            if (list.addFileIdIfAbsent("7")) ++taken;
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(taken, 1);
    EXPECT_TRUE(list.addFileIdIfAbsent("8"));
    EXPECT_EQ(list.fileIds(), (std::vector<std::string>{"7", "8"}));
    EXPECT_TRUE(list.removeFileId("7"));
    EXPECT_FALSE(list.containsFileId("7"));
    EXPECT_TRUE(list.addFileIdIfAbsent("7"));
}

// The shared delegate's table stops its watchers when cleared.
TEST(LirvaneAppDelegate, ClearingTheTableReleasesEverySaveWatcher) {
    auto& delegate = LirvaneAppDelegate::shared();
    auto watcher = std::make_shared<RecordingSaveWatcher>();
    delegate.directoryWatchers().setWatcher("term", watcher);
    delegate.directoryWatchers().removeAllWatchers();
    EXPECT_EQ(watcher->stops(), 1);
    EXPECT_EQ(delegate.directoryWatchers().count(), 0u);
}

}  // namespace
}  // namespace nuv
