#pragma once

// The stand-in's service state and the handling of one request. The server
// (StandinServer.cpp) does the sockets; everything here runs under one lock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/nuv-cloud-standin/CloudStandin.h"

namespace nuv::standin {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A request as the server hands it over.
struct Incoming {
    std::string method;
    std::string target;
    Headers headers;
    std::string body;
    std::optional<std::string> header(std::string_view name) const;
};

// An answer. With `file` set the body is that file's content.
struct Reply {
    int status = 200;
    Headers headers;
    std::string body;
    std::filesystem::path file;
    std::uint64_t fileSize = 0;
    // Set by the failure that asked for it.
    std::optional<Failure> stall;
    std::chrono::milliseconds delay{0};
    // A file body sent in even pieces over about this long.
    std::chrono::milliseconds pace{0};
    // An upload to hold: nothing is answered or stored yet. The server waits
    // in State::awaitRelease() and then asks State::handleReleased().
    bool held = false;
    std::chrono::steady_clock::time_point holdUntil;
    std::uint64_t holdRelease = 0;
};

Reply errorReply(int status, const std::string& code, const std::string& message);
Reply jsonReply(int status, const nlohmann::json& body);

// Splits "/a/b%2Fc?x=1" into decoded path segments {"a", "b/c"} and the query.
std::vector<std::string> pathSegments(std::string_view target);
std::string queryOf(std::string_view target);
// application/x-www-form-urlencoded pairs, decoded, in order.
std::vector<std::pair<std::string, std::string>> parseForm(std::string_view text);
std::string percentDecode(std::string_view text, bool plusIsBlank);

struct Part {
    Headers headers;
    std::string_view content;
    std::optional<std::string> header(std::string_view name) const;
    // A parameter of "Content-Disposition" ("name", "filename").
    std::optional<std::string> dispositionParameter(std::string_view parameter) const;
};
// The parts of a multipart body; nothing when it is not one.
std::optional<std::vector<Part>> parseMultipart(std::string_view body, std::string_view contentType);

class State {
public:
    State(Options options, std::string origin);

    // Routes and answers one request (failures included) and records it.
    Reply handle(const Incoming& request);
    // The answer to an upload that was held (recorded already; no failure).
    Reply handleReleased(const Incoming& request);
    // Waits while the held upload `held` is held; false when the stand-in
    // stops meanwhile. Every held reply is followed by one endHold().
    bool awaitRelease(const Reply& held);
    void endHold();
    // Ends every wait of awaitRelease() for good.
    void stopWaiting();
    static std::string endpointOf(const std::string& method, const std::vector<std::string>& path,
                                  const std::string& optInSegment);

    // --- what CloudStandin exposes
    std::string defaultUserId() const { return "1001"; }
    std::string addUser(const std::string& name, const std::string& login);
    std::string addFolder(const std::string& name, const std::string& parentId);
    std::string addFile(const std::string& name, const std::string& content, std::string ownerId,
                        const std::string& parentId);
    std::string addVersion(const std::string& fileId, const std::string& content);
    std::optional<FileInfo> file(const std::string& fileId) const;
    std::optional<FileInfo> findFile(const std::string& parentId, const std::string& name) const;
    std::optional<std::filesystem::path> contentPath(const std::string& fileId,
                                                     const std::string& versionId) const;
    std::string issueAuthorizationCode(std::string userId);
    void expireAccessTokens();
    void setAccessTokenLifetime(std::chrono::seconds lifetime);
    void setAuthorizationCodeLifetime(std::chrono::milliseconds lifetime);
    void lockFile(const std::string& fileId, std::optional<std::string> userId);
    void trashFile(const std::string& fileId);
    void setCanUpload(const std::string& fileId, bool canUpload);
    void setAccessibleViaSharedLink(const std::string& fileId, bool accessible);
    void setFileSizeLimit(std::uint64_t bytes);
    void setStorageLimit(std::uint64_t bytes);
    void addCollaboration(const std::string& fileId, const std::string& collaborationId);
    void setOptInStatus(const std::string& fileId, bool owner, bool user, const std::string& url);
    void failNext(Failure failure);
    void clearFailures();
    void setDownloadDuration(std::chrono::milliseconds duration);
    void holdUploads(std::chrono::milliseconds timeout);
    void releaseUploads();
    int heldUploads() const;
    bool waitForHeldUploads(int count, std::chrono::milliseconds limit) const;
    std::vector<RecordedRequest> requests() const;
    void clearRequests();
    void recordPacedBody(std::vector<PacedPiece> pieces);
    std::vector<PacedPiece> lastPacedBody() const;

private:
    struct User {
        std::string id, name, login;
    };
    struct Folder {
        std::string id, name, parentId;
    };
    struct OptIn {
        bool owner = false, user = false;
        std::string url;
    };
    struct File {
        std::string id, name, parentId, ownerId;
        bool trashed = false;
        bool canUpload = true;
        bool accessibleViaSharedLink = false;
        std::optional<std::string> lockedBy;
        std::vector<VersionInfo> versions;
        std::vector<std::string> collaborations;
        OptIn optIn;
    };
    struct Grant {
        std::string userId;
        std::chrono::steady_clock::time_point expiry;
    };
    using Clock = std::chrono::steady_clock;

