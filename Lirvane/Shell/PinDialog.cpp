/*
 * Builds the PIN window from a PinRequest. Its confirm button stays disabled until the guard time
 * since the last show has passed and, when there is a field, the PIN length fits the request's
 * bounds. The constructor picks one of three modes: approval only, keypad entry, or a typed PIN.
 * updateConfirm runs again on each text change, on show and when the guard timer fires. The Enter
 * handling and the accepted handler both check that button, and takePin and the destructor
 * overwrite the field before clearing it.
 */
#include "Lirvane/Shell/PinDialog.h"

#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace nuv {

QString isolated(const std::string& text) {
    // U+2068 and U+2069 open and close a Unicode directional isolate, so a right-to-left site or
    // token name cannot reorder the fixed sentence around it.
    return QString(QChar(0x2068)) + QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())) +
           QChar(0x2069);
}

namespace {

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    // Plain text, so an outside string such as a certificate subject is never read as rich-text
    // markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setText(text);
    return label;
}

}  // namespace

PinDialog::PinDialog(const PinRequest& request, int guardMilliseconds, QWidget* parent)
    : QDialog(parent), request_(request), guardMilliseconds_(guardMilliseconds) {
    setWindowTitle(QStringLiteral("Smart-card PIN"));
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    const QString site = request.site ? isolated(*request.site) : QStringLiteral("An unknown site");
    layout->addWidget(plainLabel(site + QStringLiteral(" asks for a signature with your certificate."), this));
    layout->addWidget(plainLabel(QStringLiteral("Certificate: ") + isolated(request.certificateSubject), this));
    layout->addWidget(plainLabel(QStringLiteral("Issued by: ") + isolated(request.certificateIssuer), this));
    layout->addWidget(plainLabel(QStringLiteral("Token: ") + isolated(request.tokenLabel), this));
    // An earlier wrong PIN gets one warning, extended by the final-try notice or else the
    // low-count notice; final try wins over a low count.
    if (request.previousPinIncorrect) {
        QString warning = QStringLiteral("The PIN was incorrect.");
        if (request.finalTry) warning += QStringLiteral(" This is the last try before the PIN locks.");
        else if (request.countLow) warning += QStringLiteral(" Few tries are left before the PIN locks.");
        layout->addWidget(plainLabel(warning, this));
    } else if (request.finalTry) {
        layout->addWidget(plainLabel(QStringLiteral("This is the last try before the PIN locks."), this));
    } else if (request.countLow) {
        layout->addWidget(plainLabel(QStringLiteral("Few tries are left before the PIN locks."), this));
    }

    QString confirmText = QStringLiteral("Sign");
    // Only the typed-PIN mode creates pinField_; the other two leave it null, which updateConfirm
    // and takePin test.
    if (!request.needsPin) {
        layout->addWidget(plainLabel(QStringLiteral("This key needs no PIN. Press Sign to allow the signature."), this));
    } else if (request.protectedPath) {
        layout->addWidget(plainLabel(QStringLiteral("Press Continue, then enter the PIN on the reader's keypad."), this));
        confirmText = QStringLiteral("Continue");
    } else {
        pinField_ = new QLineEdit(this);
        pinField_->setEchoMode(QLineEdit::Password);
        pinField_->setAccessibleName(QStringLiteral("PIN"));
        // A maximum of 0, or of 256 or more, leaves Qt's default limit; a maximum of 8 stops
        // typing at 8 characters.
        if (request.maximumPinLength > 0 && request.maximumPinLength < 256)
            pinField_->setMaxLength(static_cast<int>(request.maximumPinLength));
        layout->addWidget(pinField_);
        connect(pinField_, &QLineEdit::textChanged, this, [this] { updateConfirm(); });
    }

    auto* buttons = new QDialogButtonBox(this);
    confirm_ = buttons->addButton(confirmText, QDialogButtonBox::AcceptRole);
    buttons->addButton(QDialogButtonBox::Cancel);
    confirm_->setDefault(true);
    // Accepts only while confirm is enabled, the same rule keyPressEvent applies to Enter.
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        if (confirm_->isEnabled()) accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    // guardElapsed_ is still false here, so the button starts disabled.
    updateConfirm();
}

PinDialog::~PinDialog() { wipeField(); }

void PinDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    raise();
    activateWindow();
    if (pinField_) pinField_->setFocus(Qt::OtherFocusReason);
    // The guard restarts on every show. A value of zero or less enables at once; otherwise the
    // single-shot timer, tied to this dialog, is skipped if the dialog is gone first.
    guardElapsed_ = guardMilliseconds_ <= 0;
    updateConfirm();
    if (!guardElapsed_)
        QTimer::singleShot(guardMilliseconds_, this, [this] {
            guardElapsed_ = true;
            updateConfirm();
        });
}

void PinDialog::keyPressEvent(QKeyEvent* event) {
    // Return is the main keyboard key and Enter the keypad one; both would trigger the default
    // button.
    const bool confirming = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (confirming && !confirm_->isEnabled()) {
        event->accept();  // swallowed: too early, or no acceptable PIN yet
        return;
    }
    QDialog::keyPressEvent(event);
}

void PinDialog::updateConfirm() {
    bool ready = guardElapsed_;
    if (pinField_) {
        const auto length = static_cast<std::size_t>(pinField_->text().size());
        // With minimum 4 and maximum 8, lengths 1 to 3 keep the button off and 4 to 8 enable it; a
        // bound of 0 is no bound, and an empty field never enables it.
        ready = ready && length > 0 && (request_.minimumPinLength == 0 || length >= request_.minimumPinLength) &&
                (request_.maximumPinLength == 0 || length <= request_.maximumPinLength);
    }
    confirm_->setEnabled(ready);
}

SecretBuffer PinDialog::takePin() {
    // An approval or keypad request has no typed PIN, so the buffer is empty.
    if (!pinField_) return {};
    QByteArray utf8 = pinField_->text().toUtf8();
    SecretBuffer pin(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    // Zeroes the temporary UTF-8 copy once SecretBuffer holds its own.
    utf8.fill('\0');
    wipeField();
    return pin;
}

void PinDialog::wipeField() {
    if (!pinField_) return;
    // Overwrite what the field holds before it lets go of it.
    pinField_->setText(QString(pinField_->text().size(), QChar('\0')));
    pinField_->clear();
}

}  // namespace nuv
