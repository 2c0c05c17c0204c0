// The transfers window on a real X server (run under xvfb-run, 1280x800, with
// the xcb platform): it appears at its place near the top right corner, stays
// on top, and leaves the keyboard with the window the user types in.

#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QLineEdit>
#include <QPixmap>
#include <QScreen>
#include <QThread>
#include <QVBoxLayout>
#include <QWindow>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Lirvane/Shell/DataTransfersController.h"
#include "Lirvane/Shell/DataTransfersManager.h"
#include "Lirvane/Shell/NUVDataTransfers.h"
#include "platform/Platform.h"
#include "platform/testing/ManualRunLoop.h"

namespace nuv {
namespace {

QApplication& app() {
    static int argc = 1;
    static char name[] = "transfers-window-x11-tests";
    static char* argv[] = {name, nullptr};
    static QApplication* application = new QApplication(argc, argv);
    return *application;
}

// Runs Qt's events until `done` holds or ten seconds have passed.
bool waitFor(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 10000) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(10);
    }
    return true;
}

// What a window manager reads from a window: its own connection to the X
// server, apart from Qt's.
class XProperties {
public:
    XProperties() : connection_(xcb_connect(nullptr, nullptr)) {}
    ~XProperties() { xcb_disconnect(connection_); }
    bool ok() const { return !xcb_connection_has_error(connection_); }

    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return atom;
    }

    // The 32-bit values of a property; nothing when the window lacks it.
    std::optional<std::vector<std::uint32_t>> values(xcb_window_t window, const char* name) {
        auto* reply = xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, window, atom(name), XCB_ATOM_ANY, 0, 64), nullptr);
        std::optional<std::vector<std::uint32_t>> out;
        if (reply && reply->type != XCB_ATOM_NONE && reply->format == 32) {
            const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
            out.emplace(data, data + xcb_get_property_value_length(reply) / 4);
        }
        std::free(reply);
        return out;
    }

private:
    xcb_connection_t* connection_;
};

TEST(TransfersWindowOnX11, AppearsAtItsPlaceOnTopWithoutTakingTheKeyboard) {
    app();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    ASSERT_EQ(QGuiApplication::primaryScreen()->geometry(), QRect(0, 0, 1280, 800));
    Platform::reset();
    auto loop = std::make_shared<ManualRunLoop>();
    Platform::setRunLoop(loop);

    // The window the user types in.
    QWidget editor;
    auto* field = new QLineEdit(&editor);
    (new QVBoxLayout(&editor))->addWidget(field);
    editor.setGeometry(100, 100, 300, 80);
    editor.show();
    editor.activateWindow();
    field->setFocus();
    ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == &editor; }));

    auto manager = std::make_shared<DataTransfersManager>();
    NUVDataTransfers bridge(manager);
    bridge.startTransfer("1", "Report.docx");
    bridge.updateTransfer("1", 512, 2048);
    loop->runPending();
    QWidget* window = manager->getWindowController()->window();
    ASSERT_TRUE(waitFor([&] { return window->windowHandle() && window->windowHandle()->isExposed(); }));
    QApplication::processEvents();

    // No window manager here: the window stands exactly where it was put.
    EXPECT_EQ(window->frameGeometry().topLeft(), QPoint(740, 50));
    EXPECT_EQ(window->windowHandle()->position(), QPoint(740, 50));
    EXPECT_EQ(window->width(), 500);
    EXPECT_TRUE(window->windowHandle()->flags() & Qt::WindowStaysOnTopHint);

    // What a window manager goes by: kept above the others, and a user time of
    // 0, which tells it not to hand the new window the keyboard.
    XProperties x;
    ASSERT_TRUE(x.ok());
    const auto id = static_cast<xcb_window_t>(window->winId());
    const auto states = x.values(id, "_NET_WM_STATE");
    ASSERT_TRUE(states);
    EXPECT_NE(std::find(states->begin(), states->end(), x.atom("_NET_WM_STATE_ABOVE")), states->end());
    EXPECT_EQ(x.values(id, "_NET_WM_USER_TIME"), (std::vector<std::uint32_t>{0}));

    // What the X server shows there is the window.
    ASSERT_TRUE(waitFor([&] {
        const QImage shown = QGuiApplication::primaryScreen()
                                 ->grabWindow(0, 740, 50, window->width(), window->height())
                                 .toImage()
                                 .convertToFormat(QImage::Format_RGB32);
        const QImage drawn = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
        return shown == drawn;
    }));

    // The keyboard stayed where the user types.
    EXPECT_EQ(QApplication::activeWindow(), &editor);
    EXPECT_EQ(QApplication::focusWidget(), field);
    EXPECT_FALSE(window->isActiveWindow());

    // Shown again after the user moved it: back in place, still not active.
    window->move(10, 300);
    ASSERT_TRUE(waitFor([&] { return window->windowHandle()->position() == QPoint(10, 300); }));
    bridge.startTransfer("2", "Budget.xlsx");
    loop->runPending();
    ASSERT_TRUE(waitFor([&] { return window->windowHandle()->position() == QPoint(740, 50); }));
    EXPECT_EQ(QApplication::activeWindow(), &editor);

    bridge.stopTransfer("1");
    bridge.stopTransfer("2");
    loop->runPending();
    EXPECT_TRUE(waitFor([&] { return !window->windowHandle()->isExposed(); }));
    manager.reset();
    Platform::reset();
}

}  // namespace
}  // namespace nuv
