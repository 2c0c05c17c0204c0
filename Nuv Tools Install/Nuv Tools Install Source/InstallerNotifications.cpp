/*
 * Keeps a map of observers keyed by tokens that count up from 1 and delivers each posted
 * notification to those whose name matches it or is empty, synchronously on the posting thread.
 * Progress travels as one numeric increment under a single key, and progressIncrement reads it
 * back as a double.
 */
#include "InstallerNotifications.h"

#include <vector>

namespace nuv {

InstallerNotificationCenter& InstallerNotificationCenter::defaultCenter() {
    static InstallerNotificationCenter center;
    return center;
}

InstallerNotificationCenter::Token InstallerNotificationCenter::addObserver(std::string name,
                                                                            Observer observer) {
    // Tokens count up, so the map's key order is the order observers were added, which is the
    // delivery order that post keeps.
    const Token token = next_++;
    observers_.emplace(token, Entry{std::move(name), std::move(observer)});
    return token;
}

void InstallerNotificationCenter::removeObserver(Token token) { observers_.erase(token); }

void InstallerNotificationCenter::post(const InstallerNotification& notification) {
    // A copy: an observer may add or remove observers while it runs.
    std::vector<Observer> targets;
    for (const auto& [token, entry] : observers_) {
        if (entry.name.empty() || entry.name == notification.name) targets.push_back(entry.observer);
    }
    for (const auto& observer : targets) observer(notification);
}

void InstallerNotificationCenter::postProgress(double increment, const void* object) {
    post({kUpdateProgressIndicatorNotification, object, {{kUpdateProgressValueKey, increment}}});
}

double InstallerNotificationCenter::progressIncrement(const InstallerNotification& notification) {
    const plist::Value* value = plist::find(notification.userInfo, kUpdateProgressValueKey);
    if (!value) return 0;
    // An integer value is accepted too: an increment stored as 3 reads back as 3.0; any other kind
    // of value gives 0.
    if (const auto* real = value->real()) return *real;
    if (const auto* integer = value->integer()) return static_cast<double>(*integer);
    return 0;
}

}  // namespace nuv
