/*
 * Carries distributed notifications over a session-bus connection. Posting builds one signal
 * holding a name, an object and a userInfo dictionary, either broadcast or targeted at a
 * destination. Incoming signals are checked and parsed on the main thread, tagged with the
 * sender's well-known names from BusNameTracker, and handed to a NotificationDispatcher. Per-name
 * subscriptions are reference-counted, each using an arg0 match, until subscribeToEveryName()
 * replaces them with one unfiltered match. Impl owns the connection, tracker, receiver and
 * dispatcher, and the destructor drops Impl before it disconnects a named connection.
 */
#include "platform/linux/BusNotificationCenter.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusReply>
#include <QStringList>

#include <map>
#include <mutex>

#include "platform/CrashReporter.h"
#include "platform/Error.h"
#include "platform/NotificationDispatcher.h"
#include "platform/linux/BusNameTracker.h"
#include "platform/linux/BusValues.h"

namespace nuv {
namespace {

constexpr const char* BusErrorDomain = "com.nuv.SessionBus";

// One translation point for the bus's errors.
Error busError(const std::string& what, const QDBusError& error) {
    // The Qt error type becomes the numeric code, and the text joins `what` with the bus error's
    // name and message.
    return Error(BusErrorDomain, static_cast<std::int64_t>(error.type()),
                 what + ": " + error.name().toStdString() + " " + error.message().toStdString());
}

Error noBus(const std::string& what) {
    // It uses QDBusError::Disconnected as its code, the same code busError gives for a disconnect
    // reported by the bus.
    return Error(BusErrorDomain, static_cast<std::int64_t>(QDBusError::Disconnected),
                 what + ": the session bus is not available");
}

std::string fromQt(const QString& s) { return s.toStdString(); }

}  // namespace

struct BusNotificationCenter::Impl {
    // Members are initialized in declaration order: `connection` reads `connectionName`, the
    // tracker copies `connection`, and the receiver's lambda reaches the tracker and dispatcher,
    // all of which are built before it.
    Impl(RunLoop& runLoop, std::string name)
        : connectionName(std::move(name)),
          connection(connectionName.empty()
                         ? QDBusConnection::sessionBus()
                         : QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                                         QString::fromStdString(connectionName))),
          dispatcher(runLoop),
          tracker(connection),
          receiver([this](const QDBusMessage& message) { arrived(message); }) {
        // The date type is registered before any message that may carry it is built or read.
        bus::registerBusTypes();
        coverBusThread();
    }

    // Qt reads the bus on a thread of its own, started without a hook of
    // ours; the bus service object lives on it, so a call queued to that
    // object gives the thread its crash-report stack. (Where the object lives
    // on this thread instead, the call changes nothing.)
    void coverBusThread() {
        // interface() is null without a bus; then nothing is queued.
        if (QObject* onBusThread = connection.interface())
            QMetaObject::invokeMethod(onBusThread, [] { prepareThreadForCrashReports(); },
                                      Qt::QueuedConnection);
    }

    // Every match installed for the receiver is withdrawn here, in the body, before the members
    // (the receiver first) are destroyed.
    ~Impl() {
        std::lock_guard lock(mutex);
        for (const auto& [name, count] : connected) disconnectSignal(name);
        connected.clear();
        if (everyName) disconnectEveryName();
    }

    // One subscription for every notification, whatever its name.
    bool connectEveryName() {
        // An empty service and no argument match, so every notification from any sender reaches
        // the receiver.
        return connection.connect(QString(), QString::fromUtf8(ObjectPath), QString::fromUtf8(Interface),
                                  QString::fromUtf8(Signal), &receiver, SLOT(onNotification(QDBusMessage)));
    }
    void disconnectEveryName() {
        connection.disconnect(QString(), QString::fromUtf8(ObjectPath), QString::fromUtf8(Interface),
                              QString::fromUtf8(Signal), &receiver, SLOT(onNotification(QDBusMessage)));
    }

