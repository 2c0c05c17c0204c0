// The transfers window (offscreen): changes handed to the bridge from any
// thread reach the window through the manager; the row rules, percentages and
// bars; the window's properties, size and place; and what a row draws.

#include <QApplication>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <thread>

#include "Lirvane/Messages.h"
#include "Lirvane/Shell/DataTransfersController.h"
#include "Lirvane/Shell/DataTransfersManager.h"
#include "Lirvane/Shell/DataTransfersState.h"
#include "Lirvane/Shell/DataTransfersView.h"
#include "Lirvane/Shell/NUVDataTransfers.h"
#include "platform/Platform.h"
#include "platform/testing/ManualRunLoop.h"
#include "platform/testing/TestFolders.h"

namespace nuv {
namespace {

// One QApplication for the whole test binary, made on the first call and never deleted. argc and
// argv are static because QApplication keeps references to them.
QApplication& app() {
    static int argc = 1;
    static char name[] = "transfers-window-tests";
    static char* argv[] = {name, nullptr};
    static QApplication* application = new QApplication(argc, argv);
    return *application;
}

// The text a row is expected to show for a file, converted with its byte length, so no terminator
// is needed.
QString rowText(const std::string& fileName) {
    const std::string text = Messages::getOpeningFileNotificationMessage(fileName);
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

class TransfersWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Qt must exist before any widget is made.
        app();
        Platform::reset();
        Platform::setRunLoop(loop);
    }
    void TearDown() override {
        // Runs what is still queued before Platform is reset.
        loop->runPending();
        Platform::reset();
    }

    // Runs what the bridge and the manager queued, then Qt's own events.
    void settle() {
        loop->runPending();
        // Widget changes made by the loop's tasks are processed in the same settle.
        QApplication::processEvents();
    }

    // Asked of the manager each time; tests check that the same window comes back across shows.
    std::shared_ptr<DataTransfersController> controller() { return manager->getWindowController(); }
    QWidget* window() { return controller()->window(); }
    DataTransfersView* view() { return window()->findChild<DataTransfersView*>(); }
    DataTransferRow* row(int index) { return view()->row(index); }

