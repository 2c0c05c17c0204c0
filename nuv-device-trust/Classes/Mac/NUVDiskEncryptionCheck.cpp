/*
 * Decides whether the disk is encrypted. The file systems holding "/", "/home" and the user's home
 * folder are found in mountinfo and mapped to sysfs block devices. A device counts as encrypted
 * when it is a dm-crypt device or is built only from encrypted devices. When that fails, a plist
 * state file is read and each comma-separated part of "encryptionState" must be 1. The combined
 * outcome and its error are computed once per document under "fullDiskEncryption".
 */
#include "nuv-device-trust/Classes/Mac/NUVDiskEncryptionCheck.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "nuv-device-trust/Classes/Shared/NUVDTLogger.h"
#include "nuv-device-trust/Classes/Shared/NUVPostureCheckError.h"
#include "platform/PropertyList.h"

namespace nuv {
namespace fs = std::filesystem;

namespace {

// Stacks of block devices deeper than this are not followed.
constexpr int kMaximumStackDepth = 16;
// mountinfo of a machine with very many mounts stays well below this.
constexpr std::size_t kMountInfoLimit = 16 * 1024 * 1024;

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string unescapeMountField(std::string_view field) {
    // For example, "a\040b" becomes "a b". A backslash not followed by three octal digits is kept
    // as it is.
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string_view digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string_view::npos) {
                out += static_cast<char>(((digits[0] - '0') << 6) | ((digits[1] - '0') << 3) | (digits[2] - '0'));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// Reads at most `limit` bytes (4096 unless given), so a longer file is silently cut short. The
// result is none when the file cannot be opened or a read error occurs; reaching end of file is
// normal.
std::optional<std::string> readSmallFile(const fs::path& path, std::size_t limit = 4096) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text;
    char buffer[8192];
    while (text.size() < limit && in) {
        in.read(buffer, static_cast<std::streamsize>(std::min(sizeof buffer, limit - text.size())));
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) return std::nullopt;
    return text;
}

// For example, "CRYPT-LUKS2-x\r\n" becomes "CRYPT-LUKS2-x".
std::string firstLine(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) line.pop_back();
    return line;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The block devices of the system under one root folder, as sysfs shows them.
class BlockDevices {
public:
    // If the root cannot be made canonical, root_ stays empty, every resolve fails, and every file
    // system counts as unencrypted.
    explicit BlockDevices(const NUVSystemLocations& locations) : locations_(locations) {
        std::error_code ec;
        root_ = fs::canonical(locations_.root, ec);
    }

    // The sysfs folder of the device a file system lies on; none when it has
    // no block device (overlay, tmpfs, network and pool file systems).
    std::optional<fs::path> deviceOf(const NUVMountInfoLine& mount) const {
        // /sys/dev/block/<major:minor> is a link to the device's folder.
        if (auto byNumber = resolve(locations_.under("/sys/dev/block") / mount.device)) return byNumber;
        // Numbers sysfs does not know (btrfs gives anonymous ones): the
        // device the source names.
        if (startsWith(mount.source, "/dev/mapper/")) {
            // Strips the 12 characters of "/dev/mapper/", then finds the block device whose
            // dm/name equals the rest.
            const std::string name = mount.source.substr(12);
            std::error_code ec;
            for (fs::directory_iterator it(locations_.under("/sys/class/block"), ec), end; !ec && it != end;
                 it.increment(ec)) {
                const auto dmName = readSmallFile(it->path() / "dm/name");
                if (dmName && firstLine(*dmName) == name) return resolve(it->path());
            }
            return std::nullopt;
        }
        if (startsWith(mount.source, "/dev/")) {
            const std::string name = mount.source.substr(5);
            // Only a single path component is accepted, so the lookup cannot leave
            // /sys/class/block.
            if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return std::nullopt;
            return resolve(locations_.under("/sys/class/block") / name);
        }
        return std::nullopt;
    }

    // Encrypted: a dm-crypt device (not one of its integrity or verity
    // layers), or a device built only on encrypted devices (LVM on LUKS).
    bool encrypted(const fs::path& device, int depth = 0) const {
        // Stacks deeper than the limit count as unencrypted.
        if (depth > kMaximumStackDepth) return false;
        if (const auto uuid = readSmallFile(device / "dm/uuid")) {
            const std::string text = firstLine(*uuid);
            if (startsWith(text, "CRYPT-") && !startsWith(text, "CRYPT-VERITY-") &&
                !startsWith(text, "CRYPT-INTEGRITY-") && !startsWith(text, "CRYPT-SUBDEV-"))
                return true;
        }
        std::error_code ec;
        bool any = false;
        // Every lower device must be encrypted. One that cannot be resolved, no "slaves" folder,
        // an empty folder, or an iteration error all give false. For example, an LVM volume whose
        // only slave has the uuid "CRYPT-LUKS2-..." is encrypted.
        for (fs::directory_iterator it(device / "slaves", ec), end; !ec && it != end; it.increment(ec)) {
            const auto below = resolve(it->path());
            if (!below || !encrypted(*below, depth + 1)) return false;
            any = true;
        }
        return any && !ec;
    }

private:
    // The real folder behind a sysfs link, when it stays under the root.
    std::optional<fs::path> resolve(const fs::path& path) const {
        // The match is by path components, so a root of "/r" does not accept "/rx/...". The target
        // must also be a directory.
        std::error_code ec;
        fs::path real = fs::canonical(path, ec);
        if (ec || root_.empty()) return std::nullopt;
        const auto [rootEnd, realAt] = std::mismatch(root_.begin(), root_.end(), real.begin(), real.end());
        if (rootEnd != root_.end()) return std::nullopt;
        if (!fs::is_directory(real, ec)) return std::nullopt;
        return real;
    }

