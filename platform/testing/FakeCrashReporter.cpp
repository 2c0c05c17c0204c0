/*
 * An in-memory crash reporter; one mutex guards the stored reports, the recorded queries and
 * installs, and the query hook.
 */
#include "platform/testing/FakeCrashReporter.h"

#include <algorithm>

namespace nuv {

bool FakeCrashReporter::install(std::string_view applicationName, Error*) {
    std::lock_guard lock(mutex_);
    // Every install succeeds, and each call is kept, repeated names included.
    installed_.emplace_back(applicationName);
    return true;
}

CrashReports FakeCrashReporter::reports(const std::vector<std::string>& applicationNames, Date since) {
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        queries_.push_back({applicationNames, since});
        // The hook is copied here and run outside the lock, so it may call addReport or other
        // members without deadlocking.
        hook = onQuery_;
    }
    if (hook) hook();
    std::lock_guard lock(mutex_);
    CrashReports found;
    for (const auto& [id, report] : stored_) {
        const bool named = std::find(applicationNames.begin(), applicationNames.end(),
                                     report.applicationName) != applicationNames.end();
        // Strictly newer than `since`: a report dated exactly at it is left out.
        if (named && report.crashDate > since) found.emplace(id, report);
    }
    return found;
}

void FakeCrashReporter::addReport(std::string identifier, CrashReport report) {
    std::lock_guard lock(mutex_);
    // A report under an existing identifier replaces the old one.
    stored_.insert_or_assign(std::move(identifier), std::move(report));
}

void FakeCrashReporter::setOnQuery(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    onQuery_ = std::move(hook);
}

std::vector<FakeCrashReporter::Query> FakeCrashReporter::queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
}

std::vector<std::string> FakeCrashReporter::installedNames() const {
    std::lock_guard lock(mutex_);
    return installed_;
}

}  // namespace nuv
