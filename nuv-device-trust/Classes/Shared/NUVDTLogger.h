#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "nuv-device-trust/Classes/Shared/NUVDeviceTrustExport.h"

namespace nuv {

// The logger the host hands to the library: every log line of the library
// ends here. Levels: 0 detail, 1 progress, 2 warning, 3 error. It may be
// called from any thread that runs a document; it must not throw (whatever it
// throws is dropped).
class NUV_DT_EXPORT NUVDTHostLogger {
public:
    virtual ~NUVDTHostLogger();
    virtual void logMessage(const std::string& message, std::int64_t level, const char* file,
                            const char* function, std::int32_t line) = 0;
};

// The process-wide reference to the host's logger, the last one given. It is
// replaced under a lock, and a line being written keeps the logger it
// started with alive.
class NUV_DT_EXPORT NUVDTLogger {
public:
    NUVDTLogger() = delete;

    static void setLogger(std::shared_ptr<NUVDTHostLogger> logger);
    static std::shared_ptr<NUVDTHostLogger> logger();
    // Hands the line to the logger; without one, does nothing.
    static void logMessageWithLevel(std::int64_t level, const char* file, const char* function,
                                    std::int32_t line, const std::string& message) noexcept;
    // True when a logger is set (so that a line need not be formatted).
    static bool hasLogger() noexcept;
};

namespace detail {
// Formats with fmt syntax; a bad format or argument gives the format itself.
template <class... Args>
std::string formatLogLine(fmt::format_string<Args...> format, Args&&... args) noexcept {
    try {
        return fmt::format(format, std::forward<Args>(args)...);
    } catch (...) {
        const fmt::string_view text = format;
        return std::string(text.data(), text.size());
    }
}
}  // namespace detail

}  // namespace nuv

// NUVDT_LOG(level, "format {}", args...): one line to the host's logger.
#define NUVDT_LOG(level, ...)                                                                        \
    do {                                                                                             \
        if (::nuv::NUVDTLogger::hasLogger())                                                         \
            ::nuv::NUVDTLogger::logMessageWithLevel((level), __FILE__, __func__, __LINE__,           \
                                                    ::nuv::detail::formatLogLine(__VA_ARGS__));      \
    } while (0)