    // A reference: BlockDevices must not outlive the locations it was built from.
    const NUVSystemLocations& locations_;
    fs::path root_;
};

// The cached result of one run, including the error it left.
struct DiskOutcome {
    bool passed = false;
    Error error;
};

}  // namespace

// Fields are split on whitespace, and escaped fields are unescaped afterwards. The line "29 1
// 253:0 / / rw,relatime shared:1 - ext4 /dev/mapper/root rw" gives device "253:0", mount point
// "/", the "-" at index 7, type "ext4" and source "/dev/mapper/root".
std::vector<NUVMountInfoLine> parseMountInfo(const std::string& text) {
    std::vector<NUVMountInfoLine> mounts;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;) words.push_back(std::move(word));
        // id parent major:minor root mount-point options [optional...] - type source super-options
        if (words.size() < 9) continue;
        // The optional fields start at index 6, so the "-" separator is searched for from there.
        std::size_t separator = 6;
        while (separator < words.size() && words[separator] != "-") ++separator;
        // A line without both a type and a source after "-" is skipped.
        if (separator + 2 >= words.size()) continue;
        NUVMountInfoLine mount;
        mount.device = words[2];
        mount.mountPoint = unescapeMountField(words[4]);
        mount.fileSystem = unescapeMountField(words[separator + 1]);
        mount.source = unescapeMountField(words[separator + 2]);
        mounts.push_back(std::move(mount));
    }
    return mounts;
}

const NUVMountInfoLine* mountHolding(const std::vector<NUVMountInfoLine>& mounts, const std::string& path) {
    const NUVMountInfoLine* best = nullptr;
    for (const auto& mount : mounts) {
        const std::string& point = mount.mountPoint;
        // The '/' check keeps "/home" from holding "/homework"; "/" holds every path.
        const bool holds = point == "/" || path == point ||
                           (path.size() > point.size() && startsWith(path, point) && path[point.size()] == '/');
        if (!holds) continue;
        // With ">=", a later line with an equally long mount point replaces an earlier one.
        if (!best || point.size() >= best->mountPoint.size()) best = &mount;
    }
    return best;
}

// Leading whitespace and one '+' are skipped and anything after the digits is ignored. So "1abc"
// and "001" pass, while "-1", "10", "0" and "" fail.
bool leadingIntegerIsOne(std::string_view part) {
    std::size_t i = 0;
    while (i < part.size() && (part[i] == ' ' || part[i] == '\t' || part[i] == '\n' || part[i] == '\r')) ++i;
    if (i < part.size() && part[i] == '+') ++i;
    const std::size_t start = i;
    while (i < part.size() && part[i] >= '0' && part[i] <= '9') ++i;
    std::string_view digits = part.substr(start, i - start);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    return digits == "1";
}

NUVFileVaultEncryptionCheck::NUVFileVaultEncryptionCheck(NUVSystemLocations locations, fs::path homeFolder)
    : locations_(std::move(locations)), homeFolder_(std::move(homeFolder)) {}

bool NUVFileVaultEncryptionCheck::allInternalOrBootVolumesEncrypted() {
    const auto text = readSmallFile(locations_.under("/proc/self/mountinfo"), kMountInfoLimit);
    const std::vector<NUVMountInfoLine> mounts = text ? parseMountInfo(*text) : std::vector<NUVMountInfoLine>{};
    // An unreadable or unparsable mountinfo fails the check.
    if (mounts.empty()) {
        NUVDT_LOG(3, "Failed to retrieve getmntinfo volumes list");
        return false;
    }
    for (const auto& mount : mounts) NUVDT_LOG(0, "Disk type '{}' mounted at: {}", mount.fileSystem, mount.mountPoint);

    // "/", "/home" and the user's home folder, each file system once.
    std::vector<const NUVMountInfoLine*> looked;
    // An empty or relative home folder is skipped.
    for (const std::string& path : {std::string("/"), std::string("/home"), homeFolder_.lexically_normal().string()}) {
        if (path.empty() || path.front() != '/') continue;
        const NUVMountInfoLine* mount = mountHolding(mounts, path);
        // Deduplicating by line means that when "/home" lies on the root file system, it is
        // checked only once.
        if (!mount || std::find(looked.begin(), looked.end(), mount) != looked.end()) continue;
        looked.push_back(mount);
    }
    if (looked.empty()) {
        NUVDT_LOG(3, "Failed to retrieve getmntinfo volumes list");
        return false;
    }

    const BlockDevices devices(locations_);
    bool verdict = true;
    for (const NUVMountInfoLine* mount : looked) {
        NUVDT_LOG(1, "Volume URL: {}", mount->mountPoint);
        const std::optional<fs::path> device = devices.deviceOf(*mount);
        // A file system on no block device holds the user's data all the
        // same: it counts, and is not encrypted.
        const bool encrypted = device && devices.encrypted(*device);
        NUVDT_LOG(1, "isEncryptedDisk?: {}", encrypted ? 1 : 0);
        // The loop goes on after a failure so every volume is logged.
        verdict = verdict && encrypted;
    }
    return verdict;
}

