#pragma once

// A local stand-in of the cloud file service: a real HTTP/1.1 server on the
// loopback interface that answers the OAuth token endpoint and the REST calls
// Nuv Edit makes, keeps its files in a folder it is given, and can be told to
// answer the next calls with a chosen failure.
//
//   nuv::standin::Options options;
//   options.dataFolder = folder;
//   nuv::standin::CloudStandin cloud(options);
//   std::string fileId = cloud.addFile("Report.docx", "content");
//   std::string code = cloud.issueAuthorizationCode();
//   ... point the client at cloud.authBaseURL(), cloud.contentBaseURL(), ...
//   cloud.failNext({.status = 409, .code = "item_name_in_use", .endpoint = "upload"});
//   cloud.setDownloadDuration(3s);   // downloads take about three seconds
//   cloud.holdUploads();              // uploads wait for releaseUploads()
//
// Paths it serves (P is its origin, "http://127.0.0.1:<port>"):
//   P/oauth2/token                         token grants (code, refresh, exchange)
//   P/<segment>/opt_in_status/files/<id>   collaboration opt-in status
//   P/2.0/files/<id>                       file information
//   P/2.0/files/<id>/content               GET content (?version=), OPTIONS preflight
//   P/2.0/files/content                    OPTIONS preflight of a new file
//   P/2.0/files/<id>/collaborations        collaborations
//   P/2.0/users/me                         the token's user
//   P/upload/2.0/files/<id>/content        POST a new version (multipart)
//   P/upload/2.0/files/content             POST a new file (multipart)
//   P/check                                connectivity check
//   P/_standin/...                         control calls (see StandinControl.cpp)

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv::standin {

struct Options {
    // Where the files, their versions and the service's state are kept; made
    // when missing. A folder that holds an earlier run's state is taken up.
    std::filesystem::path dataFolder;
    // 0: the system picks a free port.
    std::uint16_t port = 0;
    // The OAuth client the token endpoint accepts.
    std::string clientId = "placeholder-oauth-client-id";
    std::string clientSecret = "placeholder-oauth-client-secret-not-a-real-secret";
    // When not empty, the authorization-code grant must carry exactly this.
    std::string redirectUri;
    // The grant type of the token exchange, the five characters before
    // "_env" in its environment parameter, and the path segment in front of
    // "opt_in_status".
    std::string exchangeGrantType = "urn:ietf:params:oauth:grant-type:token-exchange";
    std::string environmentPrefix = "nuvcl";
    std::string optInSegment = "nuvco";
    std::chrono::seconds accessTokenLifetime{3600};
    std::chrono::seconds authorizationCodeLifetime{30};
    // The largest request body accepted.
    std::uint64_t bodyLimit = 4ull << 30;
    // Every content download is answered over about this long: the head at
    // once, the body in even pieces. 0: as fast as the connection goes.
    std::chrono::milliseconds downloadDuration{0};
    // When set, uploads are held from the start (see holdUploads()) for at
    // most this long each.
    std::optional<std::chrono::milliseconds> holdUploadsFor;
};

// One failure to answer with. Calls that match take the failure in place of
// their real answer; `count` calls in all.
struct Failure {
    long status = 500;
    // The service error code of the JSON error body; empty: the body has no
    // "code" (with `noBody`, no body at all).
    std::string code;
    bool noBody = false;
    // When set, the answer's body is exactly this text (no error body).
    std::optional<std::string> body;
    // A "WWW-Authenticate" header; empty: none. For a 401 the helper
    // invalidTokenChallenge() gives the service's invalid-token form.
    std::string wwwAuthenticate;
    // A "Location" header (a redirect).
    std::string location;
    // Only calls of this kind: "token", "info", "content", "preflight",
    // "upload", "user", "collaborations", "optin", "check"; empty: any call.
    std::string endpoint;
    int count = 1;
    // Waited before the answer.
    std::chrono::milliseconds delay{0};
    // The real answer's head and half its body are sent, then nothing more
    // until `stallFor` has passed (or the server stops) and the connection
    // closes. The status above is not used.
    bool stall = false;
    std::chrono::milliseconds stallFor{std::chrono::minutes(10)};
    // The call is served as if nothing failed (an upload is stored), then
    // the connection is reset before a byte of the answer goes. The status
    // above is not used.
    bool reset = false;
};

std::string invalidTokenChallenge();

// A number of seconds as the command line and the control calls give it
// ("3", "0.5"); nothing when the text is not one or passes a day.
std::optional<std::chrono::milliseconds> parseSeconds(std::string_view text);

// A request as it arrived, for tests to examine. Bodies longer than 1 MiB are
// kept cut to that length, with `bodyLength` the full length. The latest
// 10,000 to 20,000 requests are kept.
// One piece of a paced download as the stand-in sent it: when it was due and
// when its bytes began to go to the socket, both from the body's start.
struct PacedPiece {
    std::chrono::milliseconds due{0};
    std::chrono::milliseconds sent{0};
    std::uint64_t bytes = 0;
};

struct RecordedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::uint64_t bodyLength = 0;
    std::string endpoint;
    std::optional<std::string> header(std::string_view name) const;
};

