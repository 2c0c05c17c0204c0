#include "TessaroFinderSyncExtension/NuvProxy.h"

#include "Lirvane/NUVRemoteFileOperations.h"
#include "Lirvane/Nuv Responses/NUVCollection.h"
#include "Lirvane/Nuv Responses/NUVResource.h"

namespace nuv {

std::shared_ptr<NuvProxy> NuvProxy::make(NuvProxyServices services) {
    return std::make_shared<NuvProxy>(std::move(services));
}
NuvProxy::NuvProxy(NuvProxyServices services) : services_(std::move(services)) {}
NuvProxy::~NuvProxy() = default;

std::shared_ptr<const NUVCollabOptInStatus> NuvProxy::getCollabOptInStatusForPath(const std::filesystem::path&,
                                                                                  const std::optional<std::string>&) {
    return nullptr;
}
std::optional<nlohmann::json> NuvProxy::getCollabAccessToken(const std::filesystem::path&, const std::string&,
                                                             const std::string&, Error*) {
    return std::nullopt;
}
std::shared_ptr<Progress> NuvProxy::fetchLatestRevisionForItemUrl(const std::filesystem::path&,
                                                                  LatestRevisionHandler) {
    return Progress::make(2);
}
std::optional<NuvProxyFileInfo> NuvProxy::getFileInfo(const std::filesystem::path&) { return std::nullopt; }
std::string NuvProxy::fileIdByfileDocumentURL(const std::filesystem::path&) const { return {}; }
std::optional<std::string> NuvProxy::getLocalSha1(const std::string&) const { return std::nullopt; }
std::set<std::string> NuvProxy::getSetofCollabIds(const std::string&) { return {}; }
std::shared_ptr<const NUVFile> NuvProxy::getRemoteFileInfo(const std::string&) { return nullptr; }
std::string NuvProxy::getFileProviderIdentifier() { return "com.nuv.edit"; }
std::set<std::string> NuvProxy::fileIdIsDownloadingMap() const { return {}; }
void NuvProxy::waitForRevisionChecks() {}
std::shared_ptr<NUVRemoteFileOperations> NuvProxy::makeOperations() const { return nullptr; }
void NuvProxy::checkLatestRevision(const std::filesystem::path&, const std::string&,
                                   const std::shared_ptr<Progress>&, const LatestRevisionHandler&) {}
void NuvProxy::finishDownload(const std::string&, const CollabError&) {}

}  // namespace nuv
