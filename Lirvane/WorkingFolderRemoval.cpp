#include "Lirvane/WorkingFolderRemoval.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>
#include <tuple>

#include "Lirvane/NUVFileManager.h"
#include "Lirvane/NUVLocalFileOperations.h"
#include "Lirvane/RemovalGate.h"
#include "Lirvane/WorkflowRecord.h"
#include "logging/Encryption.h"
#include "logging/Log.h"
#include "platform/FileIO.h"
#include "platform/Folders.h"

namespace nuv {
namespace fs = std::filesystem;

namespace {

// Rounds of copies before a folder whose files keep changing is left for later.
constexpr int kMostRounds = 5;

std::string errorText(int error) { return std::generic_category().message(error); }

// One item under a folder set aside, as lstat saw it: a change of content,
// name or kind between two looks shows in one of these.
struct Item {
    fs::path path;
    mode_t mode = 0;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::tuple<time_t, long> modified{}, changed{};
    bool operator==(const Item&) const = default;
    FileIdentity identity() const {
        return {device, inode, size, {std::get<0>(modified), std::get<1>(modified)}};
    }
};

// What a look at a folder set aside found: every item at any depth (`top`
// itself when it is not a folder), sorted by path, symbolic links listed,
// never followed; and the parts that could not be examined or listed, with
// the errno value of each (a path longer than PATH_MAX is such a part).
struct Listing {
    std::vector<Item> items;
    std::vector<std::pair<fs::path, int>> unreadable;
    bool operator==(const Listing&) const = default;
};

Listing listItems(const fs::path& top) {
    Listing listing;
    const auto add = [&](const fs::path& path) {
        struct stat st {};
        if (path.native().size() >= PATH_MAX) {
            listing.unreadable.emplace_back(path, ENAMETOOLONG);
            return false;
        }
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) listing.unreadable.emplace_back(path, errno);
            return false;
        }
        listing.items.push_back({path, st.st_mode, st.st_dev, st.st_ino, st.st_size, {st.st_mtim.tv_sec, st.st_mtim.tv_nsec},
                                 {st.st_ctim.tv_sec, st.st_ctim.tv_nsec}});
        return true;
    };
    if (!add(top) || !S_ISDIR(listing.items.back().mode)) return listing;
    listing.items.clear();
    std::vector<fs::path> folders{top};
    while (!folders.empty()) {
        const fs::path folder = std::move(folders.back());
        folders.pop_back();
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            if (add(it->path()) && S_ISDIR(listing.items.back().mode)) folders.push_back(it->path());
        }
        if (ec && ec != std::errc::no_such_file_or_directory) {
            listing.unreadable.emplace_back(folder, ec.value() ? ec.value() : EIO);
        }
    }
    std::sort(listing.items.begin(), listing.items.end(), [](const Item& a, const Item& b) { return a.path < b.path; });
    std::sort(listing.unreadable.begin(), listing.unreadable.end());
    return listing;
}

// How an item under a folder set aside is named to the user: its path in
// the folder (the folder's own name for a top that is no folder).
fs::path relativeName(const fs::path& aside, const fs::path& item) {
    return item == aside ? aside.filename() : item.lexically_relative(aside);
}

// The name of the desktop folder that takes the rescued files of a
// document: its name without the extension.
std::string documentFolderName(const NUVLocalFileOperations& ops, const std::string& fileId) {
    const std::optional<std::string> fileName = controlText(ops, fileId, kFileNameControlFieldName);
    if (!fileName || !isSinglePathComponent(*fileName)) return fileId;
    std::string name, extension;
    NUVLocalFileOperations::getFileNameAndExtension(*fileName, &name, &extension);
    return name.empty() || name == "." || name == ".." ? fileId : name;
}

// What a removal knew of one folder it set aside: its entry in the record's
// `foldersAside`, under the folder's name aside.
std::optional<plist::Dictionary> asideEntry(const NUVLocalFileOperations& ops, const std::string& fileId,
                                            const std::string& asideName) {
    const auto folders = ops.readControl(fileId, kFoldersAsideControlFieldName);
    if (!folders || !folders->dictionary()) return std::nullopt;
    const plist::Value* entry = plist::find(*folders->dictionary(), asideName);
    if (!entry || !entry->dictionary()) return std::nullopt;
    return *entry->dictionary();
}