    std::shared_ptr<ManualRunLoop> loop = std::make_shared<ManualRunLoop>();
    std::shared_ptr<DataTransfersManager> manager = std::make_shared<DataTransfersManager>();
    // Built on this test's manager, so each test has its own window.
    NUVDataTransfers bridge{manager};
};

// Starts from another thread show nothing until settle, and rows follow start order. The first row
// hides its divider, and a row with no progress has no percentage and a busy bar. Stopping the
// last row hides the window, and a new start reuses the same window.
TEST_F(TransfersWindowTest, RowsComeInStartOrderAndTheWindowClosesWithTheLastOne) {
    std::thread([&] {
        bridge.startTransfer("1", "Report.docx");
        bridge.startTransfer("2", "Budget.xlsx");
    }).join();
    EXPECT_FALSE(window()->isVisible());  // nothing runs before the main loop does
    settle();
    ASSERT_TRUE(window()->isVisible());
    ASSERT_EQ(view()->rowCount(), 2);
    EXPECT_EQ(row(0)->id(), "1");
    EXPECT_EQ(row(0)->textLabel()->text(), rowText("Report.docx"));
    EXPECT_EQ(row(1)->textLabel()->text(), rowText("Budget.xlsx"));
    // A single new row: no divider, no percentage, an indeterminate bar.
    EXPECT_TRUE(row(0)->divider()->isHidden());
    EXPECT_FALSE(row(1)->divider()->isHidden());
    EXPECT_TRUE(row(0)->percentageLabel()->isHidden());
    // A QProgressBar with maximum 0 draws a busy indicator.
    EXPECT_EQ(row(0)->progressBar()->maximum(), 0);

    bridge.stopTransfer("1");
    settle();
    EXPECT_TRUE(window()->isVisible());
    ASSERT_EQ(view()->rowCount(), 1);
    EXPECT_EQ(row(0)->id(), "2");
    EXPECT_TRUE(row(0)->divider()->isHidden());  // first now

    bridge.stopTransfer("2");
    settle();
    EXPECT_FALSE(window()->isVisible());
    EXPECT_EQ(controller()->ActiveTransfersCount(), 0);

    // The same window comes back with the one new row.
    QWidget* before = window();
    bridge.startTransfer("3", "Notes.txt");
    settle();
    EXPECT_EQ(window(), before);
    EXPECT_TRUE(window()->isVisible());
    ASSERT_EQ(view()->rowCount(), 1);
    EXPECT_EQ(row(0)->id(), "3");
}

// A second start for id 7 keeps the first name and its 1/4 progress. It shows the window again at
// the default place, not where the user moved it.
TEST_F(TransfersWindowTest, ASecondStartOfAnIdAddsNothingButShowsTheWindowAgainInPlace) {
    bridge.startTransfer("7", "First.pages");
    bridge.updateTransfer("7", 1, 4);
    settle();
    const QPoint home = window()->pos();
    window()->move(home - QPoint(200, 0));  // the user moves it
    window()->hide();

    bridge.startTransfer("7", "Second.pages");
    settle();
    ASSERT_EQ(view()->rowCount(), 1);
    EXPECT_EQ(row(0)->textLabel()->text(), rowText("First.pages"));
    EXPECT_EQ(row(0)->percentageLabel()->text(), "25%");  // its progress kept
    EXPECT_TRUE(window()->isVisible());
    // home is where the first show placed the window.
    EXPECT_EQ(window()->pos(), home);
}

// Updates and stops for an id with no row change nothing. The window stays hidden when the list is
// empty, row 1's progress stays NaN, and an update after a stop does not bring the row back.
TEST_F(TransfersWindowTest, UpdatesAndStopsOfAnIdWithoutARowChangeNothingAndShowNothing) {
    bridge.updateTransfer("9", 10, 100);
    bridge.stopTransfer("9");
    settle();
    EXPECT_FALSE(window()->isVisible());
    EXPECT_EQ(view()->rowCount(), 0);

    bridge.startTransfer("1", "a.txt");
    bridge.updateTransfer("9", 10, 100);
    bridge.stopTransfer("9");  // the list is not empty: the window stays
    settle();
    EXPECT_TRUE(window()->isVisible());
    ASSERT_EQ(view()->rowCount(), 1);
    // No update ever reached id 1, so its progress is still unknown.
    EXPECT_TRUE(std::isnan(controller()->getDataTransfersState()->dataTransfers()[0].progress));

    bridge.stopTransfer("1");
    bridge.updateTransfer("1", 10, 100);
    settle();
    EXPECT_FALSE(window()->isVisible());
    EXPECT_EQ(view()->rowCount(), 0);
}

// A download that ends and the next that starts before the main loop runs:
// the window stays up for the new row.
TEST_F(TransfersWindowTest, AStopThenAStartInOneTurnLeavesTheWindowShown) {
    // All three changes run in one settle; the stop must not hide the window that the following
    // start needs.
    bridge.startTransfer("1", "a.txt");
    bridge.stopTransfer("1");
    bridge.startTransfer("2", "b.txt");
    settle();
    EXPECT_TRUE(window()->isVisible());
    ASSERT_EQ(view()->rowCount(), 1);
    EXPECT_EQ(row(0)->id(), "2");
}

TEST_F(TransfersWindowTest, ProgressPercentageAndBarFollowTheBytes) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // progress is done/total as float, and the bar shows it in thousandths clamped to 0..1000. For
    // example, 1/3 gives 0.333…, shown as 33% with the bar at 333. 2^62/1 is written as its full
    // hundredfold with a full bar, and a total of 0 or below gives NaN, no label and a busy bar.
    struct Case {
        std::int64_t done, total;
        float progress;         // NaN: unknown
        const char* percentage;  // null: none shown
        int barPerMille;         // -1: indeterminate
    } cases[] = {
        {512, 2048, 0.25f, "25%", 250},
        {999, 1000, 0.999f, "99%", 999},
        {3000, 2000, 1.5f, "150%", 1000},  // past the total: written as is, the bar full
        {std::int64_t{1} << 62, 1, 4611686018427387904.0f, "461168601842738790400%", 1000},
        {-5, 100, -0.05f, "-5%", 0},
        {512, 0, nan, nullptr, -1},  // no announced length
        {512, -1, nan, nullptr, -1},
        {1, 3, 1.0f / 3.0f, "33%", 333},
        {0, 100, 0.0f, "0%", 0},
    };
    bridge.startTransfer("f", "a.txt");
    settle();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.done) + "/" + std::to_string(c.total));
        bridge.updateTransfer("f", c.done, c.total);
        settle();
        // The first row's entry in the controller's state.
        const float progress = controller()->getDataTransfersState()->dataTransfers()[0].progress;
        if (std::isnan(c.progress)) EXPECT_TRUE(std::isnan(progress));
        else EXPECT_EQ(progress, c.progress);
        QLabel* percentage = row(0)->percentageLabel();
        if (c.percentage) {
            EXPECT_FALSE(percentage->isHidden());
            EXPECT_EQ(percentage->text(), c.percentage);
        } else {
            EXPECT_TRUE(percentage->isHidden());
        }
        QProgressBar* bar = row(0)->progressBar();
        if (c.barPerMille < 0) {
            EXPECT_EQ(bar->maximum(), 0);
        } else {
            EXPECT_EQ(bar->maximum(), 1000);
            EXPECT_EQ(bar->value(), c.barPerMille);
        }
    }
}

