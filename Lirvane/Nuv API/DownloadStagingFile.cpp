#include "Lirvane/Nuv API/DownloadStagingFile.h"

#include <utility>

namespace nuv {

DownloadStagingFile::DownloadStagingFile(std::filesystem::path target, mode_t mode)
    : target_(std::move(target)), mode_(mode) {}

bool DownloadStagingFile::begin(Error* error) {
    digest_ = Encryption::Sha1();
    sha1_.reset();
    failure_.reset();
    Error failure;
    if (file_.openUnnamed(target_, mode_, &failure)) return true;
    failure_ = failure;
    return Error::report(error, std::move(failure));
}

bool DownloadStagingFile::write(std::string_view bytes, Error* error) {
    digest_.update(bytes);
    Error failure;
    if (file_.write(bytes, &failure)) return true;
    failure_ = failure;
    return Error::report(error, std::move(failure));
}

const std::string& DownloadStagingFile::sha1() {
    if (!sha1_) sha1_ = digest_.finish();
    return *sha1_;
}

bool DownloadStagingFile::commit(Error* error) { return file_.commit(error); }

}  // namespace nuv