NUVCheckpointEncryptionCheck::NUVCheckpointEncryptionCheck(fs::path statusFile) : statusFile_(std::move(statusFile)) {}

bool NUVCheckpointEncryptionCheck::isCheckpointEncryptionEnabled(Error* error) {
    std::error_code ec;
    // A missing file fails without setting error.
    if (!fs::exists(statusFile_, ec)) {
        NUVDT_LOG(1, "Status file deosn't exist!");
        return false;
    }
    const std::optional<plist::Value> status = plist::readFile(statusFile_);
    const plist::Dictionary* dictionary = status ? status->dictionary() : nullptr;
    NUVDT_LOG(1, "Encryption status file: {}", status ? plist::toXml(*status) : std::string("(null)"));
    const plist::Value* state = dictionary ? plist::find(*dictionary, "encryptionState") : nullptr;
    // Only a non-dictionary or missing key sets error; a non-text value just fails.
    if (!state) {
        SetVodavivAvezeDaror(error, kNUVErrorStatusFileFormat,
                             "Checkpoint encryption status file was not in the expected format.");
        return false;
    }
    const std::string* text = state->string();
    if (!text) {
        NUVDT_LOG(3, "encryptionState is not text");
        return false;
    }
    // Splits on commas. For example, "1,1,0" fails at index 2, and "1," fails because its last
    // part is empty.
    std::size_t index = 0, start = 0;
    for (;;) {
        const std::size_t comma = text->find(',', start);
        if (!leadingIntegerIsOne(std::string_view(*text).substr(start, comma == std::string::npos ? std::string::npos : comma - start))) {
            NUVDT_LOG(1, "Index of failing individualDiskEncryptionState {}", index);
            return false;
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
        ++index;
    }
    return true;
}

fs::path checkpointStatusFile(const fs::path& systemLibrary) {
    return systemLibrary / "Application Support/Checkpoint/FDE/fdeencstatus.plist";
}

NUVDiskEncryptionCheck::NUVDiskEncryptionCheck(fs::path homeFolder, fs::path statusFile, NUVSystemLocations locations)
    : homeFolder_(std::move(homeFolder)), statusFile_(std::move(statusFile)), locations_(std::move(locations)) {}

bool NUVDiskEncryptionCheck::runCheckWithParameters(const nlohmann::json&, Error* error) {
    // The check runs once per document; later calls reuse the outcome and its error.
    const auto& outcome = documentSources().once<DiskOutcome>("fullDiskEncryption", [this] {
        DiskOutcome found;
        found.passed = run(&found.error);
        return found;
    });
    // The stored error is copied only when it holds one.
    if (hasPostureCheckError(&outcome.error) && error) *error = outcome.error;
    return outcome.passed;
}

bool NUVDiskEncryptionCheck::run(Error* error) {
    // On the real system the home folder is looked up by its real path
    // (a home under a linked folder lies on the link's target).
    fs::path home = homeFolder_;
    // Only on the real root are the home folder's links resolved; under another root the path is
    // used as given.
    if (locations_.root == "/" && !home.empty()) {
        std::error_code ec;
        if (fs::path real = fs::weakly_canonical(home, ec); !ec) home = std::move(real);
    }
    NUVFileVaultEncryptionCheck volumes(locations_, home);
    // A pass from the volumes check needs no state file.
    if (volumes.allInternalOrBootVolumesEncrypted()) {
        clearPostureCheckError(error);
        NUVDT_LOG(1, "Kind of disk encryption check passed: {}", "NUVFileVaultEncryptionCheck");
        return true;
    }
    NUVCheckpointEncryptionCheck statusCheck(statusFile_);
    if (statusCheck.isCheckpointEncryptionEnabled(error)) {
        // Clears anything the state file check may have set before it passed.
        clearPostureCheckError(error);
        NUVDT_LOG(1, "Kind of disk encryption check passed: {}", "NUVCheckpointEncryptionCheck");
        return true;
    }
    // error keeps whatever the state file check set, if anything.
    return false;
}

}  // namespace nuv
