// The workflow operations only the file-manager extension uses: its
// collaboration look-ups, the service's current SHA-1 and the revision
// download that brings a newer version into the working folder unopened.

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "Lirvane/Denylist.h"
#include "Lirvane/GuardedCommit.h"
#include "Lirvane/LeftoverItems.h"
#include "Lirvane/Messages.h"
#include "Lirvane/NUVLocalFileOperations.h"
#include "Lirvane/NUVRemoteFileOperations.h"
#include "Lirvane/SaveQuiet.h"
#include "Lirvane/WorkflowRecord.h"
#include "Lirvane/Nuv API/NUVAppConfig.h"
#include "Lirvane/Nuv API/DownloadStagingFile.h"
#include "Lirvane/Nuv API/NUVAuthenticationManager.h"
#include "Lirvane/Nuv API/NUVEditApi.h"
#include "Lirvane/Nuv API/NUVError.h"
#include "Lirvane/Nuv API/NUVFormEncoding.h"
#include "Lirvane/Nuv API/NUVURLUtils.h"
#include "Lirvane/Nuv API/NUVV2APIRequest.h"
#include "Lirvane/Nuv API/NUVV2Api.h"
#include "Lirvane/Nuv Responses/NUVCollection.h"
#include "Lirvane/Nuv Responses/NUVJsonValues.h"
#include "Lirvane/Nuv Responses/NUVResource.h"
#include "Lirvane/Shell/NUVUserNotifications.h"
#include "logging/Encryption.h"
#include "logging/Log.h"
#include "platform/FileIO.h"

