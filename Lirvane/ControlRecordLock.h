#pragma once

#include <filesystem>
#include <mutex>
#include <string_view>

#include "platform/FileIO.h"

namespace nuv {

// Holds a file id's control record for one read-modify-write: a mutex of this
// process, and an exclusive flock of "fileinfo.plist.lock" in the control
// folder, which other processes take too. Without a control folder only the
// process's own mutex is held (nothing is created).
class ControlRecordLock {
public:
    ControlRecordLock(std::string_view fileId, const std::filesystem::path& controlFolder);
    ~ControlRecordLock();
    ControlRecordLock(const ControlRecordLock&) = delete;
    ControlRecordLock& operator=(const ControlRecordLock&) = delete;

private:
    std::unique_lock<std::mutex> inProcess_;
    UniqueFd fd_;
};

}  // namespace nuv
