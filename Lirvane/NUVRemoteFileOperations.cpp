/*
 * Implements the counting wait used by workflow objects and the file-information step of
 * NUVRemoteFileOperations. DispatchGroup keeps a mutex-guarded count that enter and leave change,
 * and wait and waitFor block until it reaches zero. The constructor resolves the editing services
 * and builds the edit API from them. getNuvFileInformationForFileID waits for connectivity,
 * fetches the file's information and checks it before a download or upload uses it; on any failure
 * it shows one alert and returns null. The remaining helpers read optional parts of a NUVFile or
 * write to the open performance dictionary when one exists.
 */
#include "Lirvane/NUVRemoteFileOperations.h"

#include "Lirvane/Denylist.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "Lirvane/Messages.h"
#include "Lirvane/NUVLocalFileOperations.h"
#include "Lirvane/Nuv API/NUVEditApi.h"
#include "Lirvane/Nuv Responses/NUVResource.h"
#include "Lirvane/Shell/NUVAlertMessages.h"
#include "common/NuvToolsMetrics/NuvToolsMetricsImpl.h"
#include "logging/Log.h"

namespace nuv {

// Each enter must be paired with exactly one leave; the count reaching zero wakes every waiter.
void DispatchGroup::enter() {
    std::lock_guard lock(mutex_);
    ++count_;
}

void DispatchGroup::leave() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) done_.notify_all();
}

void DispatchGroup::wait() {
    std::unique_lock lock(mutex_);
    // The predicate form returns at once when nothing is queued and ignores spurious wake-ups.
    done_.wait(lock, [this] { return count_ == 0; });
}

bool DispatchGroup::waitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Returns the predicate's final value: true only if the count reached zero within the limit.
    return done_.wait_for(lock, limit, [this] { return count_ == 0; });
}

// services_ is declared before nuvEditApi_, so it is initialised first and makeEditApi sees the
// resolved services.
NUVRemoteFileOperations::NUVRemoteFileOperations(EditingServices services)
    : services_(services.resolved()), nuvEditApi_(services_.makeEditApi()) {}

std::uint64_t NUVRemoteFileOperations::nowMilliseconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives a negative count, which is clamped to 0.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void NUVRemoteFileOperations::setMetric(const char* key, nlohmann::json value) {
    // Does nothing when there is no dictionary, as for uploads.
    if (metrics_) (*metrics_)[key] = std::move(value);
}

void NUVRemoteFileOperations::sendOpenMetric() {
    if (metrics_) NuvToolsMetricsImpl::metricForPerformanceOpenWith(*metrics_);
}

