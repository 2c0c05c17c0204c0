/*
 * A test sink that records each message spdlog hands it as its flag, recovered through
 * flagOfFacilityLevel, and its raw payload rather than a formatted line. base_sink calls sink_it_
 * with its mutex held, and lines() copies under that same mutex, so a test can read while the
 * writer thread appends.
 */
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <string>
#include <vector>

#include "logging/NVLogLevelFormatter.h"

namespace nuv::testing {

// A sink that keeps every line it is given, with its facility level.
class CapturingSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    struct Line {
        std::int32_t flag;
        std::string text;
    };

    // Returns a copy, so the caller reads it after the lock is released.
    std::vector<Line> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (auto& l : lines()) out.push_back(l.text);
        return out;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.push_back({flagOfFacilityLevel(msg.level), std::string(msg.payload.data(), msg.payload.size())});
    }
    // Nothing is buffered, so there is nothing to flush.
    void flush_() override {}

private:
    std::vector<Line> lines_;
};

}  // namespace nuv::testing
