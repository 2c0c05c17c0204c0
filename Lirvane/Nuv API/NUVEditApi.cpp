/*
 * Turns the REST client's optional responses and errors into the editing workflow's integer result
 * codes. Each operation clears its out-parameter, calls the NUVApi held in nuvApi_, casts the
 * answer's model down with modelOf, and on failure picks a code from the matching table by HTTP
 * status and the service's error code. Uploads take two steps: a preflight that must name an
 * upload URL, then the upload to that URL. A new copy alternates between
 * preflightNewCopyForFileID, which searches for a free numbered name, and the upload, sharing one
 * name budget across rounds.
 */
#include "Lirvane/Nuv API/NUVEditApi.h"

#include "Lirvane/NUVLocalFileOperations.h"
#include "Lirvane/Nuv API/NUVV2Api.h"
#include "Lirvane/Nuv Responses/NUVCollection.h"
#include "Lirvane/Nuv Responses/NUVResource.h"
#include "logging/Log.h"

namespace nuv {
namespace {

// Status 0 stands for no error at all, so a table falls to its default case when a call failed
// without giving an error value.
std::int64_t statusOf(const std::optional<NUVError>& error) {
    return error ? static_cast<std::int64_t>(error->statusCode()) : 0;
}

// A response whose model is of another type gives null just as a missing response does, so callers
// treat an unexpected model as a failure.
template <class Model>
std::shared_ptr<const Model> modelOf(const std::optional<NUVResponse>& response) {
    return response ? std::dynamic_pointer_cast<const Model>(response->responseObject()) : nullptr;
}

// The upload URL a preflight answered; nothing when it gave none.
std::optional<std::string> uploadUrlOf(const std::optional<NUVResponse>& preflight) {
    // No response and a model other than NUVPreflightCheck both give nothing.
    auto check = modelOf<NUVPreflightCheck>(preflight);
    return check ? check->uploadUrl() : std::nullopt;
}

}  // namespace

// Defaults to the V2 REST client and the shared working-folder store.
NUVEditApi::NUVEditApi() : NUVEditApi(std::make_shared<NUVV2Api>(), NUVLocalFileOperations::sharedInstance()) {}

NUVEditApi::NUVEditApi(std::shared_ptr<NUVApi> nuvApi, NUVLocalFileOperations& localFileOps)
    : nuvApi_(std::move(nuvApi)), localFileOps_(&localFileOps) {}

// Each link is checked in turn; no error, no error object or an absent code all compare false, so
// a table case that tests a code falls through to its generic result.
bool NUVEditApi::nuvErrorObjectCode(const std::optional<NUVError>& error, const std::string& code) {
    return error && error->nuvErrorObject() && error->nuvErrorObject()->code() &&
           *error->nuvErrorObject()->code() == code;
}

std::int64_t NUVEditApi::fileInfoResult(const std::optional<NUVError>& error) {
    switch (statusOf(error)) {
        case 401:
        case 403: return 2;
        case 404: return nuvErrorObjectCode(error, "trashed") ? 3 : 1;
        default: return 4;
    }
}

// Only 401 is told apart (1); every other failure, no error included, gives 2.
std::int64_t NUVEditApi::currentUserResult(const std::optional<NUVError>& error) {
    return statusOf(error) == 401 ? 1 : 2;
}

std::int64_t NUVEditApi::downloadResult(const std::optional<NUVError>& error) {
    switch (statusOf(error)) {
        case 401: return 3;
        case 403:
            // Item-locked is tested before insufficient permissions, so a 403 carrying the locked
            // code gives 4.
            if (nuvErrorObjectCode(error, "access_denied_item_locked")) return 4;
            if (nuvErrorObjectCode(error, "access_denied_insufficient_permissions")) return 5;
            return 2;
        case 404: return nuvErrorObjectCode(error, "trashed") ? 6 : 1;
        default: return 7;
    }
}

std::int64_t NUVEditApi::newVersionResult(const std::optional<NUVError>& error, bool fromUpload) {
    // Tested before the status, so an upload sent without an answer returns kUploadNotKnownResult
    // whatever status its error holds.
    if (error && error->sentWithoutAnswer()) return kUploadNotKnownResult;
    switch (statusOf(error)) {
        case 401: return 4;
        case 403:
            if (nuvErrorObjectCode(error, "access_denied_item_locked")) return 3;
            if (nuvErrorObjectCode(error, "access_denied_insufficient_permissions")) return 5;
            if (nuvErrorObjectCode(error, "storage_limit_exceeded")) return 6;
            if (nuvErrorObjectCode(error, "file_size_limit_exceeded")) return 7;
            return 2;
        case 404: return nuvErrorObjectCode(error, "trashed") ? 9 : 1;
        // bad_digest counts only for the upload step: an upload's 400 with bad_digest gives 10,
        // while a preflight's 400 with the same code gives 11.
        case 400: return fromUpload && nuvErrorObjectCode(error, "bad_digest") ? 10 : 11;
        default: return 11;
    }
}

// The codes differ from newVersionResult's for the same failure: a 401 gives 8 here and 4 there,
// and bad_digest gives 10 whichever step failed.
std::int64_t NUVEditApi::newCopyResult(const std::optional<NUVError>& error) {
    if (error && error->sentWithoutAnswer()) return kUploadNotKnownResult;
    switch (statusOf(error)) {
        case 400:
            if (nuvErrorObjectCode(error, "item_name_too_long")) return 5;
            if (nuvErrorObjectCode(error, "bad_digest")) return 10;
            return 11;
        case 401: return 8;
        case 403:
            if (nuvErrorObjectCode(error, "access_denied_insufficient_permissions")) return 4;
            if (nuvErrorObjectCode(error, "storage_limit_exceeded")) return 3;
            if (nuvErrorObjectCode(error, "file_size_limit_exceeded")) return 7;
            return 2;
        case 404: return nuvErrorObjectCode(error, "trashed") ? 9 : 1;
        default: return 11;
    }
}

// The out-pointer may be null; it is cleared first, so on any non-zero result it holds null.
std::int64_t NUVEditApi::getFileInfoForFileID(const std::string& fileID, std::shared_ptr<const NUVFile>* nuvFile) {
    if (nuvFile) nuvFile->reset();
    std::optional<NUVError> error;
    const std::optional<NUVResponse> response = nuvApi_->getFileInfoForFileID(fileID, &error);
    auto file = modelOf<NUVFile>(response);
    if (!file) return fileInfoResult(error);
    if (nuvFile) *nuvFile = std::move(file);
    return 0;
}

std::int64_t NUVEditApi::getCurrentUserForFileID(const std::string& fileID, std::shared_ptr<const NUVUser>* nuvUser) {
    if (nuvUser) nuvUser->reset();
    std::optional<NUVError> error;
    auto user = modelOf<NUVUser>(nuvApi_->getCurrentUserForFileID(fileID, &error));
    if (!user) return currentUserResult(error);
    if (nuvUser) *nuvUser = std::move(user);
    return 0;
}

std::int64_t NUVEditApi::downloadFileForFileID(const std::string& fileID, const std::string& fileName,
                                               const std::string& fileVersion, std::optional<std::string>* fileData) {
    if (fileData) fileData->reset();
    std::optional<NUVError> error;
    std::optional<std::string> data = nuvApi_->downloadFileForFileID(fileID, fileName, fileVersion, &error);
    if (!data) return downloadResult(error);
    if (fileData) *fileData = std::move(data);
    return 0;
}

// Same codes as the buffered download; the streaming call's bool alone decides success.
std::int64_t NUVEditApi::downloadFileForFileID(const std::string& fileID, const std::string& fileName,
                                               const std::string& fileVersion, HttpBodySink& sink) {
    std::optional<NUVError> error;
    return nuvApi_->downloadFileForFileID(fileID, fileName, fileVersion, sink, &error) ? 0 : downloadResult(error);
}

std::int64_t NUVEditApi::uploadNewVersionForFileID(const std::string& fileID, const UploadContent& content,
                                                   const std::string& sha1, const std::string& fileName,
                                                   const std::optional<std::string>& parentID,
                                                   std::shared_ptr<const NUVFile>* nuvFile) {
    std::optional<NUVError> error;
    // The preflight announces content.size() bytes; its failure is classified with fromUpload
    // false.
    const std::optional<NUVResponse> preflight = nuvApi_->preflightNewVersionForFileID(fileID, content.size(), fileName, &error);
    if (!preflight) return newVersionResult(error, false);
    // Cleared only after the preflight succeeded, so a preflight failure leaves the caller's value
    // as it was.
    if (nuvFile) nuvFile->reset();
    const std::optional<std::string> uploadUrl = uploadUrlOf(preflight);
    // A preflight that succeeds but names no upload URL gives 11.
    if (!uploadUrl) return 11;
    auto file = modelOf<NUVFile>(
        nuvApi_->uploadNewVersionForFileID(fileID, content, sha1, fileName, parentID, *uploadUrl, &error));
    if (!file) return newVersionResult(error, true);
    if (nuvFile) *nuvFile = std::move(file);
    return 0;
}

std::int64_t NUVEditApi::uploadNewCopyForFileID(const std::string& fileID, const UploadContent& content,
                                                const std::string& sha1, const std::string& fileName,
                                                const std::optional<std::string>& parentID,
                                                std::shared_ptr<const NUVFile>* nuvFile) {
    if (nuvFile) nuvFile->reset();
    // One budget for the whole call: every name the preflight search tries spends one, across all
    // rounds, so at most kMaxCopyNames names are asked in total.
    int budget = kMaxCopyNames;
    // Each round starts one index above the previous round's start rather than after the name last
    // tried, so names already refused may be asked again and spend budget.
    for (int start = 1;; ++start) {
        std::optional<NUVResponse> preflight;
        std::optional<NUVError> error;
        const std::string name =
            preflightNewCopyForFileID(fileID, content.size(), fileName, parentID, start, &preflight, &error, &budget);
        // A spent budget gives 11 either way: with no error, or with the last 409
        // item_name_in_use, which newCopyResult maps to 11.
        if (!preflight) return error ? newCopyResult(error) : 11;
        const std::optional<std::string> uploadUrl = uploadUrlOf(preflight);
        if (!uploadUrl) return 11;
        auto file = modelOf<NUVFile>(
            nuvApi_->uploadNewCopyForFileID(fileID, content, sha1, name, parentID, *uploadUrl, &error));
        if (file) {
            if (nuvFile) *nuvFile = std::move(file);
            return 0;
        }
        // Only a 409 item_name_in_use from the upload itself starts another round; any other
        // failure is classified at once.
        if (!(statusOf(error) == 409 && nuvErrorObjectCode(error, "item_name_in_use"))) return newCopyResult(error);
        // After an upload conflict with the budget spent, give 11 instead of another round.
        if (budget <= 0) return 11;
    }
}

std::string NUVEditApi::preflightNewCopyForFileID(const std::string& fileID, std::uint64_t size,
                                                  const std::string& fileName,
                                                  const std::optional<std::string>& parentID, int startIndex,
                                                  std::optional<NUVResponse>* preflightResult,
                                                  std::optional<NUVError>* error, int* budget) {
    if (preflightResult) preflightResult->reset();
    std::string base, extension;
    // The number goes between base and extension; e.g. base "Plan" and extension ".docx" at k = 2
    // give "Plan (2).docx".
    NUVLocalFileOperations::getFileNameAndExtension(fileName, &base, &extension);
    std::string candidate;
    for (int k = startIndex;; ++k) {
        // Without a budget pointer the search has no limit. The post-decrement spends a name
        // before it is tried; a budget already at 0 or below stops at once and returns the last
        // candidate (empty when none was tried), with preflightResult left empty.
        if (budget && (*budget)-- <= 0) {
            NV_LOG_ERROR("[NUVEditApi preflightNewCopyForFileID] - no free name found after {} names, giving up",
                         kMaxCopyNames);
            return candidate;
        }
        candidate = base + " (" + std::to_string(k) + ")" + extension;
        std::optional<NUVError> failure;
        std::optional<NUVResponse> response =
            nuvApi_->preflightNewCopyForFileID(fileID, size, candidate, parentID, &failure);
        // Overwritten on every try, so on return error holds the last try's failure, or nothing
        // after a success.
        if (error) *error = failure;
        if (response) {
            if (preflightResult) *preflightResult = std::move(response);
            return candidate;
        }
        // Any failure other than a name conflict ends the search; the caller sees it through error
        // and an empty preflightResult.
        if (!(statusOf(failure) == 409 && nuvErrorObjectCode(failure, "item_name_in_use"))) return candidate;
    }
}

std::int64_t NUVEditApi::getFileCollaborationsForFileID(const std::string& fileID,
                                                        std::shared_ptr<const NUVCollection>* nuvCollaborations) {
    if (nuvCollaborations) nuvCollaborations->reset();
    std::optional<NUVError> error;
    auto collection = modelOf<NUVCollection>(nuvApi_->getFileCollaborationsForFileID(fileID, &error));
    // Unlike the other operations, any failure here gives 1 whatever its status.
    if (!collection) return 1;
    if (nuvCollaborations) *nuvCollaborations = std::move(collection);
    return 0;
}

std::int64_t NUVEditApi::getCollaborationOptInStatusForFileID(const std::string& fileID,
                                                              std::shared_ptr<const NUVCollabOptInStatus>* optInStatus) {
    if (optInStatus) optInStatus->reset();
    std::optional<NUVError> error;
    auto status = modelOf<NUVCollabOptInStatus>(nuvApi_->getCollaborationOptInStatusForFileID(fileID, &error));
    if (!status) return 1;
    if (optInStatus) *optInStatus = std::move(status);
    return 0;
}

void NUVEditApi::waitNetworkConnectivityRestoredWithErrorTitle(const std::string& title, const std::string& message) {
    nuvApi_->waitNetworkConnectivityRestoredWithErrorTitle(title, message);
}

}  // namespace nuv
