/*
 * Recovers what an interrupted download left hidden in a file id's working folder. It also
 * supplies the two ways an unsent save found there is placed, and the guard that notes the staged
 * SHA-1 in the control record. recoverLeftoverItems reads the staged SHA-1, the recorded SHA-1 and
 * the recorded name first, pairs each hidden item with the working-copy name it belongs to, and
 * records a working copy that already holds the staged download. It then decides each item, acting
 * only where the removal gate allows it at that moment. The note that StagedDownloadNote writes is
 * what lets recovery tell the download apart from a save, and recovery drops it only when no item
 * is kept.
 */
#include "Lirvane/LeftoverItems.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "Lirvane/ControlFields.h"
#include "Lirvane/NUVLocalFileOperations.h"
#include "Lirvane/NUVRemoteFileOperations.h"
#include "Lirvane/RemovalGate.h"
#include "Lirvane/WorkflowRecord.h"
#include "logging/Encryption.h"
#include "logging/Log.h"
#include "platform/FileIO.h"

namespace nuv {
namespace {

namespace fs = std::filesystem;

// The fields of the record that describe the working copy and that sending
// a save rewrites for the content it sent.
constexpr const char* kWorkingCopyFields[] = {
    kSHA1ControlFieldName,        kTimestampControlFieldName,    kNewFileNameControlFieldName,
    kNewFileIdControlFieldName,   kDesktopSavesControlFieldName, kUploadingSha1ControlFieldName,
};

// What a look at a working copy saw: whether anything is in its place, and
// the SHA-1 of a regular file read whole and unchanged.
struct WorkingCopyLook {
    fs::path path;
    bool present = false;
    // Empty for anything but a regular file, for a failed read and for a file that changed while
    // it was hashed, so it then matches no SHA-1 it is compared with.
    std::optional<std::string> sha1;
};

WorkingCopyLook lookAt(const fs::path& path) {
    WorkingCopyLook look{path};
    struct stat info {};
    // Any lstat failure other than ENOENT counts as present: a place whose state cannot be told is
    // not taken for empty, so an item is never moved back into it.
    look.present = ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
    // After a failed lstat `info` stays zeroed, which is not a regular file, so no hash is
    // attempted.
    if (!look.present || !S_ISREG(info.st_mode)) return look;
    const Encryption::FileDigest digest = Encryption::digestOfFile(path);
    if (digest.read() && !digest.changedWhileRead) look.sha1 = digest.sha1;
    return look;
}

// Log text for a refusal; an Allowed verdict reaching a log line would read "allowed".
const char* verdictText(RemovalVerdict verdict) {
    switch (verdict) {
        case RemovalVerdict::Allowed: return "allowed";
        case RemovalVerdict::Changed: return "it changed since it was read";
        case RemovalVerdict::InUse: return "a program holds it open for writing";
        case RemovalVerdict::WriterUnknown: return "whether a program writes to it cannot be told";
    }
    return "";
}

}  // namespace

LeftoverOutcome recoverLeftoverItems(NUVLocalFileOperations& ops, const std::string& fileID,
                                     const PlaceUnsentSave& place) {
    LeftoverOutcome outcome;
    // Without a working folder nothing is looked at, the outcome stays all zero and the staged
    // note is left as it is.
    const std::optional<fs::path> folder = ops.fileDocumentFolderPathByFileId(fileID);
    if (!folder) return outcome;
    // Read once, before the loop: recording the download below rewrites the record but not this
    // copy.
    const std::optional<std::string> staged = controlText(ops, fileID, kStagedSha1ControlFieldName);
    // Taken before anything is recorded: what the service or the desktop had
    // when the items were left.
    const std::optional<std::string> recorded = controlText(ops, fileID, kSHA1ControlFieldName);
    const std::optional<std::string> recordedName = controlText(ops, fileID, kFileNameControlFieldName);

    struct Item {
        fs::path path;
        std::string workingCopyName;
    };
    std::vector<Item> items;
    std::vector<std::string> names;  // what a hidden item's name may have been cut from
    if (recordedName) names.push_back(*recordedName);
    std::error_code ec;
    // Listing stops quietly at the first error; entries after it are neither items nor candidate
    // names in this run.
    for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Hidden items become items. Other names starting with a dot are skipped entirely, and
        // every remaining name may be what a hidden item's name was cut from.
        if (const std::optional<std::string> stem = stemOfHiddenItem(name)) {
            items.push_back({it->path(), *stem});
        } else if (!name.starts_with(".")) {
            names.push_back(name);
        }
    }
    // The first name whose temporary stem equals the item's stem wins. The recorded name is tried
    // first, so it is preferred over any folder entry; with no match the item keeps its stem as
    // its working-copy name.
    for (Item& item : items) {
        for (const std::string& name : names) {
            if (temporaryStem(name) == item.workingCopyName) {
                item.workingCopyName = name;
                break;
            }
        }
    }

