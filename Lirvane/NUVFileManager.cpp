#include "Lirvane/NUVFileManager.h"

namespace nuv {

NUVFileManager& NUVFileManager::sharedInstance() {
    static NUVFileManager* instance = new NUVFileManager;  // lives until the process ends
    return *instance;
}

std::shared_ptr<FileLock> NUVFileManager::addFileID(const std::string& fileId) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = filesDict_.try_emplace(fileId);
    if (inserted || !it->second) it->second = std::make_shared<FileLock>(fileId);
    return it->second;
}

NUVFileManager::FilesDict NUVFileManager::filesDict() const {
    std::lock_guard lock(mutex_);
    return filesDict_;
}

void NUVFileManager::setFilesDict(FilesDict filesDict) {
    std::lock_guard lock(mutex_);
    filesDict_ = std::move(filesDict);
}

}  // namespace nuv
