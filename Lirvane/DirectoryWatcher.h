#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Lirvane/EditingServices.h"
#include "Lirvane/Shell/SaveWatcher.h"
#include "platform/FileSystemEvents.h"
#include "platform/PropertyList.h"

namespace nuv {

// The save watcher of one file id: watches the file's documents folder with
// a file-system event stream (latency one second) and, for every event of a
// delivery, starts a thread that tests whether the document was saved (time,
// content and filter tests) and uploads it when it was. One file id is
// tested and uploaded by one thread at a time: events that find it in the
// list of files being processed are dropped.
class DirectoryWatcher final : public SaveWatcher, public std::enable_shared_from_this<DirectoryWatcher> {
public:
    using Date = std::chrono::system_clock::time_point;
    static constexpr std::chrono::milliseconds kLatency{1000};

    // A watcher with `fileId` set; its stream is not started.
    static std::shared_ptr<DirectoryWatcher> init(const std::string& fileId, EditingServices services = {});
    ~DirectoryWatcher() override;

    // Installs a new watcher for the file id in the table, replacing (and
    // stopping) the one there; answers it.
    static std::shared_ptr<DirectoryWatcher> installForFileId(const std::string& fileId,
                                                              const EditingServices& services);

    const std::string& fileId() const { return fileId_; }
    bool isWatching() const;

    void initializeEventStream();
    void stopEventStream() override;

    // The stream's callback, on the main thread: one thread per event.
    void mycallback(const std::vector<FileSystemEvent>& events);
    // The save test of one event and, when it passes, the upload.
    void processFSEvent();
    bool shouldFilterFileUpload(const std::string& fileId, const std::string& sha1, std::optional<Date> modifiedDate);
    void uploadFile();

    // Waits until no event thread of any watcher runs (tests, benchmarks).
    static void waitForEventThreads();

private:
    DirectoryWatcher(std::string fileId, EditingServices services);

    const std::string fileId_;
    EditingServices services_;
    mutable std::mutex mutex_;
    FileSystemEventStreams::StreamId stream_ = 0;
};

}  // namespace nuv
