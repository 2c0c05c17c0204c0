/*
 * Sends desktop notifications through the session bus's notification service and reports clicks on
 * them. A DBusUserNotificationCenter owns an Impl, which runs a NotificationWorker on its own
 * QThread; the public calls are posted there as queued lambdas. The worker sends its bus calls one
 * at a time from a deque of Tasks, taking each answer before it sends the next. It tracks the
 * unique name that owns the service, that owner's capabilities and a two-way map between the
 * caller's identifiers and the server's ids, and clears all three whenever the owner changes.
 * Impl's destructor, or a Qt post routine, stops the worker, quits its thread and waits for it,
 * except when that thread is the one releasing the centre.
 */
#include "platform/linux/DBusUserNotificationCenter.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QObject>
#include <QStringList>
#include <QThread>
#include <QUrl>
#include <QVariantMap>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "platform/CrashReporter.h"

namespace nuv {
namespace {

const QString kBusService = QStringLiteral("org.freedesktop.DBus");
const QString kBusPath = QStringLiteral("/org/freedesktop/DBus");
const QString kService = QString::fromLatin1(DBusUserNotificationCenter::Service);
const QString kPath = QString::fromLatin1(DBusUserNotificationCenter::ObjectPath);
const QString kInterface = QString::fromLatin1(DBusUserNotificationCenter::Interface);
// The one action key offered; only its invocation reaches the response handler.
const QString kDefaultAction = QStringLiteral("default");

// One translation point for the bus's errors: the error's name is the domain.
Error fromBus(const QDBusError& error) {
    return Error(error.name().toStdString(), static_cast<std::int64_t>(error.type()),
                 error.message().toStdString());
}

// Used when a reply has the wrong signature; `expected` is the signature wanted, such as "u".
Error unexpectedReply(const QDBusMessage& reply, const char* expected) {
    return Error(QDBusError::errorString(QDBusError::InvalidSignature).toStdString(),
                 static_cast<std::int64_t>(QDBusError::InvalidSignature),
                 "the server answered \"" + reply.signature().toStdString() + "\", not \"" + expected + "\"");
}

// Completions and handlers run at the edge of Qt's loop: nothing they throw
// gets past here.
template <class F>
void guarded(const char* what, F&& call) noexcept {
    // Every callback given by a caller runs through this, so an exception is printed to stderr and
    // goes no further.
    try {
        call();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "nuv: a notification %s failed: %s\n", what, e.what());
    } catch (...) {
        std::fprintf(stderr, "nuv: a notification %s failed\n", what);
    }
}

}  // namespace

// Lives on the centre's thread; everything but setHandler() runs there.
class NotificationWorker final : public QObject {
    Q_OBJECT
public:
    // `kind` chooses the message; `request` is read only for Notify, `authorized` only for
    // Capabilities and `added` only for Notify.
    struct Task {
        enum class Kind { Owner, Capabilities, Notify } kind;
        UserNotificationRequest request;
        UserNotificationCenter::AuthorizationCompletion authorized;
        UserNotificationCenter::AddCompletion added;
    };

    NotificationWorker(QDBusConnection connection, const UserNotificationSender& sender,
                       std::chrono::milliseconds replyTimeout)
        : connection_(std::move(connection)),
          applicationName_(QString::fromStdString(sender.applicationName)),
          desktopEntry_(QString::fromStdString(sender.desktopEntry)),
          icon_(sender.icon.empty() ? QString()
                                    : QUrl::fromLocalFile(QString::fromStdString(sender.icon.string()))
                                          .toString(QUrl::FullyEncoded)),
          timeout_(static_cast<int>(
              std::clamp<std::chrono::milliseconds::rep>(replyTimeout.count(), 1, INT_MAX))) {}

    // The only member called from other threads, hence the mutex.
    void setHandler(UserNotificationCenter::ResponseHandler handler) {
        std::lock_guard lock(handlerMutex_);
        handler_ = std::move(handler);
    }

