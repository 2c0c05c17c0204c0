#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace nuv {

// Records metrics off the thread that asks for them: building a record and
// writing it to the metrics database can wait on the database's cross-process
// lock, which must never hold the server's connection thread. One worker
// thread takes the records in order; at most kCapacity wait, and beyond that
// a record is dropped (and counted).
class NUVMetricsQueue {
public:
    static constexpr std::size_t kCapacity = 256;
    // The longest refused origin kept in a record; the rest is cut.
    static constexpr std::size_t kMaximumOriginLength = 256;

    // Runs `record` on the worker thread.
    static void post(std::function<void()> record);

    // Refusals (a missing or refused origin) are recorded at a bounded rate:
    // a burst of kRefusalBurst, then one every kRefusalInterval. True when
    // this refusal may be recorded; the others are counted, and the next
    // recorded one says how many were left out.
    static constexpr int kRefusalBurst = 10;
    static constexpr std::chrono::seconds kRefusalInterval{6};
    static bool admitRefusal(std::size_t* leftOutSinceLast = nullptr);

    // `origin` cut to kMaximumOriginLength bytes (at a character boundary),
    // with how long it was when cut.
    static std::string boundedOrigin(const std::string& origin);

    // Waits until every posted record has run, at most `limit`. False when
    // some were still waiting.
    static bool waitUntilIdle(std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Records dropped because the queue was full (tests).
    static std::size_t droppedCount();
    // Forgets the refusal budget (tests).
    static void resetRefusalBudget();
};

}  // namespace nuv