// Hundredfold in float, truncated toward zero: 0.999f gives 99 and -0.001f gives -0.1, which
// truncates to 0. The largest float times 100 overflows to infinity, and infinity and NaN give no
// text.
TEST(DataTransfersViewPercentage, IsTheTruncatedSinglePrecisionHundredfold) {
    EXPECT_EQ(DataTransfersView::percentageText(0.25f), "25%");
    EXPECT_EQ(DataTransfersView::percentageText(0.999f), "99%");
    EXPECT_EQ(DataTransfersView::percentageText(1.5f), "150%");
    EXPECT_EQ(DataTransfersView::percentageText(-0.001f), "0%");
    EXPECT_EQ(DataTransfersView::percentageText(std::numeric_limits<float>::max()), std::nullopt);
    EXPECT_EQ(DataTransfersView::percentageText(std::numeric_limits<float>::infinity()), std::nullopt);
    EXPECT_EQ(DataTransfersView::percentageText(std::numeric_limits<float>::quiet_NaN()), std::nullopt);
}

TEST_F(TransfersWindowTest, TheWindowFloatsWithAFixedSizeAndOnlyHidesWhenClosed) {
    testing::TemporaryDirectory folder("transfers");
    const auto bundlePath = folder.path() / "Nuv Edit.app";
    std::filesystem::create_directories(bundlePath / "Contents" / "Resources");
    QImage icon(16, 16, QImage::Format_ARGB32);
    icon.fill(Qt::blue);
    // Writes a 16×16 blue image where the bundle is expected to hold the icon.
    ASSERT_TRUE(icon.save(QString::fromStdString((bundlePath / "Contents/Resources/NuvEdit_Mac.png").string())));
    Platform::setMainBundle(Bundle(bundlePath, {}));

    bridge.startTransfer("1", "a.txt");
    settle();
    QWidget* w = window();
    EXPECT_EQ(w->windowTitle(), "Nuv Edit");
    EXPECT_FALSE(w->windowIcon().isNull());
    const Qt::WindowFlags flags = w->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(flags & Qt::WindowTitleHint);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    // Equal minimum and maximum sizes fix the window's size.
    EXPECT_EQ(w->minimumSize(), w->maximumSize());
    EXPECT_EQ(w->width(), 500);
    EXPECT_TRUE(w->testAttribute(Qt::WA_ShowWithoutActivating));

    // Closing by the user's button keeps the rows and never quits the program.
    int lastWindowClosed = 0;
    QObject scope;
    // scope owns this connection and the timers, so they end with the test body.
    QObject::connect(&app(), &QGuiApplication::lastWindowClosed, &scope, [&] { ++lastWindowClosed; });
    // (The application tells of its last window only while it runs its loop.)
    bool closed = false;
    // close() runs inside exec() because lastWindowClosed is only emitted while the event loop
    // runs; the second timer leaves exec() after 300 ms.
    QTimer::singleShot(0, &scope, [&] { closed = w->close(); });
    QTimer::singleShot(300, &scope, [] { QCoreApplication::exit(0); });
    app().exec();
    EXPECT_TRUE(closed);
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(lastWindowClosed, 0);
    // Closing only hid the window; the row is still counted.
    EXPECT_EQ(controller()->ActiveTransfersCount(), 1);

    // A minimised window comes back on the next start.
    w->show();
    // Minimised while shown; the next start is expected to restore it.
    w->setWindowState(Qt::WindowMinimized);
    bridge.startTransfer("2", "b.txt");
    settle();
    EXPECT_TRUE(w->isVisible());
    EXPECT_FALSE(w->windowState() & Qt::WindowMinimized);
    EXPECT_EQ(view()->rowCount(), 2);
}

