#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Lirvane/Nuv API/NUVCloudServices.h"
#include "platform/Error.h"
#include "platform/HttpClient.h"

namespace nuv {

// Errors of the token grants. Besides these codes an error may carry an HTTP
// status other than 200 (the token endpoint's answer), or be the transport's
// or the JSON reader's own error.
inline constexpr const char* kAuthenticationErrorDomain = "AuthenticationErrorDomain";
enum AuthenticationErrorCode : std::int64_t {
    AuthenticationErrorEmptyAnswer = 10,     // 200 whose body parsed to nothing
    AuthenticationErrorNoRefreshToken = 20,  // a refresh without a stored refresh token
    AuthenticationErrorNoAccessToken = 30,   // an exchange without a stored access token
    AuthenticationErrorNotStored = 40,       // the tokens could not be kept in the token record
};
// The JSON reader's errors.
inline constexpr const char* kJSONReaderErrorDomain = "NSCocoaErrorDomain";
inline constexpr std::int64_t kJSONReaderErrorCode = 3840;

// The file's OAuth tokens: the grants that obtain, renew and down-scope them
// (they live in the file's token record in the keychain), and the headers
// that put them on requests. A grant's result is its token dictionary:
// {accessToken, refreshToken} after an authorization-code or refresh grant,
// {accessToken, expires_in} after a token exchange.
//
// Every value a grant puts into its form body is form-encoded, so no value
// can add or override a parameter. Refreshes of one file id are serialised in
// the process, and a refresh merges the new tokens into the token record.
class NUVAuthenticationManager {
public:
    static NUVAuthenticationManager& sharedInstance();
    explicit NUVAuthenticationManager(NUVCloudServices services = {});

    std::optional<nlohmann::json> procureAuthTokenFromAuthCode(const std::string& authCode,
                                                               const std::string& fileId, Error* error);
    // The same grant without keeping its tokens: an opening redeems its
    // one-time code as soon as it can, and keeps what it gave (through
    // HeldTokens) only once it may write for the file id.
    std::optional<nlohmann::json> requestAuthTokenFromAuthCode(const std::string& authCode, Error* error);
    std::optional<nlohmann::json> refreshAuthTokenForFileId(const std::string& fileId, Error* error);
    // The exchange of the working copy's file's access token for a down-scoped one.
    std::optional<nlohmann::json> getCollabAccessToken(const std::filesystem::path& workingCopy,
                                                       const std::string& grantType,
                                                       const std::string& environment, Error* error);
    // Posts `requestString` to the token endpoint and keeps the answer's tokens.
    std::optional<nlohmann::json> procureAuthTokenWithRequestString(const std::string& requestString,
                                                                    const std::string& fileId,
                                                                    bool forCollabServer, Error* error);

    // "Authorization: Bearer <access token>" and, with a shared link,
    // "NuvApi: shared_link=<link>" or "shared_access_code=<code>"; false (and
    // the request unchanged) when the file has no access token.
    bool addAuthorizationHeaderToRequest(HttpRequest& request, const std::string& fileId);

    // The form bodies of the three grants.
    std::string authorizationCodeBody(const std::string& authCode) const;
    std::string refreshBody(const std::string& refreshToken) const;
    std::string exchangeBody(const std::string& subjectToken, const std::string& grantType,
                             const std::string& sharedAccessCode, const std::string& sharedLink,
                             const std::string& fileId, const std::string& environment) const;

    // The form or query text with the values of "code", "client_secret",
    // "subject_token", "refresh_token" and "nuv_shared_access_code" masked.
    static std::string printableUrlQueryFromString(std::string_view text);
    // Pretty-printed JSON of the answer with "access_token" and "refresh_token" masked.
    static std::string printableRequestDataFromDict(const nlohmann::json& dictionary);

    // Tokens of a grant that are not kept yet, with the shared access code
    // and shared link of the request that gave them. While one lives, this
    // manager's requests for its file id carry these instead of the token
    // record's and the file's record's, and a refresh renews the tokens here:
    // nothing is written for the file id unless keep() is called. One at a
    // time per file id (its holder holds the file id's lock).
    class HeldTokens {
    public:
        HeldTokens(NUVAuthenticationManager& manager, std::string fileId, nlohmann::json tokens,
                   std::string sharedAccessCode, std::string sharedLink);
        ~HeldTokens();
        HeldTokens(const HeldTokens&) = delete;
        HeldTokens& operator=(const HeldTokens&) = delete;
        // Keeps the tokens in the file's token record as the authorization-code
        // grant does, and ends the hold; false with the error
        // (AuthenticationErrorNotStored) when they cannot be kept.
        bool keep(Error* error);

    private:
        NUVAuthenticationManager& manager_;
        std::string fileId_;
        bool holding_ = true;
    };

private:
    struct Held {
        nlohmann::json tokens;
        std::string sharedAccessCode;
        std::string sharedLink;
    };
    // The token request alone: its tokens, or nothing with the error.
    std::optional<nlohmann::json> requestTokens(const std::string& requestString, bool forCollabServer,
                                                Error* error);
    // The token request, then its tokens kept; `merge`: into an existing
    // token record beside its other fields (a refresh) instead of replacing it.
    std::optional<nlohmann::json> requestAndKeepTokens(const std::string& requestString, const std::string& fileId,
                                                       bool forCollabServer, bool merge, Error* error);
    std::optional<nlohmann::json> refreshLocked(const std::string& fileId, Error* error);
    std::optional<Held> heldFor(const std::string& fileId) const;
    // A text field of the file's record; the empty text when absent.
    std::string field(const std::string& fileId, const char* name) const;
    // Keeps the grant's tokens in the file's token record; false when they
    // could not be kept anywhere.
    bool storeTokens(const std::string& fileId, const nlohmann::json& tokens, bool forCollabServer,
                     bool merge);
    // storeTokens with its failure reported through `error`.
    bool keepTokens(const std::string& fileId, const nlohmann::json& tokens, bool forCollabServer, bool merge,
                    Error* error);

    NUVCloudServices services_;
    mutable std::mutex heldMutex_;
    std::map<std::string, Held> held_;
};

}  // namespace nuv