    // Subscribes first, then asks who owns the name: the answer and any
    // change are taken in the order the bus sent them, so the owner ends
    // where the bus is.
    void start() {
        prepareThreadForCrashReports();
        if (connection_.isConnected()) {
            // The fourth argument filters the signal by its first argument, so only changes of the
            // notification service's owner arrive.
            connection_.connect(kBusService, kBusPath, kBusService, QStringLiteral("NameOwnerChanged"),
                                QStringList{kService}, QString(), this,
                                SLOT(onNameOwnerChanged(QDBusMessage)));
            // An empty service accepts these signals from any sender; fromOwner() filters them in
            // the slots.
            connection_.connect(QString(), kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                                SLOT(onActionInvoked(QDBusMessage)));
            connection_.connect(QString(), kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                                SLOT(onNotificationClosed(QDBusMessage)));
        }
        // Queued after the subscriptions, so that any owner change arrives after the answer to
        // this question.
        enqueue(Task{Task::Kind::Owner, {}, {}, {}});
    }

    // Stops listening; the centre's thread ends next.
    void stop() {
        if (!connection_.isConnected()) return;
        connection_.disconnect(kBusService, kBusPath, kBusService, QStringLiteral("NameOwnerChanged"),
                               QStringList{kService}, QString(), this, SLOT(onNameOwnerChanged(QDBusMessage)));
        connection_.disconnect(QString(), kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                               SLOT(onActionInvoked(QDBusMessage)));
        connection_.disconnect(QString(), kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                               SLOT(onNotificationClosed(QDBusMessage)));
    }

    // `first`: ahead of everything still waiting (not of the call in flight).
    void enqueue(Task task, bool first = false) {
        // ownerIs() uses `first` so the new owner's capabilities are read before any Notify still
        // waiting, which needs them.
        if (first)
            queue_.push_front(std::move(task));
        else
            queue_.push_back(std::move(task));
        pump();
    }

public Q_SLOTS:
    void onNameOwnerChanged(const QDBusMessage& message) {
        const QList<QVariant> args = message.arguments();
        // The sender and signature are checked before args is indexed, so a malformed signal
        // cannot index past its arguments.
        if (message.service() != kBusService || message.signature() != QLatin1String("sss") ||
            args[0].toString() != kService)
            return;
        // The third argument is the new owner, which is empty when the name is released.
        ownerIs(args[2].toString());
    }

    void onActionInvoked(const QDBusMessage& message) {
        if (!fromOwner(message) || message.signature() != QLatin1String("us")) return;
        const QList<QVariant> args = message.arguments();
        if (args[1].toString() != kDefaultAction) return;
        // An id not found here belongs to another owner or has been forgotten, and is ignored.
        const auto notice = identifiers_.find(args[0].toUInt());
        if (notice == identifiers_.end()) return;
        UserNotificationCenter::ResponseHandler handler;
        {
            std::lock_guard lock(handlerMutex_);
            // The handler is copied under the lock and called outside it, so it may call
            // setResponseHandler without a deadlock.
            handler = handler_;
        }
        if (handler) guarded("response handler", [&] { handler(notice->second); });
    }