// Writes (or, with nothing, drops) the entry of a folder aside; true when the
// record holds it now.
bool saveAsideEntry(NUVLocalFileOperations& ops, const std::string& fileId, const std::string& asideName,
                    const std::optional<plist::Dictionary>& entry) {
    plist::Dictionary folders;
    if (const auto recorded = ops.readControl(fileId, kFoldersAsideControlFieldName); recorded && recorded->dictionary())
        folders = *recorded->dictionary();
    if (entry) {
        folders.insert_or_assign(asideName, plist::Value(*entry));
    } else if (folders.erase(asideName) == 0) {
        return true;
    }
    if (folders.empty()) {
        ops.deleteControl(fileId, kFoldersAsideControlFieldName);
    } else {
        ops.saveControl(fileId, kFoldersAsideControlFieldName, plist::Value(std::move(folders)));
    }
    return asideEntry(ops, fileId, asideName) == entry;
}

std::vector<std::string> textsOf(const plist::Value* array) {
    std::vector<std::string> texts;
    if (array && array->array())
        for (const plist::Value& item : *array->array())
            if (item.string()) texts.push_back(*item.string());
    return texts;
}

}  // namespace

// What the finishing step of one folder aside knows, and keeps in the
// record's entry of that folder as it goes.
struct WorkingFolderRemoval::Aside {
    fs::path folder;
    std::string fileId;
    plist::Dictionary entry;
    // Content known to be on the service or on the desktop.
    std::set<std::string> known;

    void save(NUVLocalFileOperations& ops) const { saveAsideEntry(ops, fileId, folder.filename().string(), entry); }
};

struct WorkingFolderRemoval::Unsent {
    fs::path path;
    fs::path relative;
    std::string sha1;
    off_t size = 0;
};

WorkingFolderRemoval::WorkingFolderRemoval(NUVLocalFileOperations& ops, SaveQuietRule rule)
    : WorkingFolderRemoval(ops, [rule](const fs::path& folder) { return waitForQuietFolder(folder, rule); }) {}

WorkingFolderRemoval::WorkingFolderRemoval(NUVLocalFileOperations& ops, WaitForFiles waitForFiles)
    : ops_(ops), waitForFiles_(std::move(waitForFiles)) {}

WorkingFolderRemoval::~WorkingFolderRemoval() = default;

void WorkingFolderRemoval::setAfterCopies(std::function<void(const fs::path&)> afterCopies) {
    afterCopies_ = std::move(afterCopies);
}

void WorkingFolderRemoval::setMoveFile(std::function<int(const fs::path&, const fs::path&)> move) {
    moveFile_ = std::move(move);
}

void WorkingFolderRemoval::setAfterCopy(std::function<void(const fs::path&)> afterCopy) {
    afterCopy_ = std::move(afterCopy);
}

void WorkingFolderRemoval::setBeforeDelete(std::function<void(const fs::path&)> beforeDelete) {
    beforeDelete_ = std::move(beforeDelete);
}

void WorkingFolderRemoval::setBeforeUnlink(std::function<void(const fs::path&)> beforeUnlink) {
    beforeUnlink_ = std::move(beforeUnlink);
}

void WorkingFolderRemoval::setBeforeWriterCheck(std::function<void(const std::vector<fs::path>&)> step) {
    beforeWriterCheck_ = std::move(step);
}

void WorkingFolderRemoval::setAfterPlaced(std::function<void(const fs::path&)> afterPlaced) {
    afterPlaced_ = std::move(afterPlaced);
}

std::optional<std::string> WorkingFolderRemoval::fileIdOfAsideName(std::string_view name) {
    if (!name.starts_with(kRemovalAsidePrefix)) return std::nullopt;
    name.remove_prefix(kRemovalAsidePrefix.size());
    const std::size_t digits = name.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string_view::npos || name[digits] != '-') return std::nullopt;
    const std::string_view fileId = name.substr(digits + 1);
    if (!isSinglePathComponent(fileId)) return std::nullopt;
    return std::string(fileId);
}

