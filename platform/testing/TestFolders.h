#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/linux/XdgFolders.h"

namespace nuv::testing {

// A temporary folder removed with everything in it when the object goes.
class TemporaryDirectory {
public:
    explicit TemporaryDirectory(const std::string& prefix = "nuv");
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// XDG folders rooted at `root`: home at root/home with the usual XDG folders
// below it, any-user preferences under root/etc/xdg and the system-wide
// folders under root/opt/Nuv. Nothing is created on disk.
std::shared_ptr<XdgFolders> makeTestFolders(const std::filesystem::path& root);

}  // namespace nuv::testing
