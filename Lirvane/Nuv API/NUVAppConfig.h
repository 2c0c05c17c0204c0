#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Deployment.h"
#include "platform/HttpClient.h"
#include "platform/PropertyList.h"
#include "platform/Url.h"

namespace nuv {

class Bundle;

// Nuv Edit's deployment configuration: the OAuth client, its redirect URI and
// the service's base URLs, read once from the bundle resource
// "Contents/Resources/AppConfig.plist"; the FedRAMP switch; and the user's
// HTTPS-proxy credential. Keys the resource lacks fall back to the deployment
// values (Deployment.plist) where there are such values.
class NUVAppConfig {
public:
    // The process's configuration, made on first use from the main bundle and
    // its deployment values.
    static std::shared_ptr<NUVAppConfig> sharedInstance();
    // Replaces the process's configuration (start-up of a program that is
    // configured otherwise, and tests). Null: made anew on next use.
    static void setSharedInstance(std::shared_ptr<NUVAppConfig> config);

    NUVAppConfig(std::optional<plist::Dictionary> appConfigDict, Deployment deployment);

    // The "AppConfig" resource of `bundle`; nothing when it is missing or is
    // not a property list whose root is a dictionary.
    static std::optional<plist::Dictionary> readAppConfigDict(const Bundle& bundle);

    std::optional<plist::Dictionary> appConfigDict() const;
    void setAppConfigDict(std::optional<plist::Dictionary> dict);

    // `client_id` / `client_secret`; missing or empty gives the deployment's default.
    std::string clientId() const;
    std::string clientSecret() const;
    // The file-manager extension's deployment values: the grant type of the
    // token exchange ("CollaborationGrantType") and the web application's
    // base address without a trailing "/" ("WebApplicationURL").
    std::string collaborationGrantType() const;
    std::string webApplicationURL() const;
    // `redirect_uri` as stored.
    std::optional<std::string> redirectURI() const;
    // The URL keys; nothing when missing or not a URL.
    std::optional<Url> authBaseURL() const { return url("authenticationBaseURL"); }
    std::optional<Url> contentBaseURL() const { return url("contentBaseURL"); }
    std::optional<Url> uploadBaseURL() const { return url("uploadBaseURL"); }
    std::optional<Url> connectivityCheckURL() const { return url("connectivityCheckURL"); }

    // "fedRampMode" of the program's own defaults when set there, else of the
    // application group's suite; read once, then kept.
    bool isFedRampEnabled();
    void setIsFedRampEnabled(bool enabled);

    // Looks up the user's HTTPS-proxy credential in the keychain (any server,
    // account, path and port) and keeps it in memory for requests to the
    // service. An item without an account name registers nothing.
    void configProxy();
    // The credential configProxy kept, for the proxy only: never sent to the
    // service's hosts.
    std::optional<HttpCredential> proxyCredential() const;

    // Whether a request may carry a file's authorisation to `target`: https
    // on a host of the configured service (a host of a base URL or a host
    // under one of the service's domain suffixes), or exactly the scheme, host
    // and port of a configured base URL.
    bool isTrustedTarget(const Url& target) const;

    const Deployment& deployment() const { return deployment_; }

private:
    std::optional<std::string> text(std::string_view key) const;
    std::optional<Url> url(std::string_view key) const;

    Deployment deployment_;
    mutable std::mutex mutex_;
    std::optional<plist::Dictionary> appConfigDict_;
    std::optional<bool> isFedRampEnabled_;
    std::optional<HttpCredential> proxyCredential_;
};

// The trust rule on its own: `baseUrls` are the configured base URLs,
// `domainSuffixes` the service's domain suffixes, each beginning with ".".
bool isTrustedServiceTarget(const Url& target, const std::vector<Url>& baseUrls,
                            const std::vector<std::string>& domainSuffixes);

}  // namespace nuv