    void onNotificationClosed(const QDBusMessage& message) {
        if (!fromOwner(message) || message.signature() != QLatin1String("uu")) return;
        forget(message.arguments()[0].toUInt());
    }

private:
    // One call at a time: the next waits for the answer to the last.
    void pump() {
        // Loops because a call answered on the spot leaves busy_ false, and the next task can go
        // at once.
        while (!busy_ && !queue_.empty()) {
            Task task = std::move(queue_.front());
            queue_.pop_front();
            QDBusPendingCall call = connection_.asyncCall(messageFor(task), timeout_);
            if (call.isFinished()) {  // no bus: answered on the spot
                finish(task, call.reply());
                continue;
            }
            busy_ = true;
            // Parented to the worker, so it lives on the worker's thread; deleteLater frees it
            // once its answer has been handled.
            auto* watcher = new QDBusPendingCallWatcher(call, this);
            QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this,
                             [this, task = std::move(task)](QDBusPendingCallWatcher* answered) {
                                 answered->deleteLater();
                                 // Cleared before finish(), so that a task finish() enqueues, such
                                 // as the capability read after an owner change, starts at once;
                                 // the pump() that follows then stops at busy_.
                                 busy_ = false;
                                 finish(task, answered->reply());
                                 pump();
                             });
        }
    }

    QDBusMessage messageFor(const Task& task) const {
        switch (task.kind) {
        case Task::Kind::Owner: {
            QDBusMessage call =
                QDBusMessage::createMethodCall(kBusService, kBusPath, kBusService, QStringLiteral("GetNameOwner"));
            call << kService;
            return call;
        }
        case Task::Kind::Capabilities:
            return QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities"));
        case Task::Kind::Notify:
            break;
        }
        const UserNotificationRequest& request = task.request;
        const auto live = liveIds_.find(request.identifier);
        // An id of 0 asks for a new notice; a live id has the server replace the notice shown
        // under the same identifier.
        const quint32 replaces = live == liveIds_.end() ? 0 : live->second;
        const QString body = QString::fromStdString(
            capabilities_.contains(QLatin1String("body-markup"))
                ? DBusUserNotificationCenter::escapeMarkup(request.body)
                : request.body);
        QStringList actions;
        // Actions come as pairs of key and label; the default action has an empty label.
        if (capabilities_.contains(QLatin1String("actions"))) actions << kDefaultAction << QString();
        QVariantMap hints;
        hints.insert(QStringLiteral("suppress-sound"), true);
        if (!desktopEntry_.isEmpty()) hints.insert(QStringLiteral("desktop-entry"), desktopEntry_);

        QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
        // The arguments follow Notify's order: application, id to replace, icon, summary, body,
        // actions, hints, and an expiry of -1, which leaves it to the server.
        call << applicationName_ << QVariant::fromValue(replaces) << icon_
             << QString::fromStdString(request.title) << body << actions << hints
             << QVariant::fromValue(qint32(-1));
        return call;
    }

    void finish(const Task& task, const QDBusMessage& reply) {
        const bool failed = reply.type() != QDBusMessage::ReplyMessage;
        switch (task.kind) {
        case Task::Kind::Owner:
            // No owner (or no bus) answers with an error.
            ownerIs(!failed && reply.signature() == QLatin1String("s") ? reply.arguments()[0].toString()
                                                                         : QString());
            return;
        case Task::Kind::Capabilities: {
            // A reply counts only if it has the "as" signature.
            const bool read = !failed && reply.signature() == QLatin1String("as");
            // Only the owner's answer counts: a server that has since left
            // tells nothing, and the new owner's are read next.
            if (!owner_.isEmpty() && reply.service() == owner_)
                capabilities_ = read ? reply.arguments()[0].toStringList() : QStringList();
            // A Capabilities task from ownerIs() has no completion; only requestAuthorization()
            // gives one.
            if (!task.authorized) return;
            if (read)
                guarded("authorization", [&] { task.authorized(true, std::nullopt); });
            else if (failed)
                guarded("authorization", [&] { task.authorized(false, fromBus(QDBusError(reply))); });
            else
                guarded("authorization", [&] { task.authorized(false, std::nullopt); });
            return;
        }
        case Task::Kind::Notify: {
            std::optional<Error> error;
            if (failed) {
                error = fromBus(QDBusError(reply));
            } else if (reply.signature() != QLatin1String("u")) {
                error = unexpectedReply(reply, "u");
            } else if (reply.service() == owner_) {
                // An id is only good with the server that gave it.
                remember(task.request.identifier, reply.arguments()[0].toUInt());
            }
            if (task.added) guarded("completion", [&] { task.added(error); });
            return;
        }
        }
    }

    void ownerIs(const QString& owner) {
        // Repeats of the same owner change nothing; any real change drops everything learnt from
        // the old one.
        if (owner == owner_) return;
        owner_ = owner;
        liveIds_.clear();
        identifiers_.clear();
        capabilities_.clear();
        if (!owner_.isEmpty()) enqueue(Task{Task::Kind::Capabilities, {}, {}, {}}, true);
    }

    bool fromOwner(const QDBusMessage& message) const {
        return !owner_.isEmpty() && message.service() == owner_;
    }

    void remember(const std::string& identifier, quint32 id) {
        // An id of 0 is never kept. Example: "a" held id 5 and now gets 7; entry 5 leaves
        // identifiers_, then "a" maps to 7 and 7 maps back to "a".
        if (id == 0) return;
        const auto earlier = liveIds_.find(identifier);
        if (earlier != liveIds_.end() && earlier->second != id) identifiers_.erase(earlier->second);
        liveIds_[identifier] = id;
        identifiers_[id] = identifier;
    }

    void forget(quint32 id) {
        const auto notice = identifiers_.find(id);
        if (notice == identifiers_.end()) return;
        const auto live = liveIds_.find(notice->second);
        // The identifier's entry goes only if it still names this id; a later Notify may already
        // have replaced it.
        if (live != liveIds_.end() && live->second == id) liveIds_.erase(live);
        identifiers_.erase(notice);
    }

    QDBusConnection connection_;
    const QString applicationName_;
    const QString desktopEntry_;
    const QString icon_;
    // The reply timeout, in milliseconds, for every bus call.
    const int timeout_;

    std::mutex handlerMutex_;
    UserNotificationCenter::ResponseHandler handler_;

    // The centre's thread only.
    std::deque<Task> queue_;
    // True while a call is in flight; pump() sends nothing more until its answer arrives.
    bool busy_ = false;
    QString owner_;                                // unique name; empty: none
    QStringList capabilities_;                     // the owner's; empty until read
    std::map<std::string, quint32> liveIds_;       // identifier -> the server's id of its live notice
    std::map<quint32, std::string> identifiers_;   // the server's id -> identifier
};

