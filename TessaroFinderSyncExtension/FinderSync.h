#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TessaroFinderSyncExtension/AttributeKeys.h"
#include "TessaroFinderSyncExtension/CollabFile.h"

namespace nuv {

class NuvProxyProtocol;

// An endpoint that no connection has used for this long is dropped, and at
// most this many wait for their first connection (the oldest goes first).
inline constexpr std::chrono::seconds kEndpointUnconnectedLifetime{60};
inline constexpr std::size_t kMaximumWaitingEndpoints = 64;

// Where the extension runs: the monitored folder, the proxy and what its
// collaboration documents run on, and the clock that ages endpoints. Members
// left empty are the process's own.
struct FinderSyncOptions {
    std::filesystem::path monitoredFolder;  // Application Support + "Nuv/Nuv Edit"
    std::shared_ptr<NuvProxyProtocol> nuvProxy;
    CollabFileOptions collabFileOptions;
    std::function<std::chrono::steady_clock::time_point()> clock;
};

// The extension's principal class. It describes the items of Nuv Edit's
// working folder (absolute paths; the folder holding an item must lie in the
// monitored folder once symlinks are resolved) and makes, for each document,
// endpoints on which its collaboration document answers the protocol.
//
// A document is an item directly in a file-id folder of the working folder's
// documents; collaboration documents exist for key, numbers and pages
// documents only. All members are safe to call from any thread; none holds
// the lock while a collaboration document is made (that makes service calls).
class FinderSync {
public:
    explicit FinderSync(FinderSyncOptions options = {});
    ~FinderSync();
    FinderSync(const FinderSync&) = delete;
    FinderSync& operator=(const FinderSync&) = delete;

    // An item that was accepted: its path with the folder resolved, and
    // whether it is a document.
    struct Item {
        std::filesystem::path path;
        bool isDocument = false;
        bool isIWorkDocument = false;
    };
    // Nothing, with the reason, for an item that is refused.
    std::optional<Item> acceptItem(const std::string& item, std::string* refusal) const;

    std::optional<std::vector<std::string>> supportedServiceNamesForItemWithURL(const std::string& item,
                                                                                std::string* refusal);
    // A new endpoint (128 random bits as hex) whose connections get the
    // document's collaboration object; for documents only.
    std::optional<std::string> makeListenerEndpointForServiceName(const std::string& serviceName,
                                                                  const std::string& item, std::string* refusal);
    // The values of `keys` for the item, as a JSON object from key to value
    // (absent values left out); nothing, with the reason, for a refused item.
    std::optional<nlohmann::json> valuesForAttributes(const std::vector<std::string>& keys, const std::string& item,
                                                      std::string* refusal);

    // A connection to `endpoint`: the object exported on it, or nothing
    // (unknown, dropped or invalidated endpoint, or one made for another
    // service name).
    std::shared_ptr<CollabFile> listenerShouldAcceptNewConnection(const std::string& endpoint,
                                                                  std::string* refusal);
    // A connection to `endpoint` closed: its listener is invalidated.
    void connectionInvalidated(const std::string& endpoint);

    const std::filesystem::path& myFolderURL() const { return myFolderURL_; }
    const std::shared_ptr<NuvProxyProtocol>& nuvProxy() const { return nuvProxy_; }
    // Copies, for tests.
    std::map<std::string, std::shared_ptr<CollabFile>> collabFiles() const;
    std::map<std::string, std::shared_ptr<CollabFile>> proxyObjectForListener() const;

private:
    struct Listener {
        std::shared_ptr<CollabFile> object;
        bool hasDelegate = false;
        bool connected = false;
        std::chrono::steady_clock::time_point created;
    };

    std::chrono::steady_clock::time_point now() const;
    std::shared_ptr<CollabFile> makeCollabFile(const std::filesystem::path& path) const;
    // Drops endpoints unconnected for too long; with `room`, also the oldest
    // waiting ones until one more fits. Lock held.
    void dropStaleEndpoints(bool room);
    std::string collabFileKeys() const;

    std::filesystem::path myFolderURL_;
    std::shared_ptr<NuvProxyProtocol> nuvProxy_;
    CollabFileOptions collabFileOptions_;
    std::function<std::chrono::steady_clock::time_point()> clock_;
    const std::set<std::string> iWorkFileExtensions_{"key", "numbers", "pages"};
    const nlohmann::json defaultAttributes_;

    mutable std::recursive_mutex mutex_;
    std::map<std::string, std::shared_ptr<CollabFile>> collabFiles_;
    std::map<std::string, Listener> proxyObjectForListener_;
};

}  // namespace nuv