struct VersionInfo {
    std::string id;
    std::string sha1;
    std::uint64_t size = 0;
};

struct FileInfo {
    std::string id;
    std::string name;
    std::string parentId;
    std::string ownerId;
    bool trashed = false;
    std::optional<std::string> lockedBy;
    std::vector<VersionInfo> versions;  // oldest first; the last is current
};

class State;
class Server;

class CloudStandin {
public:
    explicit CloudStandin(Options options);
    ~CloudStandin();
    CloudStandin(const CloudStandin&) = delete;
    CloudStandin& operator=(const CloudStandin&) = delete;

    std::uint16_t port() const;
    std::string origin() const;  // "http://127.0.0.1:<port>"
    std::string authBaseURL() const;
    std::string contentBaseURL() const;
    std::string uploadBaseURL() const;
    std::string connectivityCheckURL() const;
    const Options& options() const { return options_; }

    // The user every new code belongs to unless another is named.
    std::string defaultUserId() const;
    std::string addUser(const std::string& name, const std::string& login);
    std::string addFolder(const std::string& name, const std::string& parentId = "0");
    std::string addFile(const std::string& name, const std::string& content,
                        const std::string& ownerId = {}, const std::string& parentId = "0");
    // A new version uploaded by the file's owner, as another client would.
    std::string addVersion(const std::string& fileId, const std::string& content);
    std::optional<FileInfo> file(const std::string& fileId) const;
    std::optional<FileInfo> findFile(const std::string& parentId, const std::string& name) const;
    std::optional<std::string> content(const std::string& fileId,
                                       const std::string& versionId = {}) const;

    // A single-use authorization code for the user (default user when empty).
    std::string issueAuthorizationCode(const std::string& userId = {});
    // Makes every access token issued so far invalid (refresh tokens stay).
    void expireAccessTokens();
    void setAccessTokenLifetime(std::chrono::seconds lifetime);
    // The life of the authorization codes issued from now on.
    void setAuthorizationCodeLifetime(std::chrono::milliseconds lifetime);
    void lockFile(const std::string& fileId, const std::string& userId);
    void unlockFile(const std::string& fileId);
    void trashFile(const std::string& fileId);
    void setCanUpload(const std::string& fileId, bool canUpload);
    // Whether file information says the file is reachable by its shared link.
    void setAccessibleViaSharedLink(const std::string& fileId, bool accessible);
    void setFileSizeLimit(std::uint64_t bytes);
    // Bytes a user may keep in all; 0: no limit.
    void setStorageLimit(std::uint64_t bytes);
    void addCollaboration(const std::string& fileId, const std::string& collaborationId);
    void setOptInStatus(const std::string& fileId, bool owner, bool user, const std::string& url);

    void failNext(Failure failure);
    void clearFailures();

    // Content downloads from now on are answered over about `duration` each
    // (0: at full speed again).
    void setDownloadDuration(std::chrono::milliseconds duration);
    // Uploads (new versions and new files) from now on are held once their
    // whole body has arrived: neither stored nor answered until
    // releaseUploads(), or until `timeout` has passed, when they go on as if
    // released. An upload whose client has gone by then is dropped unstored.
    void holdUploads(std::chrono::milliseconds timeout = std::chrono::minutes(10));
    // Lets every held upload go on, and holds no more.
    void releaseUploads();
    // How many uploads are held (or, just released, still being finished).
    int heldUploads() const;
    // Waits until at least `count` uploads are held; false when `limit` passes first.
    bool waitForHeldUploads(int count, std::chrono::milliseconds limit) const;

    std::vector<RecordedRequest> requests() const;
    void clearRequests();
    // The pieces of the last paced download body, each from when it began to go.
    std::vector<PacedPiece> lastPacedBody() const;

    void stop();

private:
    Options options_;
    std::shared_ptr<State> state_;
    std::unique_ptr<Server> server_;
};

}  // namespace nuv::standin