    bool connectSignal(const std::string& name) {
        // The one-element list is an arg0 match: the bus delivers only signals whose first
        // argument, the notification name, equals `name`.
        return connection.connect(QString(), QString::fromUtf8(ObjectPath), QString::fromUtf8(Interface),
                                  QString::fromUtf8(Signal), QStringList{QString::fromStdString(name)},
                                  QString(), &receiver, SLOT(onNotification(QDBusMessage)));
    }
    void disconnectSignal(const std::string& name) {
        connection.disconnect(QString(), QString::fromUtf8(ObjectPath), QString::fromUtf8(Interface),
                              QString::fromUtf8(Signal), QStringList{QString::fromStdString(name)},
                              QString(), &receiver, SLOT(onNotification(QDBusMessage)));
    }

    // Main thread, in the order the bus delivered.
    void arrived(const QDBusMessage& message) {
        const QList<QVariant> args = message.arguments();
        // Anything that is not (name, object, dictionary) with exactly three arguments is dropped
        // without a trace.
        if (message.signature() != QLatin1String("ssa{sv}") || args.size() != 3) return;
        DistributedNotification notification;
        notification.name = fromQt(args[0].toString());
        notification.object = fromQt(args[1].toString());
        notification.userInfo = bus::dictionaryFromBus(args[2]);
        // service() is the sender's unique name; namesOf() gives the well-known names the tracker
        // has seen it own at this point in delivery order.
        notification.sender = fromQt(message.service());
        notification.senderNames = tracker.namesOf(notification.sender);
        dispatcher.arrivedOnMainThread(std::move(notification));
    }

    bool send(const std::string& destination, const std::string& name, const std::string& object,
              const plist::Dictionary& userInfo, Error* error) {
        if (!connection.isConnected()) return Error::report(error, noBus("posting " + name));
        // An empty destination broadcasts; otherwise the signal is addressed to that one name or
        // unique name.
        QDBusMessage message =
            destination.empty()
                ? QDBusMessage::createSignal(QString::fromUtf8(ObjectPath), QString::fromUtf8(Interface),
                                             QString::fromUtf8(Signal))
                : QDBusMessage::createTargetedSignal(QString::fromStdString(destination),
                                                     QString::fromUtf8(ObjectPath),
                                                     QString::fromUtf8(Interface), QString::fromUtf8(Signal));
        message << QString::fromStdString(name) << QString::fromStdString(object)
                << QVariant(bus::toBus(userInfo));
        // On failure, the connection's last error supplies the detail.
        if (!connection.send(message))
            return Error::report(error, busError("posting " + name, connection.lastError()));
        return true;
    }

    const std::string connectionName;
    QDBusConnection connection;
    NotificationDispatcher dispatcher;
    BusNameTracker tracker;
    BusNotificationReceiver receiver;
    std::mutex mutex;                       // guards `connected` and `everyName`
    std::map<std::string, int> connected;   // observed name -> observers
    bool everyName = false;                 // one subscription for all names instead
};

BusNotificationCenter::BusNotificationCenter(RunLoop& runLoop, std::string connectionName)
    : impl_(std::make_unique<Impl>(runLoop, std::move(connectionName))) {}

BusNotificationCenter::~BusNotificationCenter() {
    // The name is copied because Impl owns it; the named connection is dropped only after Impl and
    // its QDBusConnection copies are gone.
    const std::string name = impl_->connectionName;
    impl_.reset();
    if (!name.empty()) QDBusConnection::disconnectFromBus(QString::fromStdString(name));
}

bool BusNotificationCenter::postNotification(const std::string& name, const std::string& object,
                                             const plist::Dictionary& userInfo, Error* error) {
    return impl_->send({}, name, object, userInfo, error);
}

bool BusNotificationCenter::postNotificationTo(const std::string& destination, const std::string& name,
                                               const std::string& object,
                                               const plist::Dictionary& userInfo, Error* error) {
    // Checked here because send() treats an empty destination as a broadcast.
    if (destination.empty())
        return Error::report(error, Error(BusErrorDomain, 0, "posting " + name + ": no destination"));
    return impl_->send(destination, name, object, userInfo, error);
}

