#pragma once

#include "Lirvane/Shell/ShellTables.h"

namespace nuv {

// Nuv Edit's application delegate, as the editing workflow reaches it from any
// thread: the table of save watchers and the list of files being processed.
// Both exist, empty, from the first call on and live until the process ends.
class LirvaneAppDelegate {
public:
    static LirvaneAppDelegate& shared();

    LirvaneAppDelegate(const LirvaneAppDelegate&) = delete;
    LirvaneAppDelegate& operator=(const LirvaneAppDelegate&) = delete;

    DirectoryWatcherTable& directoryWatchers() { return directoryWatchers_; }
    ProcessingFileList& currentlyProcessingFiles() { return currentlyProcessingFiles_; }

    // Termination: every save watcher is released, which stops its stream.
    void applicationWillTerminate() { directoryWatchers_.removeAllWatchers(); }

private:
    LirvaneAppDelegate() = default;

    DirectoryWatcherTable directoryWatchers_;
    ProcessingFileList currentlyProcessingFiles_;
};

}  // namespace nuv
