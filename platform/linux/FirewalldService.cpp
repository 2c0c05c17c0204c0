/*
 * Reads firewalld's state over D-Bus on a connection opened just for one question and closed when
 * the Connection is destroyed. state first asks the bus daemon whether the firewalld name has an
 * owner, then reads its "state" property through org.freedesktop.DBus.Properties.Get. Each call
 * blocks for at most kCallLimitMs. Any failure, including a thrown exception, yields no answer.
 */
#include "platform/linux/FirewalldService.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QString>

#include <atomic>

namespace nuv {
namespace {

const QString kFirewalld = QStringLiteral("org.fedoraproject.FirewallD1");
const QString kFirewalldPath = QStringLiteral("/org/fedoraproject/FirewallD1");
constexpr int kCallLimitMs = 10'000;

// A private connection, closed when the question is answered.
class Connection {
public:
    // Each Connection takes a distinct name from a process-wide atomic counter, so concurrent
    // questions get separate connections. For example, the first one is "nuv-firewalld-0".
    explicit Connection(const std::optional<std::string>& address)
        : name_(QStringLiteral("nuv-firewalld-%1").arg(counter().fetch_add(1))),
          bus_(address ? QDBusConnection::connectToBus(QString::fromStdString(*address), name_)
                       : QDBusConnection::connectToBus(QDBusConnection::SystemBus, name_)) {}
    // Disconnecting by name releases the connection that the constructor registered under name_.
    ~Connection() { QDBusConnection::disconnectFromBus(name_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    QDBusConnection& bus() { return bus_; }

private:
    static std::atomic<unsigned>& counter() {
        static std::atomic<unsigned> value{0};
        return value;
    }
    QString name_;
    QDBusConnection bus_;
};

}  // namespace

std::optional<std::string> FirewalldService::state() {
    try {
        Connection connection(address_);
        QDBusConnection& bus = connection.bus();
        if (!bus.isConnected()) return std::nullopt;

        QDBusMessage owned = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
        owned << kFirewalld;
        QDBusReply<bool> hasOwner = bus.call(owned, QDBus::Block, kCallLimitMs);
        // An invalid reply and a false answer both mean no owner, so the property is not asked
        // for.
        if (!hasOwner.isValid() || !hasOwner.value()) return std::nullopt;

        QDBusMessage get = QDBusMessage::createMethodCall(kFirewalld, kFirewalldPath,
                                                          QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("Get"));
        get << kFirewalld << QStringLiteral("state");
        // NoAutoStart: the name's owner answers, or nobody does.
        get.setAutoStartService(false);
        QDBusReply<QDBusVariant> reply = bus.call(get, QDBus::Block, kCallLimitMs);
        if (!reply.isValid()) return std::nullopt;
        const QVariant value = reply.value().variant();
        // A property of any type other than a string counts as no answer.
        if (value.typeId() != QMetaType::QString) return std::nullopt;
        return value.toString().toStdString();
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace nuv
