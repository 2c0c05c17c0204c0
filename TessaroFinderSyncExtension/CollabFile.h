#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "TessaroFinderSyncExtension/CollaborationProtocol.h"
#include "TessaroFinderSyncExtension/NuvProxyProtocol.h"

namespace nuv {

class WorkQueue;

// What a collaboration document runs on. Members left empty are the
// process's own: the global work queue, the system clock, the deployment's
// token-exchange grant type and web-application address, the extension's
// bundle identifier as the domain of its own errors, and the application
// group's "fedRampMode".
struct CollabFileOptions {
    std::shared_ptr<WorkQueue> queue;
    std::function<CollabDate()> clock;
    std::string grantType;
    std::string appUrl;
    std::string errorDomain;
};

// A person's name as given and family name; both absent without an owner name.
struct PersonNameComponents {
    std::optional<std::string> givenName;
    std::optional<std::string> familyName;
};

// One document of Nuv Edit's working folder as the system's
// document-collaboration feature sees it: a snapshot of what the service and
// the control record said at creation (file id, collaborations, shared link,
// permissions, owner, current user), refreshed on request, plus a
// down-scoped access token. Every property is read and written atomically on
// its own. Tokens are never logged.
class CollabFile : public CollaborationProtocol, public std::enable_shared_from_this<CollabFile> {
public:
    // Reads the document's file information through the proxy, synchronously
    // on the calling thread; without it every value is absent.
    static std::shared_ptr<CollabFile> initWithFileUrl(const std::filesystem::path& fileUrl,
                                                       std::shared_ptr<NuvProxyProtocol> nuvProxy,
                                                       CollabFileOptions options = {});

    // --- CollaborationProtocol
    void fetchVersionAndCapabilitiesWithCompletionHandler(VersionAndCapabilitiesHandler completion) override;
    void setEnvironmentType(std::uint64_t type) override;
    std::shared_ptr<Progress> fetchCollaborationTokenWithCompletionHandler(
        CollaborationTokenHandler completion) override;
    std::shared_ptr<Progress> fetchLatestRevisionWithCompletionHandler(CollabErrorHandler completion) override;
    std::shared_ptr<Progress> refreshSharingStateWithCompletionHandler(CollabErrorHandler completion) override;
    std::shared_ptr<Progress> fetchPrivacyStateWithCompletionHandler(PrivacyStateHandler completion) override;
    void documentIsInUseWithTimeout(double timeout) override;
    void fetchFileProviderIdentifierWithCompletionHandler(FileProviderIdentifierHandler completion) override;
    void fetchURLForSharingFileWithCompletionHandler(SharingURLHandler completion) override;

    // Not part of the protocol: "<appUrl>/file/<document identifier>", or
    // nothing without a document identifier.
    void fetchURLForRevealingFileWithCompletionHandler(SharingURLHandler completion);

    // Has collaborations, or is reachable by its shared link.
    bool isShared() const;
    PersonNameComponents ownerNameComponents() const;
    // For log lines: the document, its identifiers and sharing state; never
    // its token.
    std::string description() const;

    // --- properties
    std::string collabEnv() const;
    void setCollabEnv(std::string value);
    std::optional<std::string> fileProviderIdentifier() const;
    const std::filesystem::path& fileUrl() const { return fileUrl_; }
    std::string appUrl() const;
    std::optional<std::string> documentIdentifier() const;
    std::optional<std::string> accessToken() const;
    void setAccessToken(std::optional<std::string> value);
    std::optional<CollabDate> expirationDate() const;
    void setExpirationDate(std::optional<CollabDate> value);
    std::optional<CollabDate> documentIsInUseUntil() const;
    std::optional<std::string> sha1() const;
    std::optional<std::set<std::string>> collabIds() const;
    std::optional<std::string> ownerId() const;
    std::optional<std::string> ownerName() const;
    std::optional<std::string> userId() const;
    std::optional<std::string> sharedLink() const;
    bool isAccessibleViaSharedLink() const { return isAccessibleViaSharedLink_; }
    bool canEditPermission() const { return canEditPermission_; }
    bool isDownloading() const { return isDownloading_; }
    const std::shared_ptr<NuvProxyProtocol>& nuvProxy() const { return nuvProxy_; }

    // Use initWithFileUrl.
    CollabFile(const std::filesystem::path& fileUrl, std::shared_ptr<NuvProxyProtocol> nuvProxy,
               CollabFileOptions options);

private:
    void load();
    CollabDate now() const;
    Error ownError(long code) const;

    const std::filesystem::path fileUrl_;
    const std::shared_ptr<NuvProxyProtocol> nuvProxy_;
    CollabFileOptions options_;

    mutable std::mutex mutex_;  // each property on its own, never across several
    std::string collabEnv_ = "prod";
    std::optional<std::string> fileProviderIdentifier_;
    std::string appUrl_;
    std::optional<std::string> documentIdentifier_;
    std::optional<std::string> accessToken_;
    std::optional<CollabDate> expirationDate_;
    std::optional<CollabDate> documentIsInUseUntil_;
    std::optional<std::string> sha1_;
    std::optional<std::set<std::string>> collabIds_;
    std::optional<std::string> ownerId_;
    std::optional<std::string> ownerName_;
    std::optional<std::string> userId_;
    std::optional<std::string> sharedLink_;
    std::atomic<bool> isAccessibleViaSharedLink_{false};
    std::atomic<bool> canEditPermission_{false};
    std::atomic<bool> isDownloading_{false};
};

}  // namespace nuv
