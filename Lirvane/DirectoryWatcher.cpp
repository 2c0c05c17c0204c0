/*
 * Watches a document's folder through an event stream and, on each delivery, runs a thread that
 * decides whether the document was saved with new content and uploads it if so. installForFileId
 * replaces any earlier watcher for the file id, starts the stream and registers the new watcher.
 * The stream and retry timer hold the watcher only weakly, while a running handling thread holds
 * it strongly. Handling threads of every watcher are counted in shared state that
 * waitForEventThreads waits on, and the processing-files set keeps one thread per file id testing
 * at a time.
 */
#include "Lirvane/DirectoryWatcher.h"

#include <sys/stat.h>

#include <condition_variable>
#include <thread>

#include <fmt/chrono.h>

#include "Lirvane/NUVLocalFileOperations.h"
#include "Lirvane/NUVRemoteFileOperations.h"
#include "Lirvane/SaveQuiet.h"
#include "Lirvane/WorkflowRecord.h"
#include "Lirvane/Shell/ShellTables.h"
#include "logging/Log.h"
#include "platform/CrashReporter.h"
#include "platform/Platform.h"
#include "platform/RunLoop.h"

namespace nuv {
namespace {

// Guards runningThreads and threadStarter, which every watcher shares.
std::mutex threadsMutex;
std::condition_variable threadsDone;
// Raised before a handling thread is started and lowered when it ends or fails to start, so
// waitForEventThreads never sees zero while a started thread is still pending.
int runningThreads = 0;
// When set, it is given the handling work instead of a detached std::thread.
DirectoryWatcher::ThreadStarter threadStarter;

// An absent date is logged as "(null)"; a present one is floored to milliseconds before
// formatting.
std::string logDate(const std::optional<DirectoryWatcher::Date>& date) {
    if (!date) return "(null)";
    return fmt::format("{:%Y-%m-%d %H:%M:%S}", std::chrono::floor<std::chrono::milliseconds>(*date));
}

}  // namespace

DirectoryWatcher::DirectoryWatcher(std::string fileId, EditingServices services)
    : fileId_(std::move(fileId)), services_(services.resolved()) {
    NV_LOG_DEBUG("[DirectoryWatcher init] - start, fileID: {}", fileId_);
}

// Always owned by a shared_ptr, which the weak_from_this and shared_from_this calls in the stream
// and thread code need.
std::shared_ptr<DirectoryWatcher> DirectoryWatcher::init(const std::string& fileId, EditingServices services) {
    return std::shared_ptr<DirectoryWatcher>(new DirectoryWatcher(fileId, std::move(services)));
}

DirectoryWatcher::~DirectoryWatcher() {
    NV_LOG_DEBUG("[DirectoryWatcher dealloc] - start");
    // Does nothing when no stream was started or it was already stopped.
    stopEventStream();
}

// The watcher is registered only after its stream is started, and any earlier watcher for the id
// is removed first, so the registry holds at most one per id.
std::shared_ptr<DirectoryWatcher> DirectoryWatcher::installForFileId(const std::string& fileId,
                                                                     const EditingServices& services) {
    const EditingServices resolved = services.resolved();
    if (resolved.directoryWatchers->watcherForFileId(fileId)) {
        NV_LOG_DEBUG("[DirectoryWatcher installForFileId] - replacing the save watcher of file ID {}", fileId);
        resolved.directoryWatchers->removeWatcher(fileId);
    }
    NV_LOG_DEBUG("[DirectoryWatcher installForFileId] - creating a new save watcher for file ID {}", fileId);
    std::shared_ptr<DirectoryWatcher> watcher = init(fileId, resolved);
    watcher->initializeEventStream();
    resolved.directoryWatchers->setWatcher(fileId, watcher);
    return watcher;
}

bool DirectoryWatcher::isWatching() const {
    std::lock_guard lock(mutex_);
    return stream_ != 0;
}

void DirectoryWatcher::initializeEventStream() {
    NV_LOG_DEBUG("[DirectoryWatcher initializeEventStreamWithPath] - start");
    // Leaves the watcher without a stream, so isWatching answers false.
    if (fileId_.empty()) {
        NV_LOG_WARNING("[DirectoryWatcher initializeEventStreamWithPath] - called with no fileId set for "
                       "DirectoryWatcher object, aborting");
        return;
    }
    const auto folder = services_.localFileOps->fileDocumentFolderPathByFileId(fileId_);
    // No document folder or no event stream service also leaves it unwatched, silently.
    if (!folder || !services_.eventStreams) return;
    NV_LOG_DEBUG("[DirectoryWatcher initializeEventStreamWithPath] - starting FSEventStream for {}", folder->string());
    // The stream does not own the watcher.
    std::weak_ptr<DirectoryWatcher> weak = weak_from_this();
    // The returned id is stored under the mutex, after the stream has started.
    const auto id = services_.eventStreams->startStream(*folder, kLatency, [weak](const auto& events) {
        if (auto self = weak.lock()) self->mycallback(events);
    });
    {
        std::lock_guard lock(mutex_);
        stream_ = id;
    }
    NV_LOG_DEBUG("[DirectoryWatcher initializeEventStreamWithPath] - finish");
}

void DirectoryWatcher::stopEventStream() {
    NV_LOG_DEBUG("[DirectoryWatcher stopEventStream] - start");
    FileSystemEventStreams::StreamId id = 0;
    {
        std::lock_guard lock(mutex_);
        // Taking the id and zeroing it under the lock means two concurrent calls stop the stream
        // only once; 0 means no stream.
        std::swap(id, stream_);
    }
    if (id == 0) return;
    NV_LOG_DEBUG("[DirectoryWatcher stopEventStream] - stopping FSEventStream for {}", fileId_);
    services_.eventStreams->stopStream(id);
}

// Logs each event, then starts at most one handling thread per delivery; an empty delivery starts
// none.
void DirectoryWatcher::mycallback(const std::vector<FileSystemEvent>& events) {
    NV_LOG_DEBUG("[DirectoryWatcher mycallback] - received callback with {} events", events.size());
    unsigned index = 0;
    for (const FileSystemEvent& event : events) {
        NV_LOG_DEBUG("[DirectoryWatcher mycallback] - event {} : id={:o}", index, event.id);
        NV_LOG_DEBUG("[DirectoryWatcher mycallback] - event {} : flags=0x{:08x}", index, event.flags);
        ++index;
    }
    // The events of one delivery all ask one question, whether the document
    // was saved: one thread answers it.
    if (!events.empty()) startHandling();
}

void DirectoryWatcher::setThreadStarter(ThreadStarter starter) {
    std::lock_guard lock(threadsMutex);
    threadStarter = std::move(starter);
}

void DirectoryWatcher::startHandling() {
    // The starter is copied under the lock and called outside it, so a starter that runs the work
    // at once does not deadlock on threadsMutex.
    ThreadStarter starter;
    {
        std::lock_guard lock(threadsMutex);
        ++runningThreads;
        starter = threadStarter;
    }
    // Holds the watcher alive until processFSEvent returns; the counter is lowered under the lock
    // so waiters are woken only when it reaches zero.
    auto work = [self = shared_from_this()] {
        prepareThreadForCrashReports();
        self->processFSEvent();
        std::lock_guard lock(threadsMutex);
        if (--runningThreads == 0) threadsDone.notify_all();
    };
    try {
        if (starter) {
            starter(std::move(work));
        } else {
            std::thread(std::move(work)).detach();
        }
    } catch (const std::exception& error) {
        {
            std::lock_guard lock(threadsMutex);
            if (--runningThreads == 0) threadsDone.notify_all();
        }
        // The save is not dropped: the test runs once a thread can start.
        NV_LOG_ERROR("[DirectoryWatcher mycallback] - cannot start a thread for file ID {} ({}); trying again in {} ms",
                     fileId_, error.what(), kThreadRetryDelay.count());
        std::weak_ptr<DirectoryWatcher> weak = weak_from_this();
        Platform::runLoop().addOneShotTimer(kThreadRetryDelay, [weak] {
            if (auto self = weak.lock(); self && self->isWatching()) self->startHandling();
        });
    }
}

// Blocks until the handling threads of all watchers have finished, including ones started by the
// starter.
void DirectoryWatcher::waitForEventThreads() {
    std::unique_lock lock(threadsMutex);
    threadsDone.wait(lock, [] { return runningThreads == 0; });
}

void DirectoryWatcher::processFSEvent() {
    NUVLocalFileOperations& ops = *services_.localFileOps;
    const auto nameValue = ops.readControl(fileId_, kFileNameControlFieldName);
    const std::string fileName = nameValue && nameValue->string() ? *nameValue->string() : "(null)";
    NV_LOG_DEBUG("[DirectoryWatcher processFSEvent] - *** Processing file event for File ID: {} File Name: {} ***",
                 fileId_, fileName);
    // A false answer means another thread is testing this file id.
    if (!services_.processingFiles->addFileIdIfAbsent(fileId_)) {
        // The thread that holds it looks again before it lets go.
        NV_LOG_DEBUG("[DirectoryWatcher processFSEvent] - File ID: {} File Name: {} - currently processing, exiting "
                     "and ignoring event",
                     fileId_, fileName);
        return;
    }
    NV_LOG_DEBUG("[DirectoryWatcher processFSEvent] - File ID: {} File Name: {} - not currently processing, starting "
                 "upload process",
                 fileId_, fileName);
    // testAndUpload runs once, and again each time finishFileId answers false.
    do {
        testAndUpload();
    } while (!services_.processingFiles->finishFileId(fileId_));
}

void DirectoryWatcher::testAndUpload() {
    NUVLocalFileOperations& ops = *services_.localFileOps;
    const auto nameValue = ops.readControl(fileId_, kFileNameControlFieldName);
    const std::optional<Date> lastSaved = ops.readTimestampControlField(fileId_);
    std::optional<std::filesystem::path> document;
    // Without a file name in the control record there is no document, and the event is ignored
    // below.
    if (nameValue && nameValue->string()) document = ops.fileDocumentPathByName(*nameValue->string(), fileId_);
    // An editor that saves in place writes in parts: the save is tested once
    // it rests, never half written. Saves that arrive meanwhile ask this
    // thread to look again.
    if (document && waitForQuietFile(*document, services_.saveQuiet) == QuietWait::NotQuiet) {
        // Written without a pause until the deadline: the event that its
        // last write brings, or the next scan, takes it.
        NV_LOG_INFO("[DirectoryWatcher processFSEvent] - file ID {} is still being written; leaving it for its next "
                    "event",
                    fileId_);
        return;
    }
    // Only reached when the file was quiet or there is no document.
    const std::optional<Date> modified = document ? itemModificationDate(*document) : std::nullopt;
    NV_LOG_DEBUG("[DirectoryWatcher processFSEvent] - lastSavedDate = {}", logDate(lastSaved));
    NV_LOG_DEBUG("[DirectoryWatcher processFSEvent] - modifiedDate = {}", logDate(modified));
    // Covers both a missing document and one whose modification date cannot be read.
    if (!modified) {
        NV_LOG_DEBUG("[DirectoryWatcher processFSEvent] - no document to test, ignoring event");
        return;
    }
    // A modification date close to the last recorded save decides nothing:
    // the content does. A second save within the second after an upload
    // would be lost otherwise.
    if (lastSaved && !(*lastSaved + std::chrono::seconds(1) < *modified)) {
        NV_LOG_DEBUG("[DirectoryWatcher processFSEvent] - file modified date too close to last save date, testing "
                     "the content");
    }
    NV_LOG_DEBUG("[DirectoryWatcher processFSEvent] - Watcher: {}", fileId_);
    const auto recorded = ops.readControl(fileId_, kSHA1ControlFieldName);
    // A recorded value that is not a string counts as absent, which never equals the current
    // SHA-1, so the upload goes ahead.
    const std::optional<std::string> previous =
        recorded && recorded->string() ? std::optional(*recorded->string()) : std::nullopt;
    NV_LOG_DEBUG("[DirectoryWatcher processFSEvent] - Previous sha1 on Nuv: {}", previous.value_or("(null)"));
    const std::string current = workingCopySha1(fileId_, *document, "[DirectoryWatcher processFSEvent]");
    NV_LOG_DEBUG("[DirectoryWatcher processFSEvent] - Current edited file sha1: {}", current);
    if (previous == current) {
        NV_LOG_WARNING("[DirectoryWatcher processFSEvent] - File hasn't changed on disk, cancelling upload");
        return;
    }
    if (shouldFilterFileUpload(fileId_, current, modified)) {
        NV_LOG_WARNING("[DirectoryWatcher processFSEvent] - Filtering upload of file {}", fileId_);
        return;
    }
    NV_LOG_INFO("[DirectoryWatcher processFSEvent] - Launching file upload, id: {}", fileId_);
    uploadFile();
}

// Reads the filter through this watcher's local file operations.
bool DirectoryWatcher::shouldFilterFileUpload(const std::string& fileId, const std::string& sha1,
                                              std::optional<Date> modifiedDate) {
    return isFilteredContent(*services_.localFileOps, fileId, sha1, modifiedDate);
}

bool DirectoryWatcher::isFilteredContent(const NUVLocalFileOperations& ops, const std::string& fileId,
                                         const std::string& sha1, std::optional<Date> modifiedDate) {
    // The filter entry for this SHA-1 decides: an empty string filters, a non-empty string does
    // not, and a date filters only when the modification date is less than a second from it either
    // way. Example: entry 10:00:00.000, modified 10:00:00.700, distance 0.7 s, filtered; modified
    // 10:00:01.200, distance 1.2 s, uploaded.
    const std::optional<plist::Value> entry = ops.getSha1FilterTimestamp(fileId, sha1);
    if (!entry) return false;
    if (const std::string* text = entry->string()) return text->empty();
    if (const auto* date = entry->date()) {
        // With no modification date a date entry never filters.
        if (!modifiedDate) return false;
        const auto distance = *modifiedDate > *date ? *modifiedDate - *date : *date - *modifiedDate;
        return distance < std::chrono::seconds(1);
    }
    // Entries of any other type never filter.
    return false;
}

void DirectoryWatcher::uploadFile() {
    NV_LOG_DEBUG("[DirectoryWatcher uploadFileWithFileId] - start, fileID: {}", fileId_);
    // Each upload gets a fresh remote operations object built from this watcher's services.
    auto operations = std::make_shared<NUVRemoteFileOperations>(services_);
    operations->uploadFileForFileID(fileId_);
}

}  // namespace nuv
