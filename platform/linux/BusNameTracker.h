#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nuv {

// Which connection owns which well-known name on one bus, kept from the bus's
// NameOwnerChanged signal. Those signals reach us in the order the bus
// routed them, interleaved with every other message, so the table read while
// a message is handled tells who owned what when that message was sent.
// Make it on the main thread; start() and namesOf() are callable from any.
class BusNameTracker final : public QObject {
    Q_OBJECT
public:
    explicit BusNameTracker(QDBusConnection connection);

    // Subscribes to the changes, then reads the names owned now. Once.
    void start();
    bool started() const;

    // The well-known names `uniqueName` owns, sorted.
    std::vector<std::string> namesOf(const std::string& uniqueName) const;
    // The owner of `wellKnownName` (empty when nobody owns it); nothing
    // before start().
    std::optional<std::string> ownerOf(const std::string& wellKnownName) const;

public Q_SLOTS:
    void onNameOwnerChanged(const QString& name, const QString& oldOwner, const QString& newOwner);

private:
    void setOwner(const std::string& name, const std::string& owner);

    QDBusConnection connection_;
    mutable std::mutex mutex_;
    bool started_ = false;
    // Held for the whole of start(): a caller on another thread returns only
    // once the table holds the bus's names.
    std::mutex startMutex_;
    std::map<std::string, std::string> owners_;  // well-known name -> unique name
};

// Receives the notification signal on the main thread.
class BusNotificationReceiver final : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(const QDBusMessage&)>;
    explicit BusNotificationReceiver(Handler handler) : handler_(std::move(handler)) {}

public Q_SLOTS:
    void onNotification(const QDBusMessage& message);

private:
    Handler handler_;
};

}  // namespace nuv
