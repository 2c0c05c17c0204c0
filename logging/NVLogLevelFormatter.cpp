#include "logging/NVLogLevelFormatter.h"

#include "logging/NVLog.h"

#include <unistd.h>

#include <charconv>

namespace nuv {

void LocalTimeFormatter::append(std::chrono::system_clock::time_point time, std::string& out) {
    using namespace std::chrono;
    const auto sinceEpoch = time.time_since_epoch();
    auto seconds = duration_cast<std::chrono::seconds>(sinceEpoch);
    auto millis = duration_cast<milliseconds>(sinceEpoch - seconds).count();
    if (millis < 0) {  // times before 1970 round toward the earlier second
        seconds -= std::chrono::seconds(1);
        millis += 1000;
    }
    const std::time_t second = static_cast<std::time_t>(seconds.count());
    if (second != cachedSecond_) {
        std::tm local{};
        localtime_r(&second, &local);
        cachedLength_ = std::strftime(cachedText_, sizeof cachedText_, "%Y-%m-%d %H:%M:%S", &local);
        cachedSecond_ = second;
    }
    out.append(cachedText_, cachedLength_);
    const char ms[] = {'.', static_cast<char>('0' + millis / 100),
                       static_cast<char>('0' + millis / 10 % 10), static_cast<char>('0' + millis % 10)};
    out.append(ms, sizeof ms);
}

std::string_view NVLogLevelFormatter::levelWord(std::int32_t flag) {
    switch (flag) {
        case 1: return "Error  ";
        case 2: return "Warning";
        case 4: return "Info   ";
        case 8: return "Debug  ";
        case 16: return "Verbose";
        default: return "Debug  ";
    }
}

void NVLogLevelFormatter::appendLine(std::chrono::system_clock::time_point time,
                                     const std::optional<std::uint64_t>& threadId,
                                     std::int32_t flag, std::string_view text, std::string& out) {
    threadUnsafeDateFormatter_.append(time, out);
    char number[24];
    out += " - [";
    auto end = std::to_chars(number, number + sizeof number, static_cast<long>(getpid())).ptr;
    out.append(number, end);
    out += ':';
    if (threadId) {
        end = std::to_chars(number, number + sizeof number, *threadId).ptr;
        out.append(number, end);
    } else {
        out += '?';
    }
    out += "] - ";
    out += levelWord(flag);
    out += " - ";
    out += text;
    out += '\n';
}

std::string NVLogLevelFormatter::formatLogMessage(const LogMessage& message) {
    std::string line;
    line.reserve(64 + message.text.size());
    appendLine(message.timestamp, message.threadId, message.flag, message.text, line);
    return line;
}

void NVLogLevelFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
    scratch_.clear();
    std::optional<std::uint64_t> threadId;
    if (msg.thread_id != 0) threadId = msg.thread_id;
    appendLine(msg.time, threadId, flagOfFacilityLevel(msg.level),
               std::string_view(msg.payload.data(), msg.payload.size()), scratch_);
    dest.append(scratch_.data(), scratch_.data() + scratch_.size());
}

std::unique_ptr<spdlog::formatter> NVLogLevelFormatter::clone() const {
    return std::make_unique<NVLogLevelFormatter>();
}

spdlog::level::level_enum facilityLevel(std::int32_t flag) {
    switch (flag) {
        case LogFlagError: return spdlog::level::err;
        case LogFlagWarning: return spdlog::level::warn;
        case LogFlagInfo: return spdlog::level::info;
        case LogFlagVerbose: return spdlog::level::trace;
        default: return spdlog::level::debug;  // debug, and any other flag
    }
}

std::int32_t flagOfFacilityLevel(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::critical:
        case spdlog::level::err: return LogFlagError;
        case spdlog::level::warn: return LogFlagWarning;
        case spdlog::level::info: return LogFlagInfo;
        case spdlog::level::trace: return LogFlagVerbose;
        default: return LogFlagDebug;
    }
}

}  // namespace nuv
