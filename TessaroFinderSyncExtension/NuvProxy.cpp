/*
 * Connects the collaboration documents to the cloud service and the local working folder. The
 * constructor fills services left empty with the process defaults. The synchronous queries (file
 * info, opt-in status, access token) each build a fresh `NUVRemoteFileOperations` from the editing
 * services. A revision check runs on its own detached thread. Checks of a file id already under
 * way are queued in `downloading_` under `mutex_`. `finishDownload` answers them all with the same
 * outcome and lowers `runningChecks_`, which `waitForRevisionChecks` waits on.
 */
#include "TessaroFinderSyncExtension/NuvProxy.h"

#include <thread>

#include "Lirvane/NUVLocalFileOperations.h"
#include "Lirvane/NUVRemoteFileOperations.h"
#include "Lirvane/WorkflowRecord.h"
#include "Lirvane/Nuv API/NUVAuthenticationManager.h"
#include "Lirvane/Nuv Responses/NUVCollection.h"
#include "Lirvane/Nuv Responses/NUVResource.h"
#include "TessaroFinderSyncExtension/CollaborationConstants.h"
#include "common/NuvIdentifiers.h"
#include "logging/Log.h"
#include "platform/CrashReporter.h"

namespace nuv {
namespace {

// Answers a check; a handler that throws is logged, never passed on.
void answer(const LatestRevisionHandler& completion, const CollabError& error) {
    // An empty handler is skipped.
    if (!completion) return;
    try {
        // The map is always an empty object; only the error carries the outcome.
        completion(nlohmann::json::object(), error);
    } catch (const std::exception& e) {
        // Catching here keeps a throwing handler from escaping the detached thread, which would
        // end the process, and from skipping `finishDownload` after it.
        NV_LOG_ERROR("fetchLatestRevisionForItemUrl - the completion handler failed: {}", e.what());
    } catch (...) {
        NV_LOG_ERROR("fetchLatestRevisionForItemUrl - the completion handler failed");
    }
}

}  // namespace

// The proxy must be owned by a `shared_ptr`, because `fetchLatestRevisionForItemUrl` calls
// `shared_from_this`, which throws `std::bad_weak_ptr` without an owner.
std::shared_ptr<NuvProxy> NuvProxy::make(NuvProxyServices services) {
    return std::make_shared<NuvProxy>(std::move(services));
}

NuvProxy::NuvProxy(NuvProxyServices services) : services_(std::move(services)) {
    // This is resolved first so the fallback below reads the resolved editing services.
    services_.editing = services_.editing.resolved();
    // Authentication fallback: the one given, else the editing services' one, else the shared
    // manager. After this it is never null.
    if (!services_.authentication) services_.authentication = services_.editing.authentication;
    if (!services_.authentication) services_.authentication = &NUVAuthenticationManager::sharedInstance();
    if (services_.errorDomain.empty()) services_.errorDomain = kNuvEditFinderExtensionBundleIdentifier;
    NV_LOG_INFO("Finished initializing NuvProxy");
}

NuvProxy::~NuvProxy() = default;

// A new operations object is made on every call, so nothing is cached between queries or threads.
std::shared_ptr<NUVRemoteFileOperations> NuvProxy::makeOperations() const {
    return std::make_shared<NUVRemoteFileOperations>(services_.editing);
}

std::string NuvProxy::fileIdByfileDocumentURL(const std::filesystem::path& documentURL) const {
    return NUVLocalFileOperations::fileIdByfileDocumentURL(documentURL);
}

std::optional<std::string> NuvProxy::getLocalSha1(const std::string& fileId) const {
    return controlText(*services_.editing.localFileOps, fileId, kSHA1ControlFieldName);
}

std::set<std::string> NuvProxy::getSetofCollabIds(const std::string& fileId) {
    return makeOperations()->getSetofCollabIds(fileId);
}

std::shared_ptr<const NUVFile> NuvProxy::getRemoteFileInfo(const std::string& fileId) {
    return makeOperations()->getRemoteFileInfo(fileId);
}

std::string NuvProxy::getFileProviderIdentifier() { return kFileProviderIdentifier; }

std::shared_ptr<const NUVCollabOptInStatus> NuvProxy::getCollabOptInStatusForPath(
    const std::filesystem::path&, const std::optional<std::string>& documentId) {
    // With no document id, null is returned without calling the service.
    if (!documentId) return nullptr;
    return makeOperations()->getCollaborationOptInStatus(*documentId);
}

std::optional<nlohmann::json> NuvProxy::getCollabAccessToken(const std::filesystem::path& documentURL,
                                                             const std::string& grantType,
                                                             const std::string& environment, Error* error) {
    return services_.authentication->getCollabAccessToken(documentURL, grantType, environment, error);
}

// The result is all or nothing. A service call that throws, or any missing control-record field,
// gives `nullopt` and discards what was already gathered.
std::optional<NuvProxyFileInfo> NuvProxy::getFileInfo(const std::filesystem::path& documentURL) {
    NUVLocalFileOperations& ops = *services_.editing.localFileOps;
    const std::string fileId = fileIdByfileDocumentURL(documentURL);
    NuvProxyFileInfo info;
    info.fileProviderIdentifier = getFileProviderIdentifier();
    try {
        info.collabIds = getSetofCollabIds(fileId);
        const std::shared_ptr<const NUVFile> file = getRemoteFileInfo(fileId);
        // Booleans are sent as the strings "YES" and "NO".
        info.isAccessibleViaSharedLink = file->isAccessibleViaSharedLink() ? "YES" : "NO";
        info.canEditPermission = file->canEditPermission() ? "YES" : "NO";
    } catch (const std::exception& e) {
        NV_LOG_DEBUG("[NuvProxy] getFileInfo exception: {}", e.what());
        return std::nullopt;
    }
    // Every value is required.
    const std::pair<const char*, std::string*> fields[] = {{kSHA1ControlFieldName, &info.localSha1},
                                                           {kOwnerIdControlFieldName, &info.ownerId},
                                                           {kOwnerNameControlFieldName, &info.ownerName},
                                                           {kUserIdControlFieldName, &info.userId},
                                                           {kSharedLinkControlFieldName, &info.sharedLink}};
    info.documentIdentifier = fileId;
    for (const auto& [field, target] : fields) {
        // The fields are read in table order; the first missing one stops the loop.
        std::optional<std::string> value = controlText(ops, fileId, field);
        if (!value) {
            NV_LOG_DEBUG("[NuvProxy] getFileInfo exception: the control record of file ID {} has no {}", fileId,
                         field);
            return std::nullopt;
        }
        *target = std::move(*value);
    }
    return info;
}

// Returns a snapshot taken under the lock; it may be out of date as soon as it returns.
std::set<std::string> NuvProxy::fileIdIsDownloadingMap() const {
    std::lock_guard lock(mutex_);
    std::set<std::string> ids;
    for (const auto& entry : downloading_) ids.insert(entry.first);
    return ids;
}

void NuvProxy::waitForRevisionChecks() {
    std::unique_lock lock(mutex_);
    // The predicate is checked under `mutex_`, so this returns at once when no check runs.
    checksDone_.wait(lock, [this] { return runningChecks_ == 0; });
}

std::shared_ptr<Progress> NuvProxy::fetchLatestRevisionForItemUrl(const std::filesystem::path& documentURL,
                                                                  LatestRevisionHandler completion) {
    NV_LOG_DEBUG("fetchLatestRevisionForItemUrl for: {}", documentURL.string());
    // Two units: the first completes when the remote SHA-1 has been read, the second when the
    // answer is sent.
    auto progress = Progress::make(2);
    const std::string fileId = fileIdByfileDocumentURL(documentURL);
    {
        std::lock_guard lock(mutex_);
        // The mark is taken before anything is read, so one check of a file id
        // runs at a time; the others wait for its outcome.
        auto found = downloading_.find(fileId);
        if (found != downloading_.end()) {
            NV_LOG_DEBUG("fetchLatestRevisionForItemUrl is already downloading a new version of file: {}",
                         documentURL.string());
            // A waiter joins a check already past its start, so its progress shows 1 of 2 at once.
            progress->setCompletedUnitCount(1);
            found->second.push_back({progress, std::move(completion)});
            return progress;
        }
        // `operator[]` inserts an empty waiter list, which marks the file id as under way.
        downloading_[fileId];
        // Counted once per started check, not per waiter; `finishDownload` lowers it once.
        ++runningChecks_;
    }
    // A check may wait for the network without limit: it gets a thread of
    // its own and never holds the work queue.
    auto shared = std::make_shared<LatestRevisionHandler>(std::move(completion));
    try {
        // `shared_from_this` keeps the proxy alive while the detached thread runs.
        std::thread([self = shared_from_this(), documentURL, fileId, progress, shared] {
            prepareThreadForCrashReports();
            self->checkLatestRevision(documentURL, fileId, progress, *shared);
        }).detach();
    } catch (const std::exception& e) {
        NV_LOG_ERROR("fetchLatestRevisionForItemUrl - no thread for the check of file ID {}: {}", fileId, e.what());
        const CollabError error = Error(services_.errorDomain, kCollabNoRemoteSha1ErrorCode);
        progress->setCompletedUnitCount(2);
        answer(*shared, error);
        finishDownload(fileId, error);
    }
    return progress;
}

void NuvProxy::checkLatestRevision(const std::filesystem::path& documentURL, const std::string& fileId,
                                   const std::shared_ptr<Progress>& progress,
                                   const LatestRevisionHandler& completion) {
    // An empty outcome means success.
    CollabError outcome;
    try {
        const auto operations = makeOperations();
        const std::optional<std::string> remoteSha1 = operations->getLatestSha1(fileId);
        // The first unit completes even when the service returned no SHA-1.
        progress->setCompletedUnitCount(1);
        NV_LOG_DEBUG("fetchLatestRevisionForItemUrl remote sha1: {}", remoteSha1.value_or("(null)"));
        if (!remoteSha1) {
            outcome = Error(services_.errorDomain, kCollabNoRemoteSha1ErrorCode);
        } else {
            const std::optional<std::string> localSha1 = getLocalSha1(fileId);
            NV_LOG_DEBUG("fetchLatestRevisionForItemUrl local sha1: {}", localSha1.value_or("(null)"));
            // This compares optionals, so a missing local SHA-1 differs from any remote one and
            // triggers a download. For example, local "a" and remote "b" download; two equal
            // values leave the outcome empty.
            if (localSha1 != remoteSha1) {
                NV_LOG_DEBUG("fetchLatestRevisionForItemUrl downloading new version of file: {}",
                             documentURL.string());
                Error error;
                // The error is only used when `downloadFile` returns false.
                if (!operations->downloadFile(fileId, true, &error)) outcome = error;
            }
        }
    } catch (const std::exception& e) {
        NV_LOG_ERROR("fetchLatestRevisionForItemUrl - the check of file ID {} failed: {}", fileId, e.what());
        // Every failure of the check reports the same code as a missing remote SHA-1.
        outcome = Error(services_.errorDomain, kCollabNoRemoteSha1ErrorCode);
    } catch (...) {
        NV_LOG_ERROR("fetchLatestRevisionForItemUrl - the check of file ID {} failed", fileId);
        outcome = Error(services_.errorDomain, kCollabNoRemoteSha1ErrorCode);
    }
    // The order matters. The progress completes before the starter is answered, and the starter is
    // answered before the waiters in `finishDownload`.
    progress->setCompletedUnitCount(2);
    answer(completion, outcome);
    finishDownload(fileId, outcome);
}

// The waiters are taken out under the lock and answered outside it. A handler may therefore start
// a new check, which locks `mutex_`, and that check starts a fresh download because the mark is
// already gone.
void NuvProxy::finishDownload(const std::string& fileId, const CollabError& error) {
    std::vector<Waiter> waiters;
    {
        std::lock_guard lock(mutex_);
        auto found = downloading_.find(fileId);
        if (found != downloading_.end()) {
            waiters = std::move(found->second);
            downloading_.erase(found);
        }
    }
    for (Waiter& waiter : waiters) {
        waiter.progress->setCompletedUnitCount(2);
        answer(waiter.completion, error);
    }
    std::lock_guard lock(mutex_);
    // The counter is lowered only after every waiter is answered, so `waitForRevisionChecks`
    // returns only after all answers have been sent.
    if (--runningChecks_ == 0) checksDone_.notify_all();
}

}  // namespace nuv
