#include "Lirvane/Shell/QtAlertPresenter.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <deque>

#include "logging/Log.h"

namespace nuv {
namespace {

constexpr int kIconSize = 64;  // device-independent pixels

// One call's alert, from the call until its alert has closed.
struct Ticket {
    bool consent = false;
    AlertStyle style = AlertStyle::Error;
    AlertContent content;
    bool done = false;
    ConsentChoice choice = ConsentChoice::Closed;
    QEventLoop* loop = nullptr;  // the loop its run turns while it waits
};

QString fromUtf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

const char* kindOf(const Ticket& ticket) {
    if (ticket.consent) return "consent prompt";
    return ticket.style == AlertStyle::Error ? "error alert" : "warning alert";
}

}  // namespace

struct QtAlertPresenter::Impl {
    std::filesystem::path iconFile;
    int guardMilliseconds;
    bool requireDisplay;

    bool dismissed = false;
    std::deque<Ticket*> waiting;  // in call order
    Ticket* showing = nullptr;
    QPointer<QMessageBox> box;    // the open alert's window
    QMetaObject::Connection finished;
    bool iconLoaded = false;
    QPixmap icon;  // null when the file cannot be read

    ConsentChoice run(Ticket& ticket);
    void showNext();
    void show(Ticket& ticket);
    void end(Ticket& ticket, ConsentChoice choice);
    void dismissAll();
    const QPixmap& loadedIcon();
};

const QPixmap& QtAlertPresenter::Impl::loadedIcon() {
    if (!iconLoaded) {
        iconLoaded = true;
        if (!icon.load(QFile::decodeName(iconFile.c_str())))
            NV_LOG_WARNING("[QtAlertPresenter] - the icon {} could not be read; alerts show the style's icon",
                           iconFile.string());
    }
    return icon;
}

ConsentChoice QtAlertPresenter::Impl::run(Ticket& ticket) {
    if (dismissed) {
        NV_LOG_INFO("[QtAlertPresenter] - quitting: {} not shown: {} - {}", kindOf(ticket),
                    ticket.content.title, ticket.content.message);
        return ConsentChoice::Closed;
    }
    waiting.push_back(&ticket);
    // However the run is left, its alert leaves the queue and the screen.
    struct Leave {
        Impl& impl;
        Ticket& ticket;
        ~Leave() { impl.end(ticket, ticket.choice); }
    } leave{*this, ticket};

    showNext();
    if (!ticket.done) {
        QEventLoop loop;
        ticket.loop = &loop;
        // A run started from a posted task (the bridge's) turns its loop
        // inside Qt's delivery of posted events, which hands on the tasks
        // queued behind it only once something new is posted: post something,
        // so that they run now rather than when the next event comes.
        QMetaObject::invokeMethod(&loop, [] {}, Qt::QueuedConnection);
        loop.exec();
        ticket.loop = nullptr;
        // Only end() exits this loop; a loop ended otherwise was ended by
        // QCoreApplication::exit(), which ends every loop: the program quits.
        if (!ticket.done) {
            NV_LOG_INFO("[QtAlertPresenter] - the event loop ended under an open alert: quitting");
            dismissAll();
        }
    }
    return ticket.choice;
}

void QtAlertPresenter::Impl::showNext() {
    while (!showing && !dismissed && !waiting.empty()) {
        Ticket* next = waiting.front();
        waiting.pop_front();
        if (!next->done) show(*next);
    }
}

void QtAlertPresenter::Impl::show(Ticket& ticket) {
    auto* window = new QMessageBox;
    box = window;
    showing = &ticket;
    // The program has no other window: closing its last alert must not quit it.
    window->setAttribute(Qt::WA_QuitOnClose, false);
    const std::string& identifier = ticket.content.accessibilityIdentifier.empty()
                                        ? std::string(kAlertAccessibilityIdentifier)
                                        : ticket.content.accessibilityIdentifier;
    window->setObjectName(fromUtf8(identifier));
    window->setWindowTitle(QStringLiteral("Nuv Edit"));
    window->setTextFormat(Qt::PlainText);
    window->setText(fromUtf8(ticket.content.title));
    window->setInformativeText(fromUtf8(ticket.content.message));
    // Both texts come from outside: never read as markup, never a link.
    for (QLabel* label : window->findChildren<QLabel*>()) {
        label->setTextFormat(Qt::PlainText);
        label->setOpenExternalLinks(false);
    }

    const QPixmap& pixmap = loadedIcon();
    if (pixmap.isNull()) {
        window->setIcon(QMessageBox::Information);
    } else {
        const QIcon icon(pixmap);
        window->setWindowIcon(icon);
        window->setIconPixmap(icon.pixmap(QSize(kIconSize, kIconSize), window->devicePixelRatioF()));
    }

    QAbstractButton* approve = nullptr;
    QAbstractButton* deny = nullptr;
    if (ticket.consent) {
        // One role for both keeps "Deny" before "Approve" in every style's
        // button order.
        auto* denyButton = window->addButton(fromUtf8(kConsentDenyButtonTitle), QMessageBox::ActionRole);
        auto* approveButton = window->addButton(fromUtf8(kConsentApproveButtonTitle), QMessageBox::ActionRole);
        window->setDefaultButton(denyButton);
        window->setEscapeButton(denyButton);
        approveButton->setEnabled(guardMilliseconds <= 0);
        deny = denyButton;
        approve = approveButton;
    } else {
        window->setStandardButtons(QMessageBox::Ok);
        window->setDefaultButton(QMessageBox::Ok);
        window->setEscapeButton(QMessageBox::Ok);
    }

    finished = QObject::connect(window, &QDialog::finished, window, [this, &ticket, window, approve, deny] {
        QAbstractButton* clicked = window->clickedButton();
        ConsentChoice choice = ConsentChoice::Closed;
        if (approve && clicked == approve) choice = ConsentChoice::Approve;
        else if (deny && clicked == deny) choice = ConsentChoice::Deny;
        end(ticket, choice);
    });

    window->setWindowModality(Qt::ApplicationModal);  // resets the window flags: first
    window->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    window->show();
    window->raise();
    window->activateWindow();
    if (deny) deny->setFocus(Qt::OtherFocusReason);
    // A precise timer: a coarse one may fire up to 5% early.
    if (approve && guardMilliseconds > 0)
        QTimer::singleShot(guardMilliseconds, Qt::PreciseTimer, approve, [approve] { approve->setEnabled(true); });
}

void QtAlertPresenter::Impl::end(Ticket& ticket, ConsentChoice choice) {
    const auto queued = std::find(waiting.begin(), waiting.end(), &ticket);
    if (queued != waiting.end()) waiting.erase(queued);
    if (showing == &ticket) {
        showing = nullptr;
        QObject::disconnect(finished);
        if (box) {
            box->hide();
            box->deleteLater();
            box = nullptr;
        }
    }
    if (ticket.done) return;
    ticket.done = true;
    ticket.choice = choice;
    if (ticket.loop) ticket.loop->exit();
    showNext();
}

void QtAlertPresenter::Impl::dismissAll() {
    dismissed = true;
    if (showing) end(*showing, ConsentChoice::Closed);
    while (!waiting.empty()) end(*waiting.front(), ConsentChoice::Closed);
}

QtAlertPresenter::QtAlertPresenter(std::filesystem::path iconFile, int guardMilliseconds,
                                   bool requireDisplay)
    : impl_(std::make_unique<Impl>()) {
    impl_->iconFile = std::move(iconFile);
    impl_->guardMilliseconds = guardMilliseconds;
    impl_->requireDisplay = requireDisplay;
}

QtAlertPresenter::~QtAlertPresenter() {
    if (impl_->box) delete impl_->box.data();
}

bool QtAlertPresenter::hasDisplay() {
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) return false;
    return std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
}

