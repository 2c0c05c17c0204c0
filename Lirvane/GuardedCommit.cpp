/*
 * Replaces a working copy with a staged download only when what sits in its place is accounted
 * for: nothing at all, content whose SHA-1 equals the downloaded or recorded one, or a save the
 * saveFound callback accepts. commitOverWorkingCopy makes a bounded number of looks. Each look
 * examines the target, waits for it to rest, digests it and turns what it found into a
 * CheckedItem. That item, a removal gate and a removal bin then go to the staged file's
 * commitOver. Caller hooks in GuardedCommitSteps run at fixed points in each look, and endOf turns
 * a caller's SaveFoundStep into a final result or lets the look go on.
 */
#include "Lirvane/GuardedCommit.h"

#include <sys/stat.h>

#include <cerrno>

#include "Lirvane/Nuv API/DownloadStagingFile.h"
#include "logging/Log.h"

namespace nuv {
namespace {

using Outcome = GuardedCommitResult::Outcome;

// Sets only outcome and reason; every other field keeps its default, so attemptsUsedUp is raised
// only where the look limit runs out.
GuardedCommitResult ended(Outcome outcome, std::string reason = {}) {
    GuardedCommitResult result;
    result.outcome = outcome;
    result.reason = std::move(reason);
    return result;
}

// LookAgain and Checked give nullopt so the loop goes on; each other kind ends the commit, and
// only KeptUnreadable, PlaceHeld and Failed carry the step's reason.
std::optional<GuardedCommitResult> endOf(const SaveFoundStep& step) {
    using Kind = SaveFoundStep::Kind;
    switch (step.kind) {
        case Kind::LookAgain:
        case Kind::Checked: return std::nullopt;
        case Kind::KeptNewest: return ended(Outcome::KeptNewest);
        case Kind::KeptNotPlaced: return ended(Outcome::KeptNotPlaced);
        case Kind::KeptUnreadable: return ended(Outcome::KeptUnreadable, step.reason);
        case Kind::StillBeingWritten: return ended(Outcome::StillBeingWritten);
        case Kind::PlaceHeld: return ended(Outcome::PlaceHeld, step.reason);
        case Kind::Failed: return ended(Outcome::Failed, step.reason);
    }
    // Reached only for a kind value outside the listed ones, which then ends as Failed.
    return ended(Outcome::Failed, step.reason);
}

// lstat does not follow links, so a symbolic link in the place counts as not a regular file.
bool isRegularFile(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

GuardedCommitResult commitOverWorkingCopy(DownloadStagingFile& staged, const GuardedCommitSteps& steps) {
    const std::filesystem::path& target = steps.workingCopy;
    // The bound only stops an editor that saves at every look: its working
    // copy keeps its place.
    constexpr int kMostAttempts = 8;
    // The working copy lies in its file id's working folder.
    const RemovalBinPlace bin = removalBinFor(target.parent_path(), target.parent_path().filename().string());
    // Each continue starts a fresh look; if the file is saved again during all 8 looks, the loop
    // ends and the result is StillBeingWritten with attemptsUsedUp set.
    for (int attempt = 0; attempt < kMostAttempts; ++attempt) {
        if (steps.beforeEachCheck) steps.beforeEachCheck();
        std::optional<CheckedItem> checked;
        struct stat info {};
        if (::lstat(target.c_str(), &info) != 0) {
            const int e = errno;
            if (e != ENOENT) {
                return ended(Outcome::Failed, errnoError("Cannot examine " + target.string(), e).description());
            }
            // Nothing there: the download moves in only where nothing is.
            checked = CheckedItem::nothingThere();
        } else if (!S_ISREG(info.st_mode)) {
            // A true answer from notAFile means the caller dealt with the item, so the place is
            // looked at again; otherwise it is held.
            if (steps.notAFile && steps.notAFile()) continue;
            return ended(Outcome::PlaceHeld, "something that is not a file is in the working copy's place");
        } else {
            // A save is read only once it rests, never half written.
            if (waitForQuietFile(target, steps.quiet) == QuietWait::NotQuiet) {
                return ended(Outcome::StillBeingWritten);
            }
            const Encryption::FileDigest digest = Encryption::digestOfFile(target);
            // The file vanished between lstat and the read, so the next look should find nothing
            // there.
            if (digest.outcome == Encryption::FileDigest::Outcome::Missing) continue;
            if (!digest.read()) {
                // A folder or a link that took its place meanwhile is looked at as such.
                if (!isRegularFile(target)) continue;
                NV_LOG_ERROR("[commitOverWorkingCopy] - {} cannot be read ({}); it is not replaced",
                             target.filename().string(), digest.errorText());
                return ended(Outcome::KeptUnreadable, digest.errorText());
            }
            // Saved again while it was read: the digest is of no one version.
            if (digest.changedWhileRead) continue;
            const std::optional<std::string> recorded = steps.recordedSha1 ? steps.recordedSha1() : std::nullopt;
            // When no SHA-1 is recorded, recorded is nullopt and compares unequal, so only the
            // downloaded SHA-1 can match.
            if (digest.sha1 == steps.downloadedSha1 || digest.sha1 == recorded) {
                checked = CheckedItem::fromDigest(digest);
                // fromDigest may give no item, in which case the place is looked at again.
                if (!checked) continue;
            } else {
                SaveFoundStep step = steps.saveFound
                                         ? steps.saveFound(digest)
                                         : SaveFoundStep{SaveFoundStep::Kind::PlaceHeld, std::nullopt,
                                                         "the working copy holds what was never sent"};
                if (std::optional<GuardedCommitResult> end = endOf(step)) return *end;
                // A Checked step that brings no item is treated as LookAgain.
                if (step.kind == SaveFoundStep::Kind::LookAgain || !step.checked) continue;
                checked = std::move(step.checked);
            }
        }

        if (steps.beforeStagedFileNamed) steps.beforeStagedFileNamed();
        if (steps.beforeReplace) steps.beforeReplace(target);
        // The rule is asked of the working copy before anything moves, and
        // again of what came out of its place.
        Error error;
        // Starts as Allowed; removalGateFor receives its address, and the value read after
        // commitOver decides between InUse and WriterUnknown.
        RemovalVerdict last = RemovalVerdict::Allowed;
        const GuardedReplace replaced =
            staged.commitOver(checked->identity(), removalGateFor(*checked, &last), bin, &error);
        switch (replaced) {
            case GuardedReplace::Replaced: return ended(Outcome::Replaced);
            case GuardedReplace::Failed: return ended(Outcome::Failed, error.description());
            case GuardedReplace::TargetInUse:
                NV_LOG_WARNING("[commitOverWorkingCopy] - {} {}; it keeps its place", target.filename().string(),
                               last == RemovalVerdict::InUse ? "is open for writing in a program"
                                                             : "may be open for writing in a program (no way to tell)");
                return ended(last == RemovalVerdict::InUse ? Outcome::InUse : Outcome::WriterUnknown);
            // Leaves the switch so the warning below is logged and the next look begins.
            case GuardedReplace::TargetChanged: break;
        }
        NV_LOG_WARNING("[commitOverWorkingCopy] - {} was saved again while the download took its place; it stays, "
                       "and is looked at again",
                       target.filename().string());
    }
    NV_LOG_WARNING("[commitOverWorkingCopy] - {} was saved again at each of {} looks; it keeps its place",
                   target.filename().string(), kMostAttempts);
    // attemptsUsedUp tells this end apart from a single failed quiet wait, which gives the same
    // outcome.
    GuardedCommitResult result = ended(Outcome::StillBeingWritten);
    result.attemptsUsedUp = true;
    return result;
}

}  // namespace nuv
