#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

#include "Lirvane/NUVLocalFileOperations.h"

namespace nuv::testing {

// The working folder of `fileId` and everything in it, gone at once: how a
// test starts an entry afresh. The system itself removes working folders only
// through WorkingFolderRemoval, which deletes nothing its gate did not judge.
inline void removeDocumentFolderByFileId(const NUVLocalFileOperations& ops, std::string_view fileId) {
    if (const auto folder = ops.fileDocumentFolderPathByFileId(fileId)) {
        std::error_code ec;
        std::filesystem::remove_all(*folder, ec);
    }
}

}  // namespace nuv::testing
