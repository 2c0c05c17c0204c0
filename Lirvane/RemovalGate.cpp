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

RemovalVerdict byWriter(OpenWriter writer) {
    switch (writer) {
        case OpenWriter::None: return RemovalVerdict::Allowed;
        case OpenWriter::Present: return RemovalVerdict::InUse;
        case OpenWriter::Unknown: break;
    }
    return RemovalVerdict::WriterUnknown;
}

// An item as a look saw it: of kind `type` (S_IFMT bits; 0: nothing there)
// and, when something was there, of `identity`.
struct Seen {
    std::filesystem::path path;
    mode_t type = 0;
    FileIdentity identity;
};

Seen seenAs(const std::filesystem::path& item, const CheckedItem& checked) {
    if (checked.isNothing()) return {item, 0, {}};
    return {item, S_IFREG, *checked.identity()};
}

// The rule for each item as it is now. Whether a program holds a file open
// for writing is asked first, and only then is each item looked at: a write
// closed before the writer check shows in the look, and once no program
// holds the file for writing, nothing but a rename changes it. Changed, then
// the writer's answer; a link or a special file holds no save and needs no
// writer check.
std::vector<RemovalVerdict> verdictsNow(const std::vector<Seen>& items,
                                        const std::function<void()>& beforeWriterCheck = {}) {
    std::vector<std::filesystem::path> files;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].type != S_IFREG) continue;
        files.push_back(items[i].path);
        at.push_back(i);
    }
    if (beforeWriterCheck) beforeWriterCheck();
    const std::vector<OpenWriter> writers = probeOpenWriters(files);
    std::vector<RemovalVerdict> verdicts(items.size(), RemovalVerdict::Allowed);
    for (std::size_t i = 0; i < items.size(); ++i) {
        struct stat now {};
        const bool there = ::lstat(items[i].path.c_str(), &now) == 0;
        if (!there && errno != ENOENT && errno != ENOTDIR) {
            verdicts[i] = RemovalVerdict::Changed;
        } else if (items[i].type == 0) {
            if (there) verdicts[i] = RemovalVerdict::Changed;
        } else if (!there || (now.st_mode & S_IFMT) != items[i].type || !(FileIdentity::of(now) == items[i].identity)) {
            verdicts[i] = RemovalVerdict::Changed;
        }
    }
    for (std::size_t k = 0; k < at.size(); ++k)
        if (verdicts[at[k]] == RemovalVerdict::Allowed) verdicts[at[k]] = byWriter(writers[k]);
    return verdicts;
}

// What a walk of removeJudged knows: the judged items by path, the bin its
// items pass through, and how it went.
struct JudgedWalk {
    explicit JudgedWalk(const RemovalBinPlace& place) : bin(place) {}

    std::unordered_map<std::string, const JudgedItem*> judged;
    RemovalSteps steps;
    RemovalBin bin;
    JudgedRemoval result;

    void fail(const std::filesystem::path& item, int error) {
        if (result.error != 0) return;
        result.error = error;
        result.failed = item;
    }
    // What the gate allowed at `item`: nothing when it allowed nothing there
    // (or never looked at it).
    const JudgedItem* allowedAt(const std::filesystem::path& item) const {
        const auto found = judged.find(item.native());
        if (found == judged.end()) return nullptr;  // it appeared after the look
        return found->second->verdict == RemovalVerdict::Allowed ? found->second : nullptr;
    }
    // Whether the item seen as `now` is still what the gate allowed.
    bool allowed(const std::filesystem::path& item, const struct stat& now) const {
        const JudgedItem* judgedItem = allowedAt(item);
        return judgedItem && (now.st_mode & S_IFMT) == judgedItem->type &&
               FileIdentity::of(now) == judgedItem->identity;
    }
};

// Unlinks `names` of the open folder `folder` at `at` (items that are no
// folders, which the gate allowed as the walk saw them; `paths` names them)
// through the walk's bin. There each is asked once more by the rule, as it
// is then: no program holding a file open for writing, and still what the
// gate allowed. True for each that is gone.
std::vector<bool> unlinkAllowed(int folder, const std::filesystem::path& at, const std::vector<std::string>& names,
                                const std::vector<std::filesystem::path>& paths, JudgedWalk& walk) {
    std::vector<bool> gone(names.size(), false);
    if (names.empty()) return gone;
    const std::vector<RemovalBin::Result> results =
        walk.bin.unlinkEach(folder, at, names, [&](const std::vector<RemovalBin::Moved>& moved) {
            std::vector<Seen> items;
            std::vector<std::size_t> asked;
            for (std::size_t k = 0; k < moved.size(); ++k) {
                const JudgedItem* judged = walk.allowedAt(paths[moved[k].index]);
                if (!judged) continue;
                items.push_back({moved[k].path, judged->type, judged->identity});
                asked.push_back(k);
            }
            const std::vector<RemovalVerdict> now = verdictsNow(items, [&] {
                if (!walk.steps.beforeWriterCheck) return;
                std::vector<std::filesystem::path> inBin;
                for (const RemovalBin::Moved& item : moved) inBin.push_back(item.path);
                walk.steps.beforeWriterCheck(inBin);
            });
            std::vector<ItemVerdict> verdicts(moved.size(), ItemVerdict::Changed);
            for (std::size_t j = 0; j < asked.size(); ++j) verdicts[asked[j]] = asItemVerdict(now[j]);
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
            if (walk.steps.beforeUnlink) walk.steps.beforeUnlink(item);
            allowed.push_back(name);
            allowedPaths.push_back(item);
        }
    }
    unlinkAllowed(folder, path, allowed, allowedPaths, walk);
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
    return verdictsNow({seenAs(item, checked)}).front();
}

std::vector<RemovalVerdict> mayRemoveEach(const std::vector<std::pair<std::filesystem::path, CheckedItem>>& items) {
    std::vector<Seen> seen;
    for (const auto& [item, checked] : items) seen.push_back(seenAs(item, checked));
    return verdictsNow(seen);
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

RemovalBinPlace removalBinFor(const std::filesystem::path& folder, std::string_view fileId) {
    return {folder.parent_path(), std::string(kRemovalAsidePrefix), "-" + std::string(fileId), folder};
}

JudgedRemoval removeJudged(const std::filesystem::path& top, const std::vector<JudgedItem>& judged,
                           const RemovalBinPlace& bin,
                           const RemovalSteps& steps) {
    JudgedWalk walk(bin);
    walk.steps = steps;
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
            if (walk.steps.beforeUnlink) walk.steps.beforeUnlink(top);
            gone = unlinkAllowed(parent.get(), above, {name}, {top}, walk).front();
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
