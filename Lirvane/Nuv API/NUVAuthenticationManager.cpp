/*
 * Obtains and renews OAuth tokens for files and puts them on requests. Tokens normally live in
 * each file's control fields, read through the local file operations; a HeldTokens object can
 * instead park a file's tokens in the in-memory map held_ until keep() writes them out, and while
 * parked they are what requests and refreshes use. Request bodies are form-encoded strings built
 * from the app configuration. The per-file refresh locks serialise refreshes with each other and
 * with keep(). Secrets in bodies and JSON are masked before logging.
 */
#include "Lirvane/Nuv API/NUVAuthenticationManager.h"

#include <map>
#include <memory>
#include <mutex>

#include "Lirvane/ControlFields.h"
#include "Lirvane/NUVLocalFileOperations.h"
#include "Lirvane/Nuv API/NUVAppConfig.h"
#include "Lirvane/Nuv API/NUVFormEncoding.h"
#include "Lirvane/Nuv Responses/NUVJsonValues.h"
#include "Lirvane/Utilities/NUVUtils.h"
#include "logging/Log.h"

namespace nuv {
namespace {

// Deployment key whose value prefixes the environment parameter's name, giving "<prefix>_env" in
// exchange bodies.
constexpr const char* kEnvironmentPrefixKey = "CollaborationEnvironmentPrefix";

// One lock per file id, kept for the life of the process, so that refreshes
// of one file's tokens (each of which spends the refresh token) run one at a time.
std::shared_ptr<std::mutex> refreshLockFor(const std::string& fileId) {
    static std::mutex tableMutex;
    static std::map<std::string, std::shared_ptr<std::mutex>> table;
    std::lock_guard lock(tableMutex);
    // Entries are never erased, so every caller for one id gets the same mutex, even after others
    // drop their pointers.
    std::shared_ptr<std::mutex>& entry = table[fileId];
    if (!entry) entry = std::make_shared<std::mutex>();
    return entry;
}

}  // namespace

NUVAuthenticationManager& NUVAuthenticationManager::sharedInstance() {
    static NUVAuthenticationManager instance;
    return instance;
}

NUVAuthenticationManager::NUVAuthenticationManager(NUVCloudServices services) : services_(std::move(services)) {}

std::string NUVAuthenticationManager::field(const std::string& fileId, const char* name) const {
    NUVLocalFileOperations& files = *services_.resolved().localFileOps;
    const std::optional<plist::Value> value = files.readControl(fileId, name);
    // A missing field and a value that is not a string both give an empty string, which callers
    // treat as absent.
    if (!value || !value->string()) return {};
    return *value->string();
}

std::string NUVAuthenticationManager::authorizationCodeBody(const std::string& authCode) const {
    const NUVAppConfig& config = *services_.resolved().config;
    // The redirect URI uses fragment percent-encoding, unlike the other values; a missing one is
    // sent empty.
    return "grant_type=authorization_code&code=" + formUrlEncode(authCode) +
           "&redirect_uri=" + fragmentPercentEncode(config.redirectURI().value_or("")) +
           "&client_id=" + formUrlEncode(config.clientId()) +
           "&client_secret=" + formUrlEncode(config.clientSecret());
}

std::string NUVAuthenticationManager::refreshBody(const std::string& refreshToken) const {
    const NUVAppConfig& config = *services_.resolved().config;
    return "grant_type=refresh_token&refresh_token=" + formUrlEncode(refreshToken) +
           "&client_id=" + formUrlEncode(config.clientId()) +
           "&client_secret=" + formUrlEncode(config.clientSecret());
}

std::string NUVAuthenticationManager::exchangeBody(const std::string& subjectToken, const std::string& grantType,
                                                   const std::string& sharedAccessCode,
                                                   const std::string& sharedLink, const std::string& fileId,
                                                   const std::string& environment) const {
    const NUVAppConfig& config = *services_.resolved().config;
    // The token type and scope are fixed literals, appended without encoding.
    std::string body = "subject_token=" + formUrlEncode(subjectToken) +
                       "&subject_token_type=urn:ietf:params:oauth:token-type:access_token"
                       "&scope=item_upload item_download item_share&grant_type=" +
                       formUrlEncode(grantType);
    // One target is named: a shared access code wins over a shared link, and with neither the
    // file's URL under the content base is sent as resource, or an empty resource when no content
    // base URL parses.
    if (!sharedAccessCode.empty()) {
        body += "&nuv_shared_access_code=" + formUrlEncode(sharedAccessCode);
    } else if (!sharedLink.empty()) {
        body += "&nuv_shared_link=" + formUrlEncode(sharedLink);
    } else {
        const std::optional<Url> content = config.contentBaseURL();
        const std::optional<Url> resource =
            content ? content->resolve("files/" + pathSegmentEncode(fileId)) : std::nullopt;
        body += "&resource=" + formUrlEncode(resource ? resource->absoluteString() : std::string());
    }
    // The parameter name comes from the deployment: prefix "abc" gives "&abc_env=" followed by the
    // encoded environment.
    return body + "&" + config.deployment().string(kEnvironmentPrefixKey) + "_env=" + formUrlEncode(environment);
}

std::optional<nlohmann::json> NUVAuthenticationManager::procureAuthTokenFromAuthCode(const std::string& authCode,
                                                                                     const std::string& fileId,
                                                                                     Error* error) {
    NV_LOG_DEBUG("[NUVAuthenticationManager procureAuthTokenFromAuthCode:error:] - start");
    return procureAuthTokenWithRequestString(authorizationCodeBody(authCode), fileId, false, error);
}

std::optional<nlohmann::json> NUVAuthenticationManager::requestAuthTokenFromAuthCode(const std::string& authCode,
                                                                                     Error* error) {
    NV_LOG_DEBUG("[NUVAuthenticationManager requestAuthTokenFromAuthCode:error:] - start");
    return requestTokens(authorizationCodeBody(authCode), false, error);
}

std::optional<nlohmann::json> NUVAuthenticationManager::refreshAuthTokenForFileId(const std::string& fileId,
                                                                                  Error* error) {
    NV_LOG_DEBUG("[NUVAuthenticationManager refreshAuthTokenForFileId:error:] - start");
    // The per-file lock covers the whole refresh, held path and stored path alike, so two
    // refreshes of one file never spend the same refresh token.
    const std::shared_ptr<std::mutex> lock = refreshLockFor(fileId);
    std::lock_guard guard(*lock);
    // held is a copy taken under heldMutex_, so the network request below runs without that lock.
    if (std::optional<Held> held = heldFor(fileId)) {
        // Tokens not kept yet are renewed where they are held.
        if (error) *error = Error();
        const std::string refreshToken = jsonText(held->tokens, kRefreshTokenControlFieldName).value_or("");
        if (refreshToken.empty()) {
            NV_LOG_ERROR("[NUVAuthenticationManager refreshAuthTokenForFileId:error:] - refreshToken is empty");
            Error::report(error, Error(kAuthenticationErrorDomain, AuthenticationErrorNoRefreshToken));
            return std::nullopt;
        }
        std::optional<nlohmann::json> tokens = requestTokens(refreshBody(refreshToken), false, error);
        if (tokens) {
            std::lock_guard heldLock(heldMutex_);
            // The entry is looked up again because the HeldTokens destructor may have removed it
            // during the request; the new tokens are then only returned. Keys of the answer
            // overwrite by name, so a key the answer lacks keeps its old value.
            if (auto it = held_.find(fileId); it != held_.end()) {
                for (const auto& [key, value] : tokens->items()) it->second.tokens[key] = value;
            }
        }
        return tokens;
    }
    // Without held tokens, refreshLocked works on the stored fields, called with the per-file lock
    // still held.
    return refreshLocked(fileId, error);
}

std::optional<NUVAuthenticationManager::Held> NUVAuthenticationManager::heldFor(const std::string& fileId) const {
    std::lock_guard lock(heldMutex_);
    auto it = held_.find(fileId);
    if (it == held_.end()) return std::nullopt;
    return it->second;
}

NUVAuthenticationManager::HeldTokens::HeldTokens(NUVAuthenticationManager& manager, std::string fileId,
                                                 nlohmann::json tokens, std::string sharedAccessCode,
                                                 std::string sharedLink)
    : manager_(manager), fileId_(std::move(fileId)) {
    std::lock_guard lock(manager_.heldMutex_);
    // A second HeldTokens for the same id replaces the first's entry, and whichever is destroyed
    // first while still holding erases it for both.
    manager_.held_[fileId_] = Held{std::move(tokens), std::move(sharedAccessCode), std::move(sharedLink)};
}

NUVAuthenticationManager::HeldTokens::~HeldTokens() {
    // After keep() holding_ is false, so the destructor leaves the map alone.
    if (!holding_) return;
    std::lock_guard lock(manager_.heldMutex_);
    manager_.held_.erase(fileId_);
}

bool NUVAuthenticationManager::HeldTokens::keep(Error* error) {
    if (error) *error = Error();
    if (!holding_) return true;
    // A refresh running now finishes first, so the tokens kept are the newest.
    const std::shared_ptr<std::mutex> refreshing = refreshLockFor(fileId_);
    std::lock_guard guard(*refreshing);
    std::optional<Held> held;
    {
        std::lock_guard lock(manager_.heldMutex_);
        auto it = manager_.held_.find(fileId_);
        if (it != manager_.held_.end()) held = std::move(it->second);
        manager_.held_.erase(fileId_);
    }
    // Cleared whether or not the write succeeds: a failed keep is not retried, and the tokens are
    // already gone from memory.
    holding_ = false;
    // Also false when the entry was already gone, and then error stays empty.
    return held && manager_.keepTokens(fileId_, held->tokens, false, false, error);
}

std::optional<nlohmann::json> NUVAuthenticationManager::getCollabAccessToken(const std::filesystem::path& workingCopy,
                                                                             const std::string& grantType,
                                                                             const std::string& environment,
                                                                             Error* error) {
    NV_LOG_DEBUG("[NUVAuthenticationManager getCollabAccessToken] - start");
    if (error) *error = Error();
    const std::string fileId = NUVLocalFileOperations::fileIdByfileDocumentURL(workingCopy);
    const std::string accessToken = field(fileId, kAccessTokenControlFieldName);
    if (accessToken.empty()) {
        NV_LOG_ERROR("[NUVAuthenticationManager getCollabAccessToken] unscoped access token is empty, not sending request");
        Error::report(error, Error(kAuthenticationErrorDomain, AuthenticationErrorNoAccessToken));
        return std::nullopt;
    }
    const std::string sharedLink = field(fileId, kSharedLinkControlFieldName);
    const std::string sharedAccessCode = field(fileId, kSharedAccessCodeControlFieldName);
    NV_LOG_INFO("Request body grant type: {}", grantType);
    auto exchange = [&](const std::string& subjectToken, Error* failure) {
        const std::string body =
            exchangeBody(subjectToken, grantType, sharedAccessCode, sharedLink, fileId, environment);
        NV_LOG_INFO("Request body: {}", printableUrlQueryFromString(body));
        return procureAuthTokenWithRequestString(body, fileId, true, failure);
    };
    Error failure;
    std::optional<nlohmann::json> tokens = exchange(accessToken, &failure);
    // Only a 400 or 401 from the exchange leads to one refresh and one retry with the new access
    // token; any other failure is returned as it is.
    if (!tokens && (failure.code == 400 || failure.code == 401)) {
        Error refreshFailure;
        const std::optional<nlohmann::json> refreshed = refreshAuthTokenForFileId(fileId, &refreshFailure);
        if (!refreshed) {
            NV_LOG_ERROR("[NUVAuthenticationManager getCollabAccessToken:error:] - Couldn't refresh auth token error: {}",
                         refreshFailure.description());
            Error::report(error, std::move(refreshFailure));
            return std::nullopt;
        }
        // Cleared so that the second attempt's error, not the first's, is what reaches the caller.
        failure = Error();
        tokens = exchange((*refreshed)[kAccessTokenControlFieldName].get<std::string>(), &failure);
    }
    if (!tokens && error) *error = std::move(failure);
    return tokens;
}

bool NUVAuthenticationManager::addAuthorizationHeaderToRequest(HttpRequest& request, const std::string& fileId) {
    const std::optional<Held> held = heldFor(fileId);
    // Held tokens take precedence over the control fields, and the access token, shared link and
    // access code all come from the same one of the two.
    const std::string accessToken = held ? jsonText(held->tokens, kAccessTokenControlFieldName).value_or("")
                                         : field(fileId, kAccessTokenControlFieldName);
    if (accessToken.empty()) {
        NV_LOG_ERROR("[NUVAuthenticationManager addAuthorizationHeaderToRequest] access token is empty");
        return false;
    }
    request.headers.set("Authorization", "Bearer " + accessToken);
    const std::string sharedLink = held ? held->sharedLink : field(fileId, kSharedLinkControlFieldName);
    // The NuvApi header is sent only when there is a shared link, and carries the access code
    // instead when one is set: link L with code C gives shared_access_code=C.
    if (!sharedLink.empty()) {
        const std::string sharedAccessCode =
            held ? held->sharedAccessCode : field(fileId, kSharedAccessCodeControlFieldName);
        request.headers.set("NuvApi", sharedAccessCode.empty() ? "shared_link=" + sharedLink
                                                               : "shared_access_code=" + sharedAccessCode);
    }
    return true;
}

std::string NUVAuthenticationManager::printableUrlQueryFromString(std::string_view text) {
    static const char* const kSecrets[] = {"code", "client_secret", "subject_token", "refresh_token",
                                           "nuv_shared_access_code"};
    std::string out;
    std::size_t start = 0;
    // Walks each &-separated item, an empty last one after a trailing & included, so "a=1&" comes
    // out as "a=1&" and empty text as empty.
    while (start <= text.size()) {
        const std::size_t amp = std::min(text.find('&', start), text.size());
        const std::string_view item = text.substr(start, amp - start);
        const std::size_t equals = item.find('=');
        // Names are compared after decoding, so an encoded name such as client%5Fsecret is still
        // masked.
        const std::string name = formUrlDecode(item.substr(0, equals));
        bool secret = false;
        for (const char* key : kSecrets) secret = secret || name == key;
        if (start > 0) out += '&';
        if (secret && equals != std::string_view::npos) {
            const std::string value = formUrlDecode(item.substr(equals + 1));
            out += std::string(item.substr(0, equals + 1)) +
                   formUrlEncode(NUVUtils::obfuscateWithVisibleLength(value, 4));
        } else {
            out += item;
        }
        start = amp + 1;
    }
    return out;
}

std::string NUVAuthenticationManager::printableRequestDataFromDict(const nlohmann::json& dictionary) {
    // Only access_token and refresh_token are masked here, with the same visible length of 4, and
    // the result is printed with a two-space indent.
    return NUVUtils::obfuscateStringPropertiesWithKeys(dictionary, {"access_token", "refresh_token"}, 4).dump(2);
}

}  // namespace nuv
