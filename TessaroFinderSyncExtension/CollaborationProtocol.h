#pragma once

// What the system's document-collaboration feature asks of one document: the
// protocol a collaboration document answers on its connection.
//
// Every operation returns at once. A completion handler is called exactly
// once (the two operations without one excepted), on whichever thread
// finishes the work: the caller's for the immediate answers, the global
// queue's or a revision download's own thread otherwise; handlers must
// therefore be callable from any thread. An error travels as its domain and
// code (Error::message and userInfo stay empty). Nothing is thrown.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "TessaroFinderSyncExtension/Progress.h"
#include "platform/Error.h"

namespace nuv {

using CollabDate = std::chrono::system_clock::time_point;
using CollabError = std::optional<Error>;

using VersionAndCapabilitiesHandler =
    std::function<void(std::uint64_t version, std::uint64_t capabilities, CollabError error)>;
using CollaborationTokenHandler = std::function<void(
    std::optional<std::string> fileProviderIdentifier, std::optional<std::string> documentIdentifier,
    std::optional<std::string> accessToken, std::optional<CollabDate> expirationDate, CollabError error)>;
using CollabErrorHandler = std::function<void(CollabError error)>;
using PrivacyStateHandler = std::function<void(bool ownerAllowed, bool userAllowed,
                                               std::optional<std::string> privacySettingsURL, CollabError error)>;
using FileProviderIdentifierHandler =
    std::function<void(std::optional<std::string> fileProviderIdentifier, CollabError error)>;
using SharingURLHandler = std::function<void(std::optional<std::string> url, CollabError error)>;

class CollaborationProtocol {
public:
    virtual ~CollaborationProtocol() = default;

    // Version 1, capabilities 62.
    virtual void fetchVersionAndCapabilitiesWithCompletionHandler(VersionAndCapabilitiesHandler completion) = 0;
    // 1: "dev"; any other type: "prod". No answer.
    virtual void setEnvironmentType(std::uint64_t type) = 0;
    // Total 1.
    virtual std::shared_ptr<Progress> fetchCollaborationTokenWithCompletionHandler(
        CollaborationTokenHandler completion) = 0;
    // Total 2: 1 once the service's SHA-1 is known (or while another check of
    // the same file downloads), 2 when done.
    virtual std::shared_ptr<Progress> fetchLatestRevisionWithCompletionHandler(CollabErrorHandler completion) = 0;
    // Total 1.
    virtual std::shared_ptr<Progress> refreshSharingStateWithCompletionHandler(CollabErrorHandler completion) = 0;
    // Total 1.
    virtual std::shared_ptr<Progress> fetchPrivacyStateWithCompletionHandler(PrivacyStateHandler completion) = 0;
    // Seconds; callers pass a finite, non-negative time-out. No answer.
    virtual void documentIsInUseWithTimeout(double timeout) = 0;
    virtual void fetchFileProviderIdentifierWithCompletionHandler(FileProviderIdentifierHandler completion) = 0;
    virtual void fetchURLForSharingFileWithCompletionHandler(SharingURLHandler completion) = 0;
};

}  // namespace nuv
