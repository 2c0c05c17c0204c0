#pragma once

// A system tree for the checks' tests: files under a temporary root folder,
// sysfs block devices linked the way the kernel links them, and a logger
// that keeps its lines.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "nuv-device-trust/Classes/Shared/NUVDTLogger.h"

namespace nuv::testing {

class SystemTree {
public:
    SystemTree() {
        char pattern[] = "/tmp/nuv-system-XXXXXX";
        if (!::mkdtemp(pattern)) std::abort();
        root_ = pattern;
        ::chmod(pattern, 0755);  // readable by the unprivileged child of some tests
    }
    ~SystemTree() { std::filesystem::remove_all(root_); }
    SystemTree(const SystemTree&) = delete;
    SystemTree& operator=(const SystemTree&) = delete;

    const std::filesystem::path& root() const { return root_; }

    std::filesystem::path write(const std::string& absolute, const std::string& text, unsigned mode = 0644) {
        const auto path = root_ / std::filesystem::path(absolute).relative_path();
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
        ::chmod(path.c_str(), mode);
        return path;
    }

    // A block device `name` with its number, as sysfs shows it: its folder
    // under devices/virtual/block, /sys/class/block/<name> and
    // /sys/dev/block/<number> linking to it, its dm/uuid and dm/name when
    // given, and slaves/ linking to the devices below it.
    void device(const std::string& name, const std::string& number, const std::string& dmUuid = {},
                const std::string& dmName = {}, const std::vector<std::string>& slaves = {}) {
        namespace fs = std::filesystem;
        const fs::path folder = root_ / "sys/devices/virtual/block" / name;
        fs::create_directories(folder);
        if (!dmUuid.empty()) write("/sys/devices/virtual/block/" + name + "/dm/uuid", dmUuid + "\n");
        if (!dmName.empty()) write("/sys/devices/virtual/block/" + name + "/dm/name", dmName + "\n");
        fs::create_directories(folder / "slaves");
        for (const auto& slave : slaves) fs::create_directory_symlink("../../" + slave, folder / "slaves" / slave);
        fs::create_directories(root_ / "sys/class/block");
        fs::create_directory_symlink("../../devices/virtual/block/" + name, root_ / "sys/class/block" / name);
        fs::create_directories(root_ / "sys/dev/block");
        fs::create_directory_symlink("../../devices/virtual/block/" + name, root_ / "sys/dev/block" / number);
    }

    // /proc/self/mountinfo from "number mount-point type source" lines.
    void mounts(const std::vector<std::vector<std::string>>& lines) {
        std::string text;
        int id = 20;
        for (const auto& l : lines) {
            text += std::to_string(id++) + " 1 " + l[0] + " / " + l[1] + " rw,relatime shared:1 - " + l[2] + " " +
                    l[3] + " rw\n";
        }
        write("/proc/self/mountinfo", text);
    }

private:
    std::filesystem::path root_;
};

class RecordingLogger final : public NUVDTHostLogger {
public:
    void logMessage(const std::string& message, std::int64_t level, const char*, const char*, std::int32_t) override {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(level, message);
    }
    bool has(std::int64_t level, const std::string& text) const {
        std::lock_guard lock(mutex_);
        for (const auto& [l, m] : lines_)
            if (l == level && m == text) return true;
        return false;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::int64_t, std::string>> lines_;
};

}  // namespace nuv::testing
