#pragma once

// The names the file-manager extension shares between its principal class,
// its collaboration documents and its proxy.

#include <string>

namespace nuv {

// The one collaboration service name the extension serves (28 characters).
// Callers ask for it by this name; it is defined here and nowhere else.
inline constexpr const char* kCollaborationServiceName = "com.nuv.edit.collaboration.1";
// The service name as every part of the extension reads it.
std::string getCollaborationRequestName();

// The file-provider identifier of every document the extension describes.
inline constexpr const char* kFileProviderIdentifier = "com.nuv.edit";

// Keys of the proxy's file information, as its log lines name them.
inline constexpr const char* kFileProviderIdentifierField = "fileProviderIdentifier";
inline constexpr const char* kCollabIdsField = "collabIds";
inline constexpr const char* kIsAccessibleViaSharedLink = "isAccessibleViaSharedLink";
inline constexpr const char* kCanEditPermission = "canEditPermission";
inline constexpr const char* kLocalSha1Field = "localSha1";
inline constexpr const char* kDocumentIdentifierField = "documentIdentifier";
inline constexpr const char* kOwnerIdField = "ownerId";
inline constexpr const char* kOwnerNameField = "ownerName";
inline constexpr const char* kUserIdField = "userId";
inline constexpr const char* kSharedLinkField = "sharedLink";

// The keys a collaboration document reads from a token-exchange answer.
inline constexpr const char* kCollabTokenExpiresInKey = "expires_in";
inline constexpr const char* kCollabAccessTokenKey = "accessToken";

// A down-scoped token is reused while it lies more than this many seconds
// before its expiry.
inline constexpr double kTknExpirationThreshold = 900.0;

// Error codes under the extension's bundle identifier as domain.
inline constexpr long kCollabNoRemoteSha1ErrorCode = -1;
inline constexpr long kCollabNoOptInStatusErrorCode = -1009;
inline constexpr long kCollabPrivacyStateErrorCode = -1001;

}  // namespace nuv
