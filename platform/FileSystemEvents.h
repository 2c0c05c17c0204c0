#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace nuv {

// One change the stream reports for its folder.
struct FileSystemEvent {
    // Event flags, as the stream's callback logs them.
    enum Flags : std::uint32_t {
        kNone = 0,
        // Changes were lost (the kernel queue overflowed): the folder must be
        // looked at again as a whole.
        kMustScanSubDirs = 0x1,
        kItemCreated = 0x100,
        kItemRemoved = 0x200,
        kItemRenamed = 0x800,
        kItemModified = 0x1000,
        kItemChangeOwner = 0x4000,
    };
    std::filesystem::path path;
    std::uint32_t flags = kNone;
    std::uint64_t id = 0;
};

// File-system event streams: each watches one folder (changes directly in it)
// and hands its changes, gathered, to its callback on the main run loop: once
// the folder has been quiet for `latency` (no write), or soon after a writer
// closed its file or a file was put in place, so that a file being written is
// not reported half written. A folder written without pause is reported
// after a few latencies all the same. Streams are independent: stopping one never stops
// another, also when both watch the same folder.
class FileSystemEventStreams {
public:
    using StreamId = std::uint64_t;
    using Callback = std::function<void(const std::vector<FileSystemEvent>& events)>;

    virtual ~FileSystemEventStreams() = default;

    // Starts a stream on `folder` reporting changes from now on; 0 when the
    // folder cannot be watched. Callable from any thread.
    virtual StreamId startStream(const std::filesystem::path& folder, std::chrono::milliseconds latency,
                                 Callback callback) = 0;

    // Stops the stream: once it returns, its callback is not called again
    // (a delivery that is running on the main thread finishes). Unknown ids
    // are ignored. Callable from any thread.
    virtual void stopStream(StreamId id) = 0;
};

}  // namespace nuv