namespace nuv {
namespace {

// The members parseFileInfoJSON keeps; the same query also goes on the content URL built by
// downloadURLForFile.
constexpr const char* kInfoFields = "fields=id,name,sha1,size,parent,lock,file_version,owned_by";
// Metadata requests get one minute; the content download gets ten, since its body can be large.
constexpr std::chrono::seconds kApiTimeout{60};
constexpr std::chrono::seconds kContentTimeout{600};

// With no content base URL in the configuration, every URL builder below returns no URL, and the
// caller fails before any request is made.
std::optional<Url> resolve(const std::optional<Url>& base, const std::string& reference) {
    if (!base) return std::nullopt;
    return base->resolve(reference);
}

// A member of `object` that is a text; anything else counts as missing.
std::optional<std::string> textMember(const nlohmann::json& object, const char* key) {
    // Returns nothing for a non-object, a missing key or a value of another JSON type: {"sha1": 5}
    // gives no SHA-1 rather than "5".
    if (!object.is_object()) return std::nullopt;
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

void copyText(nlohmann::json& target, const char* targetKey, const nlohmann::json& source, const char* key) {
    // A missing or non-text source leaves the target without the key, so absent fields stay absent
    // instead of becoming null.
    if (auto value = textMember(source, key)) target[targetKey] = *value;
}

// The member `key` when it is an object.
const nlohmann::json* objectMember(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found != object.end() && found->is_object() ? &*found : nullptr;
}

// The download flag changes only the wording for 401; every unlisted status, such as 418, falls to
// the generic line.
const char* statusLine(long status, bool download) {
    switch (status) {
        case 400: return "malformed request";
        case 401: return download ? "auth token expired" : "auth token invalid";
        case 403: return "insufficient permissions";
        case 404: return "file not found";
        case 405: return "method not allowed";
        case 409: return "conflict";
        case 412: return "precondition failed";
        case 429: return "rate limit exceeded";
        case 500: return "internal server error";
        case 503: return "server unavailable";
        default: return "unexpected server response";
    }
}

// Accepts only a single path component: "", ".", "..", "a/b" and names holding a NUL byte are
// refused, so joining the name to the working folder cannot leave it.
bool usableFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Resolved on each call, so empty cloud services fall back to the process's own at the moment of
// the request.
NUVCloudServices cloudOf(const EditingServices& services) { return services.cloudServices.resolved(); }

NUVAuthenticationManager& authenticationOf(const EditingServices& services) {
    // An unset authentication pointer means the shared token manager.
    return services.authentication ? *services.authentication : NUVAuthenticationManager::sharedInstance();
}

}  // namespace

// The message joins both parts, e.g. ("getRemoteFileInfo request not successful", "7") gives
// "getRemoteFileInfo request not successful: 7".
NUVOperationException::NUVOperationException(std::string name, std::string reason)
    : name_(std::move(name)), reason_(std::move(reason)), what_(name_ + ": " + reason_) {}

// --- collaboration look-ups

std::set<std::string> NUVRemoteFileOperations::getSetofCollabIds(const std::string& fileID) {
    std::shared_ptr<const NUVCollection> collaborations;
    const std::int64_t result = nuvEditApi_->getFileCollaborationsForFileID(fileID, &collaborations);
    // A non-zero API result or an empty collection both throw, with the numeric result as the
    // reason.
    if (result != 0 || !collaborations) {
        NV_LOG_ERROR("[NUVRemoteFileOperations getSetofCollabIds] - no file collab info returned for fileId {}", fileID);
        throw NUVOperationException("get Set of collab Ids request not successful", std::to_string(result));
    }
    std::set<std::string> ids;
    // A collection without an entry list counts as empty and yields an empty set rather than an
    // error.
    const std::size_t count = collaborations->entries() ? collaborations->entries()->size() : 0;
    for (std::size_t i = 0; i < count; ++i) {
        const auto collaboration = collaborations->entry<NUVCollaboration>(i);
        // Entries that are not collaborations or lack an id are skipped, not fatal; duplicate ids
        // collapse in the set.
        if (!collaboration || !collaboration->collabId()) {
            NV_LOG_WARNING("[NUVRemoteFileOperations getSetofCollabIds] - Collaboration doesn't have collab id");
            continue;
        }
        ids.insert(*collaboration->collabId());
    }
    return ids;
}

std::shared_ptr<const NUVCollabOptInStatus> NUVRemoteFileOperations::getCollaborationOptInStatus(
    const std::string& fileID) {
    std::shared_ptr<const NUVCollabOptInStatus> status;
    // Unlike the neighbouring look-ups, a failure here returns null instead of throwing, so
    // callers must check the pointer.
    if (nuvEditApi_->getCollaborationOptInStatusForFileID(fileID, &status) != 0 || !status) {
        NV_LOG_ERROR("[NUVRemoteFileOperations getCollaborationOptInStatus] - no collaboration opt-in status returned "
                     "for fileId {}",
                     fileID);
        return nullptr;
    }
    return status;
}

std::shared_ptr<const NUVFile> NUVRemoteFileOperations::getRemoteFileInfo(const std::string& fileID) {
    std::shared_ptr<const NUVFile> file;
    const std::int64_t result = nuvEditApi_->getFileInfoForFileID(fileID, &file);
    NV_LOG_DEBUG("[NUVRemoteFileOperations getRemoteFileInfo] - file ID {}: result {}", fileID, result);
    // A non-zero result or a missing file both throw; a returned pointer is never null.
    if (result != 0 || !file) {
        NV_LOG_ERROR("[NUVRemoteFileOperations getRemoteFileInfo] - no file info returned for fileId {}", fileID);
        throw NUVOperationException("getRemoteFileInfo request not successful", std::to_string(result));
    }
    return file;
}

std::optional<std::string> NUVRemoteFileOperations::getLatestSha1(const std::string& fileID) {
    const std::optional<nlohmann::json> info = getFileInfoForFileID(fileID);
    if (!info) {
        NV_LOG_ERROR("[NUVRemoteFileOperations getLatestSha1] - no file info returned");
        return std::nullopt;
    }
    std::optional<std::string> sha1 = textMember(*info, "sha1");
    // An empty SHA-1 text counts as missing, so callers never get an empty string to compare
    // against.
    if (!sha1 || sha1->empty()) {
        NV_LOG_WARNING("[NUVRemoteFileOperations getLatestSha1] - no SHA1 returned in file info");
        return std::nullopt;
    }
    return sha1;
}

// --- the request path of these operations

std::optional<std::string> NUVRemoteFileOperations::makeAPIRequestToEndpoint(const Url& url, const std::string& fileID,
                                                                            const std::string& caller) {
    HttpRequest request;
    request.method = "GET";
    request.url = url.absoluteString();
    request.timeout = kApiTimeout;
    request.headers.set("User-Agent", NUVV2Api::userAgentString());
    // Without an access token for this file no request is sent at all; the caller just sees no
    // body.
    if (!authenticationOf(services_).addAuthorizationHeaderToRequest(request, fileID)) {
        NV_LOG_ERROR("[NUVRemoteFileOperations {}] - request has an invalid header (no access token for file ID {})",
                     caller, fileID);
        return std::nullopt;
    }
    // The executor is given the same time-out, the file id and the token manager used for the
    // header above.
    NUVV2APIRequest executor(std::move(request), kApiTimeout, fileID, cloudOf(services_),
                             &authenticationOf(services_));
    executor.setReportsProgress(false);
    NUVV2APIResponse response = executor.executeRequest();
    if (response.error) {
        NV_LOG_ERROR("[NUVRemoteFileOperations {}] - request failed: {}", caller, response.error->description());
        return std::nullopt;
    }
    // A transport answer without an HTTP status is treated like a failed request.
    if (!response.response || !response.response->hasAnswer()) {
        NV_LOG_ERROR("[NUVRemoteFileOperations {}] - the answer is not an HTTP response", caller);
        return std::nullopt;
    }
    const long status = response.response->status;
    // Only exactly 200 yields the body; any other status, 204 or 201 included, returns nothing
    // after logging the status line.
    if (status == 200) {
        NV_LOG_INFO("[NUVRemoteFileOperations {}] - HTTP response {}: {}", caller, status, response.responseData);
        return std::move(response.responseData);
    }
    // An error answer's body only when it is the service's, bounded.
    const std::string body = loggableErrorBody(response.responseData);
    NV_LOG_INFO("[NUVRemoteFileOperations {}] - HTTP response {}: {}", caller, status, body);
    NV_LOG_INFO("[NUVRemoteFileOperations {}] - status {}, body: {}", caller, status, body);
    NV_LOG_INFO("[NUVRemoteFileOperations {}] - {}: {}", caller, status, statusLine(status, false));
    return std::nullopt;
}

std::optional<nlohmann::json> NUVRemoteFileOperations::getFileInfoForFileID(const std::string& fileID) {
    // A recorded new copy is asked for in place of the file, with the file's
    // own authorisation: the copy has no tokens of its own.
    std::string addressed = fileID;
    // Only the URL takes the new copy's id; the request below is still authorised with the
    // original fileID. An empty recorded id is ignored.
    if (auto newFileId = controlText(*services_.localFileOps, fileID, kNewFileIdControlFieldName);
        newFileId && !newFileId->empty()) {
        NV_LOG_DEBUG("[NUVRemoteFileOperations getFileInfoForFileID] - using the new copy's id {} for file ID {}",
                     *newFileId, fileID);
        addressed = *newFileId;
    }
    const std::optional<Url> url = getInfoURLForFile(*cloudOf(services_).config, addressed);
    if (!url) {
        NV_LOG_ERROR("[NUVRemoteFileOperations getFileInfoForFileID] - no file information URL for file ID {}", fileID);
        return std::nullopt;
    }
    NV_LOG_DEBUG("[NUVRemoteFileOperations getFileInfoForFileID] - URL: {}", url->absoluteString());
    const std::optional<std::string> body = makeAPIRequestToEndpoint(*url, fileID, "getFileInfoForFileID");
    if (!body) return std::nullopt;
    return parseFileInfoJSON(*body);
}

std::optional<nlohmann::json> NUVRemoteFileOperations::parseFileInfoJSON(std::string_view data) {
    std::string reason;
    const std::optional<nlohmann::json> json = parseJson(data, &reason);
    // Input that parses to an array or scalar is rejected like unparsable input.
    if (!json || !json->is_object()) {
        NV_LOG_WARNING("[NUVRemoteFileOperations parseFileInfoJSON] - the file information is not a JSON object: {}",
                       reason);
        return std::nullopt;
    }
    // Builds a reduced object of only the known members, so later readers see text values or
    // nothing, never the service's raw types.
    nlohmann::json info = nlohmann::json::object();
    getIDAndNameAndSHA1AndParentIDAndMaybeLockInfo(info, *json);
    // The size is kept only when jsonByteCount reads it as an unsigned byte count; otherwise the
    // key is left out.
    if (const std::optional<std::uint64_t> size = jsonByteCount(*json, "size")) info["size"] = *size;
    if (const nlohmann::json* version = objectMember(*json, "file_version")) {
        nlohmann::json entry = nlohmann::json::object();
        // Nested objects keep only these text members; a file_version that is not an object is
        // dropped entirely.
        for (const char* key : {"type", "id", "sha1"}) copyText(entry, key, *version, key);
        info["file_version"] = entry;
    }
    if (const nlohmann::json* owner = objectMember(*json, "owned_by")) {
        nlohmann::json entry = nlohmann::json::object();
        for (const char* key : {"id", "name", "login"}) copyText(entry, key, *owner, key);
        info["owned_by"] = entry;
    }
    return info;
}

void NUVRemoteFileOperations::getIDAndNameAndSHA1AndParentIDAndMaybeLockInfo(nlohmann::json& target,
                                                                            const nlohmann::json& fileInfoJSONDict) {
    // The parent's id is flattened to parent_id and the lock creator's login to lock_owner; with
    // no lock, lock_owner stays absent.
    for (const char* key : {"id", "name", "sha1"}) copyText(target, key, fileInfoJSONDict, key);
    if (const nlohmann::json* parent = objectMember(fileInfoJSONDict, "parent")) {
        copyText(target, "parent_id", *parent, "id");
    }
    if (const nlohmann::json* lock = objectMember(fileInfoJSONDict, "lock")) {
        if (const nlohmann::json* createdBy = objectMember(*lock, "created_by")) {
            copyText(target, "lock_owner", *createdBy, "login");
        }
    }
}

std::optional<std::string> NUVRemoteFileOperations::getUserLoginForFileID(const std::string& fileID) {
    // Asks for the current user with the file's token, since access tokens are held per file id.
    const std::optional<Url> url = currentUserURL(*cloudOf(services_).config);
    if (!url) return std::nullopt;
    NV_LOG_DEBUG("[NUVRemoteFileOperations getUserLoginForFileID] - URL: {}", url->absoluteString());
    const std::optional<std::string> body = makeAPIRequestToEndpoint(*url, fileID, "getUserLoginForFileID");
    if (!body) return std::nullopt;
    const std::optional<nlohmann::json> user = parseUserInfoJSON(*body);
    if (!user) return std::nullopt;
    const std::optional<std::string> login = textMember(*user, "userLogin");
    const std::optional<std::string> id = textMember(*user, "id");
    NV_LOG_DEBUG("[NUVRemoteFileOperations getUserLoginForFileID] - user login: {}, id: {}", login.value_or("(null)"),
                 id.value_or("(null)"));
    NUVLocalFileOperations& ops = *services_.localFileOps;
    // Each control is written only when the service returned that member, so a missing one leaves
    // any earlier value in place.
    if (login) ops.saveControl(fileID, kUserLoginFieldName, plist::Value(*login));
    if (id) ops.saveControl(fileID, kUserIdControlFieldName, plist::Value(*id));
    // Only the login is returned; the user id is kept solely in the controls.
    return login;
}

std::optional<nlohmann::json> NUVRemoteFileOperations::parseUserInfoJSON(std::string_view data) {
    std::string reason;
    const std::optional<nlohmann::json> json = parseJson(data, &reason);
    if (!json || !json->is_object()) {
        NV_LOG_WARNING("[NUVRemoteFileOperations parseUserInfoJSON] - the user information is not a JSON object: {}",
                       reason);
        return std::nullopt;
    }
    nlohmann::json user = nlohmann::json::object();
    // The service's login is renamed userLogin, the key getUserLoginForFileID reads back.
    copyText(user, "userLogin", *json, "login");
    copyText(user, "id", *json, "id");
    return user;
}

// --- the recorded state

void NUVRemoteFileOperations::storeInfoForFileId(const std::string& fileID, const std::string& name,
                                                 const std::string& currentSHA1) {
    // Its return value is unused: the call is made for the login and user id it writes to the
    // controls, and it costs a network request.
    getUserLoginForFileID(fileID);
    NUVLocalFileOperations& ops = *services_.localFileOps;
    // Records the SHA-1 and name the next downloadFile compares against to decide whether the
    // working copy is current.
    ops.saveControl(fileID, kSHA1ControlFieldName, plist::Value(currentSHA1));
    ops.saveControl(fileID, kFileNameControlFieldName, plist::Value(name));
    ops.saveTimestampControlField(fileID);
}

void NUVRemoteFileOperations::storeOwnerInfoForFileId(const std::string& fileID, const nlohmann::json& ownedBy) {
    NUVLocalFileOperations& ops = *services_.localFileOps;
    // A missing id or name is stored as an empty text, overwriting whatever owner was recorded
    // before.
    ops.saveControl(fileID, kOwnerIdControlFieldName, plist::Value(textMember(ownedBy, "id").value_or("")));
    ops.saveControl(fileID, kOwnerNameControlFieldName, plist::Value(textMember(ownedBy, "name").value_or("")));
}

void NUVRemoteFileOperations::addSha1FilterInfoForFileId(const std::string& fileID, const std::string& sha1,
                                                         std::optional<Date> modifiedDate) {
    services_.localFileOps->addSha1FilterToControl(fileID, sha1, modifiedDate);
}

void NUVRemoteFileOperations::parseDownloadErrorStatus(long status, std::string_view data,
                                                       const std::string& fileName) {
    NV_LOG_WARNING("[NUVRemoteFileOperations parseDownloadErrorStatus] - download of {} failed with status {}, body: {}",
                   fileName, status, std::string(data));
    NV_LOG_WARNING("[NUVRemoteFileOperations parseDownloadErrorStatus] - {}: {}", status, statusLine(status, true));
}

void NUVRemoteFileOperations::setDownloadError(Error* error) {
    // A null error pointer is allowed; the code is always -1, the detail being in the logs only.
    if (error) *error = Error(kDownloadFileErrorDomain, -1);
}

// --- URLs

std::optional<Url> NUVRemoteFileOperations::getInfoURLForFile(const NUVAppConfig& config, const std::string& fileID) {
    // The id is encoded as one path segment, so a slash or query character in it cannot alter the
    // endpoint path.
    const std::optional<Url> base = resolve(config.contentBaseURL(), "files/" + pathSegmentEncode(fileID));
    if (!base) return std::nullopt;
    // The system log of the platform is this process's standard error.
    std::fprintf(stderr, "Base URL: %s\n", base->absoluteString().c_str());
    // For example id "123" becomes files/123 under the content base, followed by the kInfoFields
    // query.
    return URLByAppendingQueryString(*base, kInfoFields);
}

std::optional<Url> NUVRemoteFileOperations::downloadURLForFile(const NUVAppConfig& config, const std::string& fileID,
                                                               const std::optional<std::string>& fileVersion) {
    const std::optional<Url> base =
        resolve(config.contentBaseURL(), "files/" + pathSegmentEncode(fileID) + "/content");
    if (!base) return std::nullopt;
    // A version is appended only when non-empty; otherwise the service's current content is asked
    // for.
    std::optional<Url> url = URLByAppendingQueryString(*base, kInfoFields);
    if (url && fileVersion && !fileVersion->empty()) {
        url = URLByAppendingQueryString(*url, "version=" + pathSegmentEncode(*fileVersion));
    }
    return url;
}

std::optional<Url> NUVRemoteFileOperations::currentUserURL(const NUVAppConfig& config) {
    // Only the base URL is needed; the user is implied by the token sent with the request.
    return resolve(config.contentBaseURL(), "users/me");
}

// --- the revision download

bool NUVRemoteFileOperations::downloadFile(const std::string& fileID, bool fromCollab, Error* error) {
    NUVLocalFileOperations& ops = *services_.localFileOps;
    // Every failure path logs the reason, sets the caller's error and returns false.
    const auto fail = [&](const std::string& reason) {
        NV_LOG_WARNING("[NUVRemoteFileOperations downloadFile] - file ID {}: {}", fileID, reason);
        setDownloadError(error);
        return false;
    };
    // Cleared first so a successful call leaves a default error behind.
    if (error) *error = Error();

    // Dropping the recorded new copy before the info request below makes that request address the
    // file itself rather than the copy.
    if (controlText(ops, fileID, kNewFileNameControlFieldName)) {
        ops.deleteControl(fileID, kNewFileNameControlFieldName);
        ops.deleteControl(fileID, kNewFileIdControlFieldName);
    }

    nuvEditApi_->waitNetworkConnectivityRestoredWithErrorTitle(Messages::getNoConnectionErrorTitle(),
                                                               kRevisionNoConnectionMessage);
    NV_LOG_INFO("[NUVRemoteFileOperations downloadFile] - connection available, downloading file ID {}", fileID);

    const std::optional<nlohmann::json> info = getFileInfoForFileID(fileID);
    if (!info) {
        NV_LOG_ERROR("[NUVRemoteFileOperations downloadFile] - no file information for file ID {}", fileID);
        return fail("no file information");
    }
    const std::string name = textMember(*info, "name").value_or("");
    const std::string sha1 = textMember(*info, "sha1").value_or("");
    // The name is checked before any folder is created or any notification shown, so a refused or
    // unusable name leaves nothing on disk.
    if (!usableFileName(name)) return fail("the file name is missing or cannot name a file");
    if (services_.isRefusedFileName(name)) {
        return fail("forbidden file type: " + name);
    }
    if (sha1.empty()) return fail("the file's SHA-1 is missing");

    // Folders are created before the path look-up, which places the working copy inside the
    // document folder.
    ops.createDocumentFolderForFileId(fileID);
    ops.createControlFolderForFileId(fileID);
    const std::optional<std::filesystem::path> filePath = ops.fileDocumentPathByName(name, fileID);
    if (!filePath) return fail("no working-copy path");
    services_.userNotifications->postNotificationWithTitle(Messages::getOpeningFileNotificationTitle(),
                                                           Messages::getOpeningFileNotificationMessage(name));

    // With the same recorded name and SHA-1 nothing is downloaded and the records are refreshed.
    // If only the name matches and the working copy differs from the recorded SHA-1, it is copied
    // to the desktop first. E.g. recorded A, service B, working copy C: C goes to the desktop,
    // then B is downloaded.
    if (ops.fileExistsAtPath(*filePath)) {
        const std::optional<std::string> recordedName = controlText(ops, fileID, kFileNameControlFieldName);
        const std::optional<std::string> recordedSha1 = controlText(ops, fileID, kSHA1ControlFieldName);
        if (recordedName == name) {
            if (recordedSha1 == sha1) {
                NV_LOG_INFO("[NUVRemoteFileOperations downloadFile] - the same version of file ID {} is already "
                            "in the working folder",
                            fileID);
                storeInfoForFileId(fileID, name, sha1);
                return true;
            }
            if (recordedSha1 != workingCopySha1(fileID, *filePath, "[NUVRemoteFileOperations downloadFile]")) {
                NV_LOG_WARNING("[NUVRemoteFileOperations downloadFile] - the working copy of file ID {} holds edits "
                               "that were never uploaded; copying it to the desktop",
                               fileID);
                // A failed desktop copy stops the download, so unuploaded edits are never
                // overwritten.
                if (!ops.copyFileToDesktop(fileID, *filePath)) return fail("the desktop copy of the edits failed");
                NV_LOG_DEBUG("[NUVRemoteFileOperations downloadFile] - edits of file ID {} copied to the desktop",
                             fileID);
            }
        }
    }

    // The version id from the file information pins the content to exactly the version whose SHA-1
    // is checked below.
    const std::optional<std::string> versionId =
        info->contains("file_version") ? textMember((*info)["file_version"], "id") : std::nullopt;
    const std::optional<Url> url = downloadURLForFile(*cloudOf(services_).config, fileID, versionId);
    if (!url) return fail("no content URL");
    HttpRequest request;
    request.method = "GET";
    request.url = url->absoluteString();
    request.timeout = kContentTimeout;
    request.headers.set("Accept-Charset", "utf-8");
    // Identity encoding asks for the raw bytes, whose SHA-1 is compared with the service's.
    request.headers.set("Accept-Encoding", "identity");
    request.headers.set("Accept", "*.*");
    request.headers.set("User-Agent", NUVV2Api::userAgentString());
    if (!authenticationOf(services_).addAuthorizationHeaderToRequest(request, fileID)) {
        return fail("no access token");
    }
    NUVV2APIRequest executor(std::move(request), kContentTimeout, fileID, cloudOf(services_),
                             &authenticationOf(services_));
    executor.setReportsProgress(false);
    // The content goes to a staging file beside the working copy as it
    // arrives, hashed on the way, so memory stays flat whatever its size; it
    // replaces the working copy only once whole, synced and matching.
    // No more than the file's size reaches the disk.
    const std::optional<std::uint64_t> size = jsonByteCount(*info, "size");
    // A download without a size still proceeds; only its time-out limits it.
    if (!size) {
        NV_LOG_WARNING("[NUVRemoteFileOperations downloadFile] - the file information of file ID {} gives no size; "
                       "the download is bounded by its time-out alone",
                       fileID);
    }
    StagedDownloadNote stagedNote(ops, fileID);
    // 0600 gives read and write to the owner only.
    DownloadStagingFile staged(*filePath, 0600, size);  // the user's alone
    executor.setBodySink(&staged);
    NUVV2APIResponse response = executor.executeRequest();
    // The size overrun is checked first, so it is reported even when the executor also reports an
    // error for the cut-off body.
    if (staged.exceededSize()) {
        return fail("the content is longer than the " + std::to_string(*size) + " bytes of its file information");
    }
    if (staged.failure()) {
        NV_LOG_ERROR("[NUVRemoteFileOperations downloadFile] - the content of file ID {} could not be written: {}",
                     fileID, staged.failure()->description());
        return fail("the working copy could not be written: " + staged.failure()->description());
    }
    if (response.error) {
        NV_LOG_ERROR("[NUVRemoteFileOperations downloadFile] - content request failed: {}",
                     response.error->description());
        return fail("the content request failed");
    }
    if (!response.response || !response.response->hasAnswer()) {
        NV_LOG_ERROR("[NUVRemoteFileOperations downloadFile] - the answer is not an HTTP response");
        return fail("no HTTP response");
    }
    const long status = response.response->status;
    NV_LOG_DEBUG("[NUVRemoteFileOperations downloadFile] - HTTP response {}", status);
    // A non-200 answer logs the body and status line and fails; the staged content is never
    // committed.
    if (status != 200) {
        parseDownloadErrorStatus(status, response.responseData, name);
        return fail("status " + std::to_string(status));
    }
    const std::string computed = staged.sha1();
    // A mismatch fails without touching the working copy, so a corrupt or changed transfer cannot
    // replace it.
    if (computed != sha1) {
        NV_LOG_DEBUG("[NUVRemoteFileOperations downloadFile] - file ID: {}, name: {}, service SHA-1: {}, computed "
                     "SHA-1: {}",
                     fileID, name, sha1, computed);
        NV_LOG_INFO("[NUVRemoteFileOperations downloadFile] - SHA-1 validation failed");
        return fail("SHA-1 mismatch");
    }
    NV_LOG_DEBUG("[NUVRemoteFileOperations downloadFile] - file ID: {}, name: {}, SHA-1: {}", fileID, name, sha1);
    NV_LOG_INFO("[NUVRemoteFileOperations downloadFile] - download succeeded");

    // The folders may have been removed while the content was downloading, and the commit needs
    // them in place.
    if (!ops.fileExistsAtPath(*ops.fileDocumentFolderPathByFileId(fileID))) {
        ops.createDocumentFolderForFileId(fileID);
        ops.createControlFolderForFileId(fileID);
    }
    // A save made while the revision was on its way goes to the desktop
    // before the revision replaces it, and the revision takes the working
    // copy's place only while it is still what was looked at: a save landing
    // in between stays and is looked at again.
    Error writeError;
    // The staged content must be synced before it can take the working copy's place.
    if (!staged.sync(&writeError)) return fail("the working copy could not be written: " + writeError.description());
    // Kept before the filter is changed, so a failed commit can put it back as it was.
    const std::optional<plist::Value> previousFilter = ops.readControl(fileID, kSha1FilterDictControlFieldName);
    // For a collaboration download the SHA-1 is filtered before the commit, without a date, so the
    // replacement is not taken for a user's save; the date is added after.
    if (fromCollab) addSha1FilterInfoForFileId(fileID, sha1, std::nullopt);
    const auto failCommit = [&](const std::string& why) {
        // The revision is not there: its filter entry must not hide a later save.
        if (fromCollab && previousFilter) {
            ops.saveControl(fileID, kSha1FilterDictControlFieldName, *previousFilter);
        } else if (fromCollab) {
            ops.deleteControl(fileID, kSha1FilterDictControlFieldName);
        }
        return fail(why);
    };
    GuardedCommitSteps steps;
    steps.workingCopy = *filePath;
    steps.downloadedSha1 = sha1;
    steps.quiet = services_.saveQuiet;
    // Read again at each check, since a save found meanwhile records a new SHA-1.
    steps.recordedSha1 = [&] { return controlText(ops, fileID, kSHA1ControlFieldName); };
    bool desktopCopyFailed = false;
    // A save made meanwhile goes to the desktop (which records its SHA-1),
    // and the place is looked at again.
    steps.saveFound = [&](const Encryption::FileDigest&) {
        NV_LOG_WARNING("[NUVRemoteFileOperations downloadFile] - file ID {} was saved during the download; copying "
                       "the save to the desktop",
                       fileID);
        // A failed copy is flagged so the Failed outcome reports the commit's reason without the
        // write-failure prefix.
        if (!ops.copyFileToDesktop(fileID, *filePath)) {
            desktopCopyFailed = true;
            return SaveFoundStep{SaveFoundStep::Kind::Failed, std::nullopt, "the desktop copy of a save failed"};
        }
        return SaveFoundStep{};
    };
    // Each check first recovers leftover items, copying them to the desktop.
    steps.beforeEachCheck = [&] { recoverLeftoverItems(ops, fileID, copyToDesktop(ops)); };
    steps.beforeStagedFileNamed = [&] { stagedNote.note(sha1); };
    steps.beforeReplace = services_.beforeWorkingCopyReplaced;
    using Outcome = GuardedCommitResult::Outcome;
    // Only Replaced continues; every other outcome restores the filter and fails.
    const GuardedCommitResult commit = commitOverWorkingCopy(staged, steps);
    switch (commit.outcome) {
        case Outcome::Replaced: break;
        case Outcome::StillBeingWritten:
            return failCommit(commit.attemptsUsedUp ? "the working copy kept changing"
                                                    : "the working copy is still being written");
        case Outcome::InUse: return failCommit("the working copy is open for writing in a program");
        case Outcome::WriterUnknown: return failCommit("whether a program writes to the working copy cannot be told");
        case Outcome::KeptUnreadable: return failCommit("the working copy cannot be read");
        case Outcome::PlaceHeld: return failCommit(commit.reason);
        case Outcome::Failed:
            return failCommit(desktopCopyFailed ? commit.reason
                                                : "the working copy could not be written: " + commit.reason);
        case Outcome::KeptNewest:
        case Outcome::KeptNotPlaced: return failCommit("the working copy holds a save that was kept");
    }
    // Now that the revision is in place, its filter entry gets the working copy's actual
    // modification date.
    if (fromCollab) addSha1FilterInfoForFileId(fileID, sha1, itemModificationDate(*filePath));

    // Recorded as every download that takes the working copy's place is.
    getUserLoginForFileID(fileID);
    // Records name and SHA-1 as for any download that takes the working copy's place, so the next
    // downloadFile sees it as current.
    recordDownloadInPlace(ops, fileID, name, sha1);
    // Owner controls are refreshed only when the service returned an owner object.
    if (info->contains("owned_by")) storeOwnerInfoForFileId(fileID, (*info)["owned_by"]);
    // Only a download made outside a collaboration is opened; a collaboration revision stays in
    // the working folder unopened.
    if (!fromCollab) launchDownloadedFileWithFileID(fileID, *filePath);
    return true;
}

}  // namespace nuv
