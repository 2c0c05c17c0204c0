#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "Lirvane/Nuv API/NUVApi.h"
#include "Lirvane/Nuv API/NUVCloudServices.h"
#include "Lirvane/Nuv API/NUVV2APIRequest.h"
#include "platform/HttpClient.h"
#include "platform/Url.h"

namespace nuv {

class NUVAppConfig;
class NUVAuthenticationManager;

// The REST client of the cloud service: builds each call's URL and request,
// runs it through the request executor (three attempts while no answer
// arrives, one second apart) and turns the answer into a model or an
// NUVError. Every request carries the user agent and the authorisation of
// the file id it was given, also when it addresses the new copy recorded
// under that id. Content transfers and preflights first wait until the
// network is reachable.
class NUVV2Api : public NUVApi {
public:
    explicit NUVV2Api(NUVCloudServices services = {}, NUVAuthenticationManager* authentication = nullptr);

    std::optional<NUVResponse> getFileInfoForFileID(const std::string& fileID, ErrorOut error) override;
    std::optional<NUVResponse> getCurrentUserForFileID(const std::string& fileID, ErrorOut error) override;
    std::optional<std::string> downloadFileForFileID(const std::string& fileID, const std::string& fileName,
                                                     const std::string& fileVersion, ErrorOut error) override;
    bool downloadFileForFileID(const std::string& fileID, const std::string& fileName, const std::string& fileVersion,
                               HttpBodySink& sink, ErrorOut error) override;
    std::optional<NUVResponse> uploadNewVersionForFileID(const std::string& fileID, const UploadContent& content,
                                                         const std::string& sha1, const std::string& fileName,
                                                         const std::optional<std::string>& parentID,
                                                         const std::string& uploadURL, ErrorOut error) override;
    std::optional<NUVResponse> uploadNewCopyForFileID(const std::string& fileID, const UploadContent& content,
                                                      const std::string& sha1, const std::string& fileName,
                                                      const std::optional<std::string>& parentID,
                                                      const std::string& uploadURL, ErrorOut error) override;
    void waitNetworkConnectivityRestoredWithErrorTitle(const std::string& title, const std::string& message) override;
    std::optional<NUVResponse> preflightNewVersionForFileID(const std::string& fileID, std::uint64_t fileSize,
                                                            const std::string& fileName, ErrorOut error) override;
    std::optional<NUVResponse> preflightNewCopyForFileID(const std::string& fileID, std::uint64_t fileSize,
                                                         const std::string& fileName,
                                                         const std::optional<std::string>& parentID,
                                                         ErrorOut error) override;
    std::optional<NUVResponse> getFileCollaborationsForFileID(const std::string& fileID, ErrorOut error) override;
    std::optional<NUVResponse> getCollaborationOptInStatusForFileID(const std::string& fileID,
                                                                    ErrorOut error) override;

    // URL builders; a file id is one path segment, percent-encoded.
    static std::optional<Url> getInfoURLForFile(const NUVAppConfig& config, const std::string& fileID);
    static std::optional<Url> currentUserURL(const NUVAppConfig& config);
    static std::optional<Url> downloadURLForFile(const NUVAppConfig& config, const std::string& fileID,
                                                 const std::string& fileVersion);
    static std::optional<Url> uploadURLForFile(const NUVAppConfig& config, const std::string& fileID);
    static std::optional<Url> uploadURLForNewFile(const NUVAppConfig& config);
    static std::optional<Url> preflightURLForFile(const NUVAppConfig& config, const std::string& fileID);
    static std::optional<Url> preflightNewCopyURL(const NUVAppConfig& config);
    static std::optional<Url> getFileCollaborationsURLForFile(const NUVAppConfig& config, const std::string& fileID);
    static std::optional<Url> getCollabOptInURLForFile(const NUVAppConfig& config, const std::string& fileID);

    // The boundary and the multipart body of an upload. The file name's '"',
    // CR and LF are written %22, %0D and %0A in the "filename" parameter;
    // nothing when the metadata cannot be written as JSON (a name that is
    // not UTF-8).
    static constexpr const char* kUploadBoundary = "---------------------------14737809831466499882746641449";
    // The envelope that goes before and after the file's bytes.
    static std::optional<std::pair<std::string, std::string>> multipartEnvelope(
        const std::string& fileName, const std::optional<std::string>& parentID);
    static std::optional<std::string> multipartUploadBody(const std::string& fileData, const std::string& fileName,
                                                          const std::optional<std::string>& parentID);

