#include "Lirvane/NUVRemoteFileOperations.h"

namespace nuv {

NUVOperationException::NUVOperationException(std::string name, std::string reason)
    : name_(std::move(name)), reason_(std::move(reason)), what_(name_ + ": " + reason_) {}

std::set<std::string> NUVRemoteFileOperations::getSetofCollabIds(const std::string&) { return {}; }
std::shared_ptr<const NUVCollabOptInStatus> NUVRemoteFileOperations::getCollaborationOptInStatus(const std::string&) {
    return nullptr;
}
std::shared_ptr<const NUVFile> NUVRemoteFileOperations::getRemoteFileInfo(const std::string&) { return nullptr; }
std::optional<std::string> NUVRemoteFileOperations::getLatestSha1(const std::string&) { return std::nullopt; }
bool NUVRemoteFileOperations::downloadFile(const std::string&, bool, Error* error) {
    setDownloadError(error);
    return false;
}
std::optional<nlohmann::json> NUVRemoteFileOperations::getFileInfoForFileID(const std::string&) { return std::nullopt; }
std::optional<std::string> NUVRemoteFileOperations::makeAPIRequestToEndpoint(const Url&, const std::string&,
                                                                            const std::string&) {
    return std::nullopt;
}
std::optional<nlohmann::json> NUVRemoteFileOperations::parseFileInfoJSON(std::string_view) { return std::nullopt; }
void NUVRemoteFileOperations::getIDAndNameAndSHA1AndParentIDAndMaybeLockInfo(nlohmann::json&, const nlohmann::json&) {}
std::optional<std::string> NUVRemoteFileOperations::getUserLoginForFileID(const std::string&) { return std::nullopt; }
std::optional<nlohmann::json> NUVRemoteFileOperations::parseUserInfoJSON(std::string_view) { return std::nullopt; }
void NUVRemoteFileOperations::storeInfoForFileId(const std::string&, const std::string&, const std::string&) {}
void NUVRemoteFileOperations::storeOwnerInfoForFileId(const std::string&, const nlohmann::json&) {}
void NUVRemoteFileOperations::addSha1FilterInfoForFileId(const std::string&, const std::string&, std::optional<Date>) {}
void NUVRemoteFileOperations::parseDownloadErrorStatus(long, std::string_view, const std::string&) {}
void NUVRemoteFileOperations::setDownloadError(Error* error) {
    if (error) *error = Error(kDownloadFileErrorDomain, -1);
}
std::optional<Url> NUVRemoteFileOperations::getInfoURLForFile(const NUVAppConfig&, const std::string&) {
    return std::nullopt;
}
std::optional<Url> NUVRemoteFileOperations::downloadURLForFile(const NUVAppConfig&, const std::string&,
                                                               const std::optional<std::string>&) {
    return std::nullopt;
}
std::optional<Url> NUVRemoteFileOperations::currentUserURL(const NUVAppConfig&) { return std::nullopt; }

}  // namespace nuv
