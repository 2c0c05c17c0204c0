/*
 * Names the resource keys the extension answers for a file, and the constant values it answers
 * with. The header holds only string constants and one lookup function. allAttributeKeys() gathers
 * the keys into a single ordered list.
 */
#pragma once

#include <string>
#include <vector>

namespace nuv {

// Resource keys and the constant values the extension answers with, by the
// names the system gives them.
inline constexpr const char* kNSURLIsUbiquitousItemKey = "NSURLIsUbiquitousItemKey";
inline constexpr const char* kNSURLUbiquitousItemHasUnresolvedConflictsKey =
    "NSURLUbiquitousItemHasUnresolvedConflictsKey";
inline constexpr const char* kNSURLUbiquitousItemDownloadingStatusKey = "NSURLUbiquitousItemDownloadingStatusKey";
// This and the read-write, read-only, owner and participant constants are values the extension
// gives as answers, not keys. None of them is in allAttributeKeys().
inline constexpr const char* kNSURLUbiquitousItemDownloadingStatusCurrent =
    "NSURLUbiquitousItemDownloadingStatusCurrent";
// This literal text, not the platform's current-user permissions key.
inline constexpr const char* kSharedItemPermissionsLiteralKey = "NSURLUbiquitousSharedItemPermissionsKey";
inline constexpr const char* kNSURLUbiquitousSharedItemPermissionsReadWrite =
    "NSURLUbiquitousSharedItemPermissionsReadWrite";
inline constexpr const char* kNSURLUbiquitousSharedItemPermissionsReadOnly =
    "NSURLUbiquitousSharedItemPermissionsReadOnly";
inline constexpr const char* kNSURLDocumentIdentifierKey = "NSURLDocumentIdentifierKey";
inline constexpr const char* kNSURLUbiquitousItemIsSharedKey = "NSURLUbiquitousItemIsSharedKey";
inline constexpr const char* kNSURLUbiquitousSharedItemCurrentUserRoleKey =
    "NSURLUbiquitousSharedItemCurrentUserRoleKey";
inline constexpr const char* kNSURLUbiquitousSharedItemRoleOwner = "NSURLUbiquitousSharedItemRoleOwner";
inline constexpr const char* kNSURLUbiquitousSharedItemRoleParticipant = "NSURLUbiquitousSharedItemRoleParticipant";
inline constexpr const char* kNSURLUbiquitousSharedItemCurrentUserPermissionsKey =
    "NSURLUbiquitousSharedItemCurrentUserPermissionsKey";
inline constexpr const char* kNSURLUbiquitousSharedItemOwnerNameComponentsKey =
    "NSURLUbiquitousSharedItemOwnerNameComponentsKey";

// Every key the extension answers, in the order `nuv-collab attributes` asks.
inline const std::vector<std::string>& allAttributeKeys() {
    // The function-local static is built once, on first call, and C++ makes that first
    // construction thread-safe. Every caller gets a reference to the same nine-entry vector.
    // Adding a key means adding it here in its place in the order.
    static const std::vector<std::string> keys{kNSURLIsUbiquitousItemKey,
                                               kNSURLUbiquitousItemHasUnresolvedConflictsKey,
                                               kNSURLUbiquitousItemDownloadingStatusKey,
                                               kSharedItemPermissionsLiteralKey,
                                               kNSURLDocumentIdentifierKey,
                                               kNSURLUbiquitousItemIsSharedKey,
                                               kNSURLUbiquitousSharedItemCurrentUserRoleKey,
                                               kNSURLUbiquitousSharedItemCurrentUserPermissionsKey,
                                               kNSURLUbiquitousSharedItemOwnerNameComponentsKey};
    return keys;
}

}  // namespace nuv
