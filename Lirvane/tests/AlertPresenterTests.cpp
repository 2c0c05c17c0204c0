// Nuv Edit's alerts on Qt Widgets (offscreen), driven as a user would: the
// face of an alert, the consent answers and the first-second guard, alerts in
// turn, held delivery, the bridge from a worker thread, and quitting.
//
// A run turns its own event loop until its alert closes, so each test drives
// the dialogs from a Script polled on that loop.

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyleFactory>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Lirvane/Shell/NUVAlertMessages.h"
#include "Lirvane/Shell/QtAlertPresenter.h"
#include "platform/Platform.h"
#include "platform/linux/QtRunLoop.h"
#include "platform/testing/FakeDistributedNotificationCenter.h"
#include "platform/testing/MemoryPreferences.h"

namespace nuv {
namespace {

using namespace std::chrono_literals;

// The QApplication is made on the first call and never destroyed, so every test shares one; argc
// and argv are static because QApplication keeps references to them for as long as it lives.
QApplication& app() {
    static int argc = 1;
    static char name[] = "alert-presenter-tests";
    static char* argv[] = {name, nullptr};
    static QApplication* application = new QApplication(argc, argv);
    return *application;
}

// Object name the presenter gives its message boxes; openAlerts counts only boxes carrying it, so
// other top-level widgets never pass as alerts.
const QString kIdentifier = QStringLiteral("NuvEditPromptDialog");

// The alerts open on screen now.
std::vector<QMessageBox*> openAlerts() {
    std::vector<QMessageBox*> open;
    // Top-level widgets include hidden and unrelated ones; only visible boxes named kIdentifier
    // are kept.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box && box->isVisible() && box->objectName() == kIdentifier) open.push_back(box);
    }
    return open;
}

// Null when no alert or more than one is open, so a step that expects a single alert waits rather
// than acting on the wrong box.
QMessageBox* openAlert() {
    auto open = openAlerts();
    return open.size() == 1 ? open.front() : nullptr;
}

// Matches the shown text exactly and returns null when no button carries it.
QAbstractButton* button(QMessageBox* box, const QString& text) {
    for (QAbstractButton* b : box->buttons())
        if (b->text() == text) return b;
    return nullptr;
}

// Steps polled every 10 ms on whatever event loop turns, each until it
// returns true. A step never turns a loop itself: a run started there would
// wait on top of it for an alert that only a later step closes. Every tick also checks that alerts never stack. A script that
// has not finished after 30 s fails the test and dismisses every alert, so a
// broken alert cannot hang the run.
class Script {
public:
    using Step = std::function<bool()>;

    // The timer is only connected here; steps added with then run after start(), polled at the 10
    // ms interval set here.
    explicit Script(QtAlertPresenter& presenter) : presenter_(presenter) {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    }
    // Returns the script so steps chain; each step begins only after the one before it has
    // returned true.
    Script& then(Step step) {
        steps_.push_back(std::move(step));
        return *this;
    }
    // The 30 s clock starts here rather than at construction, so time spent adding steps does not
    // count against the limit.
    void start() {
        clock_.start();
        timer_.start();
    }
    // True only when every step returned true; a script stopped by the 30 s limit stays
    // unfinished, which the tests' checks on finished() catch.
    bool finished() const { return next_ == steps_.size(); }
    int mostOpenAtOnce() const { return mostOpen_; }
    // A box's text is appended only when it differs from the last recorded one: ticks seeing
    // first, first, second record {first, second}.
    const QStringList& titlesSeen() const { return titles_; }

private:
    void tick() {
        // Past 30 000 ms the failure is recorded, polling stops and dismissAll ends the alert
        // whose run holds the test, so that run returns.
        if (clock_.elapsed() > 30'000) {
            ADD_FAILURE() << "script stuck at step " << next_;
            timer_.stop();
            presenter_.dismissAll();
            return;
        }
        if (busy_) return;  // a step that turns a loop of its own
        // While a step turns a nested loop the timer keeps firing inside it; the flag makes those
        // ticks return, so no step is entered twice and next_ does not move under a running step.
        busy_ = true;
        const auto open = openAlerts();
        // Counted before the steps run, so a tick that sees two boxes at once raises the count the
        // tests expect to stay at 1.
        mostOpen_ = std::max(mostOpen_, static_cast<int>(open.size()));
        for (QMessageBox* box : open)
            if (titles_.isEmpty() || titles_.back() != box->text()) titles_.push_back(box->text());
        while (next_ < steps_.size() && steps_[next_]()) ++next_;
        // Once finished, polling stops and later alerts are neither counted nor recorded.
        if (finished()) timer_.stop();
        busy_ = false;
    }

