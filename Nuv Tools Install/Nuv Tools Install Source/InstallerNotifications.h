#pragma once

// The installer's in-process notifications: the file operations and the
// install manager post progress, the dialogs observe it. Delivery is
// synchronous, on the posting thread (the installer's work runs on the main
// thread).

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "platform/PropertyList.h"

namespace nuv {

// Posted with one increment (a real number) under kUpdateProgressValueKey.
inline constexpr const char* kUpdateProgressIndicatorNotification = "kUpdateProgressIndicatorNotification";
inline constexpr const char* kUpdateProgressValueKey = "kUpdateProgressValueKey";

struct InstallerNotification {
    std::string name;
    const void* object = nullptr;  // the poster
    plist::Dictionary userInfo;
};

// The process's default notification centre of the installer.
class InstallerNotificationCenter {
public:
    using Observer = std::function<void(const InstallerNotification&)>;
    using Token = std::uint64_t;

    static InstallerNotificationCenter& defaultCenter();

    // Observes the notifications of that name (every name when empty).
    Token addObserver(std::string name, Observer observer);
    void removeObserver(Token token);
    // Delivers to every observer of the name, in the order they were added.
    // An observer added or removed during delivery takes effect next time.
    void post(const InstallerNotification& notification);

    // Posts one progress increment with `object` as the poster.
    void postProgress(double increment, const void* object);
    // The increment of a progress notification; 0 when it carries none.
    static double progressIncrement(const InstallerNotification& notification);

private:
    struct Entry {
        std::string name;
        Observer observer;
    };
    std::map<Token, Entry> observers_;
    Token next_ = 1;
};

}  // namespace nuv
