#pragma once

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Lirvane/EditingServices.h"
#include "TessaroFinderSyncExtension/NuvProxyProtocol.h"

namespace nuv {

class NUVAuthenticationManager;
class NUVFile;
class NUVRemoteFileOperations;

// What the proxy runs on. Members left empty are the process's own: the
// workflow's services, the shared authentication manager, and the
// extension's bundle identifier as the domain of its own errors.
struct NuvProxyServices {
    EditingServices editing;
    NUVAuthenticationManager* authentication = nullptr;
    std::string errorDomain;
};

// The file-manager extension's one way to the cloud service and Nuv Edit's
// working folder: turns a document path into its file id, gathers the file
// information its collaboration documents report, exchanges the file's token
// for a down-scoped one, reads the opt-in status and brings the working copy
// up to the service's latest revision without opening it.
//
// One revision download runs per file id: a check that finds one under way
// starts nothing and is answered, with that download's outcome, when it ends.
class NuvProxy : public NuvProxyProtocol, public std::enable_shared_from_this<NuvProxy> {
public:
    static std::shared_ptr<NuvProxy> make(NuvProxyServices services = {});
    explicit NuvProxy(NuvProxyServices services = {});
    ~NuvProxy() override;

    // --- NuvProxyProtocol
    std::shared_ptr<const NUVCollabOptInStatus> getCollabOptInStatusForPath(
        const std::filesystem::path& documentURL, const std::optional<std::string>& documentId) override;
    std::optional<nlohmann::json> getCollabAccessToken(const std::filesystem::path& documentURL,
                                                       const std::string& grantType, const std::string& environment,
                                                       Error* error) override;
    std::shared_ptr<Progress> fetchLatestRevisionForItemUrl(const std::filesystem::path& documentURL,
                                                            LatestRevisionHandler completion) override;
    std::optional<NuvProxyFileInfo> getFileInfo(const std::filesystem::path& documentURL) override;

    // --- thin forwards
    // The name of the document's folder.
    std::string fileIdByfileDocumentURL(const std::filesystem::path& documentURL) const;
    // The control record's fileSha1.
    std::optional<std::string> getLocalSha1(const std::string& fileId) const;
    // Throw NUVOperationException when the service call fails.
    std::set<std::string> getSetofCollabIds(const std::string& fileId);
    std::shared_ptr<const NUVFile> getRemoteFileInfo(const std::string& fileId);
    static std::string getFileProviderIdentifier();

    // File ids whose revision download is under way.
    std::set<std::string> fileIdIsDownloadingMap() const;
    // Waits until no revision check runs (tests, and the end of the program).
    void waitForRevisionChecks();

private:
    struct Waiter {
        std::shared_ptr<Progress> progress;
        LatestRevisionHandler completion;
    };
    std::shared_ptr<NUVRemoteFileOperations> makeOperations() const;
    void checkLatestRevision(const std::filesystem::path& documentURL, const std::string& fileId,
                             const std::shared_ptr<Progress>& progress, const LatestRevisionHandler& completion);
    // Ends the file id's download: every check waiting for it gets `error`.
    void finishDownload(const std::string& fileId, const CollabError& error);

    NuvProxyServices services_;
    mutable std::mutex mutex_;
    std::condition_variable checksDone_;
    int runningChecks_ = 0;
    // File id -> the checks that found its download under way.
    std::map<std::string, std::vector<Waiter>> downloading_;
};

}  // namespace nuv
