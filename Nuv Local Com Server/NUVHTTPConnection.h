#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "Nuv Local Com Server/NUVHTTPOrigin.h"
#include "Nuv Local Com Server/NUVHTTPResponses.h"
#include "Nuv Local Com Server/NUVQueryParameters.h"

namespace nuv {

struct DistributedNotification;

// One request as the HTTP layer read it.
struct HTTPRequest {
    std::string method;
    std::string target;
    unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
    HTTPHeaders headers;
    std::string body;

    // The first header of that name (compared without regard to case).
    std::optional<std::string> header(std::string_view name) const;
};

// A bare error answer: the status line, an empty body, no CORS headers.
struct HTTPErrorResponse {
    int status = 0;
};

// What the answer hook gives: nothing (the layer answers 404), an error, a
// whole answer, or an answer whose body follows later.
using HTTPResponse = std::variant<std::monostate, HTTPErrorResponse, std::shared_ptr<NUVHTTPCORSDataResponse>,
                                  std::shared_ptr<NUVHTTPCORSAsyncDataResponse>>;

// The largest request body accepted.
inline constexpr std::uint64_t kMaximumRequestBodyLength = 99999;

// What the server needs of a desktop application it relays to.
struct NUVDestinationApplication {
    std::string processName;         // "Nuv Edit"
    std::filesystem::path bundlePath;
    std::string destination;         // the destination token, "NuvEdit"
    std::string bundleIdentifier;    // the bus name that receives and replies
};

struct NUVRelayState;

// The per-connection hooks of the loopback HTTP server: which requests it
// reads, and the answer to each. Every instance operation runs on the one
// connection thread; replies and time-outs of relayed requests run on the
// main thread and touch only the relay's own state.
class NUVHTTPConnection {
public:
    // `identifier` names the connection in trace lines; `dataAvailable` is
    // handed to each asynchronous answer.
    NUVHTTPConnection(std::string identifier, NUVHTTPAsyncDataResponse::DataAvailable dataAvailable);
    ~NUVHTTPConnection();
    NUVHTTPConnection(const NUVHTTPConnection&) = delete;
    NUVHTTPConnection& operator=(const NUVHTTPConnection&) = delete;

    // --- Reading a request (the header decides, before any body is read) ---
    static bool isSecureServer() { return false; }
    static bool supportsMethod(std::string_view method, std::string_view target,
                               std::optional<std::uint64_t> declaredLength, bool chunked);
    static bool expectsRequestBody(std::string_view method, std::string_view target);
    // The answer the layer gives before reading any body (400 for a body
    // length that is missing or not expected, 405 for a method the target
    // does not take, a chunked body or one of 100,000 bytes or more; the
    // connection then closes), or nothing when the request is read on.
    static std::optional<int> answerForHeader(std::string_view method, std::string_view target,
                                              std::optional<std::uint64_t> declaredLength, bool chunked);

    // --- The answer hook ---
    HTTPResponse httpResponseForMethod(const HTTPRequest& request);
    // Whether making the answer may wait for a process check or a launch (a
    // relayed POST whose destination is not known to run, the status of an
    // application): the server then calls the answer hook off its connection
    // thread. A relay whose destination is known to run is made without
    // checking it again.
    bool answerMayWait(const HTTPRequest& request);
    // The socket closed: pending answers end, every observation goes.
    void connectionDidDie(const std::string& error = {});

    bool isIdentityParametersCheck() const;
    static bool hasIdentityParams(const nlohmann::json& object);
    std::optional<NUVHTTPOrigin> findAllowedOrigin();

    HTTPResponse processStatusRequestWithOrigin(const std::string& origin, const std::string& method,
                                                bool allowPrivateNetworkAccess);
    std::optional<nlohmann::json> statusResponseForApplication(
        const std::optional<std::optional<std::string>>& application);
    HTTPResponse processRequestForOptions(const std::string& origin, const std::string& method,
                                          bool allowPrivateNetworkAccess);

    // --- Relay to desktop applications ---
    std::string registerCallback();
    HTTPResponse processRequestWithOrigin(const NUVHTTPOrigin& origin, const std::string& method);
    std::optional<HTTPErrorResponse> forwardMessageToAppWithCallback(const std::string& callbackName,
                                                                     const NUVHTTPOrigin& origin);
    static bool verifyAppLaunched(const std::string& appName);
    // The destination of a relayed request (PostureCheck on /identity_parameters).
    static std::optional<NUVDestinationApplication> relayDestination(const HTTPRequest& request);
    static std::optional<NUVDestinationApplication> destinationForAppName(
        const std::optional<std::string>& appName);
    static std::optional<std::string> processNameForAppName(const std::optional<std::string>& appName);
    static std::optional<std::string> fullAppPathforAppName(const std::optional<std::string>& appName);
    static std::string versionStringForAppBundle(const std::filesystem::path& bundlePath);
    static bool fileExistsAtPath(const std::filesystem::path& path);

    // The reply name of one request: unique for the life of the process.
    static std::string newReplyName();

    // --- Origin allow-list (no state; also used by the browser extensions) ---
    static std::optional<std::string> getOrigin(std::string_view url);
    static std::optional<NUVHTTPOrigin> isOriginAllowed(const std::optional<std::string>& origin);

    std::shared_ptr<NUVHTTPCORSAsyncDataResponse> asyncResponse() const { return asyncResponse_; }
    void setAsyncResponse(std::shared_ptr<NUVHTTPCORSAsyncDataResponse> response) {
        asyncResponse_ = std::move(response);
    }
    const std::string& identifier() const { return identifier_; }

    // The time-out answer's body.
    static const char* const kTimeoutBody;

private:
    void removeFromNotificationCenter();

    std::string identifier_;
    NUVHTTPAsyncDataResponse::DataAvailable dataAvailable_;
    const HTTPRequest* request_ = nullptr;  // while the answer hook runs
    std::shared_ptr<NUVHTTPCORSAsyncDataResponse> asyncResponse_;
    std::shared_ptr<NUVRelayState> pendingRelay_;
    // The bundle identifier of the next relay's destination, known to run
    // when its request arrived; empty when the relay checks for itself.
    std::string runningDestination_;
    std::vector<std::shared_ptr<NUVRelayState>> relays_;  // observations to end with the connection
};

}  // namespace nuv
