/*
 * Stores, reads, updates and deletes generic passwords of the shared access group through the
 * keychain that zk::keychain() returns, and wraps found or stored ones as ZKGenericKeychainItem
 * objects. Lookups go through find. Each item handed back is built by genericKeychainItem from a
 * query reference plus copies of service, account and password, and the local copy of the secret
 * is wiped afterwards. The static methods work only from their arguments, while setServiceName
 * acts on an existing object through the base class's attribute write. Failures in lookup,
 * password setting and invisibility log only when the shared error-logging switch is on, while
 * add, delete and passwordForUsername log their failures always.
 */
#include "Lirvane/Nuv API/ZKGenericKeychainItem.h"

#include "Lirvane/Nuv API/ZKKeychainAccess.h"
#include "Lirvane/Utilities/NUVUtils.h"
#include "logging/Log.h"

namespace nuv {
namespace {

// The item of that service and account, with the keychain's failure; an item
// that exists but cannot be read comes back as nothing with its own status.
std::optional<GenericPassword> find(const std::string& service, const std::string& account,
                                    Error& error) {
    // Callers read error only when the result is empty, and use its code to tell an absent item
    // (ItemNotFound) from other failures.
    return zk::keychain()->copyGenericPassword(zk::genericQuery(service, account), &error);
}

// Decode and InteractionNotAllowed choose only the wording of the error line in
// genericKeychainItemForService; the result is null either way.
bool isUnreadable(const Error& error) {
    return error.code == KeychainStatus::Decode || error.code == KeychainStatus::InteractionNotAllowed;
}

// Passing found.password to the by-value parameter makes a copy, so wiping found's password
// afterwards leaves the returned item's copy intact; the reference is found.query(), naming the
// record that was found.
std::shared_ptr<ZKGenericKeychainItem> itemOf(GenericPassword& found) {
    auto item = ZKGenericKeychainItem::genericKeychainItem(found.query(), found.service, found.account,
                                                           found.password);
    wipeSecret(found.password);
    return item;
}

}  // namespace

// serviceName_ is kept here, while the reference, account and password go to the base class.
ZKGenericKeychainItem::ZKGenericKeychainItem(KeychainItemRef coreKeychainItem, std::string serviceName,
                                             std::string username, std::string password)
    : ZKKeychainItem(std::move(coreKeychainItem), std::move(username), std::move(password)),
      serviceName_(std::move(serviceName)) {}

std::shared_ptr<ZKGenericKeychainItem> ZKGenericKeychainItem::genericKeychainItem(
    KeychainItemRef coreKeychainItem, std::string serviceName, std::string username,
    std::string password) {
    return std::make_shared<ZKGenericKeychainItem>(std::move(coreKeychainItem), std::move(serviceName),
                                                   std::move(username), std::move(password));
}

std::shared_ptr<ZKGenericKeychainItem> ZKGenericKeychainItem::genericKeychainItemForService(
    const std::string& serviceName, const std::string& username) {
    Error error;
    std::optional<GenericPassword> found = find(serviceName, username, error);
    if (!found) {
        if (zk::logsErrors()) {
            // Example: a Decode status logs the "Error retrieving password" line, and an
            // ItemNotFound status logs the plain "Error" line; with the switch off neither is
            // written.
            if (isUnreadable(error))
                NV_LOG_ERROR("[ZKGenericKeychainItem genericKeychainItemForService] - Error retrieving "
                             "password (genericKeychainItemForService:withUsername:) - {}",
                             error.message);
            else
                NV_LOG_ERROR("[ZKGenericKeychainItem genericKeychainItemForService] - Error "
                             "(genericKeychainItemForService:withUsername:) - {}",
                             error.message);
        }
        // With the switch off, this still reports a keychain that is not available at all.
        zk::noteUnloggedFailure(error);
        return nullptr;
    }
    // The reference is rebuilt from the arguments with the shared access group rather than taken
    // from the found record.
    auto item = genericKeychainItem(zk::genericQuery(serviceName, username), serviceName, username,
                                    found->password);
    wipeSecret(found->password);
    return item;
}

std::shared_ptr<ZKGenericKeychainItem> ZKGenericKeychainItem::addGenericKeychainItemForService(
    const std::string& serviceName, const std::string& username, const std::string& password) {
    // Checked before any keychain call, so an empty account or service never reaches lookup or
    // add.
    if (username.empty() || serviceName.empty()) return nullptr;

    Error error;
    // Only ItemNotFound lets the method go on to add a new record; a found record takes the update
    // path below.
    std::optional<GenericPassword> existing = find(serviceName, username, error);
    if (!existing && error.code != KeychainStatus::ItemNotFound) {
        // Neither found nor known to be absent: adding could only collide.
        NV_LOG_ERROR("[ZKGenericKeychainItem addGenericKeychainItemForService] - Error "
                     "(addGenericKeychainItemForService:withUsername:password:) - {}",
                     error.message);
        return nullptr;
    }
    if (existing) {
        // Example: the stored password is "a" and the caller passes "a", or passes
        // kEmptyPasswordString; nothing is written and the item wraps the stored password.
        if (existing->password == password || password == kEmptyPasswordString) return itemOf(*existing);
        // The existing item gets the new password in place: removing it first
        // would lose the record whenever the add after it failed.
        NV_LOG_INFO("[addGenericKeychainItemForService] Adding password for username={} and serviceName={}",
                    username, serviceName);
        if (!zk::keychain()->updateGenericPassword(existing->query(), {.password = password}, &error)) {
            // The line keeps its established wording, which log readers search for.
            NV_LOG_ERROR("[addGenericKeychainItemForService] Error occured while removing old keychain item "
                         "for username={} and servicename={}, error: {}",
                         username, serviceName, error.message);
            // The fetched secret is wiped on both outcomes of the update.
            wipeSecret(existing->password);
            return nullptr;
        }
        wipeSecret(existing->password);
        // The copy now holds the new password so the returned item reports it; itemOf wipes this
        // copy after the item has taken its own.
        existing->password = password;
        return itemOf(*existing);
    }

    NV_LOG_INFO("[addGenericKeychainItemForService] Adding password for username={} and serviceName={}",
                username, serviceName);
    // A new record is built in the shared access group with the caller's password.
    GenericPassword item{serviceName, username, kSharedKeychainGroupName, "", false, password};
    if (!zk::keychain()->addGenericPassword(item, &error)) {
        NV_LOG_ERROR("[ZKGenericKeychainItem addGenericKeychainItemForService] - Error "
                     "(addGenericKeychainItemForService:withUsername:password:) - {}",
                     error.message);
        wipeSecret(item.password);
        return nullptr;
    }
    // itemOf wraps the added record and wipes the local copy of the password.
    return itemOf(item);
}

// Updates by the query built from the arguments with nothing read first, so a missing item shows
// up only as the update's failure.
bool ZKGenericKeychainItem::setKeychainPassword(const std::string& password, const std::string& username,
                                                const std::string& serviceName) {
    NV_LOG_INFO("[ZKGenericKeychainItem setKeychainPassword] Setting keychain password={} for username={} "
                "and serviceName={}",
                NUVUtils::obfuscateWithVisibleLength(password, 0), username, serviceName);
    Error error;
    if (!zk::keychain()->updateGenericPassword(zk::genericQuery(serviceName, username),
                                               {.password = password}, &error)) {
        if (zk::logsErrors())
            NV_LOG_ERROR("[ZKGenericKeychainItem setKeychainPassword] - Error "
                         "(setKeychainPassword:forUsername:service:) - {}",
                         error.message);
        zk::noteUnloggedFailure(error);
        return false;
    }
    NV_LOG_DEBUG("Updating password success");
    return true;
}

// Any failure, an absent item included, gives the empty text, so an empty stored password and a
// failure return the same value.
std::string ZKGenericKeychainItem::passwordForUsername(const std::string& username,
                                                       const std::string& serviceName) {
    Error error;
    std::optional<GenericPassword> found = find(serviceName, username, error);
    if (!found) {
        NV_LOG_ERROR("[{}] Error retrieving password - {}", "passwordForUsername:service:", error.message);
        return "";
    }
    // The password is moved out into the returned string before the fetched copy is wiped.
    std::string password = std::move(found->password);
    wipeSecret(found->password);
    return password;
}

bool ZKGenericKeychainItem::deleteKeychainItemForUsername(const std::string& username,
                                                          const std::string& serviceName) {
    Error error;
    // Deletes by service and account in the shared access group, not through an item object.
    if (zk::keychain()->deleteGenericPassword(zk::genericQuery(serviceName, username), &error)) {
        NV_LOG_INFO("[{}] Successfully deleted keychain item for username='{}' and serviceName='{}'",
                    "deleteKeychainItemForUsername:forService:", username, serviceName);
        return true;
    }
    // Every failure, an absent item included, is logged at error level whatever the switch says.
    NV_LOG_ERROR("[{}] Error retrieving existing keychain item - {}", "deleteKeychainItemForUsername:forService:",
                 error.message);
    return false;
}

bool ZKGenericKeychainItem::setInvisibility(bool invisible, const std::string& serviceName,
                                            const std::string& username) {
    Error error;
    if (!zk::keychain()->updateGenericPassword(zk::genericQuery(serviceName, username),
                                               {.invisible = invisible}, &error)) {
        // Failures log only with the switch on; with it off, noteUnloggedFailure still reports a
        // keychain that is not available.
        if (zk::logsErrors())
            NV_LOG_ERROR("[ZKGenericKeychainItem setInvisibility] - Error (setInvisibility:service:withUsername:) - {}",
                         error.message);
        zk::noteUnloggedFailure(error);
        return false;
    }
    NV_LOG_DEBUG("Updating invisibility succeeded for usernameString='{}', serviceNameString='{}'", username,
                 serviceName);
    return true;
}

// serviceName_ takes the new value before the write, so it holds it even when the keychain
// refuses. The reference changes only on success, inside modifyAttributeWithTag, which returns
// false for an internet reference.
bool ZKGenericKeychainItem::setServiceName(const std::string& serviceName) {
    serviceName_ = serviceName;
    return modifyAttributeWithTag(ZKKeychainAttribute::Service, serviceName);
}

}  // namespace nuv
