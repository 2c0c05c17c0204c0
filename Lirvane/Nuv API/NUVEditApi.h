#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Lirvane/Nuv API/NUVApi.h"

namespace nuv {

class NUVCollabOptInStatus;
class NUVCollection;
class NUVFile;
class NUVLocalFileOperations;
class NUVUser;

// The cloud client's face toward the editing workflow: each operation calls
// the REST client and returns a result code, 0 for success, otherwise chosen
// per operation from the failure's status and the service's error code.
// A new copy finds a free name "<base> (<n>)<extension>" by asking the
// service before the upload; one upload tries at most kMaxCopyNames names.
class NUVEditApi {
public:
    static constexpr int kMaxCopyNames = 1000;
    // The result of a new version or new copy that got no answer and that
    // the service could not be asked about: it may be stored, and was not
    // sent again. The save stays unsent for the next round.
    static constexpr std::int64_t kUploadNotKnownResult = 12;

    NUVEditApi();
    NUVEditApi(std::shared_ptr<NUVApi> nuvApi, NUVLocalFileOperations& localFileOps);

    std::int64_t getFileInfoForFileID(const std::string& fileID, std::shared_ptr<const NUVFile>* nuvFile);
    std::int64_t getCurrentUserForFileID(const std::string& fileID, std::shared_ptr<const NUVUser>* nuvUser);
    std::int64_t downloadFileForFileID(const std::string& fileID, const std::string& fileName,
                                       const std::string& fileVersion, std::optional<std::string>* fileData);
    // The same download handed to `sink` as it arrives, never held in memory;
    // on 0 the sink holds the whole body.
    std::int64_t downloadFileForFileID(const std::string& fileID, const std::string& fileName,
                                       const std::string& fileVersion, HttpBodySink& sink);
    std::int64_t uploadNewVersionForFileID(const std::string& fileID, const UploadContent& content,
                                           const std::string& sha1, const std::string& fileName,
                                           const std::optional<std::string>& parentID,
                                           std::shared_ptr<const NUVFile>* nuvFile);
    std::int64_t uploadNewCopyForFileID(const std::string& fileID, const UploadContent& content,
                                        const std::string& sha1, const std::string& fileName,
                                        const std::optional<std::string>& parentID,
                                        std::shared_ptr<const NUVFile>* nuvFile);
    std::int64_t getFileCollaborationsForFileID(const std::string& fileID,
                                                std::shared_ptr<const NUVCollection>* nuvCollaborations);
    std::int64_t getCollaborationOptInStatusForFileID(const std::string& fileID,
                                                      std::shared_ptr<const NUVCollabOptInStatus>* optInStatus);
    void waitNetworkConnectivityRestoredWithErrorTitle(const std::string& title, const std::string& message);

    // Tries "<base> (<k>)<extension>" from k = startIndex until the service
    // takes one (its preflight result then goes to `preflightResult`), a
    // failure other than a name conflict, or `*budget` names have been tried;
    // returns the last name tried. `size` is announced: the bytes to be sent.
    std::string preflightNewCopyForFileID(const std::string& fileID, std::uint64_t size, const std::string& fileName,
                                          const std::optional<std::string>& parentID, int startIndex,
                                          std::optional<NUVResponse>* preflightResult,
                                          std::optional<NUVError>* error, int* budget = nullptr);

    // The error's service code is present and equals `code`.
    static bool nuvErrorObjectCode(const std::optional<NUVError>& error, const std::string& code);

    // The result-code tables.
    static std::int64_t fileInfoResult(const std::optional<NUVError>& error);
    static std::int64_t currentUserResult(const std::optional<NUVError>& error);
    static std::int64_t downloadResult(const std::optional<NUVError>& error);
    static std::int64_t newVersionResult(const std::optional<NUVError>& error, bool fromUpload);
    static std::int64_t newCopyResult(const std::optional<NUVError>& error);

    NUVApi& nuvApi() { return *nuvApi_; }

private:
    std::shared_ptr<NUVApi> nuvApi_;
    NUVLocalFileOperations* localFileOps_;
};

}  // namespace nuv
