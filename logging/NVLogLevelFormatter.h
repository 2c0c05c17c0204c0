#pragma once

#include <spdlog/formatter.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "logging/LogMessage.h"

namespace nuv {

// Formats local times as "yyyy-MM-dd HH:mm:ss.SSS" (24-hour clock). Not
// thread-safe: it keeps the text of the last second it formatted.
class LocalTimeFormatter {
public:
    // Appends the formatted time to `out`.
    void append(std::chrono::system_clock::time_point time, std::string& out);

private:
    bool cached_ = false;  // any second may be formatted, -1 (1969) too
    std::time_t cachedSecond_ = 0;
    char cachedText_[96] = {};
    std::size_t cachedLength_ = 0;
};

// The line form of every program's rolling log file:
//   "<time> - [<pid>:<thread id or ?>] - <level word> - <message>\n"
// with a level word of seven characters. One formatter serves one sink, which
// hands it one message at a time.
class NVLogLevelFormatter final : public spdlog::formatter {
public:
    NVLogLevelFormatter() = default;

    std::string formatLogMessage(const LogMessage& message);

    // The seven-character word of a level flag; flags other than the five
    // levels read "Debug  ".
    static std::string_view levelWord(std::int32_t flag);

    void didAddToLogger() { ++loggerCount_; }
    void willRemoveFromLogger() { --loggerCount_; }
    std::int32_t loggerCount() const { return loggerCount_; }

    // The facility's formatter interface.
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override;

private:
    void appendLine(std::chrono::system_clock::time_point time,
                    const std::optional<std::uint64_t>& threadId, std::int32_t flag,
                    std::string_view text, std::string& out);

    LocalTimeFormatter threadUnsafeDateFormatter_;
    std::int32_t loggerCount_ = 0;
    std::string scratch_;
};

// The facility carries a statement's flag as its own level; these map between them.
spdlog::level::level_enum facilityLevel(std::int32_t flag);
std::int32_t flagOfFacilityLevel(spdlog::level::level_enum level);

}  // namespace nuv
