#pragma once

#include <cstdint>
#include <string>

namespace nuv {

// Times the block it lives in: when it goes, and the process-wide level
// includes debug, it logs "<description> finished in <seconds> seconds".
// Ticks are those of the monotonic clock.
class CodeBlockTimer {
public:
    explicit CodeBlockTimer(std::string description = "Block");
    ~CodeBlockTimer();

    CodeBlockTimer(const CodeBlockTimer&) = delete;
    CodeBlockTimer& operator=(const CodeBlockTimer&) = delete;

    static double clockTicksToSeconds(std::uint64_t ticks);

private:
    static std::uint64_t now();

    std::uint64_t startTime_;
    std::uint64_t endTime_ = 0;
    std::string description_;
};

}  // namespace nuv
