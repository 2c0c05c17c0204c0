#include "Lirvane/RemovalGate.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "Lirvane/SaveQuiet.h"

namespace nuv {
namespace {

// The part of the rule that needs no look at the processes.
bool stillAsChecked(const std::filesystem::path& item, const CheckedItem& checked) {
    struct stat info {};
    if (::lstat(item.c_str(), &info) != 0) return checked.isNothing() && (errno == ENOENT || errno == ENOTDIR);
    return !checked.isNothing() && S_ISREG(info.st_mode) && FileIdentity::of(info) == *checked.identity();
}

RemovalVerdict byWriter(OpenWriter writer) {
    switch (writer) {
        case OpenWriter::None: return RemovalVerdict::Allowed;
        case OpenWriter::Present: return RemovalVerdict::InUse;
        case OpenWriter::Unknown: break;
    }
    return RemovalVerdict::WriterUnknown;
}


// What a walk of removeJudged knows: the judged items by path, the bin its
// items pass through, and how it went.
struct JudgedWalk {
    explicit JudgedWalk(const RemovalBinPlace& place) : bin(place) {}

    std::unordered_map<std::string, const JudgedItem*> judged;
    std::function<void(const std::filesystem::path&)> beforeUnlink;
    RemovalBin bin;
    JudgedRemoval result;

    void fail(const std::filesystem::path& item, int error) {
        if (result.error != 0) return;
        result.error = error;
        result.failed = item;
    }
    // Whether the item seen as `now` is still what the gate allowed.
    bool allowed(const std::filesystem::path& item, const struct stat& now) const {
        const auto found = judged.find(item.native());
        if (found == judged.end()) return false;  // it appeared after the look
        const JudgedItem& judgedItem = *found->second;
        return judgedItem.verdict == RemovalVerdict::Allowed && (now.st_mode & S_IFMT) == judgedItem.type &&
               FileIdentity::of(now) == judgedItem.identity;
    }
};

// Unlinks `names` of the open folder `folder` (items that are no folders,
// which the gate allowed as the walk saw them; `paths` names them) through
// the walk's bin. There each is asked once more, as it is then: still what
// the gate allowed, and, for a file, held open for writing by no program.
// True for each that is gone.
std::vector<bool> unlinkAllowed(int folder, const std::vector<std::string>& names,
                                const std::vector<std::filesystem::path>& paths, JudgedWalk& walk) {
    std::vector<bool> gone(names.size(), false);
    if (names.empty()) return gone;
    const std::vector<RemovalBin::Result> results =
        walk.bin.unlinkEach(folder, names, [&](const std::vector<RemovalBin::Moved>& moved) {
            std::vector<ItemVerdict> verdicts(moved.size(), ItemVerdict::Changed);
            std::vector<std::filesystem::path> files;
            std::vector<std::size_t> at;
            for (std::size_t k = 0; k < moved.size(); ++k) {
                if (!walk.allowed(paths[moved[k].index], moved[k].info)) continue;
                if (!S_ISREG(moved[k].info.st_mode)) {
                    verdicts[k] = ItemVerdict::Removable;  // a link or a special file holds no save
                    continue;
                }
                files.push_back(moved[k].path);
                at.push_back(k);
            }
            const std::vector<OpenWriter> writers = probeOpenWriters(files);
            for (std::size_t j = 0; j < at.size(); ++j) verdicts[at[j]] = asItemVerdict(byWriter(writers[j]));
            return verdicts;
        });
    for (std::size_t i = 0; i < names.size(); ++i) {
        switch (results[i].outcome) {
            case RemovalBin::Outcome::Unlinked:
            case RemovalBin::Outcome::Gone:
                gone[i] = true;
                break;
            case RemovalBin::Outcome::Back:  // the next look finds it at its name
                break;
            case RemovalBin::Outcome::InBin:
                if (results[i].error != 0) walk.fail(paths[i], results[i].error);
                break;
            case RemovalBin::Outcome::Failed:
                walk.fail(paths[i], results[i].error);
                break;
        }
    }
    return gone;
}

// Removes what the gate allowed in the open folder `folder` (at `path`), then
// each folder below it that is empty then.
void removeJudgedIn(int folder, const std::filesystem::path& path, JudgedWalk& walk) {
    int error = 0;
    const std::vector<std::string> names = namesIn(folder, error);
    if (error != 0) walk.fail(path, error);
    std::vector<std::string> allowed, subfolders;
    std::vector<std::filesystem::path> allowedPaths;
    for (const std::string& name : names) {
        const std::filesystem::path item = path / name;
        struct stat now {};
        if (::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) walk.fail(item, errno);
            continue;
        }
        if (S_ISDIR(now.st_mode)) {
            subfolders.push_back(name);
        } else if (walk.allowed(item, now)) {
            if (walk.beforeUnlink) walk.beforeUnlink(item);
            allowed.push_back(name);
            allowedPaths.push_back(item);
        }
    }
    unlinkAllowed(folder, allowed, allowedPaths, walk);
    for (const std::string& name : subfolders) {
        const std::filesystem::path item = path / name;
        // No look lists anything this deep: what is in it stays.
        if (item.native().size() >= PATH_MAX) continue;
        const UniqueFd sub = openFolderToEmpty(folder, name.c_str());
        if (!sub) {
            // Gone, or no folder any more: whatever it is now was not judged.
            if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) walk.fail(item, errno);
            continue;
        }
        removeJudgedIn(sub.get(), item, walk);
        // Only an empty folder goes: whatever appeared in it meanwhile keeps it.
        if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && errno != ENOTEMPTY &&
            errno != EEXIST)
            walk.fail(item, errno);
    }
}

}  // namespace