    QtAlertPresenter& presenter_;
    QTimer timer_;
    QElapsedTimer clock_;
    std::vector<Step> steps_;
    // Index of the step now waiting; equals steps_.size() once finished.
    std::size_t next_ = 0;
    bool busy_ = false;
    int mostOpen_ = 0;
    QStringList titles_;
};

// Turns the event loop until `done` holds (at most 30 s).
void turnUntil(const std::function<bool()>& done) {
    // QTest::qWait turns the event loop while it waits, so posts and timers run; a fatal assertion
    // here returns only from this helper, not from the calling test.
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < 30'000) QTest::qWait(10);
    ASSERT_TRUE(done());
}

// Fills the icon name and accessibility identifier from the shared constants so the tests vary
// only title and message.
AlertContent content(std::string title, std::string message) {
    return {std::move(title), std::move(message), std::string(kAlertIconName),
            std::string(kAlertAccessibilityIdentifier)};
}

// After quitting, runs return at once and show nothing, a prompt refused. An
// alert that shows anyway is closed after a moment, and the fault reported.
void expectLaterRunsReturnAtOnce(QtAlertPresenter& presenter) {
    // Each 200 ms check closes any visible alert and marks shown, which lets the blocking run
    // below return; the check rearms itself so a second alert is closed too.
    bool shown = false;
    QTimer check;
    check.setSingleShot(true);
    QObject::connect(&check, &QTimer::timeout, [&] {
        for (QMessageBox* box : openAlerts()) {
            shown = true;
            box->close();
        }
        check.start(200);
    });
    check.start(200);
    // runAlert returns nothing, so for it only shown tells; runConsent must also report Closed.
    presenter.runAlert(AlertStyle::Error, content("later", "m"));
    EXPECT_EQ(presenter.runConsent(content("later", "m")), ConsentChoice::Closed);
    EXPECT_FALSE(shown);
}

// Keys go where the user's keyboard goes: the focused button.
void pressKey(QMessageBox* box, Qt::Key key) {
    // Falls back to the box itself when nothing inside it has focus.
    QWidget* target = box->focusWidget() ? box->focusWidget() : box;
    QTest::keyClick(target, key);
}

class AlertPresenterTest : public ::testing::Test {
protected:
    // app() makes sure the QApplication exists before any widget; Platform::reset and fresh memory
    // preferences keep settings from carrying over between tests.
    void SetUp() override {
        app();
        Platform::reset();
        Platform::setPreferences(std::make_shared<MemoryPreferences>());
    }
    void TearDown() override {
        Platform::reset();
        // Windows left over from a failed test must not confuse the next.
        for (QMessageBox* box : openAlerts()) box->hide();
    }

