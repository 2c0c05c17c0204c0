#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "Lirvane/Nuv API/NUVError.h"
#include "platform/HttpClient.h"

namespace nuv {

// What an upload sends: the bytes of a file streamed while they are sent
// (a snapshot that nothing else writes), or bytes held in memory.
class UploadContent {
public:
    UploadContent(std::string bytes) : bytes_(std::move(bytes)) {}  // NOLINT: bytes are content
    UploadContent(const char* bytes) : bytes_(bytes) {}              // NOLINT
    static UploadContent file(std::filesystem::path path, std::uint64_t size) {
        UploadContent content{std::string()};
        content.file_ = std::move(path);
        content.fileSize_ = size;
        return content;
    }

    bool isFile() const { return !file_.empty(); }
    const std::filesystem::path& filePath() const { return file_; }
    const std::string& bytes() const { return bytes_; }
    std::uint64_t size() const { return isFile() ? fileSize_ : bytes_.size(); }

private:
    std::string bytes_;
    std::filesystem::path file_;
    std::uint64_t fileSize_ = 0;
};

// The REST operations the result-code facade uses. Each clears its error
// out-parameter, and on failure returns nothing with the error filled (the
// answer's status and body), or left empty when the request could not be
// built (the file has no access token).
class NUVApi {
public:
    using ErrorOut = std::optional<NUVError>*;
    virtual ~NUVApi() = default;

    virtual std::optional<NUVResponse> getFileInfoForFileID(const std::string& fileID, ErrorOut error) = 0;
    virtual std::optional<NUVResponse> getCurrentUserForFileID(const std::string& fileID, ErrorOut error) = 0;
    // The body bytes of a 200 answer, an empty body included.
    virtual std::optional<std::string> downloadFileForFileID(const std::string& fileID, const std::string& fileName,
                                                             const std::string& fileVersion, ErrorOut error) = 0;
    // The same download handed to `sink` as it arrives (begun afresh for
    // every answer); true on a 200 answer, whose whole body the sink then
    // holds. This default keeps the body in memory first.
    virtual bool downloadFileForFileID(const std::string& fileID, const std::string& fileName,
                                       const std::string& fileVersion, HttpBodySink& sink, ErrorOut error);
    virtual std::optional<NUVResponse> uploadNewVersionForFileID(const std::string& fileID, const UploadContent& content,
                                                                 const std::string& sha1, const std::string& fileName,
                                                                 const std::optional<std::string>& parentID,
                                                                 const std::string& uploadURL, ErrorOut error) = 0;
    virtual std::optional<NUVResponse> uploadNewCopyForFileID(const std::string& fileID, const UploadContent& content,
                                                              const std::string& sha1, const std::string& fileName,
                                                              const std::optional<std::string>& parentID,
                                                              const std::string& uploadURL, ErrorOut error) = 0;
    // Returns when the network is reachable, after posting one notification
    // with the title and message when it is not.
    virtual void waitNetworkConnectivityRestoredWithErrorTitle(const std::string& title,
                                                               const std::string& message) = 0;
    virtual std::optional<NUVResponse> preflightNewVersionForFileID(const std::string& fileID, std::uint64_t fileSize,
                                                                    const std::string& fileName, ErrorOut error) = 0;
    virtual std::optional<NUVResponse> preflightNewCopyForFileID(const std::string& fileID, std::uint64_t fileSize,
                                                                 const std::string& fileName,
                                                                 const std::optional<std::string>& parentID,
                                                                 ErrorOut error) = 0;
    virtual std::optional<NUVResponse> getFileCollaborationsForFileID(const std::string& fileID, ErrorOut error) = 0;
    virtual std::optional<NUVResponse> getCollaborationOptInStatusForFileID(const std::string& fileID,
                                                                            ErrorOut error) = 0;
};

}  // namespace nuv
