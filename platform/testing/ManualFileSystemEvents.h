/*
 * Stands in for the platform's file-system event streams in tests. startStream records each stream
 * under a fresh id with its folder, latency and callback, stopStream forgets it, and nothing is
 * reported until deliver() is called. deliver() copies out the callbacks of the folder's streams
 * under the mutex and calls them after releasing it, so a callback may start or stop streams
 * without blocking on the lock. streamCount and latencyOf let a test check what the code under
 * test asked for.
 */
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/FileSystemEvents.h"

namespace nuv::testing {

// File-system event streams that report only what a test hands them with
// deliver(), on the calling thread.
class ManualFileSystemEvents final : public FileSystemEventStreams {
public:
    StreamId startStream(const std::filesystem::path& folder, std::chrono::milliseconds latency,
                         Callback callback) override {
        std::lock_guard lock(mutex_);
        const StreamId id = next_++;
        // The callback sits behind a shared_ptr so deliver() can keep it alive and call it even if
        // stopStream erases the stream in the meantime.
        streams_[id] = {folder, latency, std::make_shared<Callback>(std::move(callback))};
        return id;
    }
    void stopStream(StreamId id) override {
        std::lock_guard lock(mutex_);
        streams_.erase(id);
    }

    // Hands one delivery of `count` change events to every running stream of `folder`.
    void deliver(const std::filesystem::path& folder, int count = 1,
                 std::uint32_t flags = FileSystemEvent::kItemModified) {
        std::vector<std::shared_ptr<Callback>> callbacks;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [id, stream] : streams_)
                if (stream.folder == folder) callbacks.push_back(stream.callback);
        }
        std::vector<FileSystemEvent> events;
        // The third field numbers the events 1 to count within this delivery, so count 3 gives 1,
        // 2, 3, and the next delivery starts again at 1.
        for (int i = 0; i < count; ++i) events.push_back({folder, flags, static_cast<std::uint64_t>(i + 1)});
        // Every callback gets the same vector; with count 0 each is called with an empty one.
        for (const auto& callback : callbacks) (*callback)(events);
    }

    std::size_t streamCount(const std::filesystem::path& folder) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& [id, stream] : streams_) n += stream.folder == folder;
        return n;
    }
    std::chrono::milliseconds latencyOf(const std::filesystem::path& folder) const {
        std::lock_guard lock(mutex_);
        for (const auto& [id, stream] : streams_)
            if (stream.folder == folder) return stream.latency;
        // -1 ms means no running stream watches `folder`; with several, the one with the lowest id
        // answers.
        return std::chrono::milliseconds(-1);
    }

private:
    struct Stream {
        std::filesystem::path folder;
        std::chrono::milliseconds latency;
        std::shared_ptr<Callback> callback;
    };
    mutable std::mutex mutex_;
    std::map<StreamId, Stream> streams_;
    StreamId next_ = 1;
};

}  // namespace nuv::testing