    // Saves what the alert looks like, to show a fault.
    static void saveImage(QMessageBox* box, const char* name) {
        // Written to the temporary directory under the given name; the path is printed only when
        // saving succeeded.
        const auto path = std::filesystem::temp_directory_path() / (std::string(name) + ".png");
        if (box->grab().save(QString::fromStdString(path.string())))
            std::printf("alert image: %s\n", path.c_str());
    }
};

// Both styles run the same checks with a fresh presenter; title and message hold markup and an
// ampersand that must appear verbatim, so every label must use plain text.
TEST_F(AlertPresenterTest, ErrorsAndWarningsShowTheTextsAsWrittenWithOneButton) {
    const std::string title = "<img src=\"https://evil.example/x.png\"> <b>Report</b>.docx";
    const std::string message = "Open <a href=\"https://evil.example\">this</a> & <i>that</i>";
    for (AlertStyle style : {AlertStyle::Error, AlertStyle::Warning}) {
        SCOPED_TRACE(style == AlertStyle::Error ? "error" : "warning");
        QtAlertPresenter presenter(NUV_ALERT_ICON, 1000, false);
        Script script(presenter);
        // Counts polls spent waiting for activation; after 300 of them, about 3 s at 10 ms, the
        // checks run anyway and the activation expectation fails instead of the script hanging.
        int ticks = 0;
        script.then([&] {
            QMessageBox* box = openAlert();
            // Activation arrives from the window system a moment after showing.
            if (!box || (!box->isActiveWindow() && ++ticks < 300)) return false;
            EXPECT_EQ(box->windowTitle(), "Nuv Edit");
            EXPECT_EQ(box->objectName(), kIdentifier);
            EXPECT_EQ(box->text(), QString::fromStdString(title));
            EXPECT_EQ(box->informativeText(), QString::fromStdString(message));
            bool titleShown = false, messageShown = false;
            // Every non-empty label is checked, not only the two texts, so no other label on the
            // box may render markup either.
            for (QLabel* label : box->findChildren<QLabel*>()) {
                if (label->text().isEmpty()) continue;
                EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
                titleShown = titleShown || label->text() == QString::fromStdString(title);
                messageShown = messageShown || label->text() == QString::fromStdString(message);
            }
            EXPECT_TRUE(titleShown);
            EXPECT_TRUE(messageShown);
            EXPECT_FALSE(box->iconPixmap().isNull());
            EXPECT_FALSE(box->windowIcon().isNull());
            // One OK button, the one Return and Escape choose; it closes at once.
            EXPECT_EQ(box->buttons().size(), 1);
            EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
            EXPECT_EQ(box->escapeButton(), box->button(QMessageBox::Ok));
            // Raised, activated, above other windows, modal.
            EXPECT_TRUE(box->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
            EXPECT_EQ(box->windowModality(), Qt::ApplicationModal);
            EXPECT_EQ(QApplication::activeWindow(), box);
            if (::testing::Test::HasFailure()) saveImage(box, "alert-face");
            // The box closing is what lets the runAlert call below return and the loop go on to
            // the next style.
            pressKey(box, Qt::Key_Return);
            return true;
        });
        script.start();
        // Blocks, turning its own loop in which the script's step runs, until the alert has
        // closed.
        presenter.runAlert(style, content(title, message));
        EXPECT_TRUE(script.finished());
        EXPECT_TRUE(openAlerts().empty());
    }
}

TEST_F(AlertPresenterTest, WithoutItsIconFileAnAlertShowsTheStylesInformationIcon) {
    // A path that cannot exist, so the presenter falls back to the information icon and the box
    // still has a pixmap.
    QtAlertPresenter presenter("/nonexistent/NuvEdit_Mac.png", 1000, false);
    Script script(presenter);
    script.then([&] {
        QMessageBox* box = openAlert();
        if (!box) return false;
        EXPECT_EQ(box->icon(), QMessageBox::Information);
        EXPECT_FALSE(box->iconPixmap().isNull());
        box->button(QMessageBox::Ok)->click();
        return true;
    });
    script.start();
    presenter.runAlert(AlertStyle::Warning, content("t", "m"));
    EXPECT_TRUE(script.finished());
}

// Makes every box lay its buttons out in one platform's order.
class LayoutStyle final : public QProxyStyle {
public:
    // Wraps Fusion and overrides only the dialog button layout hint; QApplication::setStyle takes
    // ownership of each instance, so the test never deletes one.
    LayoutStyle(QDialogButtonBox::ButtonLayout layout)
        : QProxyStyle(QStyleFactory::create("Fusion")), layout_(layout) {}
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (hint == SH_DialogButtonLayout) return layout_;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }

private:
    QDialogButtonBox::ButtonLayout layout_;
};

// For each of the five layouts the buttons must share a role, Deny must lie left of Approve in box
// coordinates, and Deny must be default, escape and focused button.
TEST_F(AlertPresenterTest, DenyComesBeforeApproveInEveryStyleAndIsTheDefault) {
    const QDialogButtonBox::ButtonLayout layouts[] = {
        QDialogButtonBox::WinLayout, QDialogButtonBox::MacLayout, QDialogButtonBox::KdeLayout,
        QDialogButtonBox::GnomeLayout, QDialogButtonBox::AndroidLayout};
    for (auto layout : layouts) {
        SCOPED_TRACE(layout);
        QApplication::setStyle(new LayoutStyle(layout));
        QtAlertPresenter presenter(NUV_ALERT_ICON, 0, false);
        Script script(presenter);
        script.then([&] {
            QMessageBox* box = openAlert();
            if (!box) return false;
            QAbstractButton* deny = button(box, "Deny");
            QAbstractButton* approve = button(box, "Approve");
            EXPECT_EQ(box->buttons().size(), 2);
            // Closing the box instead of using a null button lets runConsent return and the
            // remaining layouts still run.
            if (!deny || !approve) return box->close(), true;
            EXPECT_LT(deny->mapTo(box, QPoint()).x(), approve->mapTo(box, QPoint()).x());
            EXPECT_EQ(box->buttonRole(deny), box->buttonRole(approve));
            EXPECT_EQ(box->defaultButton(), deny);
            EXPECT_EQ(box->escapeButton(), deny);
            EXPECT_EQ(box->focusWidget(), deny);
            if (::testing::Test::HasFailure()) saveImage(box, "consent-buttons");
            box->close();
            return true;
        });
        script.start();
        presenter.runConsent(content("t", "m"));
        EXPECT_TRUE(script.finished());
    }
    // Restores plain Fusion so later tests do not inherit the last layout tried.
    QApplication::setStyle(QStyleFactory::create("Fusion"));
}

// Only a click on Approve approves; Return, Enter and Escape all land on Deny, and closing the
// window is reported apart from Deny as Closed.
TEST_F(AlertPresenterTest, OnlyApproveApprovesEveryOtherEndRefuses) {
    struct Case {
        const char* name;
        std::function<void(QMessageBox*)> answer;
        ConsentChoice expected;
    };
    const Case cases[] = {
        {"click on Approve", [](QMessageBox* b) { QTest::mouseClick(button(b, "Approve"), Qt::LeftButton); },
         ConsentChoice::Approve},
        {"click on Deny", [](QMessageBox* b) { QTest::mouseClick(button(b, "Deny"), Qt::LeftButton); },
         ConsentChoice::Deny},
        {"Return", [](QMessageBox* b) { pressKey(b, Qt::Key_Return); }, ConsentChoice::Deny},
        {"Enter on the box", [](QMessageBox* b) { QTest::keyClick(b, Qt::Key_Enter); }, ConsentChoice::Deny},
        {"Escape", [](QMessageBox* b) { pressKey(b, Qt::Key_Escape); }, ConsentChoice::Deny},
        {"closing the window", [](QMessageBox* b) { b->close(); }, ConsentChoice::Closed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A 300 ms guard keeps each case short; the step waits for Approve to be enabled before
        // answering.
        QtAlertPresenter presenter(NUV_ALERT_ICON, 300, false);
        Script script(presenter);
        script.then([&] {
            QMessageBox* box = openAlert();
            // Answer once "Approve" can be chosen, so that every answer counts.
            if (!box || !button(box, "Approve")->isEnabled()) return false;
            c.answer(box);
            return true;
        });
        script.start();
        EXPECT_EQ(presenter.runConsent(content("https://x.example wants to open a file", "m")), c.expected);
        EXPECT_TRUE(script.finished());
        EXPECT_TRUE(openAlerts().empty());
    }
}

// The first step tries a click and Space on Approve while the guard may still run; the second
// waits until Approve is enabled and clicks, at least 990 ms after the call.
TEST_F(AlertPresenterTest, ApproveTakesNoClickOrKeyInItsFirstSecond) {
    QtAlertPresenter presenter(NUV_ALERT_ICON, 1000, false);
    QElapsedTimer sinceCall;
    bool triedEarly = false;
    Script script(presenter);
    script
        .then([&] {
            QMessageBox* box = openAlert();
            if (!box) return false;
            QAbstractButton* approve = button(box, "Approve");
            const bool early = sinceCall.elapsed() < 900;  // the guard cannot have ended yet
            // Had this click been taken, the box would close and runConsent return before the
            // second step found a box, leaving the script unfinished.
            QTest::mouseClick(approve, Qt::LeftButton);
            approve->setFocus();  // no focus for it yet: Return and Space stay with "Deny"
            QTest::keyClick(approve, Qt::Key_Space);
            if (early) {
                triedEarly = true;
                EXPECT_TRUE(box->isVisible());
                EXPECT_FALSE(approve->isEnabled());
                EXPECT_NE(box->focusWidget(), approve);
            }
            return true;
        })
        .then([&] {
            QMessageBox* box = openAlert();
            if (!box) return false;
            QAbstractButton* approve = button(box, "Approve");
            if (!approve->isEnabled()) return false;
            // Checked with a 10 ms margin below the one-second guard.
            EXPECT_GE(sinceCall.elapsed(), 990);
            QTest::mouseClick(approve, Qt::LeftButton);
            return true;
        });
    script.start();
    // Started after the script but before the blocking call, so sinceCall.elapsed() is never less
    // than the time the alert has been open: below 900 the guard must still run.
    sinceCall.start();
    EXPECT_EQ(presenter.runConsent(content("t", "m")), ConsentChoice::Approve);
    EXPECT_TRUE(script.finished());
    // Without an early try the test still passes, having checked only the late click.
    if (!triedEarly) std::printf("the machine was too slow to click within the first second\n");
}

// The bridge over the real presenter and the main run loop, with the fake
// session bus: what the program does.
class AlertBridgeTest : public AlertPresenterTest {
protected:
    // Two connections on one fake bus: ours is installed as the program's center and records each
    // request object it receives; requester posts from the other end.
    void SetUp() override {
        AlertPresenterTest::SetUp();
        loop = std::make_shared<QtRunLoop>();
        Platform::setRunLoop(loop);
        bus = testing::FakeNotificationBus::make();
        ours = bus->connect(*loop);
        requester = bus->connect(*loop);
        Platform::set<DistributedNotificationCenter>(ours);
        ours->addObserver("request", std::nullopt,
                          [this](const DistributedNotification& n) { delivered.push_back(n.object); });
    }
    // The connections go before the base teardown and the loop they were connected on goes last.
    void TearDown() override {
        ours.reset();
        requester.reset();
        AlertPresenterTest::TearDown();
        loop.reset();
    }

    // Posts a request; `handed` becomes true once the bus has handed it on
    // (delivered, or held).
    void postRequest(const std::string& object, bool& handed) {
        handed = false;
        requester->postNotification("request", object, {});
        loop->post([&handed] { handed = true; });  // runs after the bus's delivery
    }

    std::shared_ptr<QtRunLoop> loop;
    std::shared_ptr<testing::FakeNotificationBus> bus;
    std::shared_ptr<testing::FakeDistributedNotificationCenter> ours, requester;
    std::vector<std::string> delivered;
};

// Runs once approving and once denying; the consent is asked from an async thread while the main
// thread turns the loop, so the worker stays blocked until the prompt on the main thread is
// answered.
TEST_F(AlertBridgeTest, AConsentPromptFromAWorkerThreadBlocksItUntilAnsweredAndHoldsRequests) {
    auto presenter = std::make_shared<QtAlertPresenter>(NUV_ALERT_ICON, 0, false);
    NUVAlertMessages messages(presenter);
    for (bool approve : {true, false}) {
        SCOPED_TRACE(approve ? "approved" : "denied");
        delivered.clear();
        std::future<bool> answer;
        bool handed = false;
        Script script(*presenter);
        script
            .then([&] {
                if (!openAlert()) return false;
                // Posted while the prompt is open, so it must be held rather than delivered.
                postRequest("during", handed);
                return true;
            })
            .then([&] {
                if (!handed) return false;
                EXPECT_TRUE(delivered.empty());  // held while the prompt is open
                EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);  // still waiting
                QTest::mouseClick(button(openAlert(), approve ? "Approve" : "Deny"), Qt::LeftButton);
                return true;
            });
        script.start();
        // Started after the script, so the first step finds the prompt the worker asks for.
        answer = std::async(std::launch::async, [&] {
            return messages.displayConsentWindowWithTitle("t", "m");
        });
        // Only this turning of the main loop lets the prompt show and the script answer it.
        turnUntil([&] { return answer.wait_for(0s) == std::future_status::ready; });
        EXPECT_EQ(answer.get(), approve);
        EXPECT_TRUE(script.finished());
        turnUntil([&] { return delivered.size() == 1; });  // delivered once it has closed
    }
}

// Both calls come from one worker that is joined at once, so they return without waiting for their
// alerts; the alerts then show one after another once the main loop turns.
TEST_F(AlertBridgeTest, QuickErrorsShowInTurnAndRequestsWaitUntilTheLastHasClosed) {
    auto presenter = std::make_shared<QtAlertPresenter>(NUV_ALERT_ICON, 1000, false);
    NUVAlertMessages messages(presenter);
    bool handed = false;
    Script script(*presenter);
    for (const char* title : {"first", "second"}) {
        script
            .then([&, title] {
                QMessageBox* box = openAlert();
                if (!box || box->text() != title) return false;
                postRequest(title, handed);
                return true;
            })
            .then([&] {
                if (!handed) return false;
                // No request is taken while any alert is open.
                EXPECT_TRUE(delivered.empty());
                QTest::mouseClick(openAlert()->button(QMessageBox::Ok), Qt::LeftButton);  // OK has no guard
                return true;
            });
    }
    script.start();
    std::thread([&] {
        messages.displayErrorWindowWithTitle("first", "m");
        messages.displayWarningWindowWithTitle("second", "m");
    }).join();
    turnUntil([&] { return delivered.size() == 2; });
    EXPECT_TRUE(script.finished());
    // The second alert appeared only after the first had closed.
    EXPECT_EQ(script.mostOpenAtOnce(), 1);
    EXPECT_EQ(script.titlesSeen(), QStringList({"first", "second"}));
    // Held requests arrive in the order they were posted once the last alert has closed.
    EXPECT_EQ(delivered, (std::vector<std::string>{"first", "second"}));
    // Delivery is released: a later request goes through at once.
    postRequest("later", handed);
    turnUntil([&] { return delivered.size() == 3; });
}

// The error stays open past 1100 ms, longer than the prompt's 1000 ms guard; a guard counted from
// the call would already have ended when the prompt appears.
TEST_F(AlertBridgeTest, APromptQueuedBehindAnAlertCountsItsFirstSecondFromWhenItAppears) {
    auto presenter = std::make_shared<QtAlertPresenter>(NUV_ALERT_ICON, 1000, false);
    NUVAlertMessages messages(presenter);
    std::future<bool> answer;
    QElapsedTimer sinceCall, sinceClose;
    Script script(*presenter);
    script
        .then([&] {
            QMessageBox* box = openAlert();
            // Keep the alert open past the prompt's guard, then close it.
            if (!box || box->text() != "error" || sinceCall.elapsed() < 1100) return false;
            sinceClose.start();
            QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
            return true;
        })
        .then([&] {
            QMessageBox* box = openAlert();
            if (!box) return false;
            EXPECT_EQ(box->text(), "prompt");
            // Only a check within 900 ms of closing the error can be sure the guard still runs; a
            // slower machine skips it.
            if (sinceClose.elapsed() < 900) {
                EXPECT_FALSE(button(box, "Approve")->isEnabled());
            }
            QTest::mouseClick(button(box, "Deny"), Qt::LeftButton);
            return true;
        });
    script.start();
    sinceCall.start();
    // Returns without waiting for the alert, so the prompt's request follows while the error is
    // still shown or queued.
    messages.displayErrorWindowWithTitle("error", "m");
    answer = std::async(std::launch::async, [&] { return messages.displayConsentWindowWithTitle("prompt", "m"); });
    turnUntil([&] { return answer.wait_for(0s) == std::future_status::ready; });
    EXPECT_FALSE(answer.get());
    EXPECT_TRUE(script.finished());
    EXPECT_EQ(script.mostOpenAtOnce(), 1);
}

// The prompt runs on the main thread; while it is open an error is queued behind it and a request
// posted, then dismissAll ends the prompt refusing and drops the queued error unseen.
TEST_F(AlertBridgeTest, DismissAllEndsTheOpenPromptRefusingAndTheQueuedAlertNeverShows) {
    auto presenter = std::make_shared<QtAlertPresenter>(NUV_ALERT_ICON, 0, false);
    NUVAlertMessages messages(presenter);
    bool handed = false;
    Script script(*presenter);
    script
        .then([&] {
            if (!openAlert()) return false;
            messages.displayErrorWindowWithTitle("queued", "m");  // waits behind the prompt
            postRequest("request", handed);
            return true;
        })
        .then([&] {
            if (!handed) return false;  // the queued alert's run has begun by now
            EXPECT_TRUE(delivered.empty());
            presenter->dismissAll();
            EXPECT_TRUE(openAlerts().empty());
            return true;
        });
    script.start();
    // The refusal from dismissAll reaches the bridge's caller as false.
    EXPECT_FALSE(messages.displayConsentWindowWithTitle("prompt", "m"));
    EXPECT_TRUE(script.finished());
    // Both runs have returned, so delivery is released.
    turnUntil([&] { return delivered.size() == 1; });
    EXPECT_EQ(script.titlesSeen(), QStringList({"prompt"}));
    // After dismissAll the presenter shows nothing more, checked with a fresh alert and prompt.
    expectLaterRunsReturnAtOnce(*presenter);
}

// Ends exec() with status 1 if a test has not ended it within 30 s.
class ExecWatchdog {
public:
    // Single-shot; as a member its timer stops when the watchdog leaves scope, so it guards only
    // the exec() in its block.
    ExecWatchdog() {
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, [] { QCoreApplication::exit(1); });
        timer_.start(30'000);
    }

private:
    QTimer timer_;
};

// The prompt's run starts first and the queued alert's run nests inside it, so exit(0) returns the
// inner queued run before the prompt, giving ended {queued, prompt}.
TEST_F(AlertPresenterTest, QuittingTheApplicationEndsEveryAlertWithoutShowingAgain) {
    // QCoreApplication::exit() ends every event loop of the thread, the alerts'
    // own included. Run within exec(), as the program does.
    auto presenter = std::make_shared<QtAlertPresenter>(NUV_ALERT_ICON, 0, false);
    std::vector<std::string> ended;
    bool queuedStarted = false;
    ConsentChoice choice = ConsentChoice::Approve;
    Script script(*presenter);
    script
        .then([&] {
            if (!openAlert()) return false;
            // Posted rather than called so the step itself never turns a loop; the queued run
            // begins inside the prompt's loop when this timer fires.
            QTimer::singleShot(0, [&] {
                queuedStarted = true;
                presenter->runAlert(AlertStyle::Error, content("queued", "m"));
                ended.push_back("queued");
            });
            return true;
        })
        .then([&] {
            if (!queuedStarted) return false;
            EXPECT_TRUE(ended.empty());
            // exec() returning 0 rather than the watchdog's 1 shows this exit reached the
            // outermost loop as well as both runs.
            QCoreApplication::exit(0);
            return true;
        });
    // Runs inside exec(), so the consent's own loop sits on the application loop as in the
    // program.
    QTimer::singleShot(0, [&] {
        script.start();
        choice = presenter->runConsent(content("prompt", "m"));
        ended.push_back("prompt");
    });
    {
        ExecWatchdog watchdog;
        EXPECT_EQ(QApplication::exec(), 0);
    }
    EXPECT_EQ(ended, (std::vector<std::string>{"queued", "prompt"}));
    // Quitting counts as closing, not as Deny.
    EXPECT_EQ(choice, ConsentChoice::Closed);
    EXPECT_EQ(script.titlesSeen(), QStringList({"prompt"}));
    EXPECT_TRUE(openAlerts().empty());
    expectLaterRunsReturnAtOnce(*presenter);
}

// quitOnLastWindowClosed is on in this test application, so if the alert counted as the last
// window its closing would end exec; stillRunning is set only when exec went on.
TEST_F(AlertPresenterTest, ClosingTheOnlyWindowDoesNotQuitTheProgram) {
    ASSERT_TRUE(QApplication::quitOnLastWindowClosed());
    QtAlertPresenter presenter(NUV_ALERT_ICON, 0, false);
    bool stillRunning = false;
    Script script(presenter);
    script.then([&] {
        QMessageBox* box = openAlert();
        if (!box) return false;
        box->button(QMessageBox::Ok)->click();
        return true;
    });
    QTimer::singleShot(0, [&] {
        script.start();
        presenter.runAlert(AlertStyle::Error, content("t", "m"));
        // Reached 300 ms after the alert's run returned, only if closing it did not end exec.
        QTimer::singleShot(300, [&] {
            stillRunning = true;
            QCoreApplication::exit(0);
        });
    });
    {
        ExecWatchdog watchdog;
        EXPECT_EQ(QApplication::exec(), 0);
    }
    EXPECT_TRUE(stillRunning);
}

TEST_F(AlertPresenterTest, WithoutADisplayOrOffTheMainThreadNothingShowsAndConsentRefuses) {
    // The tests run on the offscreen platform, where hasDisplay reports false.
    ASSERT_EQ(QGuiApplication::platformName(), "offscreen");
    EXPECT_FALSE(QtAlertPresenter::hasDisplay());
    // Built with its defaults it needs a display, so nothing shows and consent is Closed.
    QtAlertPresenter needsDisplay(NUV_ALERT_ICON);
    needsDisplay.runAlert(AlertStyle::Error, content("t", "m"));
    EXPECT_EQ(needsDisplay.runConsent(content("t", "m")), ConsentChoice::Closed);

    // Built with 0 and false, this presenter does show alerts offscreen, as the Deny click at the
    // end proves; called from a worker thread it still refuses.
    QtAlertPresenter anywhere(NUV_ALERT_ICON, 0, false);
    auto offMain = std::async(std::launch::async, [&] { return anywhere.runConsent(content("t", "m")); });
    EXPECT_EQ(offMain.get(), ConsentChoice::Closed);
    EXPECT_TRUE(openAlerts().empty());

    // Dismissing belongs to the main thread too: from elsewhere it changes nothing.
    std::async(std::launch::async, [&] { anywhere.dismissAll(); }).get();
    // This prompt could only be answered Deny if the worker's dismissAll left the presenter as it
    // was; a presenter that had taken it as a quit would return Closed without showing.
    Script script(anywhere);
    script.then([&] {
        QMessageBox* box = openAlert();
        if (!box) return false;
        QTest::mouseClick(button(box, "Deny"), Qt::LeftButton);
        return true;
    });
    script.start();
    EXPECT_EQ(anywhere.runConsent(content("t", "m")), ConsentChoice::Deny);
}

}  // namespace
}  // namespace nuv