// The window is the list plus 20 px. The list grows one row at a time up to 220 px and then
// scrolls, and removing rows shrinks it back.
TEST_F(TransfersWindowTest, TheListGrowsWithItsRowsUpTo220AndThenScrolls) {
    bridge.startTransfer("0", "a.txt");
    settle();
    const int rowHeight = row(0)->sizeHint().height();
    EXPECT_EQ(window()->size(), QSize(500, 20 + rowHeight));
    EXPECT_GT(rowHeight, 13 + 10 + 4 + 10);

    // Twenty rows in all; since each is over 37 px tall, they need far more than 220 px.
    for (int i = 1; i < 20; ++i) bridge.startTransfer(std::to_string(i), "file " + std::to_string(i));
    settle();
    EXPECT_EQ(view()->scrollArea()->height(), 220);
    EXPECT_EQ(window()->size(), QSize(500, 240));
    EXPECT_TRUE(view()->scrollArea()->verticalScrollBar()->isVisible());
    EXPECT_GT(view()->scrollArea()->verticalScrollBar()->maximum(), 0);

    // Back to the single row 0, so the window returns to its one-row height.
    for (int i = 1; i < 20; ++i) bridge.stopTransfer(std::to_string(i));
    settle();
    EXPECT_EQ(window()->size(), QSize(500, 20 + rowHeight));
}

// A name with HTML tags is shown as plain text and escaped in the tooltip. A long name is cut with
// an ellipsis in the middle so its start and its extension stay visible and it fits the label.
TEST_F(TransfersWindowTest, FileNamesArePlainTextAndLongOnesAreCutInTheMiddle) {
    const std::string markup = "<img src=\"/etc/passwd\"><b>x</b>.txt";
    const std::string longName = "Quarterly " + std::string(200, 'r') + " report.xlsx";
    bridge.startTransfer("1", markup);
    bridge.startTransfer("2", longName);
    settle();

    ElidedTextLabel* label = row(0)->textLabel();
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(label->text(), rowText(markup));
    EXPECT_EQ(label->shownText(), rowText(markup));
    // The tooltip may be read as rich text, so the raw tag must not appear there, only its escaped
    // form.
    EXPECT_FALSE(label->toolTip().contains("<img"));
    EXPECT_TRUE(label->toolTip().contains(rowText(markup).toHtmlEscaped()));
    EXPECT_EQ(label->font().pixelSize(), 13);
    EXPECT_EQ(row(0)->percentageLabel()->textFormat(), Qt::PlainText);

    ElidedTextLabel* longLabel = row(1)->textLabel();
    const QString shown = longLabel->shownText();
    EXPECT_EQ(longLabel->text(), rowText(longName));
    EXPECT_LT(shown.size(), longLabel->text().size());
    EXPECT_TRUE(shown.startsWith("Opening"));
    // Accepts the name's end either alone or followed by U+2069, the Unicode
    // pop-directional-isolate mark.
    EXPECT_TRUE(shown.endsWith(QString("report.xlsx") + QChar(0x2069)) || shown.endsWith("report.xlsx"));
    // U+2026 is the horizontal ellipsis put where the middle was cut.
    EXPECT_TRUE(shown.contains(QChar(0x2026)));
    // The cut text fits the label's content width.
    EXPECT_LE(longLabel->fontMetrics().horizontalAdvance(shown), longLabel->contentsRect().width());
    EXPECT_TRUE(longLabel->toolTip().contains(rowText(longName).toHtmlEscaped()));
}

// The default place on a given screen, and none without one.
class ScreenlessController : public DataTransfersController {
public:
    // What mainScreenFrame reports; nullopt means no screen.
    std::optional<QRect> frame;

protected:
    std::optional<QRect> mainScreenFrame() const override { return frame; }
};

