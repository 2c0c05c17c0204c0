/*
 * Records every log line with its level under a mutex, so tests can inspect what the collector's
 * thread logged. levelOf and has search those lines by substring, with -100 meaning no line
 * matched.
 */
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "metrics/LogHelper.h"

namespace nuv::testing {

class RecordingLogHelper final : public LogHelper {
public:
    void logWithLevel(std::int32_t level, const std::string& message) override {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(level, message);
    }
    std::vector<std::pair<std::int32_t, std::string>> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The level of the first line containing `part`, or -100 when none does.
    std::int32_t levelOf(const std::string& part) const {
        std::lock_guard lock(mutex_);
        for (const auto& [level, text] : lines_) {
            if (text.find(part) != std::string::npos) return level;
        }
        return -100;
    }
    bool has(const std::string& part) const { return levelOf(part) != -100; }

private:
    // Mutable so the const readers can lock it; lines() returns a copy made under the lock.
    mutable std::mutex mutex_;
    std::vector<std::pair<std::int32_t, std::string>> lines_;
};

}  // namespace nuv::testing
