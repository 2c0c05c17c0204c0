// Which requests the server reads, and the answers it composes itself: the
// status answer and the preflight answer.

#include "Nuv Local Com Server/NUVHTTPConnection.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "Nuv Local Com Server/NUVMetricsQueue.h"
#include "Nuv Local Com Server/ServerLog.h"
#include "common/NuvToolsMetrics/NuvToolsMetricsImpl.h"
#include "common/OutsideJson.h"
#include "platform/Bundle.h"
#include "platform/Platform.h"

namespace nuv {
namespace {

// Lengths must match first. Letters are then folded one byte at a time, so "Origin" equals
// "ORIGIN".
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// A bundle's "CFBundleVersion", read from its Info.plist once and again only
// when that file changes (another file, size, modification or change time):
// /status asks on every request, and parsing the file each time would cost
// the connection thread far more than one stat.
std::string bundleVersion(const std::filesystem::path& bundlePath) {
    // The stat fields that identify one state of the file; any mismatch makes the cached version
    // stale.
    struct Entry {
        dev_t device;
        ino_t inode;
        off_t size;
        timespec modified, changed;
        std::string version;
        bool same(const struct stat& st) const {
            return device == st.st_dev && inode == st.st_ino && size == st.st_size &&
                   modified.tv_sec == st.st_mtim.tv_sec && modified.tv_nsec == st.st_mtim.tv_nsec &&
                   changed.tv_sec == st.st_ctim.tv_sec && changed.tv_nsec == st.st_ctim.tv_nsec;
        }
    };
    // Static, so the cache is shared by every connection thread, and the mutex guards each access
    // to it.
    static std::mutex mutex;
    static std::unordered_map<std::string, Entry> cache;  // a few bundles: the destinations and our own

    const std::string info = (bundlePath / "Contents" / "Info.plist").string();
    struct stat st {};
    // A missing or unreadable Info.plist drops its entry and gives an empty version, so a removed
    // application reports no version.
    if (::stat(info.c_str(), &st) != 0) {
        std::lock_guard lock(mutex);
        cache.erase(info);
        return {};
    }
    {
        std::lock_guard lock(mutex);
        // The lock is released before parsing, so a slow read does not block other lookups. Two
        // threads may then parse the same file, and the later store wins.
        if (auto it = cache.find(info); it != cache.end() && it->second.same(st)) return it->second.version;
    }
    // st was taken before the parse. If the file changes in between, the stored stat no longer
    // matches, and the next call reads the file again.
    const std::optional<Bundle> bundle = Bundle::atPath(bundlePath);
    std::string version = bundle ? bundle->version() : std::string();
    std::lock_guard lock(mutex);
    if (bundle) {
        cache[info] = Entry{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, version};
    } else {
        cache.erase(info);
    }
    return version;
}

// The server's own status object: it changes only with the server's own
// version, so it is written once and again only when that version changes;
// the bundle is looked at again at most once a second (every /status asks).
struct OwnStatus {
    std::mutex mutex;
    // Zero until first use; made tells the first call apart from this zero time.
    std::chrono::steady_clock::time_point checked{};
    bool made = false;
    std::string version;
    nlohmann::json object;
    std::string body;  // the object as compact JSON
};

// The object, or its text with `text`.
nlohmann::json ownStatus(std::string* text = nullptr) {
    // One instance for the process, guarded by its mutex, so every connection shares the cached
    // body.
    static OwnStatus own;
    constexpr auto kCheckInterval = std::chrono::seconds(1);
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(own.mutex);
    // For example, calls 0.2 s and 0.9 s after a check reuse the object. A call at 1.3 s reads the
    // version again, but rebuilds the object only if the version changed.
    if (!own.made || now - own.checked >= kCheckInterval) {
        std::string version = NUVHTTPConnection::versionStringForAppBundle(Platform::mainBundle().bundlePath());
        if (!own.made || version != own.version) {
            own.object = nlohmann::json{{"installed", true},
                                        {"running", true},
                                        {"OS", "Mac"},
                                        {"version", version},
                                        {"installation_type", "per-user"}};
            own.body = own.object.dump();
            own.version = std::move(version);
            own.made = true;
        }
        own.checked = now;
    }
    // With text, only the prepared body is copied out and a null JSON is returned, sparing a copy
    // of the object.
    if (text) {
        *text = own.body;
        return nullptr;
    }
    return own.object;
}

}  // namespace

// Linear scan; headers with the same name after the first are ignored.
std::optional<std::string> HTTPRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (equalsIgnoringCase(key, name)) return value;
    return std::nullopt;
}

