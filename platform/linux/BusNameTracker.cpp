/*
 * Keeps a table from well-known bus names to the unique connection names that own them: start()
 * subscribes to NameOwnerChanged, then fills the table from a snapshot of the bus, and later
 * signals keep it current. Every read and write of the table and of `started_` goes through
 * `mutex_`, so queries may come from any thread while the slot updates it. BusNotificationReceiver
 * passes each notification message to its handler and keeps exceptions away from the Qt loop.
 */
#include "platform/linux/BusNameTracker.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QStringList>

#include <cstdio>
#include <exception>

namespace nuv {

BusNameTracker::BusNameTracker(QDBusConnection connection) : connection_(std::move(connection)) {}

bool BusNameTracker::started() const {
    std::lock_guard lock(mutex_);
    return started_;
}

void BusNameTracker::start() {
    std::lock_guard starting(startMutex_);
    {
        std::lock_guard lock(mutex_);
        // `started_` is set before the connection check, so with no bus start() still counts as
        // done and ownerOf() then answers empty strings instead of nothing.
        if (started_) return;
        started_ = true;
    }
    // Without a connection or its interface, nothing is subscribed or read and the table stays
    // empty.
    if (!connection_.isConnected() || !connection_.interface()) return;
    // Subscribe first: a change between the two steps is then replayed in
    // order after the snapshot, and the table ends where the bus is.
    connection_.connect(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameOwnerChanged"), this,
                        SLOT(onNameOwnerChanged(QString, QString, QString)));
    QDBusConnectionInterface* bus = connection_.interface();
    QDBusReply<QStringList> names = bus->registeredServiceNames();
    // If the name list cannot be read, the subscription stays and the table fills only from later
    // changes.
    if (!names.isValid()) return;
    for (const QString& name : names.value()) {
        // Unique names own themselves, and the bus's own name is not tracked either.
        if (name.startsWith(QLatin1Char(':')) || name == QLatin1String("org.freedesktop.DBus")) continue;
        QDBusReply<QString> owner = bus->serviceOwner(name);
        if (owner.isValid()) setOwner(name.toStdString(), owner.value().toStdString());
    }
}

void BusNameTracker::onNameOwnerChanged(const QString& name, const QString&, const QString& newOwner) {
    // Same filter as the snapshot: changes for unique names such as ":1.42" are ignored.
    if (name.startsWith(QLatin1Char(':'))) return;
    setOwner(name.toStdString(), newOwner.toStdString());
}

void BusNameTracker::setOwner(const std::string& name, const std::string& owner) {
    std::lock_guard lock(mutex_);
    // An empty new owner means the name was released, so its entry goes rather than being stored
    // empty.
    if (owner.empty()) {
        owners_.erase(name);
    } else {
        owners_[name] = owner;
    }
}

std::vector<std::string> BusNameTracker::namesOf(const std::string& uniqueName) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    // This scans the whole table; std::map iterates in key order, so the result comes out sorted.
    for (const auto& [name, owner] : owners_)
        if (owner == uniqueName) names.push_back(name);
    return names;
}

std::optional<std::string> BusNameTracker::ownerOf(const std::string& wellKnownName) const {
    std::lock_guard lock(mutex_);
    if (!started_) return std::nullopt;
    const auto it = owners_.find(wellKnownName);
    // Once started, an unowned name gives an empty string, which is distinct from nullopt before
    // start().
    return it == owners_.end() ? std::string() : it->second;
}

void BusNotificationReceiver::onNotification(const QDBusMessage& message) {
    // Nothing thrown reaches the Qt loop.
    try {
        if (handler_) handler_(message);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "nuv: a bus notification could not be handled: %s\n", e.what());
    } catch (...) {
        std::fputs("nuv: a bus notification could not be handled\n", stderr);
    }
}

}  // namespace nuv
