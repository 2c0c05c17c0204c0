#pragma once

#include <memory>
#include <string>

#include "platform/DistributedNotificationCenter.h"

namespace nuv {

class RunLoop;

// Distributed notifications on the session bus: the signal
// com.nuv.DistributedNotifications.Notification(s name, s object, a{sv}
// userInfo) on the path /com/nuv/DistributedNotifications, observed with an
// arg0 match on the name; sent to everyone, or to one destination (a
// well-known name's current owner, or a unique name).
//
// Make it on the main thread, which runs the Qt event loop; `runLoop` is that
// thread's run loop and must outlive the center. With no session bus the
// center stays usable: posts and claims fail with an error and nothing
// arrives.
class BusNotificationCenter final : public DistributedNotificationCenter {
public:
    // `connectionName` empty: the process's shared session-bus connection;
    // otherwise a connection of its own under that name (tests use several to
    // play several programs in one process).
    explicit BusNotificationCenter(RunLoop& runLoop, std::string connectionName = {});
    ~BusNotificationCenter() override;

    BusNotificationCenter(const BusNotificationCenter&) = delete;
    BusNotificationCenter& operator=(const BusNotificationCenter&) = delete;

    bool postNotification(const std::string& name, const std::string& object,
                          const plist::Dictionary& userInfo, Error* error = nullptr) override;
    bool postNotificationTo(const std::string& destination, const std::string& name,
                            const std::string& object, const plist::Dictionary& userInfo,
                            Error* error = nullptr) override;
    ObserverId addObserver(const std::string& name, std::optional<std::string> object,
                           Callback callback) override;
    void removeObserver(ObserverId id) override;
    void hold() override;
    void release() override;
    std::string uniqueName() const override;
    bool claimName(const std::string& wellKnownName, Error* error = nullptr) override;
    std::string nameOwner(const std::string& wellKnownName) override;
    std::optional<std::string> followedNameOwner(const std::string& wellKnownName) const override;
    void subscribeToEveryName() override;

    static constexpr const char* ObjectPath = "/com/nuv/DistributedNotifications";
    static constexpr const char* Interface = "com.nuv.DistributedNotifications";
    static constexpr const char* Signal = "Notification";

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace nuv
