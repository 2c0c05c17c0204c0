#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "Lirvane/NUVLocalFileOperations.h"

namespace nuv {

// A control field of the file id when it holds a text.
inline std::optional<std::string> controlText(const NUVLocalFileOperations& ops, const std::string& fileId,
                                              const char* field) {
    const auto value = ops.readControl(fileId, field);
    if (!value || !value->string()) return std::nullopt;
    return *value->string();
}

// The modification date of the item at `path` itself (a link is not
// followed); nothing when it cannot be examined.
inline std::optional<std::chrono::system_clock::time_point> itemModificationDate(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace nuv
