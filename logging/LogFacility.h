#pragma once

#include <spdlog/sinks/sink.h>

#include <filesystem>
#include <memory>
#include <string_view>

#include "logging/LogMessage.h"

namespace nuv {

struct Error;

// The logging facility behind every log statement: it hands each message to
// its sinks on a writer thread of its own, in the order the statements ran.
// A synchronous message (error lines) is written, with everything queued
// before it, and the sinks flushed, before deliver() returns. Other messages
// are written in batches, a few milliseconds after they were delivered: a
// statement costs its thread no wake-up of the writer while one is under way.
class LogFacility {
public:
    static LogFacility& shared();

    void deliver(LogMessage&& message, bool synchronous);
    // The same for a statement whose text lies elsewhere (`message.text` is
    // not read); the text is copied into the queue's own buffer.
    void deliver(const LogMessage& message, std::string_view text, bool synchronous);

    void addSink(std::shared_ptr<spdlog::sinks::sink> sink);
    void removeAllSinks();
    bool hasSinks() const;

    // Waits until every message delivered so far is written, then flushes the sinks.
    void flush();

    LogFacility(const LogFacility&) = delete;
    LogFacility& operator=(const LogFacility&) = delete;
    ~LogFacility();

private:
    LogFacility();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Sizes of every program's rolling log.
inline constexpr std::size_t LogFileMaximumSize = 1024 * 1024;  // 1 MiB a file
inline constexpr std::size_t LogFilesKept = 5;                   // the current one and four rolled

// The folder a program logs into: "<Logs>/Nuv/<logFolderName>", e.g.
// "Nuv Edit" or "Nuv Local Com Server".
std::filesystem::path logFolderFor(std::string_view logFolderName);

// A rolling file sink "<folder>/<fileName>.log" (at most LogFileMaximumSize a
// file, LogFilesKept files, rolled by size only) formatted by a new
// NVLogLevelFormatter. Makes the folder. Null when it cannot.
std::shared_ptr<spdlog::sinks::sink> makeLogFileSink(const std::filesystem::path& folder,
                                                     std::string_view fileName,
                                                     Error* error = nullptr);

// Gives the program its two sinks: a console sink in the facility's own line
// form and a rolling file sink "<logFolder>/<logFolderName>.log", rolled by
// size only, formatted by a new NVLogLevelFormatter. When the log folder cannot
// be made the program keeps its console sink and the call returns false.
bool setUpLogging(std::string_view logFolderName, Error* error = nullptr);

class NVLogLevelFormatter;

// What setUpLogging() added to the facility, for a program that keeps them.
struct ProgramLogSinks {
    std::shared_ptr<spdlog::sinks::sink> console;
    std::shared_ptr<spdlog::sinks::sink> file;               // null when the folder could not be made
    const NVLogLevelFormatter* fileFormatter = nullptr;      // owned by `file`
};

// setUpLogging(), handing back the sinks in `sinks`.
bool setUpLogging(std::string_view logFolderName, ProgramLogSinks* sinks, Error* error = nullptr);

}  // namespace nuv
