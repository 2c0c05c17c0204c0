#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "Lirvane/Nuv API/NUVCloudServices.h"
#include "Lirvane/SaveQuiet.h"

namespace nuv {

class DirectoryWatcherTable;
class FileSystemEventStreams;
class NUVAuthenticationManager;
class NUVAlertMessages;
class NUVEditApi;
class NUVFileManager;
class NUVLocalFileOperations;
class NUVUserNotifications;
class ProcessingFileList;

// What the editing workflow (downloads, save watchers, uploads, cache scans)
// runs on. A member left empty is the process's own: the shared instances,
// the application delegate's table of save watchers and list of files being
// processed, the registry's file-system event streams, a new NUVEditApi per
// workflow object, and the default-application opener and deny list (or the
// ones the program installs with setProcessDefaults()). Tests fill in theirs.
struct EditingServices {
    NUVLocalFileOperations* localFileOps = nullptr;
    NUVUserNotifications* userNotifications = nullptr;
    NUVAlertMessages* alertMessages = nullptr;
    NUVFileManager* fileManager = nullptr;
    DirectoryWatcherTable* directoryWatchers = nullptr;
    ProcessingFileList* processingFiles = nullptr;
    std::shared_ptr<FileSystemEventStreams> eventStreams;
    std::function<std::shared_ptr<NUVEditApi>()> makeEditApi;
    // Opens a working copy in the application registered for its extension;
    // the program's own alerts the user when no application opens it.
    std::function<void(const std::filesystem::path&)> launchFile;
    // Whether a file of this name (the stored file's whole name) is refused:
    // Denylist::isRefusedFileName.
    std::function<bool(const std::string&)> isRefusedFileName;
    // The cloud client's services and token manager, for the requests the
    // workflow builds itself (the file-manager extension's file operations);
    // resolved where they are used.
    NUVCloudServices cloudServices;
    NUVAuthenticationManager* authentication = nullptr;
    // How long a save rests before the save watcher and every round of an
    // upload take it.
    SaveQuietRule saveQuiet;
    // Called after the last look at a working copy, just before a download
    // takes its place (for tests: an editor's save lands there).
    std::function<void(const std::filesystem::path& workingCopy)> beforeWorkingCopyReplaced;

    EditingServices resolved() const;

    // Replaces the opener and deny list of the process.
    static void setProcessDefaults(std::function<void(const std::filesystem::path&)> launchFile,
                                   std::function<bool(const std::string&)> isRefusedFileName);
};

}  // namespace nuv
