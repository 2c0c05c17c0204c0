// The REST client's URLs, request builders, upload body and execution with retries.

#include <cstdio>
#include <limits>
#include <thread>

#include "Lirvane/NUVLocalFileOperations.h"
#include "Lirvane/Nuv API/NUVAppConfig.h"
#include "Lirvane/Nuv API/NUVAuthenticationManager.h"
#include "Lirvane/Nuv API/NUVFormEncoding.h"
#include "Lirvane/Nuv API/NUVURLUtils.h"
#include "Lirvane/Nuv API/NUVV2Api.h"
#include "logging/Log.h"

namespace nuv {
namespace {

// The field list that the file-information request asks for; the download URL appends it too,
// ahead of its version parameter.
constexpr const char* kInfoFields =
    "fields=id,name,sha1,size,parent,lock,file_version,owned_by,is_accessible_via_shared_link,permissions";
// The key of the deployment setting whose value becomes the first path segment of the opt-in
// status URL.
constexpr const char* kOptInSegmentKey = "OptInStatusPathSegment";

// When there is no base URL, there is no result, so every builder below yields nullopt when the
// config lacks the base it needs.
std::optional<Url> resolve(const std::optional<Url>& base, const std::string& path) {
    return base ? base->resolve(path) : std::nullopt;
}

// The file id goes in as a single percent-encoded path segment, so an id holding '/' or '?' cannot
// add path levels or a query.
std::string fileSegment(const std::string& fileID) { return pathSegmentEncode(fileID); }

// A file name as browsers write it in a form part's "filename" parameter.
std::string dispositionFileName(const std::string& name) {
    // Only the double quote, CR and LF are replaced; for example, a"b followed by LF becomes
    // a%22b%0A. Every other byte, non-ASCII ones included, is copied unchanged.
    std::string out;
    for (char c : name) {
        if (c == '"') out += "%22";
        else if (c == '\r') out += "%0D";
        else if (c == '\n') out += "%0A";
        else out += c;
    }
    return out;
}

}  // namespace

// A missing authentication manager falls back to the shared instance, so authentication_ is never
// null; the given services are completed by resolved() before they are stored.
NUVV2Api::NUVV2Api(NUVCloudServices services, NUVAuthenticationManager* authentication)
    : services_(services.resolved()),
      authentication_(authentication ? authentication : &NUVAuthenticationManager::sharedInstance()) {}

std::optional<Url> NUVV2Api::getInfoURLForFile(const NUVAppConfig& config, const std::string& fileID) {
    const std::optional<Url> url = resolve(config.contentBaseURL(), "files/" + fileSegment(fileID));
    // The URL is logged before the field list is appended, so the logged text carries no query.
    if (!url) return std::nullopt;
    // The system log of the platform is this process's standard error.
    std::fprintf(stderr, "Base URL: %s\n", url->absoluteString().c_str());
    return URLByAppendingQueryString(*url, kInfoFields);
}

std::optional<Url> NUVV2Api::currentUserURL(const NUVAppConfig& config) {
    // No file id appears in this path; the file id passed with the request only picks the token,
    // and that token decides whose user record comes back.
    return resolve(config.contentBaseURL(), "users/me");
}

std::optional<Url> NUVV2Api::downloadURLForFile(const NUVAppConfig& config, const std::string& fileID,
                                                const std::string& fileVersion) {
    // Each step needs the one before it, so a missing base gives nullopt. The version is
    // form-encoded and always appended, so an empty version still adds "version=".
    const std::optional<Url> url = resolve(config.contentBaseURL(), "files/" + fileSegment(fileID) + "/content");
    const std::optional<Url> withFields = url ? URLByAppendingQueryString(*url, kInfoFields) : std::nullopt;
    return withFields ? URLByAppendingQueryString(*withFields, "version=" + formUrlEncode(fileVersion)) : std::nullopt;
}

std::optional<Url> NUVV2Api::uploadURLForFile(const NUVAppConfig& config, const std::string& fileID) {
    // Uploads go to the upload base URL, while the preflight for the same file uses the content
    // base URL with the same path.
    return resolve(config.uploadBaseURL(), "files/" + fileSegment(fileID) + "/content");
}

std::optional<Url> NUVV2Api::uploadURLForNewFile(const NUVAppConfig& config) {
    return resolve(config.uploadBaseURL(), "files/content");
}

std::optional<Url> NUVV2Api::preflightURLForFile(const NUVAppConfig& config, const std::string& fileID) {
    // This is the same path as uploadURLForFile but on the content base URL; the preflight sends
    // OPTIONS here.
    return resolve(config.contentBaseURL(), "files/" + fileSegment(fileID) + "/content");
}

std::optional<Url> NUVV2Api::preflightNewCopyURL(const NUVAppConfig& config) {
    return resolve(config.contentBaseURL(), "files/content");
}

std::optional<Url> NUVV2Api::getFileCollaborationsURLForFile(const NUVAppConfig& config, const std::string& fileID) {
    return resolve(config.contentBaseURL(), "files/" + fileSegment(fileID) + "/collaborations");
}

std::optional<Url> NUVV2Api::getCollabOptInURLForFile(const NUVAppConfig& config, const std::string& fileID) {
    // The segment comes from the deployment settings and is percent-encoded like a file id; this
    // URL hangs off the auth base URL, not the content one.
    const std::string segment = pathSegmentEncode(config.deployment().string(kOptInSegmentKey));
    return resolve(config.authBaseURL(), segment + "/opt_in_status/files/" + fileSegment(fileID));
}

std::optional<std::pair<std::string, std::string>> NUVV2Api::multipartEnvelope(
    const std::string& fileName, const std::optional<std::string>& parentID) {
    // The metadata is {"name": fileName}, plus {"parent": {"id": ...}} only when a parent id is
    // given.
    nlohmann::json metadata = {{"name", fileName}};
    if (parentID) metadata["parent"] = {{"id", *parentID}};
    std::string metadataText;
    // With its default error handling, dump throws on a string that is not valid UTF-8; that turns
    // into nullopt here, so no upload request is built.
    try {
        metadataText = metadata.dump();
    } catch (const nlohmann::json::exception& exception) {
        NV_LOG_ERROR("[NUVV2Api makeUploadRequestToEndpoint] error parsing fileInfo json to make upload request. "
                     "Error: {}", exception.what());
        return std::nullopt;
    }
    const std::string boundary = kUploadBoundary;
    std::string head;
    // The head opens with CRLF before the first delimiter, then the metadata part, a second
    // delimiter and the file part's headers ending in a blank line; the suffix closes with the
    // boundary followed by "--".
    head += "\r\n--" + boundary + "\r\n";
    head += "Content-Disposition: form-data; name=\"metadata\"\r\n\r\n";
    head += metadataText;
    head += "\r\n--" + boundary + "\r\n";
    // The JSON metadata keeps the raw name; only this disposition parameter gets the escaped form.
    head += "Content-Disposition: form-data; name=\"file\"; filename=\"" + dispositionFileName(fileName) + "\"\r\n";
    head += "Content-Type: application/octet-stream\r\n\r\n";
    return std::pair(std::move(head), "\r\n--" + boundary + "--\r\n");
}

std::optional<std::string> NUVV2Api::multipartUploadBody(const std::string& fileData, const std::string& fileName,
                                                         const std::optional<std::string>& parentID) {
    auto envelope = multipartEnvelope(fileName, parentID);
    if (!envelope) return std::nullopt;
    std::string body;
    // This is the in-memory counterpart of the streamed upload: head, data and tail in one string,
    // reserved up front to avoid regrowth.
    body.reserve(envelope->first.size() + fileData.size() + envelope->second.size());
    body += envelope->first;
    body += fileData;
    body += envelope->second;
    return body;
}

bool NUVV2Api::prepare(HttpRequest& request, const std::string& fileID, const char* failureLine) {
    // The user agent is set before authorisation is tried, so it is already on the request even
    // when prepare returns false.
    request.headers.set("User-Agent", userAgentString());
    // The token is looked up under the id mapped by authorizeFileIDWithTokenOf, which can differ
    // from the id the URL addresses. On failure, failureLine is logged and callers return nullopt
    // without sending.
    if (authentication_->addAuthorizationHeaderToRequest(request, tokenFileID(fileID))) return true;
    NV_LOG_ERROR("{}", failureLine);
    return false;
}

void NUVV2Api::authorizeFileIDWithTokenOf(const std::string& addressedFileID, const std::string& tokenFileID) {
    // The map is locked because tokenFileID reads it on every request; a later call for the same
    // addressed id replaces the earlier token id.
    std::lock_guard lock(tokenFileIDsMutex_);
    tokenFileIDs_[addressedFileID] = tokenFileID;
}

std::string NUVV2Api::tokenFileID(const std::string& fileID) const {
    std::lock_guard lock(tokenFileIDsMutex_);
    auto it = tokenFileIDs_.find(fileID);
    // An id with no mapping is authorised with its own token.
    return it == tokenFileIDs_.end() ? fileID : it->second;
}

std::string NUVV2Api::addressedFileID(const std::string& fileID, const char* what) {
    // The new-copy id is read from the file's local control data; a missing value, a non-string
    // value or an empty string all leave the id unchanged.
    const std::optional<plist::Value> newFileId = services_.localFileOps->readControl(fileID, kNewFileIdControlFieldName);
    if (!newFileId || !newFileId->string() || newFileId->string()->empty()) return fileID;
    NV_LOG_DEBUG("Getting {} for new version of file, id: {}", what, *newFileId->string());
    return *newFileId->string();
}

std::optional<NUVV2APIResponse> NUVV2Api::makeAPIRequestToEndpoint(const std::optional<Url>& url,
                                                                   const std::string& fileID,
                                                                   std::chrono::milliseconds timeout, ErrorOut error,
                                                                   HttpBodySink* bodySink, AnswerMemory memory) {
    // The error is cleared first, so a successful call leaves no stale error from an earlier call.
    if (error) error->reset();
    HttpRequest request;
    // A missing URL is not checked here; the request goes on with an empty URL string.
    request.url = url ? url->absoluteString() : std::string();
    request.timeout = timeout;
    if (!prepare(request, fileID, "[NUVV2API makeAPIRequestToEndpoint] error adding authorisation header")) {
        return std::nullopt;
    }
    // No retry check is passed, so a call that gets no answer is sent up to three times.
    return executeRequestForFileID(fileID, std::move(request), timeout, error, bodySink, {}, memory);
}

std::optional<NUVV2APIResponse> NUVV2Api::makePreflightRequest(const char* name, const std::optional<Url>& url,
                                                               const std::string& fileID, const nlohmann::json& body,
                                                               std::chrono::milliseconds timeout, ErrorOut error) {
    if (error) error->reset();
    HttpRequest request;
    // The preflight is an OPTIONS request carrying a JSON body.
    request.method = "OPTIONS";
    request.url = url ? url->absoluteString() : std::string();
    // The new-copy line spells "authorization", the new-version line "authorisation".
    const std::string failure = std::string("[NUVV2Api ") + name + "] error adding " +
                                (std::string_view(name) == "makePreflightNewCopyRequest" ? "authorization"
                                                                                         : "authorisation") +
                                " header]";
    if (!prepare(request, fileID, failure.c_str())) return std::nullopt;
    try {
        request.body = body.dump();
    } catch (const nlohmann::json::exception& exception) {
        NV_LOG_ERROR("[NUVV2Api {}] error parsing fileInfo json to make upload request. Error: {}", name,
                     exception.what());
        return std::nullopt;
    }
    // configProxy is called just before execution here and for uploads; makeAPIRequestToEndpoint
    // does not call it.
    services_.config->configProxy();
    return executeRequestForFileID(fileID, std::move(request), timeout, error);
}

std::optional<NUVV2APIResponse> NUVV2Api::makeUploadRequestToEndpoint(
    const std::optional<Url>& url, const std::string& fileID, const UploadContent& content, const std::string& sha1,
    const std::string& fileName, const std::optional<std::string>& parentID, std::chrono::milliseconds timeout,
    ErrorOut error, const MaySendAgain& maySendAgain) {
    if (error) error->reset();
    HttpRequest request;
    request.method = "POST";
    request.url = url ? url->absoluteString() : std::string();
    if (!prepare(request, fileID, "[NUVV2Api makeUploadRequestToEndpoint] error adding authorization header]")) {
        return std::nullopt;
    }
    auto envelope = multipartEnvelope(fileName, parentID);
    if (!envelope) return std::nullopt;
    request.headers.set("Content-Type", std::string("multipart/form-data; boundary=") + kUploadBoundary);
    // The service reads the SHA-1 hex text of the content from this field.
    request.headers.set("Content-MD5", sha1);
    // File-backed content is streamed from disk with the envelope as prefix and suffix; in-memory
    // content is joined into one body string.
    if (content.isFile()) {
        // Streamed: memory stays flat whatever the file's size.
        request.bodyFile = content.filePath();
        request.bodyFilePrefix = std::move(envelope->first);
        request.bodyFileSuffix = std::move(envelope->second);
    } else {
        request.body.reserve(envelope->first.size() + content.size() + envelope->second.size());
        request.body = envelope->first + content.bytes() + envelope->second;
    }
    services_.config->configProxy();
    // The caller's check is passed on, so an upload whose answer was lost is resent only when that
    // check allows it.
    return executeRequestForFileID(fileID, std::move(request), timeout, error, nullptr, maySendAgain);
}

std::optional<NUVV2APIResponse> NUVV2Api::executeRequestForFileID(const std::string& fileID, HttpRequest request,
                                                                  std::chrono::milliseconds timeout, ErrorOut error,
                                                                  HttpBodySink* bodySink,
                                                                  const MaySendAgain& maySendAgain,
                                                                  AnswerMemory memory) {
    // One executor serves all attempts; it gets the token file id, the same one prepare used for
    // the header, not the addressed id.
    NUVV2APIRequest executor(std::move(request), timeout, tokenFileID(fileID), services_, authentication_);
    executor.setBodySink(bodySink);
    // Only downloaded content is held in memory whole; every other answer
    // (an upload's, a redirect's too) keeps the client's cap.
    if (memory == AnswerMemory::WholeContent) executor.setMemoryLimit(std::numeric_limits<std::int64_t>::max());
    // An answer without error is returned. No error and no answer fails at once, and so does an
    // HTTP answer carrying an error. Only a transport error with no answer goes round again, after
    // retryDelay_.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        NUVV2APIResponse response = executor.executeRequest();
        if (!response.error && response.response) return response;
        if (!response.error) {
            if (error) error->emplace(std::nullopt, NUVHttpStatus::InternalServerError);
            NV_LOG_ERROR("[NUVV2APi executeRequestForFileID] - unexpected response: response is not NSHTTPURLResponse class");
            return std::nullopt;
        }
        if (response.response) {
            const NUVHttpStatus status = getNuvHttpStatusEnumFromStatusCode(response.response->status);
            // An answer that began as a success and was cut off carries
            // content (the user's document), never an error answer.
            const long code = response.response->status;
            std::optional<std::string> body;
            // For example, a 404 keeps its body for the NUVError, while a 200 that was cut off
            // mid-transfer gives an error with no body.
            if (code < 200 || code > 299) body = std::move(response.responseData);
            if (error) error->emplace(std::move(body), status);
            NV_LOG_ERROR("[NUVV2APi executeRequestForFileID] - nuv request failed with status {}: {}",
                         response.response->status, response.error->description());
            return std::nullopt;
        }
        // Every attempt that gets no answer records status 500, so after the last attempt the
        // error holds 500 with no body.
        if (error) error->emplace(std::nullopt, NUVHttpStatus::InternalServerError);
        NV_LOG_ERROR("[NUVV2APi executeRequestForFileID] - nuv request failed with error: {}",
                     response.error->description());
        // The check runs before the pause; when it says no, the loop ends with the 500 error
        // already set.
        if (maySendAgain && !maySendAgain()) return std::nullopt;
        std::this_thread::sleep_for(retryDelay_);
    }
    // This is reached only when all three attempts got no answer and the check, if one was given,
    // allowed each resend.
    NV_LOG_ERROR("[NUVV2APi executeRequestForFileID] - Max unsuccessful request attempts reached");
    return std::nullopt;
}

}  // namespace nuv
