/*
 * Watches folders with one inotify descriptor and one reading thread, collects each stream's
 * changes and posts them in batches to a run loop. startStream adds or shares a kernel watch and
 * starts the thread. run polls the inotify descriptor and an eventfd, with a timeout set by the
 * nearest stream deadline. readEvents turns raw records into pending events and sets deadlines,
 * and deliverDue posts every due batch. streams_, watchCounts_, the id counters and stopping_ are
 * shared with the caller's threads under mutex_. Each stream's alive flag keeps a batch that was
 * already posted from reaching a stream that has since stopped.
 */
#include "platform/linux/InotifyEventStreams.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/CrashReporter.h"
#include "platform/Platform.h"
#include "platform/RunLoop.h"

namespace nuv {
namespace {

// How long after a writer closed its file the changes are delivered, and
// how many latencies a folder that is written without pause may wait.
constexpr std::chrono::milliseconds kSettling{100};
// Bounds a burst that never pauses: with a latency of 500 ms and IN_MODIFY every 200 ms, each
// deadline is min(now + 500 ms, first + 5000 ms), so the batch still goes out 5 s after its first
// event.
constexpr int kMostGatherings = 10;

// IN_ONLYDIR makes inotify_add_watch fail on anything but a folder, so startStream returns 0 for a
// file.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// One record can set several flags: IN_MOVED_TO gives kItemRenamed, IN_DELETE_SELF gives
// kItemRemoved and IN_CLOSE_WRITE gives kItemModified; a mask with none of these bits gives kNone.
std::uint32_t flagsOf(std::uint32_t mask) {
    std::uint32_t flags = FileSystemEvent::kNone;
    if (mask & IN_CREATE) flags |= FileSystemEvent::kItemCreated;
    if (mask & (IN_DELETE | IN_DELETE_SELF)) flags |= FileSystemEvent::kItemRemoved;
    if (mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF)) flags |= FileSystemEvent::kItemRenamed;
    if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) flags |= FileSystemEvent::kItemModified;
    if (mask & IN_ATTRIB) flags |= FileSystemEvent::kItemChangeOwner;
    return flags;
}

}  // namespace

// Both descriptors are non-blocking, so readEvents' loop ends once the queue is empty. If either
// call fails, startStream refuses every stream.
InotifyEventStreams::InotifyEventStreams(std::shared_ptr<RunLoop> runLoop)
    : runLoop_(std::move(runLoop)),
      inotify_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
      wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

// alive is cleared under the mutex, so batches still queued on the run loop are dropped. stopping_
// stops run at its next pass, and wake breaks a poll that may have no timeout. The join comes
// before the members it uses are destroyed.
InotifyEventStreams::~InotifyEventStreams() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto& [id, stream] : streams_) stream.alive->store(false);
    }
    wake();
    if (thread_.joinable()) thread_.join();
}

RunLoop& InotifyEventStreams::runLoop() const { return runLoop_ ? *runLoop_ : Platform::runLoop(); }

// Adds 1 to the eventfd counter, which makes it readable and ends the thread's poll, so the
// timeout is worked out again.
void InotifyEventStreams::wake() {
    if (!wakeFd_) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_.get(), &one, sizeof one);
}

// Returns 0 on failure; real ids start at 1. The kernel returns the same wd for a folder it
// already watches, which is why watches are counted per wd and not per stream.
InotifyEventStreams::StreamId InotifyEventStreams::startStream(const std::filesystem::path& folder,
                                                                std::chrono::milliseconds latency,
                                                                Callback callback) {
    if (!inotify_ || !wakeFd_ || !callback) return 0;
    std::lock_guard lock(mutex_);
    if (stopping_) return 0;
    // The reading thread starts with the first stream.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    const int wd = inotify_add_watch(inotify_.get(), folder.c_str(), kWatchMask);
    if (wd < 0) return 0;
    ++watchCounts_[wd];
    const StreamId id = nextId_++;
    Stream stream;
    stream.folder = folder;
    stream.wd = wd;
    stream.latency = latency;
    stream.callback = std::make_shared<Callback>(std::move(callback));
    stream.alive = std::make_shared<std::atomic<bool>>(true);
    streams_.emplace(id, std::move(stream));
    return id;
}

// Clearing alive before the erase drops any batch for this stream that is already on the run loop.
// Only the last stream of a wd removes the kernel watch.
void InotifyEventStreams::stopStream(StreamId id) {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    it->second.alive->store(false);
    const int wd = it->second.wd;
    streams_.erase(it);
    auto count = watchCounts_.find(wd);
    if (count != watchCounts_.end() && --count->second == 0) {
        // The last stream of this folder: the kernel's watch goes too.
        inotify_rm_watch(inotify_.get(), wd);
        watchCounts_.erase(count);
    }
}

