/*
 * Counts file work under way in one process-wide atomic counter, and keeps the map from file id to
 * its shared FileLock behind a mutex.
 */
#include "Lirvane/NUVFileManager.h"

#include <atomic>

namespace nuv {
namespace {

// Raised by every held FileLock and every FileWork::Scope; underWay reads it without taking any
// other lock.
std::atomic<long> workUnderWay{0};

}  // namespace

void FileWork::begin() { ++workUnderWay; }
void FileWork::end() { --workUnderWay; }
bool FileWork::underWay() { return workUnderWay > 0; }

NUVFileManager& NUVFileManager::sharedInstance() {
    static NUVFileManager* instance = new NUVFileManager;  // lives until the process ends
    return *instance;
}

std::shared_ptr<FileLock> NUVFileManager::addFileID(const std::string& fileId) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = filesDict_.try_emplace(fileId);
    // A new entry, or one left null by setFilesDict, gets a fresh lock; an existing lock is
    // returned as it is, so all callers share one.
    if (inserted || !it->second) it->second = std::make_shared<FileLock>(fileId);
    return it->second;
}

NUVFileManager::FilesDict NUVFileManager::filesDict() const {
    std::lock_guard lock(mutex_);
    // A copy taken under the mutex; later changes to the map do not reach it.
    return filesDict_;
}

void NUVFileManager::setFilesDict(FilesDict filesDict) {
    std::lock_guard lock(mutex_);
    filesDict_ = std::move(filesDict);
}

}  // namespace nuv
