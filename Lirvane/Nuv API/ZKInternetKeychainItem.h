#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Lirvane/Nuv API/ZKKeychainItem.h"

namespace nuv {

// An internet password of the user's keychain (the configuration's HTTPS-proxy
// credential).
class ZKInternetKeychainItem : public ZKKeychainItem {
public:
    // initWithCoreKeychainItem:server:username:password:path:port:protocol:
    ZKInternetKeychainItem(KeychainItemRef coreKeychainItem, std::string server,
                           std::string username, std::string password, std::string path,
                           std::int32_t port, FourCharCode protocol);

    // internetKeychainItem:forServer:username:password:path:port:protocol:
    static std::shared_ptr<ZKInternetKeychainItem> internetKeychainItem(
        KeychainItemRef coreKeychainItem, std::string server, std::string username,
        std::string password, std::string path, std::int32_t port, FourCharCode protocol);

    // The first item that matches: server, account and path left out match
    // any, and so does port 0. FTP falls back to the FTP account protocol.
    static std::shared_ptr<ZKInternetKeychainItem> internetKeychainItemForServer(
        const std::optional<std::string>& server, const std::optional<std::string>& username,
        const std::optional<std::string>& path, std::int32_t port, FourCharCode protocol);

    // Adds a new item; server, account and password must not be empty; an
    // empty path counts as none. Null on failure.
    static std::shared_ptr<ZKInternetKeychainItem> addInternetKeychainItemForServer(
        const std::string& server, const std::string& username, const std::string& password,
        const std::string& path, std::int32_t port, FourCharCode protocol);

    const std::string& server() const { return server_; }
    const std::string& path() const { return path_; }
    std::int32_t port() const { return port_; }
    FourCharCode protocol() const { return protocol_; }

    // Each also changes the matching attribute of the item.
    bool setServer(const std::string& server);
    bool setPath(const std::string& path);
    bool setPort(std::int32_t port);
    bool setProtocol(FourCharCode protocol);

private:
    std::string server_;
    std::string path_;
    std::int32_t port_ = 0;
    FourCharCode protocol_ = 0;
};

}  // namespace nuv
