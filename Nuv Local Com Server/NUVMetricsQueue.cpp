/*
 * Runs metrics records on one detached worker thread and limits how often refusals are recorded,
 * with all state in one heap Queue behind a single mutex. post appends records and starts the
 * worker on first use. run takes them in order and signals idle when the deque drains, which is
 * what waitUntilIdle waits on. The refusal budget is a token bucket refilled lazily on each
 * admitRefusal call.
 */
#include "Nuv Local Com Server/NUVMetricsQueue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/CrashReporter.h"

namespace nuv {
namespace {

struct Queue {
    std::mutex mutex;
    std::condition_variable work, idle;
    std::deque<std::function<void()>> records;
    bool running = false;  // a record is being run
    bool started = false;
    std::size_t dropped = 0;

    // Refusal budget: tokens, refilled one per interval up to the burst.
    int tokens = NUVMetricsQueue::kRefusalBurst;
    std::chrono::steady_clock::time_point refilled = std::chrono::steady_clock::now();
    std::size_t leftOut = 0;

    void run() {
        prepareThreadForCrashReports();
        std::unique_lock lock(mutex);
        for (;;) {
            work.wait(lock, [&] { return !records.empty(); });
            std::function<void()> record = std::move(records.front());
            records.pop_front();
            running = true;
            lock.unlock();
            try {
                record();
            } catch (...) {
                // A record is never worth ending the program for.
            }
            // The record's captures are destroyed here, before the lock is taken again, so their
            // destructors never run under the mutex.
            record = nullptr;
            lock.lock();
            running = false;
            // Idle is signalled only when no record waits, matching waitUntilIdle's predicate
            // together with running being false.
            if (records.empty()) idle.notify_all();
        }
    }
};

Queue& queue() {
    // Left allocated so that static destruction at exit cannot tear it down under the detached
    // worker.
    static Queue* q = new Queue;  // outlives every thread, as the worker does
    return *q;
}

}  // namespace

void NUVMetricsQueue::post(std::function<void()> record) {
    Queue& q = queue();
    std::lock_guard lock(q.mutex);
    if (q.records.size() >= kCapacity) {
        ++q.dropped;
        return;
    }
    // started is set only once the thread exists, so a failed start is tried again by the next
    // post.
    if (!q.started) {
        try {
            std::thread([&q] { q.run(); }).detach();
            q.started = true;
        } catch (...) {
            ++q.dropped;  // no thread to be had: the record is not worth waiting for
            return;
        }
    }
    q.records.push_back(std::move(record));
    q.work.notify_one();
}

bool NUVMetricsQueue::admitRefusal(std::size_t* leftOutSinceLast) {
    Queue& q = queue();
    std::lock_guard lock(q.mutex);
    const auto now = std::chrono::steady_clock::now();
    // Whole intervals elapsed, by integer duration division: 13 s since refilled with a 6 s
    // interval gives 2, tokens rise by 2 (capped at kRefusalBurst) and refilled moves 12 s
    // forward, keeping the 1 s remainder.
    const auto periods = (now - q.refilled) / kRefusalInterval;
    if (periods > 0) {
        q.tokens = static_cast<int>(std::min<long long>(kRefusalBurst, q.tokens + periods));
        q.refilled += periods * kRefusalInterval;
    }
    if (q.tokens == 0) {
        ++q.leftOut;
        return false;
    }
    --q.tokens;
    if (leftOutSinceLast) *leftOutSinceLast = q.leftOut;
    q.leftOut = 0;
    return true;
}

std::string NUVMetricsQueue::boundedOrigin(const std::string& origin) {
    if (origin.size() <= kMaximumOriginLength) return origin;
    // Backs up over UTF-8 continuation bytes (10xxxxxx) so the cut falls at a character start: for
    // a 300-byte origin whose byte 256 continues a character begun at 255, 255 bytes are kept,
    // then "... (300 bytes)".
    std::size_t end = kMaximumOriginLength;
    while (end > 0 && (static_cast<unsigned char>(origin[end]) & 0xC0) == 0x80) --end;
    return fmt::format("{}... ({} bytes)", std::string_view(origin).substr(0, end), origin.size());
}

bool NUVMetricsQueue::waitUntilIdle(std::chrono::milliseconds limit) {
    Queue& q = queue();
    std::unique_lock lock(q.mutex);
    return q.idle.wait_for(lock, limit, [&] { return q.records.empty() && !q.running; });
}

std::size_t NUVMetricsQueue::droppedCount() {
    Queue& q = queue();
    std::lock_guard lock(q.mutex);
    return q.dropped;
}

void NUVMetricsQueue::resetRefusalBudget() {
    Queue& q = queue();
    std::lock_guard lock(q.mutex);
    q.tokens = kRefusalBurst;
    q.refilled = std::chrono::steady_clock::now();
    q.leftOut = 0;
}

}  // namespace nuv
