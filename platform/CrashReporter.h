#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace nuv {

struct Error;

// One crash report: which application crashed, when, and the report's own text.
struct CrashReport {
    std::string applicationName;
    std::chrono::system_clock::time_point crashDate;
    std::string rawReport;
};

// Reports keyed by an identifier of the reporter's own (stable for one report).
using CrashReports = std::map<std::string, CrashReport>;

// The crash reporter: writes a report when the running program dies of a fatal
// signal, and answers the reports it has collected.
class CrashReporter {
public:
    using Date = std::chrono::system_clock::time_point;

    virtual ~CrashReporter() = default;

    // Installs the handlers for the running program, whose reports carry
    // `applicationName`. Call once, early, from the main thread. False (with
    // `error` filled) when the reports cannot be written.
    virtual bool install(std::string_view applicationName, Error* error = nullptr) = 0;

    // The reports of the named applications (exact names) whose crash date lies
    // strictly later than `since`. Empty when there are none or none can be read.
    virtual CrashReports reports(const std::vector<std::string>& applicationNames, Date since) = 0;
};

// Gives the calling thread a signal stack of its own for the crash handlers,
// so that a stack overflow on it is still reported (a signal stack belongs to
// one thread). install() does it for the installing thread; every other
// thread the suite starts calls it first thing. It may run before install()
// and more than once; a stack someone else set up is kept, and ours goes when
// the thread ends. False when none could be set up.
bool prepareThreadForCrashReports();

}  // namespace nuv