    // The pause between attempts that got no answer (one second).
    void setRetryDelay(std::chrono::milliseconds delay) { retryDelay_ = delay; }
    // The pauses between connectivity probes (one second, then two).
    void setConnectivityDelays(std::chrono::milliseconds first, std::chrono::milliseconds next) {
        firstProbeDelay_ = first;
        nextProbeDelay_ = next;
    }
    // Time-outs of API calls (60 s) and content transfers (600 s).
    // Requests that address `addressedFileID` are authorised, and their token
    // refreshed, with the token stored under `tokenFileID`: the saves that go
    // to a new copy made for a conflicting save use the token of the file the
    // user opened, as no token is stored under the copy's id.
    void authorizeFileIDWithTokenOf(const std::string& addressedFileID, const std::string& tokenFileID);

    void setTimeouts(std::chrono::milliseconds api, std::chrono::milliseconds content) {
        apiTimeout_ = api;
        contentTimeout_ = content;
    }

    // The "User-Agent" of every request the cloud client sends, made on the
    // first call and kept for the life of the process:
    // "Nuv Edit/<version>;Darwin/<os version>;<processor>/<machine>", or with
    // the installation type: "Nuv Edit/<version>/<type>;Darwin/...".
    static std::string userAgentString();

    // The text from its parts, as userAgentString fills it.
    static std::string makeUserAgentString(const std::string& shortVersion,
                                           const std::optional<std::string>& installationType,
                                           const std::string& productVersion,
                                           const std::string& processor, const std::string& machine);

private:
    // Asked after an attempt that got no answer, before the request is sent
    // again: true lets it go again, false ends the attempts.
    using MaySendAgain = std::function<bool()>;
    // What an answer's body may take in memory: the HTTP client's cap, or no
    // cap for a content download held in memory (its caller wants it whole).
    enum class AnswerMemory { Capped, WholeContent };
    std::optional<NUVV2APIResponse> makeAPIRequestToEndpoint(const std::optional<Url>& url, const std::string& fileID,
                                                             std::chrono::milliseconds timeout, ErrorOut error,
                                                             HttpBodySink* bodySink = nullptr,
                                                             AnswerMemory memory = AnswerMemory::Capped);
    // The download's common steps; the body in memory, or handed to `bodySink` when given.
    std::optional<NUVV2APIResponse> download(const std::string& fileID, const std::string& fileName,
                                             const std::string& fileVersion, HttpBodySink* bodySink, ErrorOut error);
    std::optional<NUVV2APIResponse> makeUploadRequestToEndpoint(const std::optional<Url>& url,
                                                                const std::string& fileID, const UploadContent& content,
                                                                const std::string& sha1, const std::string& fileName,
                                                                const std::optional<std::string>& parentID,
                                                                std::chrono::milliseconds timeout, ErrorOut error,
                                                                const MaySendAgain& maySendAgain);
    std::optional<NUVV2APIResponse> makePreflightRequest(const char* name, const std::optional<Url>& url,
                                                         const std::string& fileID, const nlohmann::json& body,
                                                         std::chrono::milliseconds timeout, ErrorOut error);
    std::optional<NUVV2APIResponse> executeRequestForFileID(const std::string& fileID, HttpRequest request,
                                                            std::chrono::milliseconds timeout, ErrorOut error,
                                                            HttpBodySink* bodySink = nullptr,
                                                            const MaySendAgain& maySendAgain = {},
                                                            AnswerMemory memory = AnswerMemory::Capped);
    // `versionOf`: the file a new version is stored for (none for a new
    // file). An upload that got no answer is sent again only once that
    // file's information shows the service does not hold it; when it holds
    // it, that version is the answer.
    std::optional<NUVResponse> uploadCoreForFileID(const std::string& fileID, const std::string& uploadURL,
                                                   const UploadContent& content, const std::string& sha1,
                                                   const std::string& fileName,
                                                   const std::optional<std::string>& parentID,
                                                   const std::optional<std::string>& versionOf, ErrorOut error);
    // The request with the user agent and the file's authorisation; false
    // when the file has no access token.
    bool prepare(HttpRequest& request, const std::string& fileID, const char* failureLine);
    // The file id the calls for `fileID` address: its recorded new copy, if any.
    std::string addressedFileID(const std::string& fileID, const char* what);

    // The file id whose token authorises requests for `fileID`.
    std::string tokenFileID(const std::string& fileID) const;

    NUVCloudServices services_;
    NUVAuthenticationManager* authentication_;
    mutable std::mutex tokenFileIDsMutex_;
    std::map<std::string, std::string> tokenFileIDs_;
    std::chrono::milliseconds retryDelay_{1000};
    std::chrono::milliseconds firstProbeDelay_{1000};
    std::chrono::milliseconds nextProbeDelay_{2000};
    std::chrono::milliseconds apiTimeout_{60000};
    std::chrono::milliseconds contentTimeout_{600000};
};

}  // namespace nuv
