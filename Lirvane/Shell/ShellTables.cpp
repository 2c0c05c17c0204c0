/*
 * Two mutex-guarded tables keyed by file id. DirectoryWatcherTable maps an id to a SaveWatcher and
 * stops each watcher it drops, always after releasing the lock, so stopEventStream never runs
 * under the mutex. ProcessingFileList keeps ids in insertion order and marks an id that is asked
 * for again while present, so that finishFileId keeps it listed for one more pass.
 */
#include "Lirvane/Shell/ShellTables.h"

#include <algorithm>
#include <utility>

#include "logging/Log.h"

namespace nuv {
namespace {

// Stopping is the watcher's own work; a failure there must not reach the
// thread that changed the table.
void stop(const std::shared_ptr<SaveWatcher>& watcher) noexcept {
    if (!watcher) return;
    // Every exception is caught and logged, which keeps the function's noexcept promise.
    try {
        watcher->stopEventStream();
    } catch (const std::exception& e) {
        NV_LOG_ERROR("[DirectoryWatcherTable] - stopping a watcher failed: {}", e.what());
    } catch (...) {
        NV_LOG_ERROR("[DirectoryWatcherTable] - stopping a watcher failed");
    }
}

}  // namespace

DirectoryWatcherTable::~DirectoryWatcherTable() { removeAllWatchers(); }

std::shared_ptr<SaveWatcher> DirectoryWatcherTable::watcherForFileId(const std::string& fileId) const {
    std::lock_guard lock(mutex_);
    auto it = watchers_.find(fileId);
    return it == watchers_.end() ? nullptr : it->second;
}

void DirectoryWatcherTable::setWatcher(const std::string& fileId, std::shared_ptr<SaveWatcher> watcher) {
    std::shared_ptr<SaveWatcher> replaced;
    {
        std::lock_guard lock(mutex_);
        auto& slot = watchers_[fileId];
        // Setting the watcher an id already holds changes nothing and stops nothing.
        if (slot == watcher) return;
        replaced = std::exchange(slot, std::move(watcher));
        // A null watcher erases the entry; the one it replaced is still stopped below.
        if (!slot) watchers_.erase(fileId);
    }
    // Stopped outside the lock, so a slow or reentrant stop cannot block other table calls.
    stop(replaced);
}

bool DirectoryWatcherTable::removeWatcher(const std::string& fileId) {
    std::shared_ptr<SaveWatcher> removed;
    {
        std::lock_guard lock(mutex_);
        auto it = watchers_.find(fileId);
        if (it == watchers_.end()) return false;
        removed = std::move(it->second);
        watchers_.erase(it);
    }
    stop(removed);
    return true;
}

void DirectoryWatcherTable::removeAllWatchers() {
    std::map<std::string, std::shared_ptr<SaveWatcher>> removed;
    {
        std::lock_guard lock(mutex_);
        // The swap empties the table under the lock; the old entries are stopped afterwards, one
        // by one.
        removed.swap(watchers_);
    }
    for (auto& [fileId, watcher] : removed) stop(watcher);
}

std::size_t DirectoryWatcherTable::count() const {
    std::lock_guard lock(mutex_);
    return watchers_.size();
}

std::vector<std::string> DirectoryWatcherTable::fileIds() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    for (const auto& [fileId, watcher] : watchers_) ids.push_back(fileId);
    return ids;
}

bool ProcessingFileList::addFileIdIfAbsent(const std::string& fileId) {
    std::lock_guard lock(mutex_);
    if (std::find(fileIds_.begin(), fileIds_.end(), fileId) != fileIds_.end()) {
        // A duplicate is not listed twice; it is marked so that its current pass is followed by
        // another.
        askedAgain_.insert(fileId);
        return false;
    }
    fileIds_.push_back(fileId);
    return true;
}

bool ProcessingFileList::removeFileId(const std::string& fileId) {
    std::lock_guard lock(mutex_);
    auto it = std::find(fileIds_.begin(), fileIds_.end(), fileId);
    if (it == fileIds_.end()) return false;
    fileIds_.erase(it);
    // Removing also clears the mark, so a later add of the same id starts fresh.
    askedAgain_.erase(fileId);
    return true;
}

// Add "a" gives true; add "a" again gives false and marks it. The first finish of "a" gives false
// and keeps "a" listed, clearing the mark; the second gives true and removes it. An id that is not
// listed gives true.
bool ProcessingFileList::finishFileId(const std::string& fileId) {
    std::lock_guard lock(mutex_);
    auto it = std::find(fileIds_.begin(), fileIds_.end(), fileId);
    if (it == fileIds_.end()) return true;
    if (askedAgain_.erase(fileId) != 0) return false;
    fileIds_.erase(it);
    return true;
}

bool ProcessingFileList::containsFileId(const std::string& fileId) const {
    std::lock_guard lock(mutex_);
    return std::find(fileIds_.begin(), fileIds_.end(), fileId) != fileIds_.end();
}

std::vector<std::string> ProcessingFileList::fileIds() const {
    std::lock_guard lock(mutex_);
    return fileIds_;
}

}  // namespace nuv
