#include "platform/linux/FirewalldService.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QString>

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace nuv {
namespace {

const QString kFirewalld = QStringLiteral("org.fedoraproject.FirewallD1");
const QString kFirewalldPath = QStringLiteral("/org/fedoraproject/FirewallD1");
constexpr int kCallLimitMs = 10'000;

// A private connection, closed when the question is answered.
class Connection {
public:
    explicit Connection(const std::optional<std::string>& address)
        : name_(QStringLiteral("nuv-firewalld-%1").arg(counter().fetch_add(1))),
          bus_(address ? QDBusConnection::connectToBus(QString::fromStdString(*address), name_)
                       : QDBusConnection::connectToBus(QDBusConnection::SystemBus, name_)) {}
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

// Whether the bus completes its handshake and answers Hello within the call
// limit. Qt's connection waits for a bus's handshake without any limit, and
// does so on the one thread that serves every Qt D-Bus connection of the
// process: a bus that takes the connection and never answers (a frozen bus
// daemon) would hold the host's own bus traffic for good. GDBus's handshake
// can be cancelled, so the question is first put to the bus that way.
bool busAnswers(const std::optional<std::string>& address) {
    GError* failure = nullptr;
    gchar* busAddress = address ? g_strdup(address->c_str())
                                : g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &failure);
    g_clear_error(&failure);
    if (!busAddress) return false;

    GCancellable* cancellable = g_cancellable_new();
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread limit([&] {
        std::unique_lock lock(mutex);
        if (!finished.wait_for(lock, std::chrono::milliseconds(kCallLimitMs), [&] { return done; }))
            g_cancellable_cancel(cancellable);
    });

    bool answered = false;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        busAddress, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, cancellable, &failure);
    g_clear_error(&failure);
    if (connection) {
        // Hello, as a bus connection's first call, with the time left.
        GVariant* hello = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "Hello", nullptr, G_VARIANT_TYPE("(s)"),
                                                      G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, cancellable, &failure);
        g_clear_error(&failure);
        answered = hello != nullptr;
        if (hello) g_variant_unref(hello);
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
    }
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    finished.notify_one();
    limit.join();
    g_object_unref(cancellable);
    g_free(busAddress);
    return answered;
}

}  // namespace

std::optional<std::string> FirewalldService::state() {
    try {
        if (!busAnswers(address_)) return std::nullopt;
        Connection connection(address_);
        QDBusConnection& bus = connection.bus();
        if (!bus.isConnected()) return std::nullopt;

        QDBusMessage owned = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
        owned << kFirewalld;
        QDBusReply<bool> hasOwner = bus.call(owned, QDBus::Block, kCallLimitMs);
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
        if (value.typeId() != QMetaType::QString) return std::nullopt;
        return value.toString().toStdString();
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace nuv