NUVHTTPConnection::NUVHTTPConnection(std::string identifier, NUVHTTPAsyncDataResponse::DataAvailable dataAvailable)
    : identifier_(std::move(identifier)), dataAvailable_(std::move(dataAvailable)) {}

NUVHTTPConnection::~NUVHTTPConnection() {
    removeFromNotificationCenter();
}

// request_ is set only while httpResponseForMethod runs, so at any other time this is false.
bool NUVHTTPConnection::isIdentityParametersCheck() const {
    return request_ && targetPath(request_->target) == "/identity_parameters";
}

bool NUVHTTPConnection::hasIdentityParams(const nlohmann::json& object) {
    return object.is_object() && object.contains("identity_params");
}

std::optional<NUVHTTPOrigin> NUVHTTPConnection::findAllowedOrigin() {
    HTTP_LOG_TRACE(identifier_);
    const std::optional<std::string> origin = request_ ? request_->header("Origin") : std::nullopt;
    HTTP_LOG_INFO("Evaluation Request Origin: {}", origin ? NUVMetricsQueue::boundedOrigin(*origin) : "(null)");
    return isOriginAllowed(origin);
}

// Checks run in order: an empty method or target gives 400, any method other than GET, POST or
// OPTIONS gives 405, and an origin not on the allow-list gives 403. Only after these checks are
// /status and the relay routes answered.
HTTPResponse NUVHTTPConnection::httpResponseForMethod(const HTTPRequest& request) {
    HTTP_LOG_TRACE(identifier_);
    request_ = &request;
    // Reset clears request_ on every return path, so no pointer to the caller's request outlives
    // this call.
    struct Reset {
        const HTTPRequest*& request;
        ~Reset() { request = nullptr; }
    } reset{request_};

    const std::string& method = request.method;
    const std::string& target = request.target;
    HTTP_LOG_INFO("----------------Handling New Valid HTTPS Request----------------");
    HTTP_LOG_INFO("httpResponseForMethod: {} URI: {}", method, target);
    // Only the header's presence counts, not its value.
    const bool privateNetwork = request.header("Access-Control-Request-Private-Network").has_value();

    if (method.empty() || target.empty()) return HTTPErrorResponse{400};
    if (method != "GET" && method != "POST" && method != "OPTIONS") return HTTPErrorResponse{405};

    const std::string_view path = targetPath(target);
    const std::optional<NUVHTTPOrigin> origin = findAllowedOrigin();
    if (!origin) {
        const std::optional<std::string> header = request.header("Origin");
        // Only a missing or empty Origin is reported, and only when admitRefusal lets it through.
        // The field drops the leading slash, so "/status" gives "Origin status".
        if ((!header || header->empty()) && NUVMetricsQueue::admitRefusal())
            NUVMetricsQueue::post([field = "Origin " + std::string(path.substr(path.empty() ? 0 : 1))] {
                NuvToolsMetricsImpl::metricForEmptyMandatoryField(field);
            });
        HTTP_LOG_INFO("Origin Not Valid, returning error");
        return HTTPErrorResponse{403};
    }
    // Posted for every allowed request that carries the header, whatever its route.
    if (privateNetwork)
        NUVMetricsQueue::post([] {
            NuvToolsMetricsImpl::metricForPNA("Using Chrome engine v98 or higher. Private Network Access requested");
        });

    if (path == "/status") return processStatusRequestWithOrigin(origin->origin(), method, privateNetwork);
    HTTP_LOG_INFO("{} for {} called", path, method);
    const bool relayRoute = path == "/application_command" || path == "/application_request" ||
                            path == "/identity_parameters";
    if (relayRoute && method == "POST") return processRequestWithOrigin(*origin, method);
    if (relayRoute && method == "OPTIONS") return processRequestForOptions(origin->origin(), "OPTIONS", privateNetwork);
    // Anything else, including GET on a relay route or an unknown path, gives an empty answer,
    // which the layer turns into 404.
    return std::monostate{};
}

