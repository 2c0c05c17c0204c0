#include "Lirvane/WorkingFolderRemoval.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <tuple>

#include "Lirvane/NUVLocalFileOperations.h"
#include "Lirvane/WorkflowRecord.h"
#include "logging/Encryption.h"
#include "logging/Log.h"
#include "platform/FileIO.h"
#include "platform/Folders.h"

namespace nuv {
namespace fs = std::filesystem;

namespace {

// A folder set aside is called this, then a number and the file id.
constexpr std::string_view kAsidePrefix = ".removing-";
// Rounds of copies before a folder whose files keep changing is left for later.
constexpr int kMostRounds = 5;

std::string errorText(int error) { return std::generic_category().message(error); }

// One item under a folder set aside, as lstat saw it: a change of content,
// name or kind between two looks shows in one of these.
struct Item {
    fs::path path;
    mode_t mode = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::tuple<time_t, long> modified{}, changed{};
    bool operator==(const Item&) const = default;
};

// Every item under `top` at any depth (`top` itself when it is not a
// folder), sorted by path; symbolic links are listed, never followed.
// 0 or the errno value of what could not be examined or listed.
int listItems(const fs::path& top, std::vector<Item>& items) {
    items.clear();
    const auto add = [&](const fs::path& path) -> int {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
        items.push_back({path, st.st_mode, st.st_ino, st.st_size, {st.st_mtim.tv_sec, st.st_mtim.tv_nsec},
                         {st.st_ctim.tv_sec, st.st_ctim.tv_nsec}});
        return 0;
    };
    struct stat st {};
    if (::lstat(top.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISDIR(st.st_mode)) return add(top);
    std::vector<fs::path> folders{top};
    while (!folders.empty()) {
        const fs::path folder = std::move(folders.back());
        folders.pop_back();
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            if (const int e = add(it->path()); e != 0) return e;
            if (S_ISDIR(items.back().mode)) folders.push_back(it->path());
        }
        if (ec && ec != std::errc::no_such_file_or_directory) return ec.value() ? ec.value() : EIO;
    }
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.path < b.path; });
    return 0;
}

}  // namespace

bool NUVLocalFileOperations::rescueUnsentFiles(std::string_view fileId, const std::vector<fs::path>& files,
                                               std::set<std::string>& known, std::vector<std::string>* copied,
                                               std::string* failure, std::vector<std::string>* notCopied) {
    bool allSafe = true;
    std::string name;
    const auto fail = [&](std::string why) {
        NV_LOG_ERROR("[NUVLocalFileOperations rescueUnsentFiles] - file ID {}: {}", fileId, why);
        if (allSafe && failure) *failure = std::move(why);
        if (notCopied) notCopied->push_back(name);
        allSafe = false;
    };
    for (const fs::path& file : files) {
        name = file.filename().string();
        const Encryption::FileDigest digest = Encryption::digestOfFile(file);
        if (digest.outcome == Encryption::FileDigest::Outcome::Missing) continue;
        if (!digest.read()) {
            // Content that cannot be read is not known to be anywhere else.
            fail(name + " cannot be read (" + digest.errorText() + ")");
            continue;
        }
        if (known.contains(digest.sha1)) continue;  // on the service or the desktop
        std::string sha1, taken;
        if (const int e = copyToFreeDesktopName(file, name, &sha1, &taken); e != 0) {
            fail(e == ENOSPC || e == EDQUOT ? "the desktop is full (" + errorText(e) + ")"
                                            : name + " could not be copied to the desktop (" + errorText(e) + ")");
            continue;
        }
        NV_LOG_WARNING("[NUVLocalFileOperations rescueUnsentFiles] - {} of file ID {} was never sent; copied to the "
                       "desktop as {}",
                       name, fileId, taken);
        known.insert(sha1);
        if (copied) copied->push_back(taken);
    }
    return allSafe;
}

WorkingFolderRemoval::WorkingFolderRemoval(NUVLocalFileOperations& ops, SaveQuietRule rule)
    : WorkingFolderRemoval(ops, [rule](const fs::path& folder) { return waitForQuietFolder(folder, rule); }) {}

WorkingFolderRemoval::WorkingFolderRemoval(NUVLocalFileOperations& ops, WaitForFiles waitForFiles)
    : ops_(ops), waitForFiles_(std::move(waitForFiles)) {}

void WorkingFolderRemoval::setAfterCopies(std::function<void(const fs::path&)> afterCopies) {
    afterCopies_ = std::move(afterCopies);
}

