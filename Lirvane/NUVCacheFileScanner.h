#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "Lirvane/EditingServices.h"

namespace nuv {

// Keeps Nuv Edit's working folder in order across launches: at start-up and
// every six hours it walks the documents folders of all file ids, moves token
// fields still kept in a control record into the token record, removes
// entries a desktop save gave up and entries not modified for longer than
// the retention period, and uploads every other changed working copy and
// gives it a fresh save watcher. Before an entry is removed, a working copy
// with content that never reached the service is copied to the desktop.
class NUVCacheFileScanner {
public:
    using Clock = std::chrono::system_clock;
    static constexpr std::chrono::seconds kScanInterval{21600};

    explicit NUVCacheFileScanner(EditingServices services = {});

    // One scan on a thread of its own; returns at once.
    void scanFileCache();
    // A scan every kScanInterval from the registry's run loop.
    void startTimer();
    void scanFilesInBackground();
    // One complete scan on the calling thread.
    void scanExistingFiles();
    void migrateDataFileToKeychain(const std::string& fileId);

    // The retention period in days: "DaysToKeepFilesInCache" of Nuv Edit's
    // defaults (rounded up in the "Prod" environment) when it lies between 0
    // and 7, otherwise 7.
    static float retentionPeriod();
    static float retentionPeriod(std::optional<double> daysToKeep, const std::string& environment);
    // Whole days between now and `modified`, in either direction.
    static long long ageInDays(Clock::time_point modified, Clock::time_point now = Clock::now());

private:
    void scanEntry(const std::string& fileId);
    // Copies a working copy whose content differs from its recorded SHA-1 to
    // the desktop and tells the user; false when such a copy could not be made.
    bool rescueUnsentEdits(const std::string& fileId);
    void removeEntry(const std::string& fileId);

    EditingServices services_;
};

}  // namespace nuv
