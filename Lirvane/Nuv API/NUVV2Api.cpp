// The REST operations and the handling of their answers.

#include <thread>

#include "Lirvane/Messages.h"
#include "Lirvane/NUVLocalFileOperations.h"
#include "Lirvane/Nuv API/Common.h"
#include "Lirvane/Nuv API/NUVAppConfig.h"
#include "Lirvane/Nuv API/NUVV2Api.h"
#include "Lirvane/Nuv Responses/NUVCollection.h"
#include "Lirvane/Nuv Responses/NUVJsonValues.h"
#include "Lirvane/Nuv Responses/NUVResource.h"
#include "Lirvane/Shell/NUVDataTransfers.h"
#include "Lirvane/Shell/NUVUserNotifications.h"
#include "logging/Log.h"

namespace nuv {
namespace {

using Builder = std::shared_ptr<const NUVModel> (*)(const nlohmann::json&);

// The common handling of a JSON answer: the model of a success status, or the
// NUVError of any other answer. A builder that gives nothing fails with 500
// and `missingModelLine`.
std::optional<NUVResponse> jsonAnswer(const std::string& prefix, std::optional<NUVV2APIResponse> answer,
                                      NUVHttpStatus success, Builder build, const char* missingModelLine,
                                      NUVApi::ErrorOut error) {
    // No answer means the request call gave nothing; error is left as that call set it, and only a
    // log line is added.
    if (!answer) {
        NV_LOG_ERROR("{} - Request returned no data", prefix);
        return std::nullopt;
    }
    // The status is mapped to NUVHttpStatus and compared with the one expected success. For an
    // upload, which expects Created, a 200 answer fails.
    const NUVHttpStatus status = getNuvHttpStatusEnumFromStatusCode(answer->response->status);
    if (status != success) {
        NV_LOG_ERROR("{} - Response wasn't successful, statusCode: {}, responseData: {}", prefix,
                     static_cast<long>(status), loggableErrorBody(answer->responseData));
        // The error carries the raw body together with the status, so a caller can read what the
        // service said.
        if (error) error->emplace(std::move(answer->responseData), status);
        return std::nullopt;
    }
    const std::optional<nlohmann::json> parsed = parseJson(answer->responseData);
    if (!parsed) {
        NV_LOG_ERROR("{} - Response is a bad formatted json, setting error as InternalServerError", prefix);
        // A success status whose body is not JSON counts as a server error (500) and carries the
        // body.
        if (error) error->emplace(std::move(answer->responseData), NUVHttpStatus::InternalServerError);
        return std::nullopt;
    }
    std::shared_ptr<const NUVModel> model = build(*parsed);
    // With no missingModelLine, a builder that gives nothing still succeeds, and the response
    // holds a null model. Only callers that pass a line make that case fail.
    if (!model && missingModelLine) {
        NV_LOG_ERROR("{} - {}", prefix, missingModelLine);
        if (error) error->emplace(std::move(answer->responseData), NUVHttpStatus::InternalServerError);
        return std::nullopt;
    }
    return NUVResponse(std::move(model), status);
}

std::shared_ptr<const NUVModel> buildFile(const nlohmann::json& j) { return NUVFile::initWithJsonDictionary(j); }
std::shared_ptr<const NUVModel> buildUser(const nlohmann::json& j) { return NUVUser::initWithJsonDictionary(j); }
std::shared_ptr<const NUVModel> buildPreflight(const nlohmann::json& j) {
    return NUVPreflightCheck::initWithJsonDictionary(j);
}
std::shared_ptr<const NUVModel> buildOptIn(const nlohmann::json& j) {
    return NUVCollabOptInStatus::initWithJsonDictionary(j);
}
// A collection with entries (an empty list is one).
std::shared_ptr<const NUVModel> buildCollaborations(const nlohmann::json& j) {
    auto collection = NUVCollection::initWithJsonDictionary<NUVCollaboration>(j);
    // A collection without an entries list gives nothing, so kNoCollection applies; an empty list
    // passes.
    return collection && collection->entries() ? collection : nullptr;
}
// The first file of the upload's collection.
std::shared_ptr<const NUVModel> buildUploadedFile(const nlohmann::json& j) {
    auto collection = NUVCollection::initWithJsonDictionary<NUVFile>(j);
    // Only the collection's first entry is used.
    return collection ? collection->entry<NUVFile>(0) : nullptr;
}

constexpr const char* kNoCollection = "No valid NUVCollection was returned, setting error as InternalServerError";

}  // namespace

std::optional<NUVResponse> NUVV2Api::getFileInfoForFileID(const std::string& fileID, ErrorOut error) {
    const std::string addressed = addressedFileID(fileID, "file info");
    auto answer = makeAPIRequestToEndpoint(getInfoURLForFile(*services_.config, addressed), fileID, apiTimeout_, error);
    auto response = jsonAnswer("[NUVV2Api getFileInfoForFileID]", std::move(answer), NUVHttpStatus::OK, buildFile,
                               nullptr, error);
    // The model is described only at debug level and only on success.
    if (response) NV_LOG_DEBUG("[NUVV2Api getFileInfoForFileID] - {}", describe(response->responseObject()));
    return response;
}

std::optional<NUVResponse> NUVV2Api::getCurrentUserForFileID(const std::string& fileID, ErrorOut error) {
    auto answer = makeAPIRequestToEndpoint(currentUserURL(*services_.config), fileID, apiTimeout_, error);
    return jsonAnswer("[NUVV2Api getUserLoginForFileID]", std::move(answer), NUVHttpStatus::OK, buildUser, nullptr,
                      error);
}

std::optional<NUVResponse> NUVV2Api::getFileCollaborationsForFileID(const std::string& fileID, ErrorOut error) {
    const std::string addressed = addressedFileID(fileID, "collaborations");
    auto answer = makeAPIRequestToEndpoint(getFileCollaborationsURLForFile(*services_.config, addressed), fileID,
                                           apiTimeout_, error);
    return jsonAnswer("[NUVV2Api getFileCollaborationsForFileID]", std::move(answer), NUVHttpStatus::OK,
                      buildCollaborations, kNoCollection, error);
}

std::optional<NUVResponse> NUVV2Api::getCollaborationOptInStatusForFileID(const std::string& fileID, ErrorOut error) {
    const std::string addressed = addressedFileID(fileID, "opt-in status");
    auto answer = makeAPIRequestToEndpoint(getCollabOptInURLForFile(*services_.config, addressed), fileID,
                                           apiTimeout_, error);
    return jsonAnswer("[NUVV2Api getCollaborationOptInStatusForFileID]", std::move(answer), NUVHttpStatus::OK,
                      buildOptIn, nullptr, error);
}

std::optional<NUVResponse> NUVV2Api::preflightNewVersionForFileID(const std::string& fileID, std::uint64_t fileSize,
                                                                  const std::string& fileName, ErrorOut error) {
    // Blocks until the network is seen again, posting one notification if it is down.
    waitNetworkConnectivityRestoredWithErrorTitle(Messages::getNoConnectionErrorTitle(),
                                                  Messages::getUploadFailedNoConnectionErrorMessage(fileName));
    auto answer = makePreflightRequest("makePreflightNewVersionRequest", preflightURLForFile(*services_.config, fileID),
                                       fileID, {{"size", fileSize}}, apiTimeout_, error);
    return jsonAnswer("[NUVV2Api preflightNewVersionForFileID]", std::move(answer), NUVHttpStatus::OK, buildPreflight,
                      nullptr, error);
}

std::optional<NUVResponse> NUVV2Api::preflightNewCopyForFileID(const std::string& fileID, std::uint64_t fileSize,
                                                               const std::string& fileName,
                                                               const std::optional<std::string>& parentID,
                                                               ErrorOut error) {
    waitNetworkConnectivityRestoredWithErrorTitle(Messages::getNoConnectionErrorTitle(),
                                                  Messages::getUploadFailedNoConnectionErrorMessage(fileName));
    nlohmann::json body = {{"name", fileName}, {"size", fileSize}};
    // For example, name "a.txt", size 12 and parent "42" give
    // {"name":"a.txt","size":12,"parent":{"id":"42"}}.
    if (parentID) body["parent"] = {{"id", *parentID}};
    auto answer = makePreflightRequest("makePreflightNewCopyRequest", preflightNewCopyURL(*services_.config), fileID,
                                       body, apiTimeout_, error);
    return jsonAnswer("[NUVV2Api preflightNewCopyForFileID]", std::move(answer), NUVHttpStatus::OK, buildPreflight,
                      nullptr, error);
}

std::optional<NUVResponse> NUVV2Api::uploadNewVersionForFileID(const std::string& fileID, const UploadContent& content,
                                                               const std::string& sha1, const std::string& fileName,
                                                               const std::optional<std::string>& parentID,
                                                               const std::string& uploadURL, ErrorOut error) {
    // A new version passes fileID as versionOf, so an upload that gets no answer can be checked
    // against that file's current SHA-1.
    return uploadCoreForFileID(fileID, uploadURL, content, sha1, fileName, parentID, fileID, error);
}

std::optional<NUVResponse> NUVV2Api::uploadNewCopyForFileID(const std::string& fileID, const UploadContent& content,
                                                            const std::string& sha1, const std::string& fileName,
                                                            const std::optional<std::string>& parentID,
                                                            const std::string& uploadURL, ErrorOut error) {
    // With no versionOf an upload that gets no answer can never be checked: maySendAgain says no,
    // notKnown is set and any error the upload call left is marked as sent without answer.
    return uploadCoreForFileID(fileID, uploadURL, content, sha1, fileName, parentID, std::nullopt, error);
}

std::optional<NUVResponse> NUVV2Api::uploadCoreForFileID(const std::string& fileID, const std::string& uploadURL,
                                                         const UploadContent& content, const std::string& sha1,
                                                         const std::string& fileName,
                                                         const std::optional<std::string>& parentID,
                                                         const std::optional<std::string>& versionOf,
                                                         ErrorOut error) {
    // The error is reset first, so any error the caller sees comes from this call.
    if (error) error->reset();
    waitNetworkConnectivityRestoredWithErrorTitle(Messages::getNoConnectionErrorTitle(),
                                                  Messages::getUploadFailedNoConnectionErrorMessage(fileName));
    // An upload that got no answer may still have been stored (a connection
    // reset after the service took the body): it is sent again only once
    // the service is seen not to hold it, never to store the same save twice.
    std::shared_ptr<const NUVFile> adopted;
    bool notKnown = false;
    // Passed to the upload call, which asks it whether the body may be sent again. It also
    // records, through adopted and notKnown, what it found.
    const MaySendAgain maySendAgain = [&] {
        std::shared_ptr<const NUVFile> current;
        if (versionOf) {
            // The file info request has no error out; a failed one is treated like a file without
            // a SHA-1.
            auto info = getFileInfoForFileID(*versionOf, nullptr);
            if (info) current = std::dynamic_pointer_cast<const NUVFile>(info->responseObject());
        }
        // With no file info, or an absent or empty SHA-1, the service's state cannot be told, so
        // the body is not sent again.
        if (!current || !current->sha1() || current->sha1()->empty()) {
            NV_LOG_WARNING("[NUVV2Api uploadCoreForFileID] - no answer to the upload, and whether the service holds "
                           "it cannot be told; not sending it again");
            notKnown = true;
            return false;
        }
        // A SHA-1 equal to the one being uploaded means the service already holds this save, and
        // that file becomes the answer.
        if (*current->sha1() == sha1) {
            NV_LOG_WARNING("[NUVV2Api uploadCoreForFileID] - no answer to the upload, but the service holds it; "
                           "taking that version as the answer");
            adopted = std::move(current);
            return false;
        }
        // A different SHA-1 means the service holds another version, so sending again cannot store
        // this save twice.
        return true;
    };
    auto answer = makeUploadRequestToEndpoint(Url::parse(uploadURL), fileID, content, sha1, fileName, parentID,
                                              contentTimeout_, error, maySendAgain);
    // An adopted file wins over whatever the upload call reported: the error is cleared and
    // Created is returned, as if the upload had answered.
    if (adopted) {
        if (error) error->reset();
        return NUVResponse(std::move(adopted), NUVHttpStatus::Created);
    }
    // The mark is set only when the check could not tell and the upload call left an error behind.
    if (notKnown && error && *error) (*error)->setSentWithoutAnswer();
    // Uploads expect 201 Created and take the first file of the returned collection; a missing
    // file fails with 500.
    return jsonAnswer("[NUVV2Api uploadCoreForFileID]", std::move(answer), NUVHttpStatus::Created, buildUploadedFile,
                      kNoCollection, error);
}

std::optional<NUVV2APIResponse> NUVV2Api::download(const std::string& fileID, const std::string& fileName,
                                                   const std::string& fileVersion, HttpBodySink* bodySink,
                                                   ErrorOut error) {
    if (error) error->reset();
    waitNetworkConnectivityRestoredWithErrorTitle(Messages::getNoConnectionErrorTitle(),
                                                  Messages::getDownloadFailedNoConnectionErrorMessage(fileName));
    // The transfer is shown from here until stopTransfer below, which runs whatever the request's
    // outcome.
    services_.transfers->startTransfer(fileID, fileName);
    std::optional<NUVV2APIResponse> answer =
        makeAPIRequestToEndpoint(downloadURLForFile(*services_.config, fileID, fileVersion), fileID, contentTimeout_,
                                 error, bodySink, bodySink ? AnswerMemory::Capped : AnswerMemory::WholeContent);
    services_.transfers->stopTransfer(fileID);
    if (!answer) {
        NV_LOG_ERROR("[NUVV2Api downloadFileForFileID] - Request returned no data");
        return std::nullopt;
    }
    const NUVHttpStatus status = getNuvHttpStatusEnumFromStatusCode(answer->response->status);
    // Only 200 counts as success; any other status fails, with the body received kept in the
    // error.
    if (status != NUVHttpStatus::OK) {
        NV_LOG_ERROR("[NUVV2Api downloadFileForFileID] - Response wasn't successful, statusCode: {}",
                     static_cast<long>(status));
        if (error) error->emplace(std::move(answer->responseData), status);
        return std::nullopt;
    }
    return answer;
}

std::optional<std::string> NUVV2Api::downloadFileForFileID(const std::string& fileID, const std::string& fileName,
                                                           const std::string& fileVersion, ErrorOut error) {
    std::optional<NUVV2APIResponse> answer = download(fileID, fileName, fileVersion, nullptr, error);
    if (!answer) return std::nullopt;
    // The body is moved out of the answer, which is discarded afterwards.
    return std::move(answer->responseData);
}

bool NUVV2Api::downloadFileForFileID(const std::string& fileID, const std::string& fileName,
                                     const std::string& fileVersion, HttpBodySink& sink, ErrorOut error) {
    // True only for a 200 answer, whose body went to the sink.
    return download(fileID, fileName, fileVersion, &sink, error).has_value();
}

// Returns at once when connected. Otherwise it posts one notification, sleeps firstProbeDelay_,
// then probes every nextProbeDelay_ with no upper bound, so the caller blocks until connectivity
// returns.
void NUVV2Api::waitNetworkConnectivityRestoredWithErrorTitle(const std::string& title, const std::string& message) {
    HttpClient& client = *services_.httpClient;
    if (Common::networkConectivityAvailable(client, *services_.config)) return;
    NV_LOG_WARNING("[NUVV2Api waitNetworkConnectivityRestoredWithErrorTitle] - NO Internet Connection available");
    services_.notifications->postNotificationWithTitle(title, message);
    std::this_thread::sleep_for(firstProbeDelay_);
    while (!Common::networkConectivityAvailable(client, *services_.config)) std::this_thread::sleep_for(nextProbeDelay_);
    NV_LOG_INFO("[NUVV2Api waitNetworkConnectivityRestoredWithErrorTitle] - Internet Connection restored");
}

}  // namespace nuv