DistributedNotificationCenter::ObserverId BusNotificationCenter::addObserver(
    const std::string& name, std::optional<std::string> object, Callback callback) {
    // The owners are tracked from the first observer on: a program that only
    // posts never pays for it.
    impl_->tracker.start();
    // The dispatcher records the observer before any subscription, so a signal delivered right
    // after the match is installed has somewhere to go.
    const ObserverId id = impl_->dispatcher.add(name, std::move(object), std::move(callback));
    std::lock_guard lock(impl_->mutex);
    if (impl_->everyName) return id;
    // Only the first observer of a name (count 0 to 1) installs a match; two observers of "x"
    // leave the count at 2 with one subscription. Without a connection the count still rises but
    // nothing is subscribed.
    if (impl_->connected[name]++ == 0 && impl_->connection.isConnected()) impl_->connectSignal(name);
    return id;
}

void BusNotificationCenter::removeObserver(ObserverId id) {
    // The dispatcher returns the name the observer watched, or nothing for an unknown id.
    const auto name = impl_->dispatcher.remove(id);
    if (!name) return;
    std::lock_guard lock(impl_->mutex);
    // Under the all-names subscription the per-name counts were cleared, so there is nothing to
    // decrement.
    if (impl_->everyName) return;
    auto it = impl_->connected.find(*name);
    if (it == impl_->connected.end()) return;
    // The last observer of a name removes its match and its count entry.
    if (--it->second == 0) {
        impl_->disconnectSignal(*name);
        impl_->connected.erase(it);
    }
}

void BusNotificationCenter::hold() { impl_->dispatcher.hold(); }

void BusNotificationCenter::release() { impl_->dispatcher.release(); }

std::string BusNotificationCenter::uniqueName() const {
    // baseService() is this connection's unique name.
    return impl_->connection.isConnected() ? fromQt(impl_->connection.baseService()) : std::string();
}

bool BusNotificationCenter::claimName(const std::string& wellKnownName, Error* error) {
    const std::string what = "claiming " + wellKnownName;
    if (!impl_->connection.isConnected() || !impl_->connection.interface())
        return Error::report(error, noBus(what));
    // DontQueueService with DontAllowReplacement: the claim succeeds only if the name is free now;
    // it neither waits in the queue nor can be taken over later.
    QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply =
        impl_->connection.interface()->registerService(QString::fromStdString(wellKnownName),
                                                       QDBusConnectionInterface::DontQueueService,
                                                       QDBusConnectionInterface::DontAllowReplacement);
    if (!reply.isValid()) return Error::report(error, busError(what, reply.error()));
    // Any reply other than ServiceRegistered is reported as the name being owned elsewhere.
    if (reply.value() != QDBusConnectionInterface::ServiceRegistered)
        return Error::report(error, Error(BusErrorDomain, 1, what + ": another process owns it"));
    return true;
}

std::optional<std::string> BusNotificationCenter::followedNameOwner(const std::string& wellKnownName) const {
    // The answer comes from the tracked table with no bus round trip, and is nothing until an
    // observer or subscribeToEveryName() has started the tracker.
    return impl_->tracker.ownerOf(wellKnownName);
}

void BusNotificationCenter::subscribeToEveryName() {
    impl_->tracker.start();
    std::lock_guard lock(impl_->mutex);
    if (impl_->everyName || !impl_->connection.isConnected()) return;
    // The subscription for all names comes first: nothing observed now goes
    // unheard in between.
    if (!impl_->connectEveryName()) return;
    impl_->everyName = true;
    // Per-name matches are dropped and later add/remove calls stop at `everyName`, so the counts
    // stay empty from here on.
    for (const auto& [name, count] : impl_->connected) impl_->disconnectSignal(name);
    impl_->connected.clear();
}

std::string BusNotificationCenter::nameOwner(const std::string& wellKnownName) {
    // Unlike followedNameOwner(), this asks the bus synchronously; an empty name, no bus, an
    // unowned name or an error all give an empty string.
    if (wellKnownName.empty() || !impl_->connection.isConnected() || !impl_->connection.interface())
        return {};
    QDBusReply<QString> reply =
        impl_->connection.interface()->serviceOwner(QString::fromStdString(wellKnownName));
    return reply.isValid() ? fromQt(reply.value()) : std::string();
}

}  // namespace nuv
