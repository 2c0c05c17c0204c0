#include "NVInterruptedUpdate.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>
#include <thread>

#include "NVExtensionRegistration.h"
#include "platform/FileIO.h"

namespace nuv {
namespace fs = std::filesystem;

namespace {

// The installer's temporaries: ".<target name>.nuv-install-<random>".
constexpr std::string_view kTemporaryMarker = ".nuv-install-";

bool isTemporaryName(const std::string& name) {
    return name.size() > 1 && name[0] == '.' && name.find(kTemporaryMarker) != std::string::npos;
}

bool itemExists(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

std::string errorText(int e) { return std::strerror(e); }

fs::path temporarySibling(const fs::path& target) {
    static std::mt19937_64 generator{std::random_device{}()};
    static const char digits[] = "0123456789abcdef";
    std::string suffix;
    auto n = generator();
    for (int i = 0; i < 12; ++i, n >>= 4) suffix.push_back(digits[n & 15]);
    return target.parent_path() / ("." + target.filename().string() + std::string(kTemporaryMarker) + suffix);
}

// The entries of a folder whose names pass `keep`, in name order.
std::vector<fs::path> entriesOf(const fs::path& folder, bool (*keep)(const fs::path&)) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (keep(it->path())) found.push_back(it->path());
    std::sort(found.begin(), found.end());
    return found;
}

bool isTemporary(const fs::path& path) { return isTemporaryName(path.filename().string()); }
bool isKeptApplication(const fs::path& path) {
    return path.extension() == ".app" && !isTemporaryName(path.filename().string());
}

}  // namespace

NVInterruptedUpdateOutcome finishInterruptedUpdate(const fs::path& installFolder,
                                                   const std::function<bool(NVInterruptedUpdateOutcome&)>& registerExtension,
                                                   std::chrono::milliseconds patience) {
    using Kind = NVInterruptedUpdateOutcome::Kind;
    NVInterruptedUpdateOutcome outcome;
    const fs::path rollback = installFolder / "rollback";
    if (installFolder.empty()) return outcome;
    const bool markedOff = isExtensionMarkedOff(installFolder);
    if (!itemExists(rollback) && !markedOff) return outcome;
    // Registers the extension; one whose registration was written needs no
    // marker any more. False when it was not written.
    auto registered = [&] {
        if (!registerExtension || !registerExtension(outcome)) return false;
        if (const int e = clearExtensionOffMarker(installFolder); e != 0)
            outcome.notes.push_back("cannot remove " + extensionOffMarkerPath(installFolder).string() + ": " +
                                    errorText(e));
        return true;
    };

    // The installer holds this lock for its whole run; holding it here keeps
    // one from starting meanwhile.
    const fs::path lockPath = installerRunLockPath(installFolder);
    const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0) {
        outcome.kind = Kind::Failed;
        outcome.notes.push_back("cannot open " + lockPath.string() + ": " + errorText(errno));
        return outcome;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{lock};
    if (!itemExists(rollback)) {
        // Only the extension was left off. A holder of the lock (an
        // installer at work) registers it itself.
        if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
            outcome.kind = Kind::InstallerRuns;
            return outcome;
        }
        registered();
        return outcome;
    }
    // Another holder is finishing or carrying out the update: its bundles
    // are being renamed. Waiting for it (polling, so that a folder it has
    // made whole ends the wait at once) leaves nothing half-way to start.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR && errno != EWOULDBLOCK) {
            outcome.kind = Kind::Failed;
            outcome.notes.push_back("cannot lock " + lockPath.string() + ": " + errorText(errno));
            return outcome;
        }
        if (!itemExists(rollback)) return outcome;  // finished by the holder
        if (std::chrono::steady_clock::now() >= deadline) {
            outcome.kind = Kind::InstallerRuns;
            return outcome;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!itemExists(rollback)) {  // finished while we waited
        if (isExtensionMarkedOff(installFolder)) registered();
        return outcome;
    }

    bool failed = false;
    auto removeNoted = [&](const fs::path& item, const char* what) {
        if (const int e = removeTree(item); e != 0) {
            failed = true;
            outcome.notes.push_back(std::string("cannot remove ") + what + " " + item.string() + ": " + errorText(e));
        } else {
            outcome.notes.push_back(std::string("removed ") + what + " " + item.string());
        }
    };
    for (const fs::path& folder : {installFolder, rollback})
        for (const fs::path& temporary : entriesOf(folder, isTemporary)) removeNoted(temporary, "the leftover");

    const std::vector<fs::path> kept = entriesOf(rollback, isKeptApplication);
    bool complete = true;
    for (const fs::path& item : kept) complete = complete && itemExists(installFolder / item.filename());

    if (complete) {
        // The new suite was whole: what the update kept goes.
        for (const fs::path& item : kept) removeNoted(item, "the previous");
        outcome.kind = Kind::FinishedUpdate;
    } else {
        // Cut short half-way: the previous suite goes back whole. A new
        // application leaves its place in one rename before it is deleted,
        // so a kill in between leaves a temporary, never half a bundle.
        for (const fs::path& item : kept) {
            const fs::path place = installFolder / item.filename();
            if (itemExists(place)) {
                const fs::path aside = temporarySibling(place);
                if (const int e = moveExclusively(place, aside); e != 0) {
                    failed = true;
                    outcome.notes.push_back("cannot move " + place.string() + " aside: " + errorText(e));
                    continue;
                }
                removeNoted(aside, "the newer");
            }
            if (const int e = moveExclusively(item, place); e != 0) {
                failed = true;
                outcome.notes.push_back("cannot restore " + place.string() + ": " + errorText(e));
            } else {
                outcome.notes.push_back("restored " + place.string());
            }
        }
        outcome.kind = Kind::RolledBack;
    }
    if (failed) {
        outcome.kind = Kind::Failed;
        return outcome;
    }
    // The suite is whole: its extension is registered before the folder
    // that tells of the interrupted update goes. Only an empty folder goes:
    // anything else in it is kept for the installer's next run.
    registered();
    std::error_code ec;
    fs::remove(rollback, ec);
    return outcome;
}

}  // namespace nuv
