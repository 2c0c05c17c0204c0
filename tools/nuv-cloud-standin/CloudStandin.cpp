#include "tools/nuv-cloud-standin/CloudStandin.h"

#include <fstream>
#include <iterator>

#include "tools/nuv-cloud-standin/StandinServer.h"
#include "tools/nuv-cloud-standin/StandinState.h"

namespace nuv::standin {

CloudStandin::CloudStandin(Options options) : options_(std::move(options)) {
    server_ = std::make_unique<Server>(options_.port);
    // origin() already needs server_ here; the State keeps the origin to build the upload URLs
    // that its preflight answers give.
    state_ = std::make_shared<State>(options_, origin());
    // The server receives the State as a shared pointer, the same one this object keeps, and uses
    // it for every request it serves.
    server_->start(state_, options_.bodyLimit);
}

// Stopping in the destructor ends serving before the members go; server_, declared after state_,
// is also destroyed before the State.
CloudStandin::~CloudStandin() { stop(); }

void CloudStandin::stop() { server_->stop(); }

std::uint16_t CloudStandin::port() const { return server_->port(); }
std::string CloudStandin::origin() const { return "http://127.0.0.1:" + std::to_string(port()); }
std::string CloudStandin::authBaseURL() const { return origin() + "/"; }
std::string CloudStandin::contentBaseURL() const { return origin() + "/2.0/"; }
std::string CloudStandin::uploadBaseURL() const { return origin() + "/upload/2.0/"; }
std::string CloudStandin::connectivityCheckURL() const { return origin() + "/check"; }

std::string CloudStandin::defaultUserId() const { return state_->defaultUserId(); }
std::string CloudStandin::addUser(const std::string& name, const std::string& login) {
    return state_->addUser(name, login);
}
std::string CloudStandin::addFolder(const std::string& name, const std::string& parentId) {
    return state_->addFolder(name, parentId);
}
std::string CloudStandin::addFile(const std::string& name, const std::string& content, const std::string& ownerId,
                                  const std::string& parentId) {
    return state_->addFile(name, content, ownerId, parentId);
}
std::string CloudStandin::addVersion(const std::string& fileId, const std::string& content) {
    return state_->addVersion(fileId, content);
}
std::optional<FileInfo> CloudStandin::file(const std::string& fileId) const { return state_->file(fileId); }
std::optional<FileInfo> CloudStandin::findFile(const std::string& parentId, const std::string& name) const {
    return state_->findFile(parentId, name);
}
std::optional<std::string> CloudStandin::content(const std::string& fileId, const std::string& versionId) const {
    // contentPath gives nothing for an unknown file or version; an empty versionId is passed on as
    // it is.
    const std::optional<std::filesystem::path> path = state_->contentPath(fileId, versionId);
    if (!path) return std::nullopt;
    // Read in binary so the bytes come back unchanged; a path that cannot be opened yields an
    // empty string rather than nothing.
    std::ifstream in(*path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
std::string CloudStandin::issueAuthorizationCode(const std::string& userId) {
    return state_->issueAuthorizationCode(userId);
}
void CloudStandin::expireAccessTokens() { state_->expireAccessTokens(); }
void CloudStandin::setAccessTokenLifetime(std::chrono::seconds lifetime) { state_->setAccessTokenLifetime(lifetime); }
void CloudStandin::setAuthorizationCodeLifetime(std::chrono::milliseconds lifetime) {
    state_->setAuthorizationCodeLifetime(lifetime);
}
void CloudStandin::lockFile(const std::string& fileId, const std::string& userId) { state_->lockFile(fileId, userId); }
// Unlocking is the same State call as locking, given no user.
void CloudStandin::unlockFile(const std::string& fileId) { state_->lockFile(fileId, std::nullopt); }
void CloudStandin::trashFile(const std::string& fileId) { state_->trashFile(fileId); }
void CloudStandin::setCanUpload(const std::string& fileId, bool canUpload) { state_->setCanUpload(fileId, canUpload); }
void CloudStandin::setAccessibleViaSharedLink(const std::string& fileId, bool accessible) {
    state_->setAccessibleViaSharedLink(fileId, accessible);
}
void CloudStandin::setFileSizeLimit(std::uint64_t bytes) { state_->setFileSizeLimit(bytes); }
void CloudStandin::setStorageLimit(std::uint64_t bytes) { state_->setStorageLimit(bytes); }
void CloudStandin::addCollaboration(const std::string& fileId, const std::string& collaborationId) {
    state_->addCollaboration(fileId, collaborationId);
}
void CloudStandin::setOptInStatus(const std::string& fileId, bool owner, bool user, const std::string& url) {
    state_->setOptInStatus(fileId, owner, user, url);
}
// The failure is moved into the State's queue, where matching calls take it.
void CloudStandin::failNext(Failure failure) { state_->failNext(std::move(failure)); }
void CloudStandin::clearFailures() { state_->clearFailures(); }
void CloudStandin::setDownloadDuration(std::chrono::milliseconds duration) { state_->setDownloadDuration(duration); }
void CloudStandin::holdUploads(std::chrono::milliseconds timeout) { state_->holdUploads(timeout); }
void CloudStandin::releaseUploads() { state_->releaseUploads(); }
int CloudStandin::heldUploads() const { return state_->heldUploads(); }
bool CloudStandin::waitForHeldUploads(int count, std::chrono::milliseconds limit) const {
    return state_->waitForHeldUploads(count, limit);
}
std::vector<RecordedRequest> CloudStandin::requests() const { return state_->requests(); }
void CloudStandin::clearRequests() { state_->clearRequests(); }
std::vector<PacedPiece> CloudStandin::lastPacedBody() const { return state_->lastPacedBody(); }

}  // namespace nuv::standin
