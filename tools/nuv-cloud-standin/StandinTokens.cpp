// The OAuth token endpoint (authorization code, refresh and token exchange
// grants).

#include <set>

#include "tools/nuv-cloud-standin/StandinState.h"

namespace nuv::standin {
namespace {

// Builds the OAuth-style error body with only the `error` and `error_description` fields, sent
// through jsonReply so it carries the JSON content type.
Reply oauthError(int status, const std::string& error, const std::string& description) {
    return jsonReply(status, {{"error", error}, {"error_description", description}});
}

// The exchange grant requires this as `subject_token_type` and reports it back as
// `issued_token_type`.
constexpr const char* kAccessTokenType = "urn:ietf:params:oauth:token-type:access_token";
// The scope is compared as one whole string, so order and spacing count: "item_download
// item_upload item_share" is refused.
constexpr const char* kExchangeScope = "item_upload item_download item_share";

}  // namespace

// Every call adds new entries and removes none. The access token is 32 random characters and is
// stored with its user and expiry. When a refresh token is asked for, it is 64 characters and is
// stored with the user alone.
nlohmann::json State::tokensJson(const std::string& userId, bool withRefresh) {
    const std::string access = randomText(32);
    // The stored expiry is what the exchange grant below compares with Clock::now().
    accessTokens_[access] = {userId, Clock::now() + accessTokenLifetime_};
    nlohmann::json answer = {{"access_token", access},
                             {"expires_in", accessTokenLifetime_.count()},
                             {"restricted_to", nlohmann::json::array()},
                             {"token_type", "bearer"}};
    if (withRefresh) {
        const std::string refresh = randomText(64);
        // Refresh tokens have no expiry; one leaves the map only when a refresh grant uses it.
        refreshTokens_[refresh] = userId;
        answer["refresh_token"] = refresh;
    }
    return answer;
}

Reply State::token(const Incoming& request) {
    // A parameter given twice is refused: a value must never be able to add
    // or override another parameter.
    std::map<std::string, std::string> form;
    // Keys are compared after decoding, so both "a=1&a=2" and "a=1&%61=2" count as a repeated "a".
    for (auto& [key, value] : parseForm(request.body)) {
        if (!form.emplace(key, value).second) {
            return oauthError(400, "invalid_request", "Parameter given more than once: " + key);
        }
    }
    // A missing parameter and an empty one both come back as an empty string, and the comparisons
    // below treat them the same way.
    auto get = [&form](const std::string& key) {
        auto found = form.find(key);
        return found == form.end() ? std::string() : found->second;
    };
    const std::string grant = get("grant_type");
    // Only these two grants check client credentials. They are checked before any lookup, so a
    // wrong client never uses up a code or refresh token.
    const bool clientGrant = grant == "authorization_code" || grant == "refresh_token";
    if (clientGrant && (get("client_id") != options_.clientId || get("client_secret") != options_.clientSecret)) {
        return oauthError(400, "invalid_client", "The client credentials are invalid");
    }
    if (grant == "authorization_code") {
        auto found = codes_.find(get("code"));
        if (found == codes_.end()) {
            return oauthError(400, "invalid_grant", "Auth code doesn't exist or is invalid for the client");
        }
        const Grant code = found->second;
        // The code is erased before the expiry and redirect checks. A code sent with a mismatched
        // redirect_uri is therefore used up as well.
        codes_.erase(found);  // single use, also when it has expired
        if (code.expiry <= Clock::now()) return oauthError(400, "invalid_grant", "Auth code has expired");
        // With no redirect URI configured, any `redirect_uri` is accepted, or none at all.
        if (!options_.redirectUri.empty() && get("redirect_uri") != options_.redirectUri) {
            return oauthError(400, "redirect_uri_mismatch", "The redirect URI does not match");
        }
        return jsonReply(200, tokensJson(code.userId, true));
    }
    if (grant == "refresh_token") {
        auto found = refreshTokens_.find(get("refresh_token"));
        if (found == refreshTokens_.end()) return oauthError(400, "invalid_grant", "Invalid refresh token");
        const std::string userId = found->second;
        // Rotation: the old refresh token is gone, but the access token issued with it stays valid
        // until it expires.
        refreshTokens_.erase(found);  // a refresh token serves once
        return jsonReply(200, tokensJson(userId, true));
    }
    if (grant == options_.exchangeGrantType) {
        auto subject = accessTokens_.find(get("subject_token"));
        // Expired access tokens stay in the map, so the expiry has to be checked here as well.
        if (subject == accessTokens_.end() || subject->second.expiry <= Clock::now()) {
            return oauthError(400, "invalid_grant", "Invalid subject token");
        }
        if (get("subject_token_type") != kAccessTokenType || get("scope") != kExchangeScope) {
            return oauthError(400, "invalid_request", "Wrong subject token type or scope");
        }
        int targets = 0;
        // Repeated keys were refused above, so each key adds 0 or 1. For example, resource plus
        // nuv_shared_link gives 2, and neither gives 0; both are refused.
        for (const char* key : {"resource", "nuv_shared_link", "nuv_shared_access_code"}) targets += form.count(key);
        if (targets != 1) return oauthError(400, "invalid_request", "Exactly one target expected");
        // The key is built from the prefix, e.g. "nuvcl" gives "nuvcl_env". Only its presence is
        // checked, not its value.
        if (!form.count(options_.environmentPrefix + "_env")) {
            return oauthError(400, "invalid_request", "No environment given");
        }
        // The exchanged token belongs to the subject token's user and comes without a refresh
        // token.
        nlohmann::json answer = tokensJson(subject->second.userId, false);
        answer["issued_token_type"] = kAccessTokenType;
        return jsonReply(200, answer);
    }
    // This also answers a body with no grant_type at all.
    return oauthError(400, "unsupported_grant_type", "Grant type not supported");
}

}  // namespace nuv::standin