// defaultTopLeft puts the right edge 40 left of the screen's and the top 50 below it: 1440 - 40 -
// 500 = 900 and 0 + 50. On a screen at (1440, -200) that is 1280 wide, 1440 + 1280 - 40 - 500 =
// 2180 and -200 + 50 = -150.
TEST_F(TransfersWindowTest, TheWindowStandsFortyLeftOfTheRightEdgeAndFiftyBelowTheTop) {
    EXPECT_EQ(DataTransfersController::defaultTopLeft(QRect(0, 0, 1440, 900), QSize(500, 60)), QPoint(900, 50));
    EXPECT_EQ(DataTransfersController::defaultTopLeft(QRect(1440, -200, 1280, 800), QSize(500, 60)),
              QPoint(2180, -150));

    // The frame counts: the window's right edge, frame included, stands 40 left
    // of the screen's.
    ScreenlessController screenless;
    screenless.window()->move(12, 34);
    // With no screen frame the move does nothing, and the window stays at (12, 34).
    screenless.moveWindowToDefaultPosition();
    EXPECT_EQ(screenless.window()->pos(), QPoint(12, 34));
    screenless.frame = QRect(0, 0, 1440, 900);
    // Placement uses the frame geometry, so the frame's width, not the client width, is
    // subtracted.
    screenless.showWindow();
    const QRect frame = screenless.window()->frameGeometry();
    EXPECT_EQ(frame.topLeft(), QPoint(1440 - 40 - frame.width(), 50));

    bridge.startTransfer("1", "a.txt");
    settle();
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // QRect::right() is left + width - 1 on both sides, so a left edge at screenWidth - 40 -
    // frameWidth gives a topRight exactly at screen.right() - 40.
    EXPECT_EQ(window()->frameGeometry().topRight(), QPoint(screen.right() - 40, screen.top() + 50));
}

// An update redraws its own row: the other rows get no paint event.
TEST_F(TransfersWindowTest, AnUpdateRepaintsItsRowOnly) {
    bridge.startTransfer("1", "a.txt");
    bridge.startTransfer("2", "b.txt");
    bridge.updateTransfer("1", 1, 2);
    bridge.updateTransfer("2", 1, 4);
    settle();
    // A full repaint first, so the counters only see paints caused by the later update.
    window()->repaint();
    QApplication::processEvents();

    // Counts paint events of the widgets it filters and lets each one pass on.
    struct PaintCounter : QObject {
        int paints = 0;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Paint) ++paints;
            return false;
        }
    } first, second;
    // first watches row 0 and all its children; second watches only row 1's bar.
    for (QWidget* w : row(0)->findChildren<QWidget*>()) w->installEventFilter(&first);
    row(0)->installEventFilter(&first);
    row(1)->progressBar()->installEventFilter(&second);

    // Only row 1 changes, to 3/4 of its bytes.
    bridge.updateTransfer("2", 3, 4);
    settle();
    QApplication::processEvents();
    EXPECT_EQ(row(1)->percentageLabel()->text(), "75%");
    EXPECT_GT(second.paints, 0);
    EXPECT_EQ(first.paints, 0);
}

// What a row draws at a quarter: the bar filled to a quarter of its width in
// the highlight colour, the rest not.
TEST_F(TransfersWindowTest, ARowAtAQuarterDrawsAQuarterOfItsBarInTheHighlightColour) {
    bridge.startTransfer("1", "a.txt");
    bridge.updateTransfer("1", 512, 2048);
    settle();
    DataTransferRow* r = row(0);
    // grab renders at the device pixel ratio, so widget coordinates are scaled by ratio to reach
    // pixels.
    const QImage image = r->grab().toImage();
    const qreal ratio = image.devicePixelRatio();
    const QRect bar = r->progressBar()->geometry();
    const QColor highlight = r->progressBar()->palette().color(QPalette::Highlight);

    // Filled means each channel is within 40 of the highlight colour's.
    auto near = [&](QColor c) {
        return std::abs(c.red() - highlight.red()) < 40 && std::abs(c.green() - highlight.green()) < 40 &&
               std::abs(c.blue() - highlight.blue()) < 40;
    };
    // Samples one pixel row through the bar's vertical centre.
    const int y = static_cast<int>((bar.center().y()) * ratio);
    int filled = 0, firstFilled = -1, lastFilled = -1;
    for (int x = static_cast<int>(bar.left() * ratio); x <= static_cast<int>(bar.right() * ratio); ++x) {
        if (!near(image.pixelColor(x, y))) continue;
        ++filled;
        if (firstFilled < 0) firstFilled = x;
        lastFilled = x;
    }
    const double width = bar.width() * ratio;
    // The filled share of the bar's width is expected within 0.04 of a quarter.
    EXPECT_NEAR(filled / width, 0.25, 0.04);
    EXPECT_EQ(lastFilled - firstFilled + 1, filled);  // one run from the left
    // The fill starts within 4 pixels of the bar's left edge.
    EXPECT_LT(firstFilled - bar.left() * ratio, 4);
    // The row text is drawn left of the percentage.
    EXPECT_EQ(r->percentageLabel()->text(), "25%");
    // The text label ends left of where the percentage label starts.
    EXPECT_LT(r->textLabel()->geometry().right(), r->percentageLabel()->geometry().left());
}

}  // namespace
}  // namespace nuv
