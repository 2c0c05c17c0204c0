#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "Lirvane/EditingServices.h"
#include "Lirvane/SaveQuiet.h"
#include "Lirvane/WorkingFolderRemoval.h"

namespace nuv {

// Keeps Nuv Edit's working folder in order across launches: at start-up and
// every six hours it walks the documents folders of all file ids, moves token
// fields still kept in a control record into the token record, removes
// entries a desktop save gave up and entries not modified for longer than
// the retention period, and uploads every other changed working copy and
// gives it a fresh save watcher. An entry expires when nothing in its folder,
// at any depth, was modified within the retention period. Entries go by
// WorkingFolderRemoval, holding the file id's lock and deciding again under
// it (an entry opened meanwhile stays): every file whose content never
// reached the service goes to the desktop first, and a folder that a killed
// run left aside is finished at the next scan. The user is told at every scan
// where a folder kept aside is and why.
class NUVCacheFileScanner {
public:
    using Clock = std::chrono::system_clock;
    static constexpr std::chrono::seconds kScanInterval{21600};

    // Files of a folder about to go are waited for by `quietRule`.
    explicit NUVCacheFileScanner(EditingServices services = {}, SaveQuietRule quietRule = {});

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
    // Removes the documents folder of `fileId` (rescuing its unsent files),
    // then its record, token and watcher, unless `stillGoes`, asked under the
    // file id's lock, says it was opened meanwhile; false when it stays.
    bool removeEntry(const std::string& fileId, const WorkingFolderRemoval::StillGoes& stillGoes);
    // Tells the user which files went to the desktop, and where a folder is
    // kept and why.
    void report(const WorkingFolderOutcome& outcome);

    EditingServices services_;
    SaveQuietRule quietRule_;
    // The removal of the scan running (one run lock for all its entries).
    WorkingFolderRemoval* removal_ = nullptr;
};

}  // namespace nuv
