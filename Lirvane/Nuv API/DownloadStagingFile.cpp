/*
 * Stages a download body in an unnamed file for the target, hashing it with SHA-1 as it arrives
 * and enforcing an optional size cap. begin resets all state and opens the file, write appends
 * each chunk, and sha1 and commit finish the transfer. The first failure is kept in failure_ and
 * reported again by every later write.
 */
#include "Lirvane/Nuv API/DownloadStagingFile.h"

#include <fcntl.h>

#include <utility>

#include <fmt/format.h>

namespace nuv {
namespace {

// 8 MiB: writeback starts each time this much new data has been written since the last start.
constexpr off_t kWritebackStep = off_t{8} << 20;

Error sizeError(const std::filesystem::path& target, std::uint64_t size, std::string_view what) {
    return Error(kURLErrorDomain, URLErrorDataLengthExceedsMaximum,
                 fmt::format("The content for {} {} than the {} bytes of the file", target.string(), what, size));
}

}  // namespace

DownloadStagingFile::DownloadStagingFile(std::filesystem::path target, mode_t mode,
                                         std::optional<std::uint64_t> maximumSize)
    : target_(std::move(target)), mode_(mode), maximumSize_(maximumSize) {}

// Resets every field, so one object can serve a retried response; an announced length over the cap
// fails before any file is opened.
bool DownloadStagingFile::begin(const HttpResponse& head, Error* error) {
    digest_ = Encryption::Sha1();
    sha1_.reset();
    failure_.reset();
    written_ = writebackStarted_ = 0;
    file_.discard();
    // A zero or negative expected length skips this early check, and write then enforces the cap.
    // For example, with a cap of 100, an announced 150 fails here.
    if (maximumSize_ && head.expectedLength > 0 && static_cast<std::uint64_t>(head.expectedLength) > *maximumSize_) {
        failure_ = sizeError(target_, *maximumSize_, "announces more");
        return Error::report(error, *failure_);
    }
    Error failure;
    if (file_.openUnnamed(target_, mode_, &failure)) return true;
    failure_ = failure;
    return Error::report(error, std::move(failure));
}

bool DownloadStagingFile::write(std::string_view bytes, Error* error) {
    if (failure_) return Error::report(error, *failure_);
    // The check compares against the remaining room, so it cannot overflow: with a cap of 100 and
    // 90 bytes written, a 10-byte chunk is accepted and an 11-byte one is refused.
    if (maximumSize_ && bytes.size() > *maximumSize_ - static_cast<std::uint64_t>(written_)) {
        // Not a byte past the size reaches the disk, and what did goes.
        file_.discard();
        failure_ = sizeError(target_, *maximumSize_, "runs on longer");
        return Error::report(error, *failure_);
    }
    digest_.update(bytes);
    Error failure;
    if (!file_.write(bytes, &failure)) {
        failure_ = failure;
        return Error::report(error, std::move(failure));
    }
    written_ += static_cast<off_t>(bytes.size());
    // The disk starts on what has arrived while the rest is still coming, so
    // that the flush before the rename finds little left to write.
    if (written_ - writebackStarted_ >= kWritebackStep) {
        (void)::sync_file_range(file_.fd(), writebackStarted_, written_ - writebackStarted_, SYNC_FILE_RANGE_WRITE);
        writebackStarted_ = written_;
    }
    return true;
}

const std::string& DownloadStagingFile::sha1() {
    // The digest is finished on the first call, and the result is kept until begin resets it.
    if (!sha1_) sha1_ = digest_.finish();
    return *sha1_;
}

bool DownloadStagingFile::commit(Error* error) { return file_.commit(error); }

// True only when the stored failure is the size error from sizeError, not an error from opening or
// writing the file.
bool DownloadStagingFile::exceededSize() const {
    return failure_ && failure_->domain == kURLErrorDomain && failure_->code == URLErrorDataLengthExceedsMaximum;
}

}  // namespace nuv
