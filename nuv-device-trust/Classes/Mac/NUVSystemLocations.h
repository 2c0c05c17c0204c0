#pragma once

#include <filesystem>

namespace nuv {

// Where the checks find the system: every file they read lies under `root`
// ("/" on a real system; tests move proc/, sys/ and etc/ elsewhere), and
// every tool they run is named by an absolute path, never looked up in PATH.
struct NUVSystemLocations {
    std::filesystem::path root = "/";
    std::filesystem::path nft = "/usr/sbin/nft";

    // `absolute` ("/etc/ufw/ufw.conf") under the root folder.
    std::filesystem::path under(const std::filesystem::path& absolute) const {
        return root / absolute.relative_path();
    }
};

}  // namespace nuv
