#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace nuv {

// One log statement as the logging facility receives it.
struct LogMessage {
    std::int32_t flag = 0;    // the statement's level flag
    std::int32_t level = 0;   // the mask the statement passed
    std::int32_t context = 0;
    const char* file = "";
    const char* function = "";
    int line = 0;
    std::chrono::system_clock::time_point timestamp;
    std::optional<std::uint64_t> threadId;  // none when unknown
    std::string text;
};

}  // namespace nuv