// Without an application parameter, the cached own status is sent. With one, even if it has no
// value, the named application is looked up, and an unknown name gives an empty answer (404).
HTTPResponse NUVHTTPConnection::processStatusRequestWithOrigin(const std::string& origin, const std::string& method,
                                                               bool allowPrivateNetworkAccess) {
    HTTP_LOG_TRACE(identifier_);
    HTTP_LOG_INFO("/status called!");
    const NUVQueryParameters parameters = parseQueryParameters(request_ ? request_->target : std::string());
    std::optional<std::optional<std::string>> application;
    if (auto it = parameters.find("application"); it != parameters.end()) application = it->second;
    std::string body;
    if (!application) {
        ownStatus(&body);
    } else if (const std::optional<nlohmann::json> status = statusResponseForApplication(application)) {
        body = status->dump();
    } else {
        HTTP_LOG_ERROR("Response is empty");
        return std::monostate{};
    }
    HTTP_LOG_INFO("Returning status data: {}", body);
    return std::make_shared<NUVHTTPCORSDataResponse>(std::move(body), origin, method, allowPrivateNetworkAccess);
}

// The outer optional tells whether the parameter was given at all; the inner one tells whether it
// had a value.
std::optional<nlohmann::json> NUVHTTPConnection::statusResponseForApplication(
    const std::optional<std::optional<std::string>>& application) {
    if (!application) return ownStatus();
    const std::optional<std::string> path = fullAppPathforAppName(*application);
    if (!path || path->empty()) {
        HTTP_LOG_ERROR("apppath is empty");
        return std::nullopt;
    }
    const bool installed = fileExistsAtPath(*path);
    // The process is checked only when the bundle path exists, so a missing application is never
    // reported as running.
    const bool running = installed && verifyAppLaunched(**application);
    return nlohmann::json{{"installed", installed},
                          {"running", running},
                          {"OS", "Mac"},
                          {"version", versionStringForAppBundle(*path)},
                          {"installation_type", "per-user"}};
}

HTTPResponse NUVHTTPConnection::processRequestForOptions(const std::string& origin, const std::string& method,
                                                         bool allowPrivateNetworkAccess) {
    HTTP_LOG_TRACE(identifier_);
    // The preflight body is always "{}"; origin, method and the private-network flag travel with
    // the response object.
    const std::string body = nlohmann::json::object().dump();
    HTTP_LOG_INFO("Returning status data: {}", body);
    return std::make_shared<NUVHTTPCORSDataResponse>(body, origin, method, allowPrivateNetworkAccess);
}

// Parentheses become a dot or vanish: a bundle version "1.2(345)" gives "1.2.345". An empty path
// gives an empty string without touching the cache.
std::string NUVHTTPConnection::versionStringForAppBundle(const std::filesystem::path& bundlePath) {
    const std::string version = bundlePath.empty() ? std::string() : bundleVersion(bundlePath);
    std::string result;
    for (char c : version) {
        if (c == '(') {
            result.push_back('.');
        } else if (c != ')') {
            result.push_back(c);
        }
    }
    return result;
}

bool NUVHTTPConnection::fileExistsAtPath(const std::filesystem::path& path) {
    // Errors count as absent instead of throwing.
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

}  // namespace nuv