struct DBusUserNotificationCenter::Impl {
    // An empty connection name shares the default session bus; any other name opens a private
    // connection that the destructor closes.
    Impl(const UserNotificationSender& sender, const DBusUserNotificationOptions& options)
        : connectionName(options.connectionName),
          connection(connectionName.empty()
                         ? QDBusConnection::sessionBus()
                         : QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                                         QString::fromStdString(connectionName))),
          worker(new NotificationWorker(connection, sender, options.replyTimeout)) {
        thread->setObjectName(QStringLiteral("nuv-notifications"));
        // The worker has no parent and is moved before the thread starts, so its slots and
        // watchers run on that thread.
        worker->moveToThread(thread);
        thread->start();
        NotificationWorker* w = worker;
        // Queued, so start() runs on the worker's thread and not on the constructing one.
        QMetaObject::invokeMethod(w, [w] { w->start(); }, Qt::QueuedConnection);
        live(this, true);
    }

    ~Impl() {
        // Leaves the live set first, so stopAll cannot reach this Impl while it is being
        // destroyed.
        live(this, false);
        if (!stop()) {
            // Released on its own thread, which cannot wait for itself: the
            // thread and the worker outlive the centre, and the thread ends
            // once this answer returns.
            return;
        }
        // Only reached after wait(), so the worker's thread has ended and the worker can be
        // deleted from here.
        delete worker;
        delete thread;
        // The member's copy of the connection is let go before the named connection is closed.
        connection = QDBusConnection(QString());
        if (!connectionName.empty()) QDBusConnection::disconnectFromBus(QString::fromStdString(connectionName));
    }

    template <class F>
    void post(F&& call) {
        std::lock_guard lock(mutex);
        // Checked under the same mutex stop() takes, so nothing is posted after the quit has been
        // queued.
        if (stopped) return;
        QMetaObject::invokeMethod(worker, std::forward<F>(call), Qt::QueuedConnection);
    }

    // Requests still waiting are dropped unanswered. False when called on
    // the centre's own thread, which then ends only after the caller returns.
    bool stop() {
        {
            std::lock_guard lock(mutex);
            if (!stopped) {
                stopped = true;
                NotificationWorker* w = worker;
                // Runs after the lambdas already posted; after quit the loop ends, so tasks left
                // in the queue and calls still awaiting an answer never complete.
                QMetaObject::invokeMethod(
                    w,
                    [w] {
                        w->stop();
                        QThread::currentThread()->quit();
                    },
                    Qt::QueuedConnection);
            }
        }
        // A thread cannot wait for itself, so it ends only after the caller returns.
        if (QThread::currentThread() == thread) return false;
        thread->wait();
        return true;
    }

    // Every live centre stops before the QCoreApplication goes.
    static void live(Impl* impl, bool alive) {
        std::lock_guard lock(liveMutex());
        auto& all = liveCentres();
        if (alive) {
            // The first live centre registers stopAll with Qt, and the last one removes it.
            if (all.empty()) qAddPostRoutine(stopAll);
            all.insert(impl);
        } else {
            all.erase(impl);
            if (all.empty()) qRemovePostRoutine(stopAll);
        }
    }
    static void stopAll() {
        std::lock_guard lock(liveMutex());
        // Runs from Qt's post routines while the application object is going, stopping and waiting
        // for each worker's thread.
        for (Impl* impl : liveCentres()) impl->stop();
    }
    static std::mutex& liveMutex() {
        static std::mutex m;
        return m;
    }
    static std::set<Impl*>& liveCentres() {
        static std::set<Impl*> all;
        return all;
    }

    const std::string connectionName;
    QDBusConnection connection;
    NotificationWorker* worker;
    // Initialised in member order after `worker`, before the constructor body uses it.
    QThread* thread = new QThread;
    std::mutex mutex;
    // Set once; after it, post() drops every call.
    bool stopped = false;
};