namespace {

// Why a run cannot show its alert here and now; null when it can.
const char* cannotShow(bool requireDisplay) {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return "no application";
    if (QThread::currentThread() != QCoreApplication::instance()->thread()) return "not the main thread";
    if (requireDisplay && !QtAlertPresenter::hasDisplay()) return "no display";
    return nullptr;
}

}  // namespace

void QtAlertPresenter::runAlert(AlertStyle style, const AlertContent& content) {
    Ticket ticket;
    ticket.style = style;
    ticket.content = content;
    if (const char* reason = cannotShow(impl_->requireDisplay)) {
        NV_LOG_WARNING("[QtAlertPresenter] - {}: {} not shown: {} - {}", reason, kindOf(ticket),
                       content.title, content.message);
        return;
    }
    impl_->run(ticket);
}

ConsentChoice QtAlertPresenter::runConsent(const AlertContent& content) {
    Ticket ticket;
    ticket.consent = true;
    ticket.content = content;
    if (const char* reason = cannotShow(impl_->requireDisplay)) {
        NV_LOG_WARNING("[QtAlertPresenter] - {}: consent prompt refused: {} - {}", reason, content.title,
                       content.message);
        return ConsentChoice::Closed;
    }
    return impl_->run(ticket);
}

void QtAlertPresenter::dismissAll() {
    const QCoreApplication* application = QCoreApplication::instance();
    if (application && QThread::currentThread() != application->thread()) {
        NV_LOG_ERROR("[QtAlertPresenter] - dismissAll called off the main thread: ignored");
        return;
    }
    impl_->dismissAll();
}

}  // namespace nuv
