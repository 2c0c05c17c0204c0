// The token request that every grant runs, and the keeping of its tokens in
// the file's token record (at once, or later through HeldTokens).

#include "Lirvane/ControlFields.h"
#include "Lirvane/NUVLocalFileOperations.h"
#include "Lirvane/Nuv API/Common.h"
#include "Lirvane/Nuv API/NUVAppConfig.h"
#include "Lirvane/Nuv API/NUVAuthenticationManager.h"
#include "Lirvane/Nuv API/NUVV2Api.h"
#include "Lirvane/Nuv API/ZKGenericKeychainItem.h"
#include "Lirvane/Nuv Responses/NUVJsonValues.h"
#include "logging/Log.h"

namespace nuv {
namespace {

// Joined to each log format string by string-literal concatenation, so every line of the token
// request has this prefix.
#define TOKEN_PREFIX "[NUVAuthenticationManager procureAuthTokenWithRequestString:error:] - "

// A note that is only logged for a non-200 token answer; the reported error carries the status
// number itself. Any status not listed, such as 502, gives "Unexpected server response".
const char* statusLine(long status) {
    switch (status) {
        case 400: return "Invalid request: malformed request?";
        case 401: return "Unauthorized: using invalid auth code?";
        case 403: return "Forbidden: using invalid auth code, insufficient permissions?";
        case 404: return "File not found";
        case 405: return "Method not allowed";
        case 409: return "Conflict";
        case 412: return "Precondition failed";
        case 429: return "Rate Limit Exceeded";
        case 500: return "Internal Server error";
        case 503: return "Server unavailable error";
        default: return "Unexpected server response";
    }
}

}  // namespace

// A grant keeps its tokens with merge off, so an existing record for a non-collab grant is
// replaced by the new tokens and not combined with them.
std::optional<nlohmann::json> NUVAuthenticationManager::procureAuthTokenWithRequestString(
    const std::string& requestString, const std::string& fileId, bool forCollabServer, Error* error) {
    return requestAndKeepTokens(requestString, fileId, forCollabServer, false, error);
}

// Reads the file's refresh token. When it is empty, the refresh fails with
// AuthenticationErrorNoRefreshToken and no request is sent. Otherwise refreshBody(refreshToken) is
// sent with merge on, so stored fields that the refresh answer lacks are kept.
std::optional<nlohmann::json> NUVAuthenticationManager::refreshLocked(const std::string& fileId, Error* error) {
    if (error) *error = Error();
    const std::string refreshToken = field(fileId, kRefreshTokenControlFieldName);
    if (refreshToken.empty()) {
        NV_LOG_ERROR("[NUVAuthenticationManager refreshAuthTokenForFileId:error:] - refreshToken is empty");
        Error::report(error, Error(kAuthenticationErrorDomain, AuthenticationErrorNoRefreshToken));
        return std::nullopt;
    }
    return requestAndKeepTokens(refreshBody(refreshToken), fileId, false, true, error);
}

std::optional<nlohmann::json> NUVAuthenticationManager::requestAndKeepTokens(const std::string& requestString,
                                                                             const std::string& fileId,
                                                                             bool forCollabServer, bool merge,
                                                                             Error* error) {
    std::optional<nlohmann::json> tokens = requestTokens(requestString, forCollabServer, error);
    // Tokens are returned only when both the request and the keeping succeed; a store that fails
    // turns a good answer into nothing.
    if (!tokens || !keepTokens(fileId, *tokens, forCollabServer, merge, error)) return std::nullopt;
    return tokens;
}

bool NUVAuthenticationManager::keepTokens(const std::string& fileId, const nlohmann::json& tokens,
                                          bool forCollabServer, bool merge, Error* error) {
    // storeTokens gives only true or false, so a failure is turned here into the
    // AuthenticationErrorNotStored error that callers see.
    if (storeTokens(fileId, tokens, forCollabServer, merge)) return true;
    Error::report(error, Error(kAuthenticationErrorDomain, AuthenticationErrorNotStored,
                               "the tokens could not be kept in the token record"));
    return false;
}

// POSTs the form body to "oauth2/token", resolved against the configured auth base URL, then
// checks the status, the JSON and the expected token fields. The result is a JSON object keyed by
// control field names: the access token plus either the refresh token (a normal grant) or
// expires_in (a collab server grant).
std::optional<nlohmann::json> NUVAuthenticationManager::requestTokens(const std::string& requestString,
                                                                      bool forCollabServer, Error* error) {
    NV_LOG_DEBUG(TOKEN_PREFIX "start");
    if (error) *error = Error();
    // An empty body fails without reporting an error; *error was just reset, so the caller sees an
    // empty Error.
    if (requestString.empty()) {
        NV_LOG_ERROR(TOKEN_PREFIX "requestString is nil or zero length");
        return std::nullopt;
    }
    const NUVCloudServices services = services_.resolved();
    NUVAppConfig& config = *services.config;
    const std::optional<Url> base = config.authBaseURL();
    // With no configured base URL there is no endpoint, so nothing is sent.
    const std::optional<Url> endpoint = base ? base->resolve("oauth2/token") : std::nullopt;
    HttpRequest request;
    request.method = "POST";
    request.url = endpoint ? endpoint->absoluteString() : std::string();
    request.timeout = std::chrono::seconds(60);
    request.headers.set("User-Agent", NUVV2Api::userAgentString());
    // What the platform's client adds to a body that names no type.
    request.headers.set("Content-Type", "application/x-www-form-urlencoded");
    request.body = requestString;
    NV_LOG_DEBUG(TOKEN_PREFIX "Token HTTPRequest is: {}", request.url);
    // The body is logged through printableUrlQueryFromString and not as it is sent.
    NV_LOG_DEBUG(TOKEN_PREFIX "Token HTTPRequest Body is: {}", printableUrlQueryFromString(requestString));
    config.configProxy();

    HttpResponse response;
    Error transport;
    const std::optional<std::string> body =
        endpoint ? Common::sendSynchronousRequest(*services.httpClient, config, request, &response, &transport)
                 : std::nullopt;
    // Set after the send call, so it applies only when there is no endpoint; body is then nothing
    // and the branch below reports URLErrorBadURL.
    if (!endpoint) transport = Error(kURLErrorDomain, URLErrorBadURL, "no token endpoint is configured");
    if (!body) {
        NV_LOG_ERROR(TOKEN_PREFIX "error making fileInfo request: {}", transport.description());
        Error::report(error, std::move(transport));
        return std::nullopt;
    }
    NV_LOG_DEBUG(TOKEN_PREFIX "HTTP response: {} {}", response.status, request.url);
    // Any status other than 200 fails, and the error code in the authentication domain is the HTTP
    // status itself; for example, 401 gives code 401.
    if (response.status != 200) {
        NV_LOG_DEBUG(TOKEN_PREFIX "HTTP response body: {}", *body);
        NV_LOG_WARNING(TOKEN_PREFIX "HTTP status returned: {}", response.status);
        NV_LOG_WARNING(TOKEN_PREFIX "{}", statusLine(response.status));
        Error::report(error, Error(kAuthenticationErrorDomain, response.status));
        return std::nullopt;
    }
    std::string reason;
    // reason receives the parser's message, which becomes the text of the JSON reader error.
    const std::optional<nlohmann::json> answer = parseJson(*body, &reason);
    if (!answer) {
        // A token answer that does not parse may still hold tokens: only its size is logged.
        NV_LOG_DEBUG(TOKEN_PREFIX "HTTP response body: ({} bytes, not JSON)", body->size());
        NV_LOG_WARNING(TOKEN_PREFIX "Error parsing token endpoint response: {}", reason);
        Error::report(error, Error(kJSONReaderErrorDomain, kJSONReaderErrorCode, reason));
        return std::nullopt;
    }
    NV_LOG_DEBUG(TOKEN_PREFIX "HTTP response body: {}", printableRequestDataFromDict(*answer));
    // Read before the object check below; either read giving nothing makes the answer count as
    // empty.
    const std::optional<std::string> accessToken = jsonText(*answer, "access_token");
    const std::optional<std::string> refreshToken = jsonText(*answer, "refresh_token");
    // An answer without the tokens its grant gives counts as empty.
    if (!answer->is_object() || !accessToken || (!forCollabServer && !refreshToken)) {
        // A collab grant needs only an access token; every other grant also needs a refresh token.
        // An answer that is not an object, such as a JSON array, also counts as empty.
        NV_LOG_WARNING(TOKEN_PREFIX "Empty parsed JSON data dictionary");
        Error::report(error, Error(kAuthenticationErrorDomain, AuthenticationErrorEmptyAnswer));
        return std::nullopt;
    }
    // The answer's names ("access_token", "refresh_token", "expires_in") are renamed to the
    // control field names that the token record uses.
    nlohmann::json tokens = {{kAccessTokenControlFieldName, *accessToken}};
    if (forCollabServer) {
        // expires_in is stored as a 32-bit integer, and only for a collab grant.
        tokens[kExpiresInControlFieldName] = static_cast<std::int32_t>(jsonInteger(*answer, "expires_in"));
    } else {
        tokens[kRefreshTokenControlFieldName] = *refreshToken;
    }
    return tokens;
}

// The token record is a generic keychain item keyed by the service constant and an account derived
// from the file id, holding the tokens as JSON text. The first store creates it; later stores
// overwrite its password, except for collab tokens, which leave an existing record as it is.
bool NUVAuthenticationManager::storeTokens(const std::string& fileId, const nlohmann::json& tokens,
                                           bool forCollabServer, bool merge) {
    NUVLocalFileOperations& files = *services_.resolved().localFileOps;
    const std::string account = NUVLocalFileOperations::keychainIdFromFileId(fileId);
    const std::string service = kKeychainServiceControlFieldName;
    // With no record yet, it is created holding exactly these tokens, whatever merge says.
    if (!ZKGenericKeychainItem::genericKeychainItemForService(service, account)) {
        auto item = ZKGenericKeychainItem::addGenericKeychainItemForService(service, account, tokens.dump());
        if (item) {
            item->setInvisibility(true, service, account);
            NV_LOG_INFO(TOKEN_PREFIX "Successfully Added and set use data protection for keychain item");
        } else {
            NV_LOG_ERROR(TOKEN_PREFIX "Keychain item could not be added for fileId: {}", fileId);
        }
        // Tokens an earlier version kept in the control record do not outlive
        // the token record's creation.
        for (const char* name : {kExpiresInControlFieldName, kAccessTokenControlFieldName,
                                 kRefreshTokenControlFieldName, kSharedAccessCodeControlFieldName}) {
            files.deleteControlDuringDataMigration(fileId, name);
        }
        // Success here depends only on creating the item; the results of the deletions are not
        // checked.
        return item != nullptr;
    }
    if (forCollabServer) {
        NV_LOG_INFO(TOKEN_PREFIX "Keychain item already exists but it is collabServer token downscoping");
        // This counts as kept, although the record is not written and the collab token is only
        // returned to the caller.
        return true;
    }
    NV_LOG_INFO(TOKEN_PREFIX "Keychain item already exists, updating data (refresh token)");
    nlohmann::json record = tokens;
    // With merge, the stored fields are kept and the new tokens overwrite theirs key by key:
    // stored {access, refresh, x} merged with {access', refresh'} gives {access', refresh', x}. A
    // stored value that does not parse, or is not an object, falls back to the new tokens alone.
    if (merge) {
        const std::optional<nlohmann::json> current =
            parseJson(ZKGenericKeychainItem::passwordForUsername(account, service));
        if (current && current->is_object()) {
            record = *current;
            for (const auto& [key, value] : tokens.items()) record[key] = value;
        }
    }
    // The stored text is replaced as a whole by the dumped record.
    if (!ZKGenericKeychainItem::setKeychainPassword(record.dump(), account, service)) {
        NV_LOG_ERROR(TOKEN_PREFIX "Keychain item could not be updated for fileId: {}", fileId);
        return false;
    }
    return true;
}

}  // namespace nuv