std::shared_ptr<const NUVFile> NUVRemoteFileOperations::getNuvFileInformationForFileID(
    const std::string& fileID, bool isFileDownloading, const std::optional<std::string>& fileName,
    const std::optional<std::string>& tokenScope, const std::optional<std::string>& originalFileID,
    const NUVLocalFileOperations::Snapshot* snapshot) {
    const std::string title = Messages::getNoConnectionErrorTitle();
    const std::string message = isFileDownloading ? Messages::getDownloadFailedNoConnectionErrorMessage(fileName)
                                                  : Messages::getUploadFailedNoConnectionErrorMessage(fileName);
    // Blocks without a time limit until connected. The notice text depends on whether this is a
    // download or an upload.
    nuvEditApi_->waitNetworkConnectivityRestoredWithErrorTitle(title, message);
    NV_LOG_INFO("[NUVRemoteFileOperations getNuvFileInformationForFileID] - connection available, getting file "
                "information for file ID: {}",
                fileID);

    std::shared_ptr<const NUVFile> file;
    const std::int64_t result = nuvEditApi_->getFileInfoForFileID(fileID, &file);
    // A non-zero result or a missing file goes to the handler for that direction. An upload
    // reports against originalFileID when one is given.
    if (result != 0 || !file) {
        NV_LOG_ERROR("[NUVRemoteFileOperations getNuvFileInformationForFileID] - no file information for file ID: {}",
                     fileID);
        if (isFileDownloading) {
            handleGetFileInfoErrorResultOnDownload(result);
        } else {
            handleGetFileInfoErrorResultOnUpload(result, originalFileID.value_or(fileID), snapshot,
                                                 fileName.value_or(""));
        }
        return nullptr;
    }

    auto empty = [](const std::optional<std::string>& v) { return !v || v->empty(); };
    std::optional<std::pair<std::string, std::string>> refusal;
    if (isFileDownloading) {
        const std::string download[2] = {Messages::getGenericFileDownloadErrorTitle(),
                                         Messages::getGenericFileDownloadErrorMessage()};
        const std::optional<std::string>& name = file->name();
        // The name must be usable as a single path component: not empty, no '/', not "." or "..",
        // and no NUL character.
        if (empty(name) || name->find('/') != std::string::npos || *name == "." || *name == ".." ||
            name->find('\0') != std::string::npos) {
            NV_LOG_WARNING("[NUVRemoteFileOperations getNuvFileInformationForFileID] - file name missing, aborting "
                           "download");
            refusal.emplace(download[0], download[1]);
        } else {
            if (services_.isRefusedFileName(*name)) {
                NV_LOG_WARNING("[NUVRemoteFileOperations getNuvFileInformationForFileID] - forbidden file type, "
                               "aborting download: {}",
                               *name);
                refusal.emplace(download[0], download[1]);
            } else if (empty(file->sha1())) {
                NV_LOG_WARNING("[NUVRemoteFileOperations getNuvFileInformationForFileID] - file SHA-1 missing, "
                               "aborting download");
                refusal.emplace(download[0], download[1]);
            }
        }
    } else {
        const std::string upload[2] = {Messages::getGenericFileUploadErrorTitle(),
                                       Messages::getGenericFileUploadErrorMessage()};
        // A missing parent refuses only folder-scoped uploads. For example, tokenScope "file" with
        // no parent goes on to the SHA-1 check.
        if (empty(getParentResourceId(*file)) && tokenScope == std::optional<std::string>("folder")) {
            NV_LOG_WARNING("[NUVRemoteFileOperations getNuvFileInformationForFileID] - parent folder id missing, "
                           "aborting upload");
            refusal.emplace(upload[0], upload[1]);
        } else if (empty(file->sha1())) {
            NV_LOG_WARNING("[NUVRemoteFileOperations getNuvFileInformationForFileID] - file SHA-1 missing, "
                           "aborting upload");
            refusal.emplace(upload[0], upload[1]);
        }
    }
    // Only the first failing check sets refusal, so exactly one alert is shown.
    if (refusal) {
        services_.alertMessages->displayErrorWindowWithTitle(refusal->first, refusal->second);
        return nullptr;
    }
    return file;
}

void NUVRemoteFileOperations::handleGetFileInfoErrorResultOnDownload(std::int64_t result) {
    NV_LOG_WARNING("[NUVRemoteFileOperations handleGetFileInfoErrorResultOnDownload] - unable to download the file "
                   "information (result {}), download aborted",
                   result);
    services_.alertMessages->displayErrorWindowWithTitle(Messages::getGenericFileDownloadErrorTitle(),
                                                         Messages::getGenericFileDownloadErrorMessage());
}

std::optional<std::string> NUVRemoteFileOperations::getLockHolder(const NUVFile& nuvFile) {
    // Returns nothing when the file is unlocked or the lock names no creator.
    if (!nuvFile.lock() || !nuvFile.lock()->createdBy()) return std::nullopt;
    return nuvFile.lock()->createdBy()->userId();
}

std::optional<std::string> NUVRemoteFileOperations::getParentResourceId(const NUVFile& nuvFile) {
    if (!nuvFile.parent()) return std::nullopt;
    return nuvFile.parent()->resourceId();
}

}  // namespace nuv