    Reply route(const Incoming& request, const std::vector<std::string>& path, const std::string& endpoint);
    Reply token(const Incoming& request);
    Reply control(const Incoming& request, const std::vector<std::string>& path);
    // The user of the bearer token, or the 401 to answer.
    std::optional<std::string> authorise(const Incoming& request, Reply& denied);
    Reply fileInformation(const std::string& fileId);
    Reply download(const std::string& fileId, const std::string& query);
    Reply preflight(const Incoming& request, const std::optional<std::string>& fileId,
                    const std::string& userId);
    Reply upload(const Incoming& request, const std::optional<std::string>& fileId,
                 const std::string& userId);
    // The refusal of storing `size` bytes as `userId` into `file` (a new
    // version) or a new file named `name` under `parentId`; nothing when it may go.
    std::optional<Reply> refusal(const File* file, const std::string* name, const std::string* parentId,
                                 std::uint64_t size, const std::string& userId) const;
    std::optional<Failure> takeFailure(const std::string& endpoint);
    void holdUploadsLocked(std::chrono::milliseconds timeout);
    void releaseUploadsLocked();
    void record(const Incoming& request, const std::string& endpoint);

    nlohmann::json userJson(const std::string& userId) const;
    nlohmann::json fileJson(const File& file) const;
    nlohmann::json tokensJson(const std::string& userId, bool withRefresh);
    std::string newId();
    std::string randomText(std::size_t length);
    VersionInfo storeVersion(const std::string& fileId, std::string_view content);
    std::uint64_t storageUsed(const std::string& userId) const;
    const File* liveFileNamed(const std::string& parentId, const std::string& name) const;
    std::string addFileLocked(const std::string& name, std::string_view content, std::string ownerId,
                              const std::string& parentId);
    std::string addVersionLocked(const std::string& fileId, std::string_view content);
    std::string issueCodeLocked(std::string userId);
    void load();
    void loadFrom(std::istream& in);
    void save() const;

    const Options options_;
    const std::string origin_;
    mutable std::mutex mutex_;
    std::mt19937_64 random_;
    std::uint64_t nextId_ = 1000000001;
    std::map<std::string, User> users_;
    std::map<std::string, Folder> folders_;
    std::map<std::string, File> files_;
    std::map<std::string, Grant> codes_;
    std::map<std::string, Grant> accessTokens_;
    std::map<std::string, std::string> refreshTokens_;  // token -> user
    std::chrono::seconds accessTokenLifetime_;
    std::chrono::milliseconds authorizationCodeLifetime_;
    std::uint64_t fileSizeLimit_ = 0;
    std::uint64_t storageLimit_ = 0;
    std::deque<Failure> failures_;
    std::vector<RecordedRequest> requests_;
    std::vector<PacedPiece> lastPacedBody_;
    std::chrono::milliseconds downloadDuration_{0};
    // Uploads are held while `holdFor_` is set; a release ends the holds of
    // every generation before it.
    std::optional<std::chrono::milliseconds> holdFor_;
    std::uint64_t releases_ = 0;
    int held_ = 0;
    bool stopping_ = false;
    mutable std::condition_variable holdsChanged_;
};

}  // namespace nuv::standin
