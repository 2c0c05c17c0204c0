/*
 * Turns a log statement into one text line of the rolling log. LocalTimeFormatter supplies the
 * timestamp and reuses its date-and-time text while successive calls fall in the same second.
 * appendLine() adds the process id, thread id, the seven-character level word and the message.
 * formatLogMessage() serves the facility's own LogMessage, and format() serves spdlog sinks,
 * turning spdlog's level back into a flag through flagOfFacilityLevel(). That function maps each
 * of the five flags back to what facilityLevel() gave it. The time cache and the scratch buffer
 * are members, so one formatter must not run on two threads at once.
 */
#include "logging/NVLogLevelFormatter.h"

#include "logging/Log.h"
#include "logging/NVLog.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace nuv {

// Splits the time into whole seconds and a millisecond remainder. Only the seconds go through
// localtime_r, and only when they differ from the cached second, so a burst of lines within one
// second costs a single conversion.
void LocalTimeFormatter::append(std::chrono::system_clock::time_point time, std::string& out) {
    using namespace std::chrono;
    // Rounded down, also before 1970: 1969-12-31 23:59:59.999 is the last
    // millisecond before the epoch, never a negative one.
    const auto sinceEpoch = floor<milliseconds>(time.time_since_epoch());
    const auto seconds = floor<std::chrono::seconds>(sinceEpoch);
    // Both steps round down, so the remainder is always 0 to 999. A time 1 ms before the epoch
    // gives seconds -1 and millis 999.
    const auto millis = (sinceEpoch - seconds).count();
    const std::time_t second = static_cast<std::time_t>(seconds.count());
    if (!cached_ || second != cachedSecond_) {
        // The cache holds one absolute second, whose local text never
        // depends on what was formatted before (DST changes included).
        std::tm local{};
        // If the conversion fails the fields are zeroed, which prints as year 1900, month 01, day
        // 00.
        if (!localtime_r(&second, &local)) local = std::tm{};
        // "yyyy": the year of the era, at least four digits.
        const long long year = static_cast<long long>(local.tm_year) + 1900;
        // Years at or below 0 print as 1 - year: year 0 prints 0001 and year -1 prints 0002.
        // %04lld pads shorter years to four digits.
        const int length = std::snprintf(
            cachedText_, sizeof cachedText_, "%04lld-%02d-%02d %02d:%02d:%02d",
            year > 0 ? year : 1 - year, local.tm_mon + 1, local.tm_mday, local.tm_hour,
            local.tm_min, local.tm_sec);
        // snprintf returns the length it wanted, which can exceed the buffer. Clamping to the
        // buffer less its terminator keeps the append within what was written, and a negative
        // (error) result gives an empty date.
        cachedLength_ = length > 0 ? std::min(std::size_t(length), sizeof cachedText_ - 1) : 0;
        cachedSecond_ = second;
        cached_ = true;
    }
    out.append(cachedText_, cachedLength_);
    // Three digits taken from the 0..999 remainder: 45 ms reads ".045".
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

// Appends to `out` instead of returning a string, so format() can reuse its scratch buffer across
// messages. With pid 4321 and no thread id the bracket reads "[4321:?]".
void NVLogLevelFormatter::appendLine(std::chrono::system_clock::time_point time,
                                     const std::optional<std::uint64_t>& threadId,
                                     std::int32_t flag, std::string_view text, std::string& out) {
    threadUnsafeDateFormatter_.append(time, out);
    // 24 characters hold any 64-bit decimal (20 digits at most), so to_chars always has room.
    char number[24];
    out += " - [";
    auto end = std::to_chars(number, number + sizeof number, static_cast<long>(log_detail::currentProcessId())).ptr;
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

// A thread id of 0 counts as unknown and prints as '?'. The line is built in scratch_, whose
// capacity survives between messages, then copied into spdlog's buffer.
void NVLogLevelFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
    scratch_.clear();
    std::optional<std::uint64_t> threadId;
    if (msg.thread_id != 0) threadId = msg.thread_id;
    appendLine(msg.time, threadId, flagOfFacilityLevel(msg.level),
               std::string_view(msg.payload.data(), msg.payload.size()), scratch_);
    dest.append(scratch_.data(), scratch_.data() + scratch_.size());
}

// The clone starts with an empty time cache and a logger count of zero; none of this formatter's
// state carries over.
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

// critical has no flag of its own and maps to Error. Any other level, off included, maps to Debug.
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
