#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace nuv {

// Work on stored files under way in this process: each FileLock held (a
// download, an upload, a rescue), and each opening from its start on, before
// it takes its lock. Nuv Edit quits for a restart only when none is.
class FileWork {
public:
    static void begin();
    static void end();
    static bool underWay();

    // One piece of work for the life of the object.
    class Scope {
    public:
        Scope() { begin(); }
        ~Scope() { end(); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
    };
};

// The lock object of one file id: the file-id text first asked for, standing
// for a recursive lock. It meets the standard Lockable requirements, so callers
// hold it with std::lock_guard or std::unique_lock.
class FileLock {
public:
    explicit FileLock(std::string fileId) : fileId_(std::move(fileId)) {}
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    const std::string& fileId() const { return fileId_; }

    void lock() {
        mutex_.lock();
        FileWork::begin();
    }
    void unlock() {
        FileWork::end();
        mutex_.unlock();
    }
    bool try_lock() {
        if (!mutex_.try_lock()) return false;
        FileWork::begin();
        return true;
    }

private:
    const std::string fileId_;
    std::recursive_mutex mutex_;
};

// Hands out one lock object per file id, so that the download of a file and
// the uploads of its saves never run at the same time within the process,
// while work on different file ids runs in parallel. Lock objects are kept
// until the process ends.
class NUVFileManager {
public:
    using FilesDict = std::map<std::string, std::shared_ptr<FileLock>>;

    static NUVFileManager& sharedInstance();

    NUVFileManager() = default;
    NUVFileManager(const NUVFileManager&) = delete;
    NUVFileManager& operator=(const NUVFileManager&) = delete;

    // The file id's lock object; every caller that asks for the same file id
    // gets the very same object. Safe from any thread.
    std::shared_ptr<FileLock> addFileID(const std::string& fileId);

    FilesDict filesDict() const;
    void setFilesDict(FilesDict filesDict);

private:
    mutable std::mutex mutex_;
    FilesDict filesDict_;
};

}  // namespace nuv
