// The metrics folder and the metadata file all programs of the suite share.
#include <filesystem>
#include <system_error>

#include "common/DistributedLockUtils.h"
#include "common/NuvToolsMetrics/NuvToolsMetricsImpl.h"
#include "logging/Log.h"
#include "platform/Error.h"
#include "platform/FileIO.h"
#include "platform/Folders.h"
#include "platform/Platform.h"

namespace nuv {
namespace fs = std::filesystem;

namespace {

constexpr const char* kMetadataFileName = "MetricsMetadata.plist";
constexpr const char* kMetadataLockName = "MetadataLock";
constexpr double kMetadataLockThreshold = 60;
constexpr double kMetadataLockPolling = 2;

// Waits for "MetadataLock"; null when the wait ends in a failure (which
// `error` then names).
std::unique_ptr<DistributedLock> takeMetadataLock(const fs::path& folder, Error* error) {
    auto lock = distributedLockWithPath(folder / kMetadataLockName);
    if (!getBlockingLockWithThreshold(*lock, kMetadataLockThreshold, kMetadataLockPolling, error))
        return nullptr;
    return lock;
}

// A missing file, an unreadable file and a file that is not a dictionary all read as the same
// empty dictionary.
plist::Dictionary readDictionary(const fs::path& file) {
    if (auto value = plist::readFile(file)) {
        if (const auto* dict = value->dictionary()) return *dict;
    }
    return {};
}

}  // namespace

fs::path NuvToolsMetricsImpl::metricsFolderPath() {
    return Platform::folders().groupContainer(kNuvToolsGroupSuite) / "Library/Application Support/";
}

bool NuvToolsMetricsImpl::metricsFolderExists() {
    const fs::path folder = metricsFolderPath();
    std::error_code ec;
    // An existing folder is accepted as it is, without changing its permissions.
    if (fs::is_directory(folder, ec)) return true;
    // The store holds the installation's and the user's identifiers: the
    // folder is the user's alone.
    const int made = makePrivateFolders(folder);
    // A zero result alone is not taken as success. If the path is still not a directory
    // afterwards, for example because a file occupies it, the failure is reported as ENOTDIR.
    if (made == 0 && fs::is_directory(folder, ec)) return true;
    const Error error = errnoError("create " + folder.string(), made != 0 ? made : ENOTDIR);
    NV_LOG_ERROR("[NuvToolsMetricsImpl metricsFolderExists] - Couldn't create metrics folder: {}",
                 error.description());
    return false;
}

std::optional<plist::Dictionary> NuvToolsMetricsImpl::readMetadataInMetricsFolder(
    const fs::path& metricsFolder, Error* error) {
    const fs::path file = metricsFolder / kMetadataFileName;
    std::error_code ec;
    // Checked before the lock is taken. A missing file gives nothing with `error` untouched, which
    // the crash check treats as a first run.
    if (!fs::exists(file, ec)) return std::nullopt;

    Error lockError;
    auto lock = takeMetadataLock(metricsFolder, &lockError);
    if (!lock) {
        NV_LOG_ERROR("[NuvToolsMetricsImpl readMetadataInMetricsFolder] - Metadata Lock not acquired: {}",
                     lockError.description());
        // `error` is filled only when the caller passed one.
        if (error) *error = std::move(lockError);
        return std::nullopt;
    }
    // Read while "MetadataLock" is held, so a save running at the same time is never seen halfway
    // through.
    plist::Dictionary metadata = readDictionary(file);
    lock->unlock();
    return metadata;
}

bool NuvToolsMetricsImpl::saveMetadataInMetricsFolder(const fs::path& metricsFolder,
                                                      const std::string& field, Error* error) {
    Error failure;
    auto lock = takeMetadataLock(metricsFolder, &failure);
    if (!lock) {
        NV_LOG_ERROR("[NuvToolsMetricsImpl saveMetadataInMetricsFolder] - Metadata Lock not acquired: {}",
                     failure.description());
        return Error::report(error, std::move(failure));
    }
    const fs::path file = metricsFolder / kMetadataFileName;
    std::error_code ec;
    // Read, change and write all happen under one lock, so other programs' keys are kept. An
    // unreadable file is replaced by one holding only `field`.
    plist::Dictionary metadata = fs::exists(file, ec) ? readDictionary(file) : plist::Dictionary{};
    metadata.insert_or_assign(field, plist::Value(std::chrono::system_clock::now()));
    const bool written = plist::writeFileAtomically(file, plist::Value(std::move(metadata)), &failure);
    // Released before logging, so no other program waits on the lock while this one logs.
    lock->unlock();
    if (!written) {
        NV_LOG_ERROR("[NuvToolsMetricsImpl saveMetadataInMetricsFolder] - Couldn't write {}: {}",
                     field, failure.description());
        return Error::report(error, std::move(failure));
    }
    return true;
}

}  // namespace nuv
