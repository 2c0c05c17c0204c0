#pragma once

#include <memory>
#include <string>

#include "Lirvane/Nuv API/ZKKeychainItem.h"

namespace nuv {

// A generic password of the shared access group. The per-file token records
// are such items: service "Nuv Edit Finder Extension", account
// "file_id - <file id>", the record's JSON text as the password.
class ZKGenericKeychainItem : public ZKKeychainItem {
public:
    // initWithCoreKeychainItem:serviceName:username:password:
    ZKGenericKeychainItem(KeychainItemRef coreKeychainItem, std::string serviceName,
                          std::string username, std::string password);

    // genericKeychainItem:forServiceName:username:password:
    static std::shared_ptr<ZKGenericKeychainItem> genericKeychainItem(KeychainItemRef coreKeychainItem,
                                                                      std::string serviceName,
                                                                      std::string username,
                                                                      std::string password);

    // The item of that service and account, or null when absent or unreadable.
    static std::shared_ptr<ZKGenericKeychainItem> genericKeychainItemForService(
        const std::string& serviceName, const std::string& username);

    // Stores the password for that service and account and returns the stored
    // item, or null. An empty account or service touches nothing. An existing
    // item is kept as it is when the password equals its own or is "{}", and
    // otherwise gets the new password in place.
    static std::shared_ptr<ZKGenericKeychainItem> addGenericKeychainItemForService(
        const std::string& serviceName, const std::string& username, const std::string& password);

    // Replaces the existing item's password; false when there is none (nothing
    // is created) or the keychain refused.
    static bool setKeychainPassword(const std::string& password, const std::string& username,
                                    const std::string& serviceName);

    // The item's password; the empty text when it is absent or unreadable.
    static std::string passwordForUsername(const std::string& username,
                                           const std::string& serviceName);

    static bool deleteKeychainItemForUsername(const std::string& username,
                                              const std::string& serviceName);

    // Sets the invisible attribute of the item of that service and account
    // (only the arguments matter, not this object).
    bool setInvisibility(bool invisible, const std::string& serviceName,
                         const std::string& username);

    const std::string& serviceName() const { return serviceName_; }
    // Also changes the item's service attribute.
    bool setServiceName(const std::string& serviceName);

private:
    std::string serviceName_;
};

}  // namespace nuv
