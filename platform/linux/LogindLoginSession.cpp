/*
 * Follows whether the process's login session is active, through logind on the system bus. The
 * constructor asks GetSession("auto") for the session's object path, reads Active once, and
 * subscribes to PropertiesChanged for that path. Updates go through Impl::update, which calls the
 * observer only when the value really changes. When the bus, the session or the first read fails,
 * sessionPath stays empty: isAssumed is then true and isActive stays true for good.
 */
#include "platform/linux/LogindLoginSession.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <atomic>
#include <mutex>

namespace nuv {
namespace {

const QString kLogind = QStringLiteral("org.freedesktop.login1");
const QString kSessionInterface = QStringLiteral("org.freedesktop.login1.Session");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

}  // namespace

// Passes on only the Session interface's PropertiesChanged signals to the callback.
class LogindSessionWatcher : public QObject {
    Q_OBJECT
public:
    explicit LogindSessionWatcher(std::function<void(const QVariantMap&, const QStringList&)> onChange)
        : onChange_(std::move(onChange)) {}
public Q_SLOTS:
    void propertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated) {
        if (interface == kSessionInterface) onChange_(changed, invalidated);
    }

private:
    std::function<void(const QVariantMap&, const QStringList&)> onChange_;
};

struct LogindLoginSession::Impl {
    QDBusConnection bus = QDBusConnection::systemBus();
    QString sessionPath;
    // Starts true, so a process with no readable session is treated as active.
    std::atomic<bool> active{true};
    std::mutex mutex;
    Observer observer;
    std::unique_ptr<LogindSessionWatcher> watcher;

    // A blocking call with a 5000 ms timeout; an invalid reply gives nullopt, so the caller can
    // tell failure apart from false.
    std::optional<bool> readActive() {
        QDBusMessage call = QDBusMessage::createMethodCall(kLogind, sessionPath, kProperties, QStringLiteral("Get"));
        call << kSessionInterface << QStringLiteral("Active");
        QDBusReply<QDBusVariant> reply = bus.call(call, QDBus::Block, 5000);
        if (!reply.isValid()) return std::nullopt;
        return reply.value().variant().toBool();
    }

    // exchange makes sure each change notifies once. The observer is copied under the mutex and
    // called outside it, so the observer may call observe itself.
    void update(bool now) {
        const bool before = active.exchange(now);
        if (before == now) return;
        Observer notify;
        {
            std::lock_guard lock(mutex);
            notify = observer;
        }
        if (notify) notify(now);
    }
};

// Each failure returns early with no watcher, which the destructor relies on to skip
// disconnecting.
LogindLoginSession::LogindLoginSession() : impl_(std::make_unique<Impl>()) {
    if (!impl_->bus.isConnected()) return;
    QDBusMessage call = QDBusMessage::createMethodCall(kLogind, QStringLiteral("/org/freedesktop/login1"),
                                                       QStringLiteral("org.freedesktop.login1.Manager"),
                                                       QStringLiteral("GetSession"));
    call << QStringLiteral("auto");
    QDBusReply<QDBusObjectPath> reply = impl_->bus.call(call, QDBus::Block, 5000);
    if (!reply.isValid()) return;
    impl_->sessionPath = reply.value().path();
    const std::optional<bool> active = impl_->readActive();
    if (!active) {
        // A session whose Active cannot be read is dropped, so isAssumed reports true.
        impl_->sessionPath.clear();
        return;
    }
    impl_->active = *active;
    Impl* impl = impl_.get();
    // The raw Impl pointer is enough because the watcher belongs to Impl and dies with it.
    impl_->watcher = std::make_unique<LogindSessionWatcher>([impl](const QVariantMap& changed, const QStringList& invalidated) {
        if (changed.contains(QStringLiteral("Active"))) {
            impl->update(changed.value(QStringLiteral("Active")).toBool());
        } else if (invalidated.contains(QStringLiteral("Active"))) {
            // An invalidated Active carries no value, so it is read again; if that read fails, the
            // old value stays.
            if (auto now = impl->readActive()) impl->update(*now);
        }
    });
    impl_->bus.connect(kLogind, impl_->sessionPath, kProperties, QStringLiteral("PropertiesChanged"), impl_->watcher.get(),
                       SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
}

// Disconnects only if the constructor reached the connect, with the same arguments it used.
LogindLoginSession::~LogindLoginSession() {
    if (impl_->watcher)
        impl_->bus.disconnect(kLogind, impl_->sessionPath, kProperties, QStringLiteral("PropertiesChanged"),
                              impl_->watcher.get(), SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
}

bool LogindLoginSession::isActive() {
    return impl_->active;
}

void LogindLoginSession::observe(Observer observer) {
    std::lock_guard lock(impl_->mutex);
    impl_->observer = std::move(observer);
}

bool LogindLoginSession::isAssumed() const {
    return impl_->sessionPath.isEmpty();
}

}  // namespace nuv

#include "LogindLoginSession.moc"
