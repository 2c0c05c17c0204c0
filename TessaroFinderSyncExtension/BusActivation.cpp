/*
 * Wraps two blocking calls on the session bus. One asks the bus daemon to start a named service by
 * activation and turns a bus error into an Error. The other shows a desktop notification and
 * reports only whether a reply came back.
 */
#include "TessaroFinderSyncExtension/BusActivation.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QStringList>
#include <QVariantMap>

#include "platform/Error.h"

namespace nuv::finderext {

bool startServiceByName(const std::string& name, Error* error) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return Error::report(error, Error("NuvEditFinderExtension", 3, "there is no session bus"));
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                       "org.freedesktop.DBus", "StartServiceByName");
    // The D-Bus StartServiceByName method takes the service name and a uint32 flags word, which is
    // passed as 0.
    call << QString::fromStdString(name) << 0u;
    // Starting may take the extension's whole start-up.
    const QDBusMessage reply = bus.call(call, QDBus::Block, 30000);
    if (reply.type() == QDBusMessage::ErrorMessage)
        return Error::report(error, Error("NuvEditFinderExtension", 3,
                                          reply.errorName().toStdString() + ": " + reply.errorMessage().toStdString()));
    return true;
}

bool postDesktopNotification(const std::string& title, const std::string& body) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // With no session bus there is nothing to report to, so this only returns false.
    if (!bus.isConnected()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                       "org.freedesktop.Notifications", "Notify");
    // The arguments follow the Notify signature: app name, replaces-id 0 for a new notification,
    // no icon, summary, body, no actions, no hints, and expire timeout -1 for the server's
    // default.
    call << QString("Nuv Edit") << 0u << QString() << QString::fromStdString(title) << QString::fromStdString(body)
         << QStringList() << QVariantMap() << -1;
    const QDBusMessage reply = bus.call(call, QDBus::Block, 10000);
    return reply.type() == QDBusMessage::ReplyMessage;
}

}  // namespace nuv::finderext
