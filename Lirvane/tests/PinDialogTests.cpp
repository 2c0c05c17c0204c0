// The PIN dialog as a widget (offscreen): plain outside text, focus, the
// first-second guard, Return and Escape, the length range, approval without a
// PIN field; and the prompt adapter: no display, held delivery.

#include <QApplication>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include "Lirvane/Shell/PinDialog.h"
#include "Lirvane/Shell/QtPinPrompt.h"
#include "platform/DistributedNotificationCenter.h"
#include "platform/Platform.h"

namespace nuv {
namespace {

// One QApplication serves the whole binary, made on first call and never deleted; argc and argv
// are static because Qt requires them to stay valid for the application's lifetime.
QApplication& app() {
    static int argc = 1;
    static char name[] = "pin-dialog-tests";
    static char* argv[] = {name, nullptr};
    static QApplication* application = new QApplication(argc, argv);
    return *application;
}

// Runs a nested event loop for the given time, so timers such as the dialog's guard fire; a plain
// sleep would process no events.
void wait(int milliseconds) {
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

// sendEvent delivers synchronously to the given widget whatever has focus, so the dialog sees the
// key before the call returns.
void press(QWidget* widget, int key) {
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(widget, &down);
    QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier);
    QApplication::sendEvent(widget, &up);
}

// Sends only presses, each carrying one character as text with key code 0; QLineEdit inserts text
// on press, so no release is needed.
void type(QWidget* widget, const QString& text) {
    for (QChar c : text) {
        QKeyEvent down(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &down);
    }
}

// The subject holds link markup that a rich-text label would render as a link, and the 4-to-8
// range is what the length test probes.
PinRequest request() {
    PinRequest r;
    r.site = "https://app.nuv.example";
    r.certificateSubject = "/CN=<a href=\"https://evil.example\">Click</a>";
    r.certificateIssuer = "/CN=Issuer";
    r.tokenLabel = "Card";
    r.minimumPinLength = 4;
    r.maximumPinLength = 8;
    return r;
}

class PinDialogTest : public ::testing::Test {
protected:
    void SetUp() override { app(); }
};

TEST_F(PinDialogTest, ShowsOutsideTextAsWrittenWithThePinFieldFocused) {
    // The second argument is the guard time in milliseconds, as the guard test shows with 300 and
    // a 400 ms wait; 0 opens confirmation at once.
    PinDialog dialog(request(), 0);
    dialog.show();
    EXPECT_TRUE(dialog.windowTitle().contains("PIN"));
    ASSERT_NE(dialog.pinField(), nullptr);
    EXPECT_EQ(dialog.focusWidget(), dialog.pinField());
    EXPECT_EQ(dialog.pinField()->echoMode(), QLineEdit::Password);
    bool subjectShown = false, siteShown = false;
    // Every label must be plain text, not only those showing outside values.
    for (QLabel* label : dialog.findChildren<QLabel*>()) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        if (label->text().contains("<a href=\"https://evil.example\">Click</a>")) subjectShown = true;
        // U+2068 and U+2069 are the Unicode first-strong isolate and pop-isolate marks; the site
        // must sit between them so direction controls inside it cannot reorder the text around it.
        if (label->text().contains(QChar(0x2068) + QString("https://app.nuv.example") + QChar(0x2069))) siteShown = true;
    }
    EXPECT_TRUE(subjectShown);
    EXPECT_TRUE(siteShown);
    dialog.reject();
}

TEST_F(PinDialogTest, AnUnknownSiteIsSaidToBeUnknown) {
    PinRequest r = request();
    r.site.reset();
    PinDialog dialog(r, 0);
    bool unknown = false;
    for (QLabel* label : dialog.findChildren<QLabel*>()) unknown = unknown || label->text().startsWith("An unknown site");
    EXPECT_TRUE(unknown);
}

TEST_F(PinDialogTest, NoConfirmingKeyInTheFirstMomentThenReturnConfirms) {
    PinDialog dialog(request(), 300);
    dialog.show();
    type(dialog.pinField(), "1234");
    press(dialog.pinField(), Qt::Key_Return);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_FALSE(dialog.confirmButton()->isEnabled());
    // 400 ms passes the 300 ms guard with 100 ms to spare.
    wait(400);
    ASSERT_TRUE(dialog.guardElapsed());
    press(dialog.pinField(), Qt::Key_Return);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    // Taking the PIN also empties the field, as the next check shows.
    SecretBuffer pin = dialog.takePin();
    EXPECT_EQ(pin.text(), "1234");
    EXPECT_TRUE(dialog.pinField()->text().isEmpty());
}

TEST_F(PinDialogTest, EscapeCancelsAtOnce) {
    PinDialog dialog(request(), 1000);
    dialog.show();
    press(dialog.pinField(), Qt::Key_Escape);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
}

TEST_F(PinDialogTest, APinOutsideTheRangeCannotBeConfirmed) {
    PinDialog dialog(request(), 0);
    dialog.show();
    // "12" has 2 characters, below the minimum of 4. Adding "34" makes "1234", exactly 4, so the
    // lower bound is inclusive; maxLength makes the field itself refuse a ninth character.
    type(dialog.pinField(), "12");
    EXPECT_FALSE(dialog.confirmButton()->isEnabled());
    press(dialog.pinField(), Qt::Key_Return);
    EXPECT_TRUE(dialog.isVisible());
    type(dialog.pinField(), "34");
    EXPECT_TRUE(dialog.confirmButton()->isEnabled());
    EXPECT_EQ(dialog.pinField()->maxLength(), 8);
    dialog.reject();
}

TEST_F(PinDialogTest, ApprovalAndPinPadHaveNoPinField) {
    PinRequest approval = request();
    approval.needsPin = false;
    PinRequest pad = request();
    pad.protectedPath = true;
    // Both a plain approval and a protected path confirm with no field, are enabled at once under
    // a zero guard, and yield an empty PIN.
    for (const PinRequest& r : {approval, pad}) {
        PinDialog dialog(r, 0);
        dialog.show();
        EXPECT_EQ(dialog.pinField(), nullptr);
        EXPECT_TRUE(dialog.confirmButton()->isEnabled());
        dialog.confirmButton()->click();
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_TRUE(dialog.takePin().empty());
    }
}

TEST_F(PinDialogTest, WarningsFollowAWrongPin) {
    PinRequest r = request();
    r.previousPinIncorrect = true;
    r.finalTry = true;
    PinDialog dialog(r, 0);
    bool warned = false;
    for (QLabel* label : dialog.findChildren<QLabel*>())
        warned = warned || label->text() == "The PIN was incorrect. This is the last try before the PIN locks.";
    EXPECT_TRUE(warned);
}

// Counts holds of delivery.
class CountingCenter final : public DistributedNotificationCenter {
public:
    // hold raises this count and release lowers it, so 0 means every hold was released.
    int held = 0;
    bool postNotification(const std::string&, const std::string&, const plist::Dictionary&, Error*) override {
        return true;
    }
    bool postNotificationTo(const std::string&, const std::string&, const std::string&, const plist::Dictionary&,
                            Error*) override {
        return true;
    }
    ObserverId addObserver(const std::string&, std::optional<std::string>, Callback) override { return 1; }
    void removeObserver(ObserverId) override {}
    void hold() override { ++held; }
    void release() override { --held; }
    std::string uniqueName() const override { return ":counting"; }
    bool claimName(const std::string&, Error*) override { return true; }
    std::string nameOwner(const std::string&) override { return {}; }
};

TEST_F(PinDialogTest, WithoutADisplayThePromptRefusesAtOnce) {
    // Relies on the binary running on Qt's offscreen platform, where no prompt can be shown.
    ASSERT_EQ(QGuiApplication::platformName(), "offscreen");
    EXPECT_FALSE(QtPinPrompt::hasDisplay());
    EXPECT_EQ(QtPinPrompt().askForPin(request()).outcome, PinOutcome::NoDisplay);
}

TEST_F(PinDialogTest, ThePromptHoldsDeliveryWhileOpen) {
    auto center = std::make_shared<CountingCenter>();
    Platform::set<DistributedNotificationCenter>(center);
    int heldWhileOpen = -1;
    // The timer fires inside askForPin's modal wait. It finds the visible PinDialog among the
    // top-level widgets, records the hold count while the dialog is open, then types a PIN and
    // confirms it.
    QTimer::singleShot(50, [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* dialog = dynamic_cast<PinDialog*>(widget);
            if (!dialog || !dialog->isVisible()) continue;
            heldWhileOpen = center->held;
            type(dialog->pinField(), "5678");
            press(dialog->pinField(), Qt::Key_Return);
        }
    });
    PinAnswer answer = QtPinPrompt(0, false).askForPin(request());
    // Exactly one hold while open, and none left once askForPin returns.
    EXPECT_EQ(heldWhileOpen, 1);
    EXPECT_EQ(center->held, 0);
    EXPECT_EQ(answer.outcome, PinOutcome::Entered);
    EXPECT_EQ(answer.pin.text(), "5678");
    // Unregisters the center so that later tests do not see it.
    Platform::set<DistributedNotificationCenter>(nullptr);
}

}  // namespace
}  // namespace nuv
