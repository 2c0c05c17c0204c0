#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "logging/Encryption.h"
#include "platform/Error.h"
#include "platform/FileIO.h"
#include "platform/HttpClient.h"

namespace nuv {

// The body of a content download on its way to a file: written to a staging
// file beside the target as it arrives, its SHA-1 taken over the same bytes on
// the way, so that the body is read once and never held in memory. Nothing
// replaces the target before commit(). The staging file has no name until
// then: one that is not committed goes with the object, or with the process
// if that ends first.
//
// Given the file's size, it takes no more: an answer that announces a longer
// body (when it applies no content encoding), or whose decoded bytes run past
// the size, fails at once with the size error (`exceededSize`), and what was
// staged goes.
//
//   DownloadStagingFile staged(workingCopy, 0600, file.size());
//   if (api.downloadFileForFileID(id, name, version, staged) == 0 && staged.sha1() == expected)
//       staged.commit(&error);
class DownloadStagingFile final : public HttpBodySink {
public:
    // `mode` is that of the file put in place (the umask applies);
    // `maximumSize`: the most bytes a body may have (nothing: no bound).
    DownloadStagingFile(std::filesystem::path target, mode_t mode,
                        std::optional<std::uint64_t> maximumSize = std::nullopt);

    // A new body: the staging file is made afresh and the digest restarts.
    bool begin(const HttpResponse& head, Error* error) override;
    bool write(std::string_view bytes, Error* error) override;

    // The SHA-1 (40 lower-case hex characters) of the bytes written since the
    // last begin.
    const std::string& sha1();
    // Flushes the staging file to disk, renames it onto the target and
    // flushes the folder. On failure the staging file goes and the target is
    // as it was.
    bool commit(Error* error = nullptr);
    // Flushes the staging file to disk, before the last look at the target,
    // so that putting it in place takes no time that grows with its size.
    bool sync(Error* error = nullptr) { return file_.sync(error); }
    // Puts the staging file in place only while the target is still what
    // the last look saw (`seen`; nothing: no target) and `mayRemove` lets
    // it go. A save made since then stays, and the staging file waits for
    // another attempt. What came out of the place leaves through a bin at `bin`.
    GuardedReplace commitOver(const std::optional<FileIdentity>& seen, const MayRemoveItem& mayRemove,
                              const RemovalBinPlace& bin, Error* error = nullptr) {
        return file_.commitOver(seen, mayRemove, bin, error);
    }
    // Removes the staging file; the target stays as it was.
    void discard() { file_.discard(); }

    // Why the staging file could not be made or written, when that ended
    // the transfer: the size error (NSURLErrorDomain,
    // URLErrorDataLengthExceedsMaximum) or a file error.
    const std::optional<Error>& failure() const { return failure_; }
    // The failure is the size error: the body was longer than the size.
    bool exceededSize() const;

private:
    std::filesystem::path target_;
    mode_t mode_;
    std::optional<std::uint64_t> maximumSize_;
    AtomicFile file_;
    Encryption::Sha1 digest_;
    std::optional<std::string> sha1_;
    std::optional<Error> failure_;
    // Bytes written since the last begin, and how many of them the disk has
    // been asked to take.
    off_t written_ = 0;
    off_t writebackStarted_ = 0;
};

}  // namespace nuv
