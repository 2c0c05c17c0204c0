/*
 * Shows PinDialog, or a warning that the PIN is locked, modally. Each window runs under a
 * DeliveryHold that lasts until the window closes. When a display is required and hasDisplay finds
 * none, both calls return without showing anything.
 */
#include "Lirvane/Shell/QtPinPrompt.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <cstdlib>

#include "Lirvane/Shell/DeliveryHold.h"
#include "Lirvane/Shell/PinDialog.h"

namespace nuv {

bool QtPinPrompt::hasDisplay() {
    // Windows need a widgets application: a program that found no display
    // runs a core application, whatever DISPLAY says.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return false;
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) return false;
    // Either the X11 or the Wayland session variable counts as a display.
    return std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
}

PinAnswer QtPinPrompt::askForPin(const PinRequest& request) {
    if (requireDisplay_ && !hasDisplay()) return {PinOutcome::NoDisplay, {}};
    // The hold lives as long as this local, so it covers the whole nested loop of exec.
    DeliveryHold hold;
    PinDialog dialog(request, guardMilliseconds_);
    const int result = dialog.exec();
    // Any result other than Accepted, such as Cancel, Escape or closing the window, counts as
    // Canceled.
    if (result != QDialog::Accepted) return {PinOutcome::Canceled, {}};
    return {PinOutcome::Entered, dialog.takePin()};
}

void QtPinPrompt::showPinLocked(const PinRequest& request) {
    if (requireDisplay_ && !hasDisplay()) return;
    DeliveryHold hold;
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Smart-card PIN locked"),
                    QStringLiteral("The PIN of the token ") + isolated(request.tokenLabel) +
                        QStringLiteral(" is locked. Unlock it with the token's own tools; no signature was made."),
                    QMessageBox::Ok);
    // Plain text, so the isolated token label cannot be read as markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

}  // namespace nuv
