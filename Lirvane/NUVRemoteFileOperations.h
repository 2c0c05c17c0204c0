#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Lirvane/EditingServices.h"

namespace nuv {

class NUVFile;
class NUVUser;

// The open performance dictionary of a launch request, shared by the intake
// and the download that reports it.
using SharedOpenPerformance = std::shared_ptr<nlohmann::json>;

// Counts the work queued by one workflow object; nothing in the program
// waits on it, tests do.
class DispatchGroup {
public:
    void enter();
    void leave();
    void wait();

private:
    std::mutex mutex_;
    std::condition_variable done_;
    int count_ = 0;
};

// The workflow object of the editing application: one per launch request,
// per upload of a save and per file-manager request. It keeps no state of a
// file between operations (that lives in the control record).
class NUVRemoteFileOperations : public std::enable_shared_from_this<NUVRemoteFileOperations> {
public:
    explicit NUVRemoteFileOperations(EditingServices services = {});

    // --- file information
    // The stored file's information, or null once the failure has been shown.
    // Waits without limit for the network first.
    std::shared_ptr<const NUVFile> getNuvFileInformationForFileID(const std::string& fileID, bool isFileDownloading,
                                                                  const std::optional<std::string>& fileName,
                                                                  const std::optional<std::string>& tokenScope,
                                                                  const std::optional<std::string>& originalFileID,
                                                                  const std::string* fileData);
    void handleGetFileInfoErrorResultOnDownload(std::int64_t result);

    // --- download and open
    // Keeps the dictionary, queues the download on a thread of its own and
    // returns at once.
    void downloadFileAsyncForFileID(const std::string& fileID, SharedOpenPerformance metricsDictionary);
    void downloadFileForFileID(const std::string& fileID);
    bool isNewDownloadRequiredForFileID(const std::string& fileID, const std::filesystem::path& filePath,
                                        const NUVFile& nuvFile);
    void performFileDownloadForFileID(const std::string& fileID, const NUVFile& nuvFile,
                                      const std::filesystem::path& filePath);
    void handleDownloadFileErrorResult(std::int64_t result, const std::string& fileName);
    void launchDownloadedFileWithFileID(const std::string& fileID, const std::filesystem::path& filePath);
    void saveNameAndSha1ForFileId(const std::string& fileID, const std::string& name, const std::string& sha1);
    void updateCurrentUserForFileId(const std::string& fileID);
    void saveOwnerInfoForFileId(const std::string& fileID, const NUVUser* ownedBy);
    void saveIsAccessibleViaSharedLink(const std::string& fileID, bool hasAccess);

    // --- upload of a save
    struct Upload {
        std::string fileID;        // the file id the upload was asked for
        std::string targetFileID;  // its recorded new copy, or the file id
        std::string data;
        std::string sha1;
        std::string localFileName;
        std::string nuvFileName;
        std::string tokenScope;
        std::string thread;
        bool folderScoped() const { return tokenScope == "folder"; }
    };
    void uploadFileForFileID(const std::string& fileID);
    bool isNewUploadRequiredForFileID(const std::string& fileID, std::string* fileData, std::string* fileSha1);
    bool uploadAsNewCopyIfLockedForFileID(const Upload& upload, const NUVFile& nuvFile);
    void performUploadForFileID(const Upload& upload, const NUVFile& nuvFile);
    void uploadNewCopyForFileID(const Upload& upload, const std::optional<std::string>& parentID,
                                const std::string& errorTitle, const std::string& errorMessage);
    void updateSha1AndTimestamp(const NUVFile* nuvFile, const Upload& upload);
    void updateNewCopyMetadata(const NUVFile* nuvFile, const Upload& upload);
    static std::optional<std::string> getLockHolder(const NUVFile& nuvFile);
    static std::optional<std::string> getParentResourceId(const NUVFile& nuvFile);
    void reportUploadMetric(const Upload& upload);

    // --- upload results
    void handleGetFileInfoErrorResultOnUpload(std::int64_t result, const std::string& fileID,
                                              const std::string* fileData, const std::string& fileName);
    void handleUploadNewVersionResult(std::int64_t result, const Upload& upload,
                                      const std::optional<std::string>& parentID);
    void handleUploadNewCopyResult(std::int64_t result, const Upload& upload);

    // The open performance dictionary (null for uploads).
    const SharedOpenPerformance& metricsOpenWithPerformanceDictionary() const { return metrics_; }
    DispatchGroup& dispatchGroup() { return *dispatchGroup_; }
    NUVEditApi& nuvEditApi() { return *nuvEditApi_; }
    const EditingServices& services() const { return services_; }

    // Milliseconds since 1970.
    static std::uint64_t nowMilliseconds();

private:
    void setMetric(const char* key, nlohmann::json value);
    void sendOpenMetric();
    // Desktop copy of the save, then `title`/`message` as an alert of `warning` kind,
    // or the generic failure alert when the copy fails.
    void saveToDesktopAndTell(const Upload& upload, bool warning, const std::string& title,
                              const std::string& message, const char* failureLog);

    EditingServices services_;
    std::shared_ptr<NUVEditApi> nuvEditApi_;
    std::shared_ptr<DispatchGroup> dispatchGroup_ = std::make_shared<DispatchGroup>();
    SharedOpenPerformance metrics_;
};

}  // namespace nuv
