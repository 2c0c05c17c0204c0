#pragma once

#include <memory>

namespace nuv {

class HttpClient;
class NUVAppConfig;
class NUVDataTransfers;
class NUVLocalFileOperations;
class NUVUserNotifications;

// What the cloud client's calls run on. A member left empty is the
// process's own: the shared configuration, working-folder store, transfers
// and notification bridges, and Common's HTTP client. Tests fill in theirs.
struct NUVCloudServices {
    std::shared_ptr<NUVAppConfig> config;
    NUVLocalFileOperations* localFileOps = nullptr;
    std::shared_ptr<HttpClient> httpClient;
    NUVDataTransfers* transfers = nullptr;
    NUVUserNotifications* notifications = nullptr;

    // Every empty member filled with the process's own.
    NUVCloudServices resolved() const;
};

}  // namespace nuv
