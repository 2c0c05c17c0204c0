#include "Lirvane/Nuv API/DownloadStagingFile.h"

#include <fcntl.h>

#include <utility>

namespace nuv {
namespace {

constexpr off_t kWritebackStep = off_t{8} << 20;

}  // namespace

DownloadStagingFile::DownloadStagingFile(std::filesystem::path target, mode_t mode)
    : target_(std::move(target)), mode_(mode) {}

bool DownloadStagingFile::begin(Error* error) {
    digest_ = Encryption::Sha1();
    sha1_.reset();
    failure_.reset();
    written_ = writebackStarted_ = 0;
    Error failure;
    if (file_.openUnnamed(target_, mode_, &failure)) return true;
    failure_ = failure;
    return Error::report(error, std::move(failure));
}

bool DownloadStagingFile::write(std::string_view bytes, Error* error) {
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
    if (!sha1_) sha1_ = digest_.finish();
    return *sha1_;
}

bool DownloadStagingFile::commit(Error* error) { return file_.commit(error); }

}  // namespace nuv
