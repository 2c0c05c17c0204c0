#include "TessaroFinderSyncExtension/CollabFile.h"

namespace nuv {

std::shared_ptr<CollabFile> CollabFile::initWithFileUrl(const std::filesystem::path& fileUrl,
                                                        std::shared_ptr<NuvProxyProtocol> nuvProxy,
                                                        CollabFileOptions options) {
    return std::make_shared<CollabFile>(fileUrl, std::move(nuvProxy), std::move(options));
}

CollabFile::CollabFile(const std::filesystem::path& fileUrl, std::shared_ptr<NuvProxyProtocol> nuvProxy,
                       CollabFileOptions options)
    : fileUrl_(fileUrl), nuvProxy_(std::move(nuvProxy)), options_(std::move(options)) {}

void CollabFile::fetchVersionAndCapabilitiesWithCompletionHandler(VersionAndCapabilitiesHandler completion) {
    if (completion) completion(1, 62, std::nullopt);
}
void CollabFile::setEnvironmentType(std::uint64_t) {}
std::shared_ptr<Progress> CollabFile::fetchCollaborationTokenWithCompletionHandler(CollaborationTokenHandler) {
    return Progress::make(1);
}
std::shared_ptr<Progress> CollabFile::fetchLatestRevisionWithCompletionHandler(CollabErrorHandler) {
    return Progress::make(2);
}
std::shared_ptr<Progress> CollabFile::refreshSharingStateWithCompletionHandler(CollabErrorHandler) {
    return Progress::make(1);
}
std::shared_ptr<Progress> CollabFile::fetchPrivacyStateWithCompletionHandler(PrivacyStateHandler) {
    return Progress::make(1);
}
void CollabFile::documentIsInUseWithTimeout(double) {}
void CollabFile::fetchFileProviderIdentifierWithCompletionHandler(FileProviderIdentifierHandler) {}
void CollabFile::fetchURLForSharingFileWithCompletionHandler(SharingURLHandler) {}
void CollabFile::fetchURLForRevealingFileWithCompletionHandler(SharingURLHandler) {}
bool CollabFile::isShared() const { return false; }
PersonNameComponents CollabFile::ownerNameComponents() const { return {}; }
std::string CollabFile::collabEnv() const { return collabEnv_; }
void CollabFile::setCollabEnv(std::string) {}
std::optional<std::string> CollabFile::fileProviderIdentifier() const { return {}; }
std::string CollabFile::appUrl() const { return {}; }
std::optional<std::string> CollabFile::documentIdentifier() const { return {}; }
std::optional<std::string> CollabFile::accessToken() const { return {}; }
void CollabFile::setAccessToken(std::optional<std::string>) {}
std::optional<CollabDate> CollabFile::expirationDate() const { return {}; }
void CollabFile::setExpirationDate(std::optional<CollabDate>) {}
std::optional<CollabDate> CollabFile::documentIsInUseUntil() const { return {}; }
std::optional<std::string> CollabFile::sha1() const { return {}; }
std::optional<std::set<std::string>> CollabFile::collabIds() const { return {}; }
std::optional<std::string> CollabFile::ownerId() const { return {}; }
std::optional<std::string> CollabFile::ownerName() const { return {}; }
std::optional<std::string> CollabFile::userId() const { return {}; }
std::optional<std::string> CollabFile::sharedLink() const { return {}; }

}  // namespace nuv
