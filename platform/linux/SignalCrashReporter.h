#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/CrashReporter.h"

namespace nuv {

// Our own crash reporter. install() puts handlers for SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGABRT and SIGTRAP on an alternate signal stack (each thread has
// its own: prepareThreadForCrashReports()). When one of them arrives, the handler writes, with async-signal-safe
// calls only, a report "<application>_<yyyyMMdd-HHmmss>_<pid>.crash" into the
// reports folder (first under a ".tmp" name, then renamed, so a reader never
// sees half a report), then restores the signal's default action so the
// process still dies of it.
//
// A report is text: header lines "Key: value" up to the line "Backtrace:",
// then the frames:
//
//   Nuv Crash Report
//   Application: Nuv Edit
//   Process: 4242
//   Timestamp: 1718000000.123        (seconds since 1970, milliseconds)
//   Date: 2024-06-10 06:13:20.123 UTC
//   Signal: 11 (SIGSEGV)
//   Code: 1
//   Address: 0x0
//   Backtrace:
//   ...
//
// The handlers are process-wide: a later install() (by any object) replaces
// the application name and folder of an earlier one.
class SignalCrashReporter final : public CrashReporter {
public:
    explicit SignalCrashReporter(std::filesystem::path reportsFolder);

    bool install(std::string_view applicationName, Error* error = nullptr) override;
    CrashReports reports(const std::vector<std::string>& applicationNames, Date since) override;

    const std::filesystem::path& reportsFolder() const { return folder_; }

    // What a program's main() calls: a reporter on the crash-report folder of
    // Platform::folders(), installed for `applicationName` (the program's
    // executable name, "Nuv Edit") and put into the Platform registry as the
    // program's CrashReporter. Null (with `error` filled) when it cannot be
    // installed.
    static std::shared_ptr<SignalCrashReporter> installForRunningProgram(
        std::string_view applicationName, Error* error = nullptr);

    // The report a file's text holds; nothing when it lacks the application
    // or the timestamp line.
    static std::optional<CrashReport> parseReport(std::string_view text);

private:
    std::filesystem::path folder_;
};

}  // namespace nuv