std::optional<std::string> WorkingFolderRemoval::fileIdOfAsideName(std::string_view name) {
    if (!name.starts_with(kAsidePrefix)) return std::nullopt;
    name.remove_prefix(kAsidePrefix.size());
    const std::size_t digits = name.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string_view::npos || name[digits] != '-') return std::nullopt;
    const std::string_view fileId = name.substr(digits + 1);
    if (!isSinglePathComponent(fileId)) return std::nullopt;
    return std::string(fileId);
}

WorkingFolderOutcome WorkingFolderRemoval::removeWorkingFolder(std::string_view fileId) {
    WorkingFolderOutcome outcome;
    outcome.fileId = std::string(fileId);
    const std::optional<fs::path> folder = ops_.fileDocumentFolderPathByFileId(fileId);
    if (!folder) {
        outcome.reason = "the file id cannot name a working folder";
        return outcome;
    }
    struct stat st {};
    if (::lstat(folder->c_str(), &st) != 0 && errno == ENOENT) {
        outcome.removed = true;
        return outcome;
    }
    // One rename: from here on a save into the working folder fails where
    // the editor shows it, instead of landing in a folder about to go.
    int e = EEXIST;
    fs::path aside;
    for (int n = 1; e == EEXIST && n < 10000; ++n) {
        aside = folder->parent_path() / (std::string(kAsidePrefix) + std::to_string(n) + "-" + outcome.fileId);
        e = moveExclusively(*folder, aside);
    }
    if (e != 0) {
        outcome.keptFolder = *folder;
        outcome.reason = "the folder could not be moved aside (" + errorText(e) + ")";
        NV_LOG_ERROR("[WorkingFolderRemoval removeWorkingFolder] - the working folder of file ID {} stays: {}", fileId,
                     outcome.reason);
        return outcome;
    }
    NV_LOG_DEBUG("[WorkingFolderRemoval removeWorkingFolder] - working folder of file ID {} moved aside to {}", fileId,
                 aside.filename().string());
    return finishAside(aside, outcome.fileId);
}

WorkingFolderOutcome WorkingFolderRemoval::finishAside(const fs::path& aside, const std::string& fileId) {
    WorkingFolderOutcome outcome;
    outcome.fileId = fileId;
    const auto keep = [&](std::string reason) {
        outcome.keptFolder = aside;
        outcome.reason = std::move(reason);
        NV_LOG_ERROR("[WorkingFolderRemoval] - the working folder of file ID {} stays as {} for a later run: {}", fileId,
                     aside.filename().string(), outcome.reason);
        return outcome;
    };
    // Known content: what the record says was last downloaded, uploaded or
    // copied, and what this removal copied.
    std::set<std::string> known;
    if (const auto recorded = controlText(ops_, fileId, kSHA1ControlFieldName)) known.insert(*recorded);

    for (int round = 0;; ++round) {
        if (round == kMostRounds) return keep("its files kept changing while they were copied");
        if (waitForFiles_ && waitForFiles_(aside) == QuietWait::NotQuiet) {
            return keep("a file in it is still being written");
        }
        std::vector<Item> before, after;
        if (const int e = listItems(aside, before); e != 0) {
            return keep("the folder could not be read (" + errorText(e) + ")");
        }
        std::vector<fs::path> files;
        for (const Item& item : before)
            if (S_ISREG(item.mode)) files.push_back(item.path);
        std::string failure;
        if (!ops_.rescueUnsentFiles(fileId, files, known, &outcome.copiedToDesktop, &failure, &outcome.notCopied)) {
            return keep(failure);
        }
        if (afterCopies_) afterCopies_(aside);
        // A write through a descriptor opened before the folder moved still
        // lands: the folder goes only once nothing changed since the look.
        if (const int e = listItems(aside, after); e != 0) {
            return keep("the folder could not be read (" + errorText(e) + ")");
        }
        if (after == before) break;
        NV_LOG_INFO("[WorkingFolderRemoval] - files of file ID {} changed while they were copied; copying again",
                    fileId);
    }
    std::error_code ec;
    fs::remove_all(aside, ec);
    if (ec) return keep("the folder could not be removed (" + ec.message() + ")");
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
    std::sort(aside.begin(), aside.end());
    std::vector<WorkingFolderOutcome> outcomes;
    for (const auto& [folder, fileId] : aside) {
        NV_LOG_WARNING("[WorkingFolderRemoval finishFoldersLeftAside] - finishing the removal of {}, left aside by an "
                       "earlier run",
                       folder.filename().string());
        outcomes.push_back(finishAside(folder, fileId));
        std::error_code gone;
        if (outcomes.back().removed && !fs::exists(fs::symlink_status(root / fileId, gone))) {
            ops_.removeControlFolderByFileId(fileId);
        }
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
