#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Lirvane/EditingServices.h"
#include "Lirvane/GuardedCommit.h"
#include "Lirvane/NUVLocalFileOperations.h"
#include "Lirvane/Nuv API/NUVApi.h"
#include "platform/Error.h"
#include "platform/Url.h"

namespace nuv {

class NUVAppConfig;
class NUVCollabOptInStatus;
class NUVFile;
class NUVUser;

// The failure of a collaboration look-up that its caller must catch: a name
// ("get Set of collab Ids request not successful", "getRemoteFileInfo
// request not successful") and a reason (the result code as decimal text).
class NUVOperationException : public std::exception {
public:
    NUVOperationException(std::string name, std::string reason);
    const std::string& name() const { return name_; }
    const std::string& reason() const { return reason_; }
    const char* what() const noexcept override { return what_.c_str(); }

private:
    std::string name_;
    std::string reason_;
    std::string what_;
};

// Every failure of a revision download: this domain, code -1.
inline constexpr const char* kDownloadFileErrorDomain = "downloadFileErrorDomain";
// The notice of a revision download that waits for the network (not localised).
inline constexpr const char* kRevisionNoConnectionMessage =
    "Your file could not be downloaded, because you are not connected to the internet.";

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
    // False when work is still queued after `limit`.
    bool waitFor(std::chrono::milliseconds limit);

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
                                                                  const NUVLocalFileOperations::Snapshot* snapshot);
    void handleGetFileInfoErrorResultOnDownload(std::int64_t result);

    // --- download and open
    // Keeps the dictionary, queues the download on a thread of its own and
    // returns at once.
    void downloadFileAsyncForFileID(const std::string& fileID, SharedOpenPerformance metricsDictionary);
    // The same, with `beforeLock` run first on that thread before it waits
    // for the file id's lock (it writes nothing for the file id), then
    // `beforeDownload` under that lock, which the download keeps: false ends
    // the opening there.
    void openAsyncForFileID(const std::string& fileID, std::function<void()> beforeLock,
                            std::function<bool()> beforeDownload, SharedOpenPerformance metricsDictionary);
    // Takes the file id's lock for the whole download; when another holds it,
    // posts the opening notice (with the recorded name) before the wait.
    void downloadFileForFileID(const std::string& fileID, const std::function<bool()>& beforeDownload = {});
    bool isNewDownloadRequiredForFileID(const std::string& fileID, const std::filesystem::path& filePath,
                                        const NUVFile& nuvFile);
    void performFileDownloadForFileID(const std::string& fileID, const NUVFile& nuvFile,
                                      const std::filesystem::path& filePath);
    void handleDownloadFileErrorResult(std::int64_t result, const std::string& fileName);
    // A working copy still being written when it was to be looked at: it
    // opens as it is, and the user is told why it is not the service's version.
    void openWorkingCopyStillBeingWritten(const std::string& fileID, const std::filesystem::path& filePath,
                                          const std::string& name);
    // The same for a working copy that a program holds open for writing
    // (or of which that cannot be told): the newer version would take the
    // place of the file the program writes to.
    void openWorkingCopyOpenForWriting(const std::string& fileID, const std::filesystem::path& filePath,
                                       const std::string& name, bool writerUnknown);
    // Moves what stands where a download must go (a folder, a link, a file
    // that holds what was never sent) to the desktop under a free name, with
    // the conflict alert; a file that cannot be moved there (one with other
    // links) is copied, and its link here goes. False when it cannot be
    // placed: the user is told, and the download must not take its place.
    bool setAsideToDesktop(const std::string& fileID, const std::filesystem::path& item, const std::string& name);
    void launchDownloadedFileWithFileID(const std::string& fileID, const std::filesystem::path& filePath);
    void saveNameAndSha1ForFileId(const std::string& fileID, const std::string& name, const std::string& sha1);
    void updateCurrentUserForFileId(const std::string& fileID);
    void saveOwnerInfoForFileId(const std::string& fileID, const NUVUser* ownedBy);
    void saveIsAccessibleViaSharedLink(const std::string& fileID, bool hasAccess);

    // --- upload of a save
    struct Upload {
        std::string fileID;        // the file id the upload was asked for
        std::string targetFileID;  // its recorded new copy, or the file id
        // The working copy as it was when the upload started; `sha1` is its SHA-1.
        NUVLocalFileOperations::Snapshot snapshot;
        std::string sha1;
        std::string localFileName;
        std::string nuvFileName;
        std::string tokenScope;
        std::string thread;
        // Set when the save became a new version: the saved notice is due
        // unless a later save follows at once.
        bool storedAsVersion = false;
        bool folderScoped() const { return tokenScope == "folder"; }
        UploadContent content() const { return UploadContent::file(snapshot.path, snapshot.size); }
    };
    // Sends the working copy's save; when the working copy changed while it
    // was sent, sends the last save at once after it, until the service (or
    // the desktop) holds what the working copy holds.
    void uploadFileForFileID(const std::string& fileID);
    // Takes the snapshot; false when there is nothing to send or it cannot be taken.
    bool isNewUploadRequiredForFileID(const std::string& fileID, NUVLocalFileOperations::Snapshot* snapshot);
    // One save: to the desktop when earlier saves went there, else to the service.
    void uploadSnapshot(Upload& upload);
    bool uploadAsNewCopyIfLockedForFileID(const Upload& upload, const NUVFile& nuvFile);
    void performUploadForFileID(Upload& upload, const NUVFile& nuvFile);
    // A save that the service's version does not follow: a new copy beside
    // the file (folder scope) or a desktop copy, with the conflict alert.
    void sendConflictingSave(Upload& upload, const std::optional<std::string>& parentID);
    void uploadNewCopyForFileID(const Upload& upload, const std::optional<std::string>& parentID,
                                const std::string& errorTitle, const std::string& errorMessage);
    void updateSha1AndTimestamp(const NUVFile* nuvFile, const Upload& upload);
    void updateNewCopyMetadata(const NUVFile* nuvFile, const Upload& upload);
    static std::optional<std::string> getLockHolder(const NUVFile& nuvFile);
    static std::optional<std::string> getParentResourceId(const NUVFile& nuvFile);
    void reportUploadMetric(const Upload& upload);

    // --- upload results
    void handleGetFileInfoErrorResultOnUpload(std::int64_t result, const std::string& fileID,
                                              const NUVLocalFileOperations::Snapshot* snapshot,
                                              const std::string& fileName);
    void handleUploadNewVersionResult(std::int64_t result, const Upload& upload,
                                      const std::optional<std::string>& parentID);
    void handleUploadNewCopyResult(std::int64_t result, const Upload& upload);

    // --- the file-manager extension's operations
    // Synchronous on the calling thread. The file-information and user
    // dictionaries hold text values only: a member of another JSON type
    // counts as missing.
    using Date = std::chrono::system_clock::time_point;
    // Throws NUVOperationException when the service call fails.
    std::set<std::string> getSetofCollabIds(const std::string& fileID);
    std::shared_ptr<const NUVCollabOptInStatus> getCollaborationOptInStatus(const std::string& fileID);
    // Throws NUVOperationException when the service call fails.
    std::shared_ptr<const NUVFile> getRemoteFileInfo(const std::string& fileID);
    std::optional<std::string> getLatestSha1(const std::string& fileID);
    // Brings the service's current version into the working folder; with
    // `fromCollab` it is marked in the SHA-1 filter and not opened. False
    // with the error (downloadFileErrorDomain, -1) on any failure.
    bool downloadFile(const std::string& fileID, bool fromCollab, Error* error);
    // {id, name, sha1, size (a whole number of bytes), parent_id, lock_owner,
    // file_version {type, id, sha1}, owned_by {id, name, login}} as present;
    // the revision download writes no more than `size`. A recorded new copy
    // is asked for in its place, with the file id's own authorisation.
    std::optional<nlohmann::json> getFileInfoForFileID(const std::string& fileID);
    // The body of a 200 answer to a GET authorised for `fileID`; nothing otherwise.
    std::optional<std::string> makeAPIRequestToEndpoint(const Url& url, const std::string& fileID,
                                                        const std::string& caller);
    static std::optional<nlohmann::json> parseFileInfoJSON(std::string_view data);
    static void getIDAndNameAndSHA1AndParentIDAndMaybeLockInfo(nlohmann::json& target,
                                                               const nlohmann::json& fileInfoJSONDict);
    // The current user's login; records userLogin and userId.
    std::optional<std::string> getUserLoginForFileID(const std::string& fileID);
    static std::optional<nlohmann::json> parseUserInfoJSON(std::string_view data);
    // The recorded state of a working copy that already is the service's
    // version: the current user, `fileSha1`, `fileName`, `lastSavedTime`. A
    // revision that takes its place is recorded by recordDownloadInPlace.
    void storeInfoForFileId(const std::string& fileID, const std::string& name, const std::string& currentSHA1);
    void storeOwnerInfoForFileId(const std::string& fileID, const nlohmann::json& ownedBy);
    void addSha1FilterInfoForFileId(const std::string& fileID, const std::string& sha1,
                                    std::optional<Date> modifiedDate);
    static void parseDownloadErrorStatus(long status, std::string_view data, const std::string& fileName);
    static void setDownloadError(Error* error);
    // <content base>/files/<file id>?fields=id,name,sha1,size,parent,lock,file_version,owned_by
    static std::optional<Url> getInfoURLForFile(const NUVAppConfig& config, const std::string& fileID);
    // The information URL with "/content" on its path and, when there is a
    // version id, "&version=<id>" on its query.
    static std::optional<Url> downloadURLForFile(const NUVAppConfig& config, const std::string& fileID,
                                                 const std::optional<std::string>& fileVersion);
    static std::optional<Url> currentUserURL(const NUVAppConfig& config);

    // The open performance dictionary (null for uploads).
    const SharedOpenPerformance& metricsOpenWithPerformanceDictionary() const { return metrics_; }
    DispatchGroup& dispatchGroup() { return *dispatchGroup_; }
    NUVEditApi& nuvEditApi() { return *nuvEditApi_; }
    const EditingServices& services() const { return services_; }

    // Milliseconds since 1970.
    static std::uint64_t nowMilliseconds();

