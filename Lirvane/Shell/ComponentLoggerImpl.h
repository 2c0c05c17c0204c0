#pragma once

#include "Lirvane/Shell/ComponentLogger.h"

namespace nuv {

// Writes to the application's log, each operation gated by its level flag
// (error 1, warn 2, info 4, debug 8) against the process-wide level: one line
// "[<function>] - <message>"; the file and line are not printed.
class ComponentLoggerImpl final : public ComponentLogger {
public:
    using ComponentLogger::debug;
    using ComponentLogger::error;
    using ComponentLogger::info;
    using ComponentLogger::warn;

    void info(const std::string& message, const std::string& file, std::int32_t line,
              const std::string& function) override;
    void error(const std::string& message, const std::string& file, std::int32_t line,
               const std::string& function) override;
    void warn(const std::string& message, const std::string& file, std::int32_t line,
              const std::string& function) override;
    void debug(const std::string& message, const std::string& file, std::int32_t line,
               const std::string& function) override;
};

}  // namespace nuv