WorkingFolderRemoval::RunLockState WorkingFolderRemoval::takeRunLock(std::string* why) {
    if (runLock_) return RunLockState::Held;
    // Beside the documents folder, in the same file system: a regular file,
    // since a folder cannot be locked on every file system.
    const fs::path path = (ops_.nuvApplicationDirectory() / kDocumentFolderName).parent_path() / kRemovalLockFileName;
    const auto unavailable = [&](int error) {
        const std::string text = "the removal lock " + path.string() + " cannot be taken (" + errorText(error) + ")";
        NV_LOG_WARNING("[WorkingFolderRemoval] - {}", text);
        if (why) *why = text;
        return RunLockState::Unavailable;
    };
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
    if (!fd) {
        // No documents folder: nothing of another run to meet.
        return errno == ENOENT ? RunLockState::Held : unavailable(errno);
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return unavailable(errno);
        if (why) *why = "another run is removing working folders";
        return RunLockState::Busy;
    }
    runLock_ = std::move(fd);
    return RunLockState::Held;
}

bool WorkingFolderRemoval::holdRunLock() {
    switch (takeRunLock()) {
        case RunLockState::Held:
            return true;
        case RunLockState::Busy:
            return false;
        case RunLockState::Unavailable:
            NV_LOG_WARNING("[WorkingFolderRemoval] - going on without the removal lock");
            return true;
    }
    return false;
}

std::vector<WorkingFolderOutcome> WorkingFolderRemoval::keepEveryWorkingFolder(const std::string& reason) const {
    const fs::path root = ops_.nuvApplicationDirectory() / kDocumentFolderName;
    std::vector<std::pair<bool, fs::path>> folders;  // folders aside first
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        folders.emplace_back(!fileIdOfAsideName(it->path().filename().string()), it->path());
    std::sort(folders.begin(), folders.end());
    std::vector<WorkingFolderOutcome> outcomes;
    for (const auto& [notAside, folder] : folders) {
        WorkingFolderOutcome outcome;
        const std::string name = folder.filename().string();
        outcome.fileId = notAside ? name : *fileIdOfAsideName(name);
        outcome.keptFolder = folder;
        outcome.reason = reason;
        outcomes.push_back(std::move(outcome));
    }
    return outcomes;
}

void WorkingFolderRemoval::forgetEntry(const std::string& fileId) {
    // An opening that made the entry anew keeps its record, token and watcher.
    const fs::path folder = ops_.nuvApplicationDirectory() / kDocumentFolderName / fileId;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0) return;
    // Another folder of the entry still aside is known by the record.
    std::error_code ec;
    for (fs::directory_iterator it(folder.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        if (fileIdOfAsideName(it->path().filename().string()) == fileId) return;
    }
    const bool markedDeleted = controlText(ops_, fileId, kDeletedControlFieldName) == "1";
    ops_.removeControlFolderByFileId(fileId);
    if (forget_) forget_(fileId, markedDeleted);
}

