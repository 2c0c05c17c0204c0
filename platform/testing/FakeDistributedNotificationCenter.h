#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/DistributedNotificationCenter.h"
#include "platform/NotificationDispatcher.h"

namespace nuv {
class RunLoop;
}

namespace nuv::testing {

class FakeDistributedNotificationCenter;

// An in-process stand-in for the session bus. Each center made by connect()
// is one connection with a unique name of its own (":fake.1", ...), so one
// test can play the server, a desktop program and a bystander at once.
class FakeNotificationBus : public std::enable_shared_from_this<FakeNotificationBus> {
public:
    struct Posted {
        std::string destination;  // empty for a notification posted to everyone
        DistributedNotification notification;
    };

    static std::shared_ptr<FakeNotificationBus> make();

    // A new connection whose observers run on `runLoop`.
    std::shared_ptr<FakeDistributedNotificationCenter> connect(RunLoop& runLoop);

    // The unique name that owns `name` (itself for a unique name of a live
    // connection); empty when nobody does.
    std::string ownerOf(const std::string& name) const;

    // Every notification posted so far, in order.
    std::vector<Posted> posted() const;

private:
    friend class FakeDistributedNotificationCenter;
    FakeNotificationBus() = default;

    void post(FakeDistributedNotificationCenter& sender, const std::string& destination,
              DistributedNotification notification);
    bool claim(const std::string& uniqueName, const std::string& name, Error* error);
    void releaseAll(const std::string& uniqueName);
    std::vector<std::string> namesOf(const std::string& uniqueName) const;

    mutable std::mutex mutex_;
    int nextConnection_ = 1;
    std::map<std::string, FakeDistributedNotificationCenter*> connections_;  // by unique name
    std::map<std::string, std::string> owners_;                               // well-known -> unique
    std::vector<Posted> posted_;
};

class FakeDistributedNotificationCenter final : public DistributedNotificationCenter {
public:
    FakeDistributedNotificationCenter(std::shared_ptr<FakeNotificationBus> bus, std::string uniqueName,
                                      RunLoop& runLoop);
    // Leaves the bus: its names are released.
    ~FakeDistributedNotificationCenter() override;

    bool postNotification(const std::string& name, const std::string& object,
                          const plist::Dictionary& userInfo, Error* error = nullptr) override;
    bool postNotificationTo(const std::string& destination, const std::string& name,
                            const std::string& object, const plist::Dictionary& userInfo,
                            Error* error = nullptr) override;
    ObserverId addObserver(const std::string& name, std::optional<std::string> object,
                           Callback callback) override;
    void removeObserver(ObserverId id) override;
    void hold() override { dispatcher_.hold(); }
    void release() override { dispatcher_.release(); }
    std::string uniqueName() const override { return uniqueName_; }
    bool claimName(const std::string& wellKnownName, Error* error = nullptr) override;
    std::string nameOwner(const std::string& wellKnownName) override;

private:
    friend class FakeNotificationBus;

    std::shared_ptr<FakeNotificationBus> bus_;
    std::string uniqueName_;
    NotificationDispatcher dispatcher_;
};

}  // namespace nuv::testing
