#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "platform/Error.h"
#include "platform/Keychain.h"

namespace nuv {

class ZKGenericKeychainItem;

// The access group Nuv Edit and its Finder extension share their items in.
inline constexpr const char* kSharedKeychainGroupName =
    "T4KQ9WZR2J.com.Nuv.Nuv-Edit.SharedKeychainItems";
// Adding this password only makes sure an item exists; it never overwrites one.
inline constexpr const char* kEmptyPasswordString = "{}";
// Errors of ZKKeychainItem::deleteKeychainItem; the code is the keychain status.
inline constexpr const char* ZKKeychainErrorDomain = "ZKKeychainErrorDomain";

// Attribute tags of modifyAttributeWithTag and getKeychainAttribute.
enum class ZKKeychainAttribute { Account, Label, Service, Server, Path, Port, Protocol };
// An attribute's value: text, or a number for Port and Protocol.
using ZKKeychainAttributeValue = std::variant<std::string, std::uint32_t>;

// A snapshot of one keychain item with the reference that names it. Nothing
// is cached between calls: every class operation asks the keychain anew. The
// keychain is the one installed as Platform::set<Keychain>(), or else the
// user's Secret Service.
class ZKKeychainItem {
public:
    // initWithCoreKeychainItem:username:password:
    ZKKeychainItem(KeychainItemRef coreKeychainItem, std::string username, std::string password);
    virtual ~ZKKeychainItem();

    ZKKeychainItem(const ZKKeychainItem&) = delete;
    ZKKeychainItem& operator=(const ZKKeychainItem&) = delete;

    const std::string& password() const { return password_; }
    const std::string& username() const { return username_; }
    const std::string& label() const { return label_; }
    const KeychainItemRef& coreKeychainItem() const { return coreKeychainItem_; }

    // True when the keychain took the new secret; nothing given: false, no change.
    bool setPassword(const std::optional<std::string>& password);
    // True when the keychain took the new account name or label.
    bool setUsername(const std::string& username);
    bool setLabel(const std::string& label);

    // Writes one attribute of the item as text (account, label, service,
    // server, path); true when the keychain took it.
    bool modifyAttributeWithTag(ZKKeychainAttribute tag, const std::string& value);

    // Deletes the generic item of the given item's service and account in the
    // shared access group. On failure the error (when asked for) is of
    // ZKKeychainErrorDomain with the keychain status as its code.
    static bool deleteKeychainItem(const ZKGenericKeychainItem& item, Error* error = nullptr);

    static void lockKeychain();
    static void unlockKeychain();

    // The process-wide switch (off at start) that adds error lines for failed
    // lookups and updates.
    static void setLogsErrors(bool logsErrors);
    static bool logsErrors();

    // One attribute of the item: text, or a number for Port and Protocol;
    // nothing when there is no such item or attribute.
    static std::optional<ZKKeychainAttributeValue> getKeychainAttribute(
        ZKKeychainAttribute tag, const KeychainItemRef& item);

protected:
    // Points the reference at the item's new attributes after a change.
    void updateReference(ZKKeychainAttribute tag, const ZKKeychainAttributeValue& value);

    KeychainItemRef coreKeychainItem_;
    std::string username_;
    std::string password_;
    std::string label_;
};

}  // namespace nuv
