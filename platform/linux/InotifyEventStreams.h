#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/FileSystemEvents.h"
#include "platform/FileIO.h"

namespace nuv {

class RunLoop;

// File-system event streams on inotify: one thread, started with the first
// stream, reads one inotify descriptor for every stream of the process. A stream's changes are gathered
// from its first change on for its latency and then handed, together, to the
// main run loop. Two streams of the same folder share the kernel's watch,
// which is counted, so stopping one leaves the other watching. When the
// kernel's queue overflows, every stream gets one event flagged
// kMustScanSubDirs for its folder, so no change goes unseen.
class InotifyEventStreams final : public FileSystemEventStreams {
public:
    // Deliveries go to `runLoop`, or to the registry's run loop when null.
    explicit InotifyEventStreams(std::shared_ptr<RunLoop> runLoop = nullptr);
    ~InotifyEventStreams() override;

    StreamId startStream(const std::filesystem::path& folder, std::chrono::milliseconds latency,
                         Callback callback) override;
    void stopStream(StreamId id) override;

private:
    using Clock = std::chrono::steady_clock;
    struct Stream {
        std::filesystem::path folder;
        int wd = -1;
        std::chrono::milliseconds latency{0};
        std::shared_ptr<Callback> callback;
        std::shared_ptr<std::atomic<bool>> alive;
        std::vector<FileSystemEvent> pending;
        std::optional<Clock::time_point> deadline;
        // The first pending event: a folder written without a pause is
        // delivered at the latest kMostGatherings latencies after it.
        std::optional<Clock::time_point> firstEvent;
    };

    void run();
    void readEvents();
    void deliverDue();
    void wake();
    RunLoop& runLoop() const;

    std::shared_ptr<RunLoop> runLoop_;
    UniqueFd inotify_;
    UniqueFd wakeFd_;
    std::mutex mutex_;
    std::map<StreamId, Stream> streams_;
    std::map<int, int> watchCounts_;
    StreamId nextId_ = 1;
    std::uint64_t nextEventId_ = 1;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace nuv