void InotifyEventStreams::run() {
    prepareThreadForCrashReports();
    for (;;) {
        // -1 means poll waits with no limit while no stream has a deadline. The ceil keeps 0.3 ms
        // left from turning into 0 ms, which would make poll return at once over and over until
        // the deadline.
        int timeout = -1;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            const auto now = Clock::now();
            for (const auto& [id, stream] : streams_) {
                if (!stream.deadline) continue;
                const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*stream.deadline - now).count();
                const int ms = static_cast<int>(std::clamp<long long>(wait, 0, INT_MAX));
                timeout = timeout < 0 ? ms : std::min(timeout, ms);
            }
        }
        pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wakeFd_.get(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeout);
        // An error other than an interrupted call ends the reading thread.
        if (ready < 0 && errno != EINTR) return;
        // Reading the eventfd resets its counter, so the next poll blocks again.
        if (ready > 0 && (fds[1].revents & POLLIN)) {
            std::uint64_t value;
            [[maybe_unused]] ssize_t n = ::read(wakeFd_.get(), &value, sizeof value);
        }
        if (ready > 0 && (fds[0].revents & POLLIN)) readEvents();
        // Runs on every pass, whether poll returned on an event, a wake or a timeout.
        deliverDue();
    }
}

// Reads until the non-blocking read returns 0 or -1. The mutex is taken again for each buffer.
void InotifyEventStreams::readEvents() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t length = ::read(inotify_.get(), buffer, sizeof buffer);
        if (length <= 0) return;
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        auto add = [&](Stream& stream, FileSystemEvent event, std::uint32_t mask) {
            event.id = nextEventId_++;
            stream.pending.push_back(std::move(event));
            if (!stream.firstEvent) stream.firstEvent = now;
            const auto latest = *stream.firstEvent + kMostGatherings * stream.latency;
            // Each write pushes the deadline later, but never past latest. With a latency of 1 s,
            // writes at 0 s and 0.5 s give a deadline of 1.5 s; a close-write at 0.6 s then brings
            // it to min(1.5, 0.7) = 0.7 s.
            if (mask & IN_MODIFY) {
                // Still being written: delivered once the writing has paused
                // for the latency, so a save is not taken half written.
                stream.deadline = std::min(now + stream.latency, latest);
            } else if (mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) {
                // The writer closed the file, or a file was put in place.
                const auto soon = now + std::min(kSettling, stream.latency);
                stream.deadline = stream.deadline ? std::min(*stream.deadline, soon) : soon;
            } else if (!stream.deadline) {
                stream.deadline = now + stream.latency;
            }
        };
        // Each record is a fixed header followed by len bytes of name. The offset moves forward by
        // both, and the loop stops once a whole header no longer fits.
        for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) {
                // Changes were lost: every stream looks at its folder again.
                for (auto& [id, stream] : streams_)
                    add(stream, {stream.folder, FileSystemEvent::kMustScanSubDirs, 0}, 0);
                continue;
            }
            // The kernel sends IN_IGNORED after inotify_rm_watch too, so the count may already be
            // gone. Streams with wd -1 match no later record.
            if (event->mask & IN_IGNORED) {
                // The folder went away (or its last stream stopped): the watch is gone.
                watchCounts_.erase(event->wd);
                for (auto& [id, stream] : streams_)
                    if (stream.wd == event->wd) stream.wd = -1;
                continue;
            }
            const std::uint32_t flags = flagsOf(event->mask);
            for (auto& [id, stream] : streams_) {
                if (stream.wd != event->wd) continue;
                std::filesystem::path path = stream.folder;
                // Records about the folder itself, such as IN_DELETE_SELF, have no name, so the
                // event path is the folder.
                if (event->len > 0 && event->name[0] != '\0') path /= event->name;
                add(stream, {std::move(path), flags, 0}, event->mask);
            }
        }
    }
}

// Due batches are gathered under the mutex and posted after it is released, so the run loop is
// never called while the lock is held.
void InotifyEventStreams::deliverDue() {
    std::vector<std::pair<std::shared_ptr<Callback>, std::pair<std::shared_ptr<std::atomic<bool>>,
                                                               std::vector<FileSystemEvent>>>>
        due;
    {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        for (auto& [id, stream] : streams_) {
            if (!stream.deadline || *stream.deadline > now) continue;
            // Copying the shared callback and alive flag keeps them usable after stopStream erases
            // the stream.
            due.push_back({stream.callback, {stream.alive, std::move(stream.pending)}});
            stream.pending.clear();
            stream.deadline.reset();
            stream.firstEvent.reset();
        }
    }
    for (auto& [callback, rest] : due) {
        // alive is checked when the task runs on the run loop, not when it is posted.
        runLoop().post([callback, alive = rest.first, events = std::move(rest.second)] {
            if (alive->load()) (*callback)(events);
        });
    }
}

}  // namespace nuv