DBusUserNotificationCenter::DBusUserNotificationCenter(UserNotificationSender sender,
                                                       DBusUserNotificationOptions options)
    : impl_(std::make_unique<Impl>(sender, options)) {}

DBusUserNotificationCenter::~DBusUserNotificationCenter() = default;

void DBusUserNotificationCenter::requestAuthorization(AuthorizationCompletion completion) {
    NotificationWorker* w = impl_->worker;
    impl_->post([w, completion = std::move(completion)] {
        // The answer also refreshes the worker's capabilities when it comes from the current
        // owner.
        w->enqueue({NotificationWorker::Task::Kind::Capabilities, {}, completion, {}});
    });
}

void DBusUserNotificationCenter::addRequest(const UserNotificationRequest& request, AddCompletion completion) {
    NotificationWorker* w = impl_->worker;
    // The request is copied into the lambda, since the caller's reference may be gone before the
    // worker's thread runs it.
    impl_->post([w, request, completion = std::move(completion)] {
        w->enqueue({NotificationWorker::Task::Kind::Notify, request, {}, completion});
    });
}

void DBusUserNotificationCenter::setResponseHandler(ResponseHandler handler) {
    // Not posted: the handler is set directly under the worker's mutex, so it takes effect at
    // once.
    impl_->worker->setHandler(std::move(handler));
}

// Escapes only &, < and >: "a<b & c" becomes "a&lt;b &amp; c"; quotes are left as they are.
std::string DBusUserNotificationCenter::escapeMarkup(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace nuv

#include "DBusUserNotificationCenter.moc"
