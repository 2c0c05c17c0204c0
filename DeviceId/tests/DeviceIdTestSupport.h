/*
 * Test doubles for the device-identifier code: a logger that keeps each line as text, a metrics
 * sink that keeps each report with the path it names, and a helper for per-process semaphore
 * names.
 */
#pragma once

#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "DeviceId/DeviceIdLogger.h"
#include "DeviceId/DeviceIdMetrics.h"

namespace nuv::deviceidtest {

// Keeps every line as "<level> <function>: <message>".
class RecordingLogger final : public DeviceIdLogger {
public:
    // The two unnamed middle arguments are dropped, so lines match no matter where the log call
    // sits.
    void info(std::string_view m, std::string_view, std::int32_t, std::string_view f) override {
        add("info", f, m);
    }
    void error(std::string_view m, std::string_view, std::int32_t, std::string_view f) override {
        add("error", f, m);
    }
    void warn(std::string_view m, std::string_view, std::int32_t, std::string_view f) override {
        add("warn", f, m);
    }
    void debug(std::string_view m, std::string_view, std::int32_t, std::string_view f) override {
        add("debug", f, m);
    }
    // Returns a copy taken under the lock, so callers can iterate while other threads keep
    // logging.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool has(const std::string& line) const {
        // Whole-line equality; a prefix does not match.
        for (const auto& l : lines())
            if (l == line) return true;
        return false;
    }

private:
    void add(const char* level, std::string_view function, std::string_view message) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::string(level) + " " + std::string(function) + ": " +
                         std::string(message));
    }
    // Mutable so the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Keeps every report as "New", "Changed:<old>", "Error:<text>" or "Newer".
class RecordingMetrics final : public DeviceIdMetrics {
public:
    void recordNewDeviceIdCreatedWithFilePath(const std::string& path) override {
        add("New", path);
    }
    void recordDeviceIdChangedWithOldDeviceId(const std::string& old, const std::string& path) override {
        add("Changed:" + old, path);
    }
    void recordDeviceIdGeneratorErrorWithErrorInfo(const std::string& info,
                                                   const std::string& path) override {
        add("Error:" + info, path);
    }
    void recordCheckSkippedNewerVersionFoundWithFilePath(const std::string& path) override {
        add("Newer", path);
    }
    // events and paths grow together, so the same index gives a report and its path. Unlike the
    // logger, this double takes no lock.
    std::vector<std::string> events;
    std::vector<std::string> paths;

private:
    void add(std::string event, const std::string& path) {
        events.push_back(std::move(event));
        paths.push_back(path);
    }
};

// A semaphore name of this test process alone.
inline std::string uniqueSemaphoreName(const std::string& tag) {
    // The process id keeps concurrently running test binaries apart; within one process the same
    // tag always gives the same name.
    return "/NuvDeviceIdTest-" + tag + "-" + std::to_string(::getpid());
}

}  // namespace nuv::deviceidtest
