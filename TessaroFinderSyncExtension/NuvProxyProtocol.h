#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "TessaroFinderSyncExtension/CollaborationProtocol.h"
#include "platform/Error.h"

namespace nuv {

class NUVCollabOptInStatus;

// What the proxy knows of one document: all of it, or nothing (getFileInfo).
struct NuvProxyFileInfo {
    std::string fileProviderIdentifier;   // "com.nuv.edit"
    std::set<std::string> collabIds;      // the file's collaboration ids
    std::string isAccessibleViaSharedLink;  // "YES" or "NO"
    std::string canEditPermission;          // "YES" or "NO"
    std::string localSha1;                // the control record's fileSha1
    std::string documentIdentifier;       // the file id
    std::string ownerId;
    std::string ownerName;
    std::string userId;
    std::string sharedLink;  // empty when the file was opened without one
};

// The answer of a latest-revision check: an (always empty) map and the error.
using LatestRevisionHandler = std::function<void(nlohmann::json map, CollabError error)>;

// How a collaboration document reaches the cloud service and the working
// folder. Each operation but the revision check runs synchronously on the
// calling thread and throws nothing.
class NuvProxyProtocol {
public:
    virtual ~NuvProxyProtocol() = default;

    // The collaboration opt-in status of the document id; null on failure.
    virtual std::shared_ptr<const NUVCollabOptInStatus> getCollabOptInStatusForPath(
        const std::filesystem::path& documentURL, const std::optional<std::string>& documentId) = 0;
    // After a successful exchange {"accessToken": text, "expires_in": number};
    // otherwise nothing, with the error where the exchange gave one.
    virtual std::optional<nlohmann::json> getCollabAccessToken(const std::filesystem::path& documentURL,
                                                               const std::string& grantType,
                                                               const std::string& environment, Error* error) = 0;
    // Returns a progress of total 2 at once; the check runs on a thread of its
    // own and answers exactly once.
    virtual std::shared_ptr<Progress> fetchLatestRevisionForItemUrl(const std::filesystem::path& documentURL,
                                                                    LatestRevisionHandler completion) = 0;
    virtual std::optional<NuvProxyFileInfo> getFileInfo(const std::filesystem::path& documentURL) = 0;
};

}  // namespace nuv