    // The working copy holds the download (the record was not written
    // after it took the place): it is that version.
    if (staged && !staged->empty()) {
        std::vector<std::string> candidates;
        if (recordedName) candidates.push_back(*recordedName);
        for (const Item& item : items) candidates.push_back(item.workingCopyName);
        for (const std::string& name : candidates) {
            // The first candidate whose content hashes to the staged SHA-1 is taken as the
            // download in place; later candidates are not looked at.
            if (lookAt(*folder / name).sha1 != staged) continue;
            // The record is rewritten only if its SHA-1 or name differs. For example, with
            // recorded "a1", staged "b2" and the place holding "b2", it becomes a record of "b2"
            // under that name.
            if (recorded != staged || recordedName != name) {
                NV_LOG_WARNING("[LeftoverItems recoverLeftoverItems] - the working copy of file ID {} is the download "
                               "that a process cut short put in its place; it is recorded as that version",
                               fileID);
                recordDownloadInPlace(ops, fileID, name, *staged);
            }
            outcome.recordedDownload = true;
            break;
        }
    }

    bool downloadRemoved = false;
    for (const Item& item : items) {
        const std::string shown = item.path.filename().string();
        const Encryption::FileDigest digest = Encryption::digestOfFile(item.path);
        // An item gone since the listing is neither kept nor counted.
        if (digest.outcome == Encryption::FileDigest::Outcome::Missing) continue;
        const std::optional<CheckedItem> checked = CheckedItem::fromDigest(digest);
        const auto keep = [&](const std::string& why) {
            NV_LOG_WARNING("[LeftoverItems recoverLeftoverItems] - {} in the working folder of file ID {} stays for a "
                           "later run: {}",
                           shown, fileID, why);
            ++outcome.kept;
        };
        if (!checked) {
            keep(digest.read() ? "it changed while it was read" : "it cannot be read (" + digest.errorText() + ")");
            continue;
        }
        // Each call asks the gate again, so the verdict describes the item just before the action.
        // Every refusal counts one kept item and logs why.
        const auto judge = [&] {
            const RemovalVerdict verdict = mayRemove(item.path, *checked);
            if (verdict != RemovalVerdict::Allowed) keep(verdictText(verdict));
            return verdict;
        };
        const auto gate = [&] { return judge() == RemovalVerdict::Allowed; };
        const auto remove = [&](const char* what) {
            const RemovalVerdict verdict = judge();
            if (verdict != RemovalVerdict::Allowed) return false;
            // The judged item goes to the folder's removal bin only if it is still what was read;
            // otherwise `gone` stays false.
            const JudgedRemoval removed = removeJudged(item.path, {JudgedItem::file(item.path, *checked, verdict)},
                                                       removalBinFor(*folder, fileID));
            if (!removed.gone) {
                // Not gone with no errno means the item no longer matched what was judged, so it
                // is reported as changed.
                keep(removed.error != 0 ? errnoError("Cannot remove " + item.path.string(), removed.error).description()
                                        : verdictText(RemovalVerdict::Changed));
                return false;
            }
            NV_LOG_INFO("[LeftoverItems recoverLeftoverItems] - removed {} from the working folder of file ID {}: {}",
                        shown, fileID, what);
            return true;
        };
        const std::string& sha1 = checked->sha1();
        // The staged check comes first, so a copy of the download is never moved back into an
        // empty place nor sent as a save.
        if (staged && sha1 == *staged) {
            if (remove("the download")) {
                ++outcome.removed;
                downloadRemoved = true;
            }
            continue;
        }
        const WorkingCopyLook workingCopy = lookAt(*folder / item.workingCopyName);
        // Nothing at the working copy's place (for example the download never took it): the item,
        // a former working copy, is put back there.
        if (!workingCopy.present) {
            if (!gate()) continue;
            // The exclusive move fails rather than replace anything that appeared in the place
            // since the look; the item is then kept.
            if (const int e = moveExclusively(item.path, workingCopy.path); e != 0) {
                keep(errnoError("Cannot move it back to " + workingCopy.path.string(), e).description());
                continue;
            }
            // The folder is synced so that the move back is durable before it is logged and
            // counted.
            syncFolder(*folder);
            NV_LOG_WARNING("[LeftoverItems recoverLeftoverItems] - {} of file ID {} is back in the empty place of {}",
                           shown, fileID, item.workingCopyName);
            ++outcome.movedBack;
            continue;
        }
        // A content the record or the working copy already holds loses nothing when removed. A
        // recorded value that is absent matches no SHA-1.
        if (sha1 == recorded || sha1 == workingCopy.sha1) {
            outcome.removed += remove("its content is the record's or the working copy's") ? 1 : 0;
            continue;
        }
        // A save never sent: it goes where a save the service's version
        // does not follow goes, and only then leaves the folder.
        if (!gate()) continue;
        NV_LOG_WARNING("[LeftoverItems recoverLeftoverItems] - {} in the working folder of file ID {} holds a save "
                       "that was never sent; sending it as a conflicting save",
                       shown, fileID);
        // Without a `place` function, or when it fails, the save stays in the folder and is
        // counted as kept.
        if (!place || !place(item.path, item.workingCopyName, sha1)) {
            keep("the save could be placed neither on the service nor on the desktop");
            continue;
        }
        // Counted as sent only when it was both placed and removed; a placed save the gate then
        // refuses counts as kept instead.
        outcome.sent += remove("its save was placed") ? 1 : 0;
    }

