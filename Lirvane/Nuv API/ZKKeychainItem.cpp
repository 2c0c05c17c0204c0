/*
 * Implements the base keychain item, which holds a reference that is either a generic or an
 * internet query, plus account, label and password, together with the shared helpers the item
 * classes use. zk::keychain, genericQuery and the error-logging switch live here, and
 * noteUnloggedFailure reports a missing keychain service when that switch is off. Attribute writes
 * go through apply, which picks the generic or internet update by the reference's kind. After a
 * successful write, updateReference brings the query in line with the record so later calls still
 * match it. getKeychainAttribute reads one attribute from whichever record a reference names,
 * while deleteKeychainItem, lockKeychain and unlockKeychain act on the keychain directly.
 */
#include "Lirvane/Nuv API/ZKKeychainItem.h"

#include <atomic>

#include "Lirvane/Nuv API/ZKGenericKeychainItem.h"
#include "Lirvane/Nuv API/ZKKeychainAccess.h"
#include "logging/Log.h"
#include "platform/Platform.h"

namespace nuv {
namespace zk {
namespace {
// One switch serves all items and stays off until setLogsErrors turns it on; being atomic, it can
// be read and flipped from any thread.
std::atomic<bool> errorLogging{false};
}  // namespace

std::shared_ptr<Keychain> keychain() { return Platform::require<Keychain>(); }

GenericPasswordQuery genericQuery(const std::string& service, const std::string& account) {
    // Only service, account and the shared access group are set, so lookups built with it stay
    // within that group.
    return {service, account, kSharedKeychainGroupName};
}

bool logsErrors() { return errorLogging.load(); }

// With the switch on, callers have already logged the failure, so this adds a line only with the
// switch off and only for NotAvailable.
void noteUnloggedFailure(const Error& error) {
    if (!logsErrors() && error.code == KeychainStatus::NotAvailable)
        NV_LOG_ERROR("[ZKKeychainItem] - No keychain is available - {}", error.message);
}

}  // namespace zk

namespace {

// Only service, server and account appear, never the password; an absent server or account prints
// as empty.
std::string describe(const KeychainItemRef& item) {
    if (const auto* generic = std::get_if<GenericPasswordQuery>(&item))
        return "<generic password service='" + generic->service + "' account='" + generic->account + "'>";
    const auto& internet = std::get<InternetPasswordQuery>(item);
    return "<internet password server='" + internet.server.value_or("") + "' account='" +
           internet.account.value_or("") + "'>";
}

// Applies one change to the item the reference names.
bool apply(const KeychainItemRef& item, const GenericPasswordChange& generic,
           const InternetPasswordChange& internet, Error* error) {
    auto keychain = zk::keychain();
    // Both changes are passed in and only the one matching the reference's kind is used, so
    // callers may fill both without checking the kind.
    if (const auto* query = std::get_if<GenericPasswordQuery>(&item))
        return keychain->updateGenericPassword(*query, generic, error);
    return keychain->updateInternetPassword(std::get<InternetPasswordQuery>(item), internet, error);
}

}  // namespace

ZKKeychainItem::ZKKeychainItem(KeychainItemRef coreKeychainItem, std::string username,
                               std::string password)
    : coreKeychainItem_(std::move(coreKeychainItem)), username_(std::move(username)),
      password_(std::move(password)) {}

// The password is wiped when the object goes away.
ZKKeychainItem::~ZKKeychainItem() { wipeSecret(password_); }

bool ZKKeychainItem::setPassword(const std::optional<std::string>& password) {
    // nullopt returns false with no keychain call and leaves password_ as it was.
    if (!password) return false;
    wipeSecret(password_);
    // password_ takes the new value before the write, so it holds it even when the keychain
    // refuses.
    password_ = *password;
    Error error;
    // Both change kinds carry the password, so the same call serves generic and internet
    // references.
    if (apply(coreKeychainItem_, {.password = *password}, {.password = *password}, &error)) return true;
    zk::noteUnloggedFailure(error);
    return false;
}

bool ZKKeychainItem::setUsername(const std::string& username) {
    username_ = username;
    return modifyAttributeWithTag(ZKKeychainAttribute::Account, username);
}

bool ZKKeychainItem::setLabel(const std::string& label) {
    label_ = label;
    return modifyAttributeWithTag(ZKKeychainAttribute::Label, label);
}

bool ZKKeychainItem::modifyAttributeWithTag(ZKKeychainAttribute tag, const std::string& value) {
    NV_LOG_INFO("[modifyAttributeWithTag]");
    GenericPasswordChange generic;
    InternetPasswordChange internet;
    const bool isGeneric = std::holds_alternative<GenericPasswordQuery>(coreKeychainItem_);
    switch (tag) {
    // Account and Label exist on both kinds, so both changes get them.
    case ZKKeychainAttribute::Account: generic.account = internet.account = value; break;
    case ZKKeychainAttribute::Label: generic.label = internet.label = value; break;
    case ZKKeychainAttribute::Service:
        // Example: a Service change on an internet reference returns false with no keychain call,
        // and Server or Path is refused the same way on a generic reference.
        if (!isGeneric) return false;
        generic.service = value;
        break;
    case ZKKeychainAttribute::Server:
        if (isGeneric) return false;
        internet.server = value;
        break;
    case ZKKeychainAttribute::Path:
        if (isGeneric) return false;
        internet.path = value;
        break;
    case ZKKeychainAttribute::Port:
    case ZKKeychainAttribute::Protocol: return false;  // numbers, not texts
    }
    Error error;
    if (!apply(coreKeychainItem_, generic, internet, &error)) {
        zk::noteUnloggedFailure(error);
        return false;
    }
    // Keeps the reference matching the record, since otherwise a changed account would leave later
    // writes looking for the old one; a Label change leaves the reference as it is.
    updateReference(tag, value);
    return true;
}

void ZKKeychainItem::updateReference(ZKKeychainAttribute tag, const ZKKeychainAttributeValue& value) {
    // A tag paired with the other value type is ignored, for example Port with a text.
    const auto* text = std::get_if<std::string>(&value);
    const auto* number = std::get_if<std::uint32_t>(&value);
    if (auto* generic = std::get_if<GenericPasswordQuery>(&coreKeychainItem_)) {
        if (tag == ZKKeychainAttribute::Account && text) generic->account = *text;
        if (tag == ZKKeychainAttribute::Service && text) generic->service = *text;
        return;
    }
    auto& internet = std::get<InternetPasswordQuery>(coreKeychainItem_);
    if (tag == ZKKeychainAttribute::Account && text) internet.account = *text;
    if (tag == ZKKeychainAttribute::Server && text) internet.server = *text;
    if (tag == ZKKeychainAttribute::Path && text)
        internet.path = text->empty() ? std::nullopt : std::optional(*text);
    if (tag == ZKKeychainAttribute::Port && number) internet.port = static_cast<std::int32_t>(*number);
    if (tag == ZKKeychainAttribute::Protocol && number) internet.protocol = *number;
}

bool ZKKeychainItem::deleteKeychainItem(const ZKGenericKeychainItem& item, Error* error) {
    Error failure;
    // Deletes by the item's service name and account in the shared access group, not through the
    // item's reference.
    if (zk::keychain()->deleteGenericPassword(zk::genericQuery(item.serviceName(), item.username()),
                                              &failure))
        return true;
    const std::string description = "Error (deleteKeychainItem:error:) - " + failure.message;
    NV_LOG_ERROR("[ZKKeychainItem deleteKeychainItem] - {}", description);
    // The failure code is kept under ZKKeychainErrorDomain, and the method returns whatever
    // Error::report gives back.
    return Error::report(error, Error(ZKKeychainErrorDomain, failure.code, description));
}

void ZKKeychainItem::lockKeychain() {
    Error error;
    // A failed lock is only logged or noted; callers get no result.
    if (!zk::keychain()->lock(&error)) {
        if (zk::logsErrors()) NV_LOG_ERROR("[ZKKeychainItem lockKeychain] - Error (lockKeychain) - {}", error.message);
        zk::noteUnloggedFailure(error);
    }
}

void ZKKeychainItem::unlockKeychain() {
    Error error;
    // A failed unlock is handled like a failed lock, with nothing returned to the caller.
    if (!zk::keychain()->unlock(&error)) {
        if (zk::logsErrors())
            NV_LOG_ERROR("[ZKKeychainItem unlockKeychain] - Error (unlockKeychain) - {}", error.message);
        zk::noteUnloggedFailure(error);
    }
}

void ZKKeychainItem::setLogsErrors(bool logsErrors) { zk::errorLogging.store(logsErrors); }

bool ZKKeychainItem::logsErrors() { return zk::logsErrors(); }

std::optional<ZKKeychainAttributeValue> ZKKeychainItem::getKeychainAttribute(ZKKeychainAttribute tag,
                                                                            const KeychainItemRef& item) {
    NV_LOG_INFO("[getKeychainAttribute] Getting keychain attributes for item={}", describe(item));
    Error error;
    // Every failure path, the unsupported-tag ones included, logs through here when the switch is
    // on.
    auto fail = [&]() -> std::optional<ZKKeychainAttributeValue> {
        if (zk::logsErrors())
            NV_LOG_ERROR("[ZKKeychainItem getKeychainAttribute] - Error (getKeychainAttribute:fromItem:) - {}",
                         error.message);
        zk::noteUnloggedFailure(error);
        return std::nullopt;
    };
    if (const auto* query = std::get_if<GenericPasswordQuery>(&item)) {
        auto found = zk::keychain()->copyGenericPassword(*query, &error);
        if (!found) return fail();
        // Only attributes are read, so the fetched secret is wiped at once.
        wipeSecret(found->password);
        switch (tag) {
        case ZKKeychainAttribute::Account: return found->account;
        case ZKKeychainAttribute::Label: return found->label;
        case ZKKeychainAttribute::Service: return found->service;
        default:
            error = keychainError(KeychainStatus::Param);  // a generic item has no such attribute
            return fail();
        }
    }
    auto found = zk::keychain()->copyInternetPassword(std::get<InternetPasswordQuery>(item), &error);
    if (!found) return fail();
    wipeSecret(found->password);
    switch (tag) {
    case ZKKeychainAttribute::Account: return found->account;
    case ZKKeychainAttribute::Label: return found->label;
    case ZKKeychainAttribute::Server: return found->server;
    case ZKKeychainAttribute::Path: return found->path;
    // The port is handed back in the unsigned number alternative.
    case ZKKeychainAttribute::Port: return static_cast<std::uint32_t>(found->port);
    case ZKKeychainAttribute::Protocol: return found->protocol;
    // Service has no internet counterpart, so it falls through to the Param error below.
    case ZKKeychainAttribute::Service: break;
    }
    error = keychainError(KeychainStatus::Param);
    return fail();
}

}  // namespace nuv