bool WorkingFolderRemoval::rescueUnsentFiles(Aside& aside, const std::vector<Unsent>& files,
                                             WorkingFolderOutcome& outcome, std::string& failure) {
    if (files.empty()) return true;
    const std::string& fileId = aside.fileId;
    bool allSafe = true;
    const auto fail = [&](const fs::path& file, std::string why) {
        NV_LOG_ERROR("[WorkingFolderRemoval] - file ID {}: {}", fileId, why);
        if (failure.empty()) failure = std::move(why);
        outcome.notCopied.push_back(file.string());
        allSafe = false;
    };
    const auto placeFailure = [](const fs::path& name, int e) {
        return e == ENOSPC || e == EDQUOT ? "the desktop is full (" + errorText(e) + ")"
                                          : name.string() + " could not be copied to the desktop (" + errorText(e) + ")";
    };
    std::error_code ec;
    fs::create_directories(ops_.desktopFolder(), ec);
    fs::path target = ops_.desktopFolder();
    // The desktop folder an earlier run made for this folder's files, while
    // it is there: every file of the folder goes to one place.
    if (outcome.desktopFolder.empty()) {
        const plist::Value* recorded = plist::find(aside.entry, kDesktopFolderAsideFieldName);
        struct stat st {};
        if (recorded && recorded->string() && isSinglePathComponent(*recorded->string()) &&
            ::lstat((target / *recorded->string()).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            outcome.desktopFolder = *recorded->string();
    }
    // Files from subfolders keep their places, in one desktop folder.
    const bool inFolder = !outcome.desktopFolder.empty() ||
                          std::any_of(files.begin(), files.end(),
                                      [](const Unsent& file) { return file.relative.has_parent_path(); });
    if (inFolder) {
        if (outcome.desktopFolder.empty()) {
            if (const int e = ops_.makeFolderAtFreeName(target, documentFolderName(ops_, fileId), &outcome.desktopFolder);
                e != 0) {
                for (const Unsent& file : files) fail(file.relative, placeFailure(file.relative, e));
                return false;
            }
            aside.entry.insert_or_assign(kDesktopFolderAsideFieldName, plist::Value(outcome.desktopFolder));
            aside.save(ops_);
        }
        target /= outcome.desktopFolder;
    }
    for (const Unsent& file : files) {
        fs::path folder = target;
        if (inFolder && file.relative.has_parent_path()) {
            folder /= file.relative.parent_path();
            if (fs::create_directories(folder, ec); ec) {
                fail(file.relative, placeFailure(file.relative, ec.value()));
                continue;
            }
        }
        const std::string name = file.relative.filename().string();
        std::string taken, copiedSha1;
        int e = 0;
        bool copied = true;
        // A run killed after it placed this file and before it recorded it
        // left the copy there (at its name, or the numbered name it took):
        // it counts as rescued.
        const std::optional<std::string> placedBefore = ops_.findCopyAtFreeName(folder, name, file.sha1, file.size);
        if (placedBefore) {
            taken = *placedBefore;
            copiedSha1 = file.sha1;
        } else {
            e = ops_.moveToFreeName(file.path, folder, name, &taken, moveFile_ ? moveFile_ : moveExclusively);
            copied = e == EXDEV;
            if (copied) {
                // The desktop lies on another file system: copied, the copy
                // checked and recorded, then the original goes.
                e = ops_.copyToFreeName(file.path, folder, name, &copiedSha1, &taken);
                if (e == 0 && Encryption::digestOfFile(folder / taken).text() != copiedSha1) e = EIO;
            }
        }
        if (e != 0) {
            fail(file.relative, placeFailure(file.relative, e));
            continue;
        }
        const fs::path shown = inFolder ? file.relative.parent_path() / taken : fs::path(taken);
        const std::string where = (inFolder ? fs::path(outcome.desktopFolder) / shown : shown).string();
        if (placedBefore) {
            NV_LOG_WARNING("[WorkingFolderRemoval] - {} of file ID {} was never sent; an earlier run left it on the "
                           "desktop as {}",
                           file.relative.string(), fileId, where);
        } else {
            if (afterPlaced_) afterPlaced_(folder / taken);
            outcome.copiedToDesktop.push_back(shown.string());
            NV_LOG_WARNING("[WorkingFolderRemoval] - {} of file ID {} was never sent; {} the desktop as {}",
                           file.relative.string(), fileId, copied ? "copied to" : "moved to", where);
        }
        if (!copied) continue;
        aside.known.insert(copiedSha1);
        plist::Array rescued;
        if (const plist::Value* recorded = plist::find(aside.entry, kRescuedSha1ControlFieldName);
            recorded && recorded->array())
            rescued = *recorded->array();
        rescued.emplace_back(copiedSha1);
        aside.entry.insert_or_assign(kRescuedSha1ControlFieldName, plist::Value(std::move(rescued)));
        aside.save(ops_);
        // The original goes once it holds what was copied and nothing writes
        // to it; otherwise the folder stays aside, and the record keeps the
        // copy from being made again.
        const std::optional<CheckedItem> original = CheckedItem::fromDigest(Encryption::digestOfFile(file.path));
        if (afterCopy_) afterCopy_(file.path);
        if (original && original->sha1() == copiedSha1)
            removeJudged(file.path, {JudgedItem::file(file.path, *original, mayRemove(file.path, *original))},
                         removalBinFor(aside.folder, fileId));
    }
    return allSafe;
}

bool WorkingFolderRemoval::noteAside(const std::string& fileId, const std::string& asideName) {
    // Without a record nothing is known to be on the service: nothing to note.
    const std::optional<fs::path> record = ops_.fileControlPathByFileId(fileId);
    std::error_code ec;
    if (!record || !fs::is_directory(record->parent_path(), ec)) return true;
    plist::Dictionary entry;
    if (const auto sha1 = controlText(ops_, fileId, kSHA1ControlFieldName))
        entry.insert_or_assign(kSHA1ControlFieldName, plist::Value(*sha1));
    return saveAsideEntry(ops_, fileId, asideName, entry);
}

WorkingFolderOutcome WorkingFolderRemoval::removeWorkingFolder(std::string_view fileId, const StillGoes& stillGoes) {
    WorkingFolderOutcome outcome;
    outcome.fileId = std::string(fileId);
    const std::optional<fs::path> folder = ops_.fileDocumentFolderPathByFileId(fileId);
    if (!folder) {
        outcome.reason = "the file id cannot name a working folder";
        return outcome;
    }
    // An opening writes nothing for the file id while this is held.
    const std::shared_ptr<FileLock> lock = files_ ? files_->addFileID(outcome.fileId) : nullptr;
    std::unique_lock<FileLock> held;
    if (lock) held = std::unique_lock<FileLock>(*lock);
    if (stillGoes && !stillGoes()) {
        NV_LOG_INFO("[WorkingFolderRemoval removeWorkingFolder] - file ID {} was opened again meanwhile; it stays",
                    fileId);
        outcome.leftAlone = true;
        return outcome;
    }
    struct stat st {};
    if (::lstat(folder->c_str(), &st) != 0 && errno == ENOENT) {
        outcome.removed = true;
        forgetEntry(outcome.fileId);
        return outcome;
    }
    if (!holdRunLock()) {
        NV_LOG_INFO("[WorkingFolderRemoval removeWorkingFolder] - another run is removing working folders; file ID {} "
                    "waits for a later one",
                    fileId);
        outcome.leftAlone = true;
        outcome.keptFolder = *folder;
        outcome.reason = "another run is removing working folders";
        return outcome;
    }
    // One rename: from here on a save into the working folder fails where
    // the editor shows it, instead of landing in a folder about to go.
    int e = EEXIST;
    fs::path aside;
    for (int n = 1; e == EEXIST && n < 10000; ++n) {
        aside = folder->parent_path() / (std::string(kRemovalAsidePrefix) + std::to_string(n) + "-" + outcome.fileId);
        if (::lstat(aside.c_str(), &st) == 0) continue;
        // What the service has, as the record knows it now: the folder's
        // content is judged by this when it is finished, whatever an opening
        // records meanwhile. (Written first: a kill before the move leaves
        // only an entry without a folder.)
        if (!noteAside(outcome.fileId, aside.filename().string())) {
            outcome.keptFolder = *folder;
            outcome.reason = "its control record cannot be written";
            NV_LOG_ERROR("[WorkingFolderRemoval removeWorkingFolder] - the working folder of file ID {} stays: {}",
                         fileId, outcome.reason);
            return outcome;
        }
        e = moveExclusively(*folder, aside);
    }
    if (e != 0) {
        saveAsideEntry(ops_, outcome.fileId, aside.filename().string(), std::nullopt);
        outcome.keptFolder = *folder;
        outcome.reason = "the folder could not be moved aside (" + errorText(e) + ")";
        NV_LOG_ERROR("[WorkingFolderRemoval removeWorkingFolder] - the working folder of file ID {} stays: {}", fileId,
                     outcome.reason);
        return outcome;
    }
    NV_LOG_DEBUG("[WorkingFolderRemoval removeWorkingFolder] - working folder of file ID {} moved aside to {}", fileId,
                 aside.filename().string());
    outcome = finishAside(aside, outcome.fileId);
    if (outcome.removed) forgetEntry(outcome.fileId);
    return outcome;
}

WorkingFolderOutcome WorkingFolderRemoval::finishAside(const fs::path& aside, const std::string& fileId) {
    WorkingFolderOutcome outcome;
    outcome.fileId = fileId;
    using Kept = WorkingFolderOutcome::Kept;
    const auto keep = [&](std::string reason, Kept kept = Kept::MayHoldUnsent) {
        outcome.keptFolder = aside;
        outcome.reason = std::move(reason);
        outcome.kept = kept;
        NV_LOG_ERROR("[WorkingFolderRemoval] - the working folder of file ID {} stays as {} for a later run: {}", fileId,
                     aside.filename().string(), outcome.reason);
        return outcome;
    };
    // Known content: what the record said was last downloaded, uploaded or
    // copied when the folder went aside, what an earlier run copied from
    // this folder, and what this removal rescued.
    Aside state{aside, fileId, {}, {}};
    if (auto entry = asideEntry(ops_, fileId, aside.filename().string())) {
        state.entry = std::move(*entry);
    } else {
        // Set aside by an earlier version, which kept no entry: the record as
        // it is now.
        if (const auto recorded = controlText(ops_, fileId, kSHA1ControlFieldName))
            state.entry.insert_or_assign(kSHA1ControlFieldName, plist::Value(*recorded));
        if (const auto rescued = ops_.readControl(fileId, kRescuedSha1ControlFieldName))
            state.entry.insert_or_assign(kRescuedSha1ControlFieldName, *rescued);
    }
    if (const plist::Value* sha1 = plist::find(state.entry, kSHA1ControlFieldName); sha1 && sha1->string())
        state.known.insert(*sha1->string());
    for (std::string& sha1 : textsOf(plist::find(state.entry, kRescuedSha1ControlFieldName)))
        state.known.insert(std::move(sha1));
    std::set<std::string>& known = state.known;

    for (int round = 0;; ++round) {
        if (round == kMostRounds) return keep("its files kept changing while they were rescued");
        if (waitForFiles_ && waitForFiles_(aside) == QuietWait::NotQuiet) {
            return keep("a file in it is still being written");
        }
        Listing before = listItems(aside);
        std::vector<Unsent> unsent;
        // Each file as its digest read it: what the rule lets go, and nothing else.
        std::vector<std::pair<fs::path, std::optional<CheckedItem>>> checked;
        std::string failure;
        for (const Item& item : before.items) {
            if (!S_ISREG(item.mode)) continue;
            const Encryption::FileDigest digest = Encryption::digestOfFile(item.path);
            if (digest.outcome == Encryption::FileDigest::Outcome::Missing) continue;
            checked.emplace_back(item.path, CheckedItem::fromDigest(digest));
            const fs::path relative = relativeName(aside, item.path);
            if (!digest.read()) {
                // Content that cannot be read is not known to be anywhere else.
                const std::string why = relative.string() + " cannot be read (" + digest.errorText() + ")";
                NV_LOG_ERROR("[WorkingFolderRemoval] - file ID {}: {}", fileId, why);
                if (failure.empty()) failure = why;
                outcome.notCopied.push_back(relative.string());
                continue;
            }
            // On the service, on the desktop, or the same as a file before it.
            if (!known.insert(digest.sha1).second) continue;
            unsent.push_back({item.path, relative, digest.sha1, item.size});
        }
        const bool unsentSafe = rescueUnsentFiles(state, unsent, outcome, failure);
        if (!failure.empty())
            return keep(failure, unsentSafe ? Kept::MayHoldUnsent : Kept::Unsent);
        if (!before.unreadable.empty()) {
            const auto& [part, error] = before.unreadable.front();
            return keep(relativeName(aside, part).string() + " in it cannot be read (" + errorText(error) + ")");
        }
        if (afterCopies_) afterCopies_(aside);
        // A write through a descriptor opened before the folder moved still
        // lands: the folder goes only once nothing changed since the look.
        Listing after = listItems(aside);
        if (unsent.empty() && after == before) {
            // Every file goes only as its digest saw it, and only while no
            // program holds it open for writing: that program's next save
            // would go into a deleted file.
            std::vector<std::pair<fs::path, CheckedItem>> items;
            bool changed = false;
            for (const auto& [path, item] : checked) {
                if (item) items.emplace_back(path, *item);
                changed = changed || !item;  // written while it was read
            }
            const std::vector<RemovalVerdict> verdicts = mayRemoveEach(items);
            std::vector<JudgedItem> judged;
            for (std::size_t i = 0; i < items.size(); ++i) {
                const std::string name = relativeName(aside, items[i].first).string();
                switch (verdicts[i]) {
                    case RemovalVerdict::Allowed:
                        break;
                    case RemovalVerdict::InUse:
                        // Everything in it is known to be on the service or the desktop.
                        return keep(name + " is still open for writing in a program", Kept::OpenInProgram);
                    case RemovalVerdict::WriterUnknown:
                        return keep("whether a program still writes to " + name + " cannot be told");
                    case RemovalVerdict::Changed:
                        changed = true;
                        break;
                }
                judged.push_back(JudgedItem::file(items[i].first, items[i].second, verdicts[i]));
            }
            if (!changed) {
                // Links and special files hold no save: they go as the look saw them.
                for (const Item& item : before.items)
                    if (!S_ISREG(item.mode) && !S_ISDIR(item.mode))
                        judged.push_back(JudgedItem::unchangedSince(item.path, item.mode, item.identity()));
                if (beforeDelete_) beforeDelete_(aside);
                // Exactly what was judged goes; whatever appeared or changed
                // since keeps its folder, and the next round looks at it.
                const JudgedRemoval removed =
                    removeJudged(aside, judged, removalBinFor(aside, fileId), {beforeUnlink_, beforeWriterCheck_});
                if (!removed.keptIn.empty()) {
                    // A file changed after its last look and a save took its
                    // name meanwhile: it stays in the removal's bin, a folder
                    // aside of its own, for a later run to read and judge.
                    if (removed.gone) saveAsideEntry(ops_, fileId, aside.filename().string(), std::nullopt);
                    outcome.keptFolder = removed.keptIn;
                    outcome.reason = "a file in it changed as it was removed while a save took its name";
                    outcome.kept = Kept::MayHoldUnsent;
                    NV_LOG_ERROR("[WorkingFolderRemoval] - a file of file ID {} stays as {} for a later run: {}",
                                 fileId, removed.keptIn.filename().string(), outcome.reason);
                    return outcome;
                }
                if (removed.gone) break;
                if (removed.error != 0) {
                    const std::string what = removed.failed == aside
                                                 ? std::string("the folder")
                                                 : relativeName(aside, removed.failed).string() + " in it";
                    return keep(what + " could not be removed (" + errorText(removed.error) + ")");
                }
            }
        }
        NV_LOG_INFO("[WorkingFolderRemoval] - files of file ID {} left or changed in this round; looking again",
                    fileId);
    }
    saveAsideEntry(ops_, fileId, aside.filename().string(), std::nullopt);
    outcome.removed = true;
    return outcome;
}

std::vector<WorkingFolderOutcome> WorkingFolderRemoval::finishFoldersLeftAside() {
    const fs::path root = ops_.nuvApplicationDirectory() / kDocumentFolderName;
    std::vector<std::pair<fs::path, std::string>> aside;
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (auto fileId = fileIdOfAsideName(it->path().filename().string())) aside.emplace_back(it->path(), *fileId);
    }
    std::vector<WorkingFolderOutcome> outcomes;
    if (aside.empty()) return outcomes;
    if (!holdRunLock()) {
        NV_LOG_INFO("[WorkingFolderRemoval finishFoldersLeftAside] - another run is finishing the folders left aside");
        return outcomes;
    }
    std::sort(aside.begin(), aside.end());
    for (const auto& [folder, fileId] : aside) {
        const std::shared_ptr<FileLock> lock = files_ ? files_->addFileID(fileId) : nullptr;
        std::unique_lock<FileLock> held;
        if (lock) held = std::unique_lock<FileLock>(*lock);
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0) continue;  // finished by a run that held the lock before
        NV_LOG_WARNING("[WorkingFolderRemoval finishFoldersLeftAside] - finishing the removal of {}, left aside by an "
                       "earlier run",
                       folder.filename().string());
        outcomes.push_back(finishAside(folder, fileId));
        if (outcomes.back().removed) forgetEntry(fileId);
    }
    return outcomes;
}

std::vector<WorkingFolderOutcome> WorkingFolderRemoval::removeEveryWorkingFolder() {
    std::vector<WorkingFolderOutcome> outcomes = finishFoldersLeftAside();
    const fs::path root = ops_.nuvApplicationDirectory() / kDocumentFolderName;
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!fileIdOfAsideName(name)) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) outcomes.push_back(removeWorkingFolder(name));
    return outcomes;
}

}  // namespace nuv