private:
    // How this download takes the working copy's place (Lirvane/GuardedCommit.h).
    GuardedCommitSteps commitSteps(const std::string& fileID, const std::filesystem::path& filePath,
                                   const std::string& name, const std::string& sha1);
    // The download did not take the working copy's place: the working copy
    // opens as it is with what the user must know, or nothing opens (the
    // user was told why).
    void keepWorkingCopy(const GuardedCommitResult& commit, const std::string& fileID, const NUVFile& nuvFile,
                         const std::filesystem::path& filePath);
    void setMetric(const char* key, nlohmann::json value);
    void sendOpenMetric();
    // Desktop copy of the save, then `title`/`message` as an alert of `warning` kind,
    // or the generic failure alert when the copy fails. After a desktop copy
    // every later save of the working copy goes to the desktop with the same alert.
    void saveToDesktopAndTell(const Upload& upload, bool warning, const std::string& title,
                              const std::string& message, const char* failureLog);
    // The SHA-1 of a content about to be sent, kept in the record and in memory.
    void rememberSending(const Upload& upload);
    // True when `serviceSha1` is a content this program sent for the file id
    // (its answer may have been lost) or the save being sent.
    bool sentByThisProgram(const Upload& upload, const std::string& serviceSha1) const;

    EditingServices services_;
    std::shared_ptr<NUVEditApi> nuvEditApi_;
    std::shared_ptr<DispatchGroup> dispatchGroup_ = std::make_shared<DispatchGroup>();
    SharedOpenPerformance metrics_;
};

}  // namespace nuv
