#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Lirvane/Shell/SaveWatcher.h"

namespace nuv {

// The table of save watchers, file id to watcher. It owns its watchers: an
// entry that leaves the table, by removal, replacement or clearing, has its
// event stream stopped. The download queue, the cache scan, upload threads and
// the main thread change it, so every operation takes the table's lock; a
// watcher's stopEventStream() runs after the lock is released.
class DirectoryWatcherTable {
public:
    DirectoryWatcherTable() = default;
    DirectoryWatcherTable(const DirectoryWatcherTable&) = delete;
    DirectoryWatcherTable& operator=(const DirectoryWatcherTable&) = delete;
    ~DirectoryWatcherTable();

    // The file id's watcher, or null.
    std::shared_ptr<SaveWatcher> watcherForFileId(const std::string& fileId) const;

    // Stores `watcher` under the file id; a watcher it replaces is stopped.
    void setWatcher(const std::string& fileId, std::shared_ptr<SaveWatcher> watcher);

    // Stops the file id's watcher and removes it; false when there was none.
    bool removeWatcher(const std::string& fileId);

    // Stops and removes every watcher (at termination).
    void removeAllWatchers();

    std::size_t count() const;
    std::vector<std::string> fileIds() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<SaveWatcher>> watchers_;
};

// The ordered list of file ids whose save test or upload is under way. A file
// id stands in it at most once; the check and the addition are one step.
class ProcessingFileList {
public:
    ProcessingFileList() = default;
    ProcessingFileList(const ProcessingFileList&) = delete;
    ProcessingFileList& operator=(const ProcessingFileList&) = delete;

    // Adds the file id unless it is there; true when it was added. When it
    // is there, the one processing it is asked to look again before it ends
    // (`finishFileId`).
    bool addFileIdIfAbsent(const std::string& fileId);
    // Removes the file id; false when it was not there.
    bool removeFileId(const std::string& fileId);
    // Ends the processing of the file id: removes it and answers true, unless
    // someone asked for it meanwhile; then it stays, the request is taken,
    // and the answer is false: look again.
    bool finishFileId(const std::string& fileId);
    bool containsFileId(const std::string& fileId) const;
    std::vector<std::string> fileIds() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> fileIds_;
    std::set<std::string> askedAgain_;
};

}  // namespace nuv
