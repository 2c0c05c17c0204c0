#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nuv-device-trust/Classes/Mac/NUVSystemLocations.h"
#include "nuv-device-trust/Classes/Shared/NUVPostureCheckItem.h"

namespace nuv {

// The file systems' encryption: the file systems mounted at "/" and "/home"
// and the one holding the user's home folder, each looked at once, must all
// lie on encrypted block devices.
class NUV_DT_EXPORT NUVFileVaultEncryptionCheck final {
public:
    NUVFileVaultEncryptionCheck(NUVSystemLocations locations, std::filesystem::path homeFolder);
    // Never reports an error.
    bool allInternalOrBootVolumesEncrypted();

private:
    NUVSystemLocations locations_;
    std::filesystem::path homeFolder_;
};

// The state file of an outside full-disk-encryption product: passes when
// each part of its "encryptionState" is 1.
class NUV_DT_EXPORT NUVCheckpointEncryptionCheck final {
public:
    explicit NUVCheckpointEncryptionCheck(std::filesystem::path statusFile);
    bool isCheckpointEncryptionEnabled(Error* error);

private:
    std::filesystem::path statusFile_;
};

// "fullDiskEncryption": the file systems' encryption, else the state file.
class NUV_DT_EXPORT NUVDiskEncryptionCheck final : public NUVPostureCheckItem {
public:
    // The user's home folder, and the state file (under the system Library
    // folder: "Application Support/Checkpoint/FDE/fdeencstatus.plist").
    NUVDiskEncryptionCheck(std::filesystem::path homeFolder, std::filesystem::path statusFile,
                           NUVSystemLocations locations = {});

    bool runCheckWithParameters(const nlohmann::json& parameters, Error* error) override;

private:
    bool run(Error* error);

    std::filesystem::path homeFolder_;
    std::filesystem::path statusFile_;
    NUVSystemLocations locations_;
};

// The state file under a system Library folder.
std::filesystem::path checkpointStatusFile(const std::filesystem::path& systemLibrary);

// One line of /proc/self/mountinfo.
struct NUVMountInfoLine {
    std::string device;       // "major:minor"
    std::string mountPoint;   // unescaped
    std::string fileSystem;   // "ext4", "btrfs", "overlay"
    std::string source;       // "/dev/mapper/root", "overlay"
};
std::vector<NUVMountInfoLine> parseMountInfo(const std::string& text);
// The line of the file system that holds `path`: the last line whose mount
// point is the longest that contains it.
const NUVMountInfoLine* mountHolding(const std::vector<NUVMountInfoLine>& mounts, const std::string& path);
// True when the numeric text's value is exactly 1 ("1", "01", " +1"); its
// digits may be of any length.
bool leadingIntegerIsOne(std::string_view part);

}  // namespace nuv
