#pragma once

#include <chrono>
#include <functional>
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
// a file-system event stream (latency one second) and, for each delivery,
// starts one thread that tests whether the document was saved (content and
// filter tests) and uploads it when it was. One file id is tested and
// uploaded by one thread at a time: a delivery that finds it in the list of
// files being processed asks that thread to look again before it ends, so
// no save waits for the next cache scan.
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

    // The stream's callback, on the main thread: one thread per delivery.
    void mycallback(const std::vector<FileSystemEvent>& events);
    // The save test of one delivery and, when it passes, the upload; again
    // while saves arrive meanwhile.
    void processFSEvent();
    bool shouldFilterFileUpload(const std::string& fileId, const std::string& sha1, std::optional<Date> modifiedDate);
    // The filter test: content that the file-manager extension wrote itself.
    static bool isFilteredContent(const NUVLocalFileOperations& ops, const std::string& fileId,
                                  const std::string& sha1, std::optional<Date> modifiedDate);
    void uploadFile();

    // Waits until no event thread of any watcher runs (tests, benchmarks).
    static void waitForEventThreads();
    // How event threads start (tests: one that fails); null restores std::thread.
    using ThreadStarter = std::function<void(std::function<void()>)>;
    static void setThreadStarter(ThreadStarter starter);
    static constexpr std::chrono::milliseconds kThreadRetryDelay{1000};

private:
    DirectoryWatcher(std::string fileId, EditingServices services);
    // One save test on a thread of its own; when no thread can start, the
    // run loop tries again shortly.
    void startHandling();
    // One round of the save test and upload.
    void testAndUpload();

    const std::string fileId_;
    EditingServices services_;
    mutable std::mutex mutex_;
    FileSystemEventStreams::StreamId stream_ = 0;
};

}  // namespace nuv
