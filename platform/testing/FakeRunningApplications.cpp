/*
 * Scripts the system's list of running applications for tests. Entries pair an application with a
 * finished-launching flag and keep the order they were added in. Queries read the list,
 * termination calls record process identifiers, and forced ends remove entries unless the process
 * was marked to survive them. openApplication answers with a set LaunchOutput and runs an optional
 * callback, while launchApplication fails with a set error; each keeps its own log. One mutex
 * guards every field, and the callback runs after the lock is released.
 */
#include "platform/testing/FakeRunningApplications.h"

#include <algorithm>
#include <utility>

namespace nuv::testing {

void FakeRunningApplications::add(RunningApplication application, bool finishedLaunching) {
    std::lock_guard lock(mutex_);
    entries_.push_back({std::move(application), finishedLaunching});
}

void FakeRunningApplications::setFinishedLaunching(int processIdentifier, bool finished) {
    std::lock_guard lock(mutex_);
    // Every entry with that process identifier changes, not only the first; an unknown identifier
    // changes nothing.
    for (auto& entry : entries_)
        if (entry.application.processIdentifier == processIdentifier) entry.finished = finished;
}

void FakeRunningApplications::removeAll() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

void FakeRunningApplications::setLaunchOutput(LaunchOutput output) {
    std::lock_guard lock(mutex_);
    launchOutput_ = std::move(output);
}

std::vector<int> FakeRunningApplications::terminated() const {
    std::lock_guard lock(mutex_);
    return terminated_;
}

std::vector<std::filesystem::path> FakeRunningApplications::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

int FakeRunningApplications::listings() const {
    std::lock_guard lock(mutex_);
    return listings_;
}

std::optional<RunningApplication> FakeRunningApplications::applicationOwningBundleIdentifier(
    const std::string& bundleIdentifier) {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_)
        if (entry.finished && !bundleIdentifier.empty() && entry.application.bundleIdentifier == bundleIdentifier)
            return entry.application;
    return std::nullopt;
}

std::vector<RunningApplication> FakeRunningApplications::runningApplications() {
    std::lock_guard lock(mutex_);
    // Counts calls rather than applications, so a test can check how often the whole list was
    // fetched.
    ++listings_;
    std::vector<RunningApplication> out;
    // Entries still launching are listed too.
    for (const auto& entry : entries_) out.push_back(entry.application);
    return out;
}

std::vector<RunningApplication> FakeRunningApplications::runningApplicationsWithBundleIdentifier(
    const std::string& bundleIdentifier) {
    std::lock_guard lock(mutex_);
    std::vector<RunningApplication> finished, starting;
    for (const auto& entry : entries_) {
        // Unlike the owner lookup, an empty identifier here does match entries whose identifier is
        // empty.
        if (entry.application.bundleIdentifier != bundleIdentifier) continue;
        (entry.finished ? finished : starting).push_back(entry.application);
    }
    // Finished entries come first, then starting ones, each group in added order: adding A
    // (starting), B (finished) and C (finished) yields B, C, A.
    finished.insert(finished.end(), starting.begin(), starting.end());
    return finished;
}

bool FakeRunningApplications::isFinishedLaunching(const RunningApplication& application) {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_)
        if (entry.application.processIdentifier == application.processIdentifier) return entry.finished;
    return false;
}

bool FakeRunningApplications::terminate(const RunningApplication& application) {
    std::lock_guard lock(mutex_);
    // Recorded even when the application is no longer listed, and the entry stays in the list
    // either way; the result says only whether it was listed.
    terminated_.push_back(application.processIdentifier);
    // Like the real thing: an application that is no longer listed is not asked.
    for (const auto& entry : entries_)
        if (entry.application.processIdentifier == application.processIdentifier) return true;
    return false;
}

std::vector<int> FakeRunningApplications::forceTerminated() const {
    std::lock_guard lock(mutex_);
    return forceTerminated_;
}

void FakeRunningApplications::outlivesForcedEnd(int processIdentifier) {
    std::lock_guard lock(mutex_);
    unkillable_.push_back(processIdentifier);
}

bool FakeRunningApplications::forceTerminate(const RunningApplication& application) {
    std::lock_guard lock(mutex_);
    forceTerminated_.push_back(application.processIdentifier);
    // A process marked by outlivesForcedEnd reports success yet stays listed.
    if (std::find(unkillable_.begin(), unkillable_.end(), application.processIdentifier) != unkillable_.end())
        return true;
    const auto before = entries_.size();
    // Removes every entry with that process identifier; the result is false when none was listed.
    std::erase_if(entries_, [&](const Entry& entry) {
        return entry.application.processIdentifier == application.processIdentifier;
    });
    return entries_.size() != before;
}

LaunchOutput FakeRunningApplications::openApplication(const std::filesystem::path& bundlePath) {
    std::function<void(const std::filesystem::path&)> onOpen;
    LaunchOutput output;
    {
        std::lock_guard lock(mutex_);
        opened_.push_back(bundlePath);
        onOpen = onOpen_;
        // The callback and output are copied under the lock, and the callback runs unlocked before
        // the output is returned, so it can call back into this object without deadlocking.
        output = launchOutput_;
    }
    if (onOpen) onOpen(bundlePath);
    return output;
}

void FakeRunningApplications::setOnOpen(std::function<void(const std::filesystem::path&)> onOpen) {
    std::lock_guard lock(mutex_);
    onOpen_ = std::move(onOpen);
}

std::vector<FakeRunningApplications::Launch> FakeRunningApplications::launched() const {
    std::lock_guard lock(mutex_);
    return launched_;
}

void FakeRunningApplications::failLaunches(Error error) {
    std::lock_guard lock(mutex_);
    launchError_ = std::move(error);
}

bool FakeRunningApplications::launchApplication(const std::filesystem::path& bundlePath,
                                                const std::vector<std::string>& arguments, Error* error) {
    std::lock_guard lock(mutex_);
    // The set error is checked first, so failed launches are never recorded in launched().
    if (launchError_) return Error::report(error, *launchError_);
    launched_.push_back({bundlePath, arguments});
    return true;
}

}  // namespace nuv::testing