std::optional<CheckedItem> CheckedItem::fromDigest(const Encryption::FileDigest& digest) {
    if (!digest.read() || digest.changedWhileRead || !digest.identity) return std::nullopt;
    CheckedItem item;
    item.identity_ = digest.identity;
    item.sha1_ = digest.sha1;
    return item;
}

RemovalVerdict mayRemove(const std::filesystem::path& item, const CheckedItem& checked) {
    if (!stillAsChecked(item, checked)) return RemovalVerdict::Changed;
    if (checked.isNothing()) return RemovalVerdict::Allowed;
    return byWriter(probeOpenWriter(item));
}

std::vector<RemovalVerdict> mayRemoveEach(const std::vector<std::pair<std::filesystem::path, CheckedItem>>& items) {
    std::vector<RemovalVerdict> verdicts(items.size(), RemovalVerdict::Changed);
    std::vector<std::filesystem::path> asked;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& [item, checked] = items[i];
        if (!stillAsChecked(item, checked)) continue;
        if (checked.isNothing()) {
            verdicts[i] = RemovalVerdict::Allowed;
            continue;
        }
        asked.push_back(item);
        at.push_back(i);
    }
    const std::vector<OpenWriter> writers = probeOpenWriters(asked);
    for (std::size_t k = 0; k < at.size(); ++k) verdicts[at[k]] = byWriter(writers[k]);
    return verdicts;
}

ItemVerdict asItemVerdict(RemovalVerdict verdict) {
    switch (verdict) {
        case RemovalVerdict::Allowed: return ItemVerdict::Removable;
        case RemovalVerdict::Changed: return ItemVerdict::Changed;
        case RemovalVerdict::InUse:
        case RemovalVerdict::WriterUnknown: break;
    }
    return ItemVerdict::Held;
}

MayRemoveItem removalGateFor(const CheckedItem& checked, RemovalVerdict* last) {
    return [checked, last](const std::filesystem::path& item) {
        const RemovalVerdict verdict = mayRemove(item, checked);
        if (last) *last = verdict;
        return asItemVerdict(verdict);
    };
}

JudgedItem JudgedItem::file(const std::filesystem::path& path, const CheckedItem& checked, RemovalVerdict verdict) {
    JudgedItem item;
    item.path = path;
    if (checked.isNothing()) return item;  // nothing there: nothing to remove
    item.type = S_IFREG;
    item.identity = *checked.identity();
    item.verdict = verdict;
    return item;
}

JudgedItem JudgedItem::unchangedSince(const std::filesystem::path& path, mode_t mode, const FileIdentity& seen) {
    JudgedItem item;
    item.path = path;
    item.type = mode & S_IFMT;
    item.identity = seen;
    // A file may hold a save and goes only by the gate; a folder goes only
    // once it is empty.
    item.verdict = S_ISREG(mode) || S_ISDIR(mode) ? RemovalVerdict::Changed : RemovalVerdict::Allowed;
    return item;
}

RemovalBinPlace removalBinFor(const std::filesystem::path& documents, std::string_view fileId) {
    return {documents, std::string(kRemovalAsidePrefix), "-" + std::string(fileId)};
}

JudgedRemoval removeJudged(const std::filesystem::path& top, const std::vector<JudgedItem>& judged,
                           const RemovalBinPlace& bin,
                           const std::function<void(const std::filesystem::path&)>& beforeUnlink) {
    JudgedWalk walk(bin);
    walk.beforeUnlink = beforeUnlink;
    for (const JudgedItem& item : judged) walk.judged.emplace(item.path.native(), &item);
    const std::filesystem::path above = top.has_parent_path() ? top.parent_path() : std::filesystem::path(".");
    const std::string name = top.filename().string();
    const UniqueFd parent(::open(above.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat now {};
    bool gone = false;
    if (!parent || ::fstatat(parent.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            gone = true;
        } else {
            walk.fail(top, errno);
        }
    } else if (!S_ISDIR(now.st_mode)) {
        if (walk.allowed(top, now)) {
            if (walk.beforeUnlink) walk.beforeUnlink(top);
            gone = unlinkAllowed(parent.get(), {name}, {top}, walk).front();
        }
    } else {
        const UniqueFd folder = openFolderToEmpty(parent.get(), name.c_str());
        if (!folder) {
            if (errno == ENOENT) {
                gone = true;
            } else {
                walk.fail(top, errno);
            }
        } else {
            removeJudgedIn(folder.get(), top, walk);
            if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) {
                gone = true;
            } else if (errno != ENOTEMPTY && errno != EEXIST) {
                walk.fail(top, errno);
            }
        }
    }
    // The bin goes once it is empty; what stays in it stays for a later run.
    if (walk.bin.close() != 0) walk.result.keptIn = walk.bin.path();
    if (gone) {
        walk.result.gone = true;
        walk.result.error = 0;
        walk.result.failed.clear();
    }
    return walk.result;
}

}  // namespace nuv
