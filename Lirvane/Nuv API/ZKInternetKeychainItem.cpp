/*
 * Looks up and adds internet passwords through the keychain from zk::keychain() and wraps them as
 * ZKInternetKeychainItem objects. Besides the base class's account and password, these objects
 * hold server, path, port and protocol. Lookup builds an InternetPasswordQuery from optional
 * fields, and each returned item keeps the found record's query as its reference. The setters
 * first store the new value in the object, then write it to the record that the reference names.
 * Server and path go through the base class's text path, port and protocol through writeNumber
 * followed by updateReference, so later writes still find the record.
 */
#include "Lirvane/Nuv API/ZKInternetKeychainItem.h"

#include "Lirvane/Nuv API/ZKKeychainAccess.h"
#include "logging/Log.h"

namespace nuv {
namespace {

// The item's reference has to be an internet query, since std::get throws std::bad_variant_access
// for a generic one; a failure is reported only through noteUnloggedFailure.
bool writeNumber(ZKInternetKeychainItem& item, const InternetPasswordChange& change) {
    Error error;
    if (zk::keychain()->updateInternetPassword(std::get<InternetPasswordQuery>(item.coreKeychainItem()),
                                               change, &error))
        return true;
    zk::noteUnloggedFailure(error);
    return false;
}

}  // namespace

ZKInternetKeychainItem::ZKInternetKeychainItem(KeychainItemRef coreKeychainItem, std::string server,
                                               std::string username, std::string password,
                                               std::string path, std::int32_t port,
                                               FourCharCode protocol)
    : ZKKeychainItem(std::move(coreKeychainItem), std::move(username), std::move(password)),
      server_(std::move(server)), path_(std::move(path)), port_(port), protocol_(protocol) {}

std::shared_ptr<ZKInternetKeychainItem> ZKInternetKeychainItem::internetKeychainItem(
    KeychainItemRef coreKeychainItem, std::string server, std::string username, std::string password,
    std::string path, std::int32_t port, FourCharCode protocol) {
    return std::make_shared<ZKInternetKeychainItem>(std::move(coreKeychainItem), std::move(server),
                                                    std::move(username), std::move(password),
                                                    std::move(path), port, protocol);
}

std::shared_ptr<ZKInternetKeychainItem> ZKInternetKeychainItem::internetKeychainItemForServer(
    const std::optional<std::string>& server, const std::optional<std::string>& username,
    const std::optional<std::string>& path, std::int32_t port, FourCharCode protocol) {
    Error error;
    InternetPasswordQuery query{server, username, path, port, protocol};
    auto found = zk::keychain()->copyInternetPassword(query, &error);
    // Example: with protocol FTP and a first lookup that ends in ItemNotFound, the same query is
    // tried once more with FTPAccount; any other error, or any other protocol, skips the retry.
    if (!found && error.code == KeychainStatus::ItemNotFound && protocol == KeychainProtocol::FTP) {
        query.protocol = KeychainProtocol::FTPAccount;
        found = zk::keychain()->copyInternetPassword(query, &error);
    }
    if (!found) {
        if (zk::logsErrors())
            NV_LOG_ERROR("[ZKInternetKeychainItem internetKeychainItemForServer] - Error "
                         "(internetKeychainItemForServer:withUsername:path:port:protocol:) - {}",
                         error.message);
        zk::noteUnloggedFailure(error);
        return nullptr;
    }
    // The reference comes from the found record, not from the query that was passed in.
    auto item = internetKeychainItem(found->query(), found->server, found->account, found->password,
                                     found->path, found->port, found->protocol);
    wipeSecret(found->password);
    return item;
}

std::shared_ptr<ZKInternetKeychainItem> ZKInternetKeychainItem::addInternetKeychainItemForServer(
    const std::string& server, const std::string& username, const std::string& password,
    const std::string& path, std::int32_t port, FourCharCode protocol) {
    // An empty path is allowed here, unlike the other three texts.
    if (server.empty() || username.empty() || password.empty()) return nullptr;
    InternetPassword item{server, username, path, port, protocol, "", password};
    Error error;
    if (!zk::keychain()->addInternetPassword(item, &error)) {
        NV_LOG_ERROR("[ZKInternetKeychainItem addInternetKeychainItemForServer] - Error "
                     "(addInternetKeychainItemForServer:withUsername:password:path:port:protocol:) - {}",
                     error.message);
        wipeSecret(item.password);
        return nullptr;
    }
    // The item keeps the caller's password, and only the local record's copy is wiped.
    auto added = internetKeychainItem(item.query(), server, username, password, path, port, protocol);
    wipeSecret(item.password);
    return added;
}

bool ZKInternetKeychainItem::setServer(const std::string& server) {
    server_ = server;
    return modifyAttributeWithTag(ZKKeychainAttribute::Server, server);
}

bool ZKInternetKeychainItem::setPath(const std::string& path) {
    path_ = path;
    return modifyAttributeWithTag(ZKKeychainAttribute::Path, path);
}

bool ZKInternetKeychainItem::setPort(std::int32_t port) {
    port_ = port;
    // The reference is updated only after the keychain accepts the new port, so a failed write
    // leaves it naming the record as it still is, while port_ already holds the new value.
    if (!writeNumber(*this, {.port = port})) return false;
    // The port goes in as uint32_t, the number alternative of the attribute value, and
    // updateReference casts it back to int32_t.
    updateReference(ZKKeychainAttribute::Port, static_cast<std::uint32_t>(port));
    return true;
}

bool ZKInternetKeychainItem::setProtocol(FourCharCode protocol) {
    protocol_ = protocol;
    if (!writeNumber(*this, {.protocol = protocol})) return false;
    updateReference(ZKKeychainAttribute::Protocol, protocol);
    return true;
}

}  // namespace nuv