    // The download is in place, or gone with the process that staged it
    // (a commit under way elsewhere holds its staging file, which stays).
    if (staged && (outcome.recordedDownload || downloadRemoved) && outcome.kept == 0) {
        ops.deleteControl(fileID, kStagedSha1ControlFieldName);
    }
    return outcome;
}

PlaceUnsentSave sendAsConflictingSave(NUVRemoteFileOperations& operations, const std::string& fileID) {
    // `operations` is captured by reference and must outlive the returned function; the file id is
    // copied.
    return [&operations, fileID](const fs::path& item, const std::string& workingCopyName, const std::string& sha1) {
        NUVLocalFileOperations& ops = *operations.services().localFileOps;
        struct stat info {};
        // The size for the upload snapshot comes from this stat; an item that cannot be stat'ed is
        // not placed.
        if (::stat(item.c_str(), &info) != 0) return false;
        // The record goes on describing the working copy: what the send
        // writes into it for this content is put back afterwards.
        std::vector<std::pair<const char*, std::optional<plist::Value>>> before;
        // Each field is read before the send, absent ones as empty optionals, so that it can be
        // restored exactly.
        for (const char* field : kWorkingCopyFields) before.emplace_back(field, ops.readControl(fileID, field));

        NUVRemoteFileOperations::Upload upload;
        upload.fileID = fileID;
        upload.targetFileID = fileID;
        upload.snapshot = {item, static_cast<std::uint64_t>(info.st_size), sha1};
        upload.sha1 = sha1;
        upload.localFileName = workingCopyName;
        upload.nuvFileName = workingCopyName;
        const std::optional<std::string> scope = controlText(ops, fileID, kTokenScopeControlFieldName);
        upload.tokenScope = scope.value_or("");
        // No file information: the snapshot went to the desktop with the alert.
        if (const auto file = operations.getNuvFileInformationForFileID(fileID, false, workingCopyName, scope, fileID,
                                                                        &upload.snapshot)) {
            operations.sendConflictingSave(upload, NUVRemoteFileOperations::getParentResourceId(*file));
        }
        // A save that went anywhere is recorded as what was sent.
        const bool placed = controlText(ops, fileID, kSHA1ControlFieldName) == sha1;
        // A field that was absent before is deleted again rather than left as the send wrote it.
        for (const auto& [field, value] : before) {
            if (value) {
                ops.saveControl(fileID, field, *value);
            } else {
                ops.deleteControl(fileID, field);
            }
        }
        // The outcome was read before the fields were restored; afterwards the record describes
        // the working copy again.
        return placed;
    };
}

PlaceUnsentSave copyToDesktop(NUVLocalFileOperations& ops) {
    return [&ops](const fs::path& item, const std::string& workingCopyName, const std::string& sha1) {
        std::error_code ec;
        // A failure here is not reported: copyToFreeName then fails and its errno is logged.
        fs::create_directories(ops.desktopFolder(), ec);
        std::string copied, taken;
        if (const int e = ops.copyToFreeName(item, ops.desktopFolder(), workingCopyName, &copied, &taken); e != 0) {
            NV_LOG_ERROR("[LeftoverItems copyToDesktop] - {}",
                         errnoError("Cannot copy " + item.string() + " to the desktop", e).description());
            return false;
        }
        NV_LOG_WARNING("[LeftoverItems copyToDesktop] - a save that was never sent is on the desktop as {}", taken);
        // True only when the SHA-1 that copyToFreeName reports for the copy equals the save's, so
        // a copy that changed on the way is not taken as placed.
        return copied == sha1;
    };
}

StagedDownloadNote::StagedDownloadNote(NUVLocalFileOperations& ops, std::string fileID)
    : ops_(ops), fileID_(std::move(fileID)) {}

StagedDownloadNote::~StagedDownloadNote() {
    // Only a note this object wrote is removed, so a guard that never noted leaves an entry
    // written by someone else.
    if (noted_) ops_.deleteControl(fileID_, kStagedSha1ControlFieldName);
}

void StagedDownloadNote::note(const std::string& sha1) {
    // A repeated note of the same SHA-1 writes nothing. A different SHA-1, or an entry that was
    // changed in the record, is written again.
    if (noted_ && controlText(ops_, fileID_, kStagedSha1ControlFieldName) == sha1) return;
    ops_.saveControl(fileID_, kStagedSha1ControlFieldName, plist::Value(sha1));
    noted_ = true;
}

}  // namespace nuv
