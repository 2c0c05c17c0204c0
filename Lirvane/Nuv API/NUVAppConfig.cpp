/*
 * Keeps one configuration per process behind a shared pointer, and guards each instance's
 * changeable parts (the AppConfig dictionary, the kept FedRAMP flag, the proxy credential) with
 * its member mutex. Keyed lookups pass through text(), which reads the dictionary under that lock;
 * url() and the client getters build on it, with deployment values as fallback. The trust check
 * collects the base URLs that parse and hands them to isTrustedServiceTarget.
 */
#include "Lirvane/Nuv API/NUVAppConfig.h"

#include <algorithm>

#include "Lirvane/Nuv API/NUVUserDefaults.h"
#include "Lirvane/Nuv API/ZKInternetKeychainItem.h"
#include "logging/Log.h"
#include "platform/Bundle.h"
#include "platform/Platform.h"
#include "platform/Preferences.h"

namespace nuv {
namespace {

// The keychain's protocol code of an HTTPS proxy.
constexpr FourCharCode kProtocolHTTPSProxy = fourCharCode("htsx");

// Guards sharedConfig only; an instance's own fields use its mutex_.
std::mutex sharedMutex;
std::shared_ptr<NUVAppConfig> sharedConfig;

}  // namespace

std::shared_ptr<NUVAppConfig> NUVAppConfig::sharedInstance() {
    std::lock_guard lock(sharedMutex);
    // Made under the lock, so callers racing on first use share one instance; after
    // setSharedInstance(nullptr) the next call builds a fresh one.
    if (!sharedConfig) {
        sharedConfig = std::make_shared<NUVAppConfig>(readAppConfigDict(Platform::mainBundle()),
                                                      Platform::deployment());
    }
    return sharedConfig;
}

void NUVAppConfig::setSharedInstance(std::shared_ptr<NUVAppConfig> config) {
    std::lock_guard lock(sharedMutex);
    sharedConfig = std::move(config);
}

NUVAppConfig::NUVAppConfig(std::optional<plist::Dictionary> appConfigDict, Deployment deployment)
    : deployment_(std::move(deployment)), appConfigDict_(std::move(appConfigDict)) {}

std::optional<plist::Dictionary> NUVAppConfig::readAppConfigDict(const Bundle& bundle) {
    auto path = bundle.pathForResource("AppConfig", "plist");
    if (!path) return std::nullopt;
    Error error;
    std::optional<plist::Value> root = plist::readFile(*path, &error);
    // A file that parses but has a root that is not a dictionary is refused too; the log names
    // which case it was.
    if (!root || !root->dictionary()) {
        NV_LOG_ERROR("[NUVAppConfig readAppConfigDict] - Cannot read {}: {}", path->string(),
                     root ? std::string("its root is not a dictionary") : error.description());
        return std::nullopt;
    }
    return std::move(*root->dictionary());
}

std::optional<plist::Dictionary> NUVAppConfig::appConfigDict() const {
    std::lock_guard lock(mutex_);
    return appConfigDict_;
}

void NUVAppConfig::setAppConfigDict(std::optional<plist::Dictionary> dict) {
    std::lock_guard lock(mutex_);
    appConfigDict_ = std::move(dict);
}

std::optional<std::string> NUVAppConfig::text(std::string_view key) const {
    std::lock_guard lock(mutex_);
    if (!appConfigDict_) return std::nullopt;
    const plist::Value* value = plist::find(*appConfigDict_, key);
    if (!value) return std::nullopt;
    return value->toString();
}

std::optional<Url> NUVAppConfig::url(std::string_view key) const {
    // Takes no lock itself: text() locks mutex_, and locking here as well would deadlock on the
    // non-recursive mutex.
    auto value = text(key);
    if (!value) return std::nullopt;
    return Url::parse(*value);
}

std::string NUVAppConfig::clientId() const {
    auto value = text("client_id");
    // An empty value counts as missing: client_id "" gives the deployment's default id.
    return value && !value->empty() ? *value : deployment_.defaultOAuthClientId();
}

std::string NUVAppConfig::collaborationGrantType() const {
    return deployment_.string("CollaborationGrantType");
}

std::string NUVAppConfig::webApplicationURL() const {
    std::string url = deployment_.string("WebApplicationURL");
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

std::string NUVAppConfig::clientSecret() const {
    auto value = text("client_secret");
    return value && !value->empty() ? *value : deployment_.defaultOAuthClientSecret();
}

std::optional<std::string> NUVAppConfig::redirectURI() const { return text("redirect_uri"); }

bool NUVAppConfig::isFedRampEnabled() {
    std::lock_guard lock(mutex_);
    // Kept after the first read, so later changes to the defaults are not seen; only
    // setIsFedRampEnabled replaces it.
    if (isFedRampEnabled_) return *isFedRampEnabled_;
    UserDefaults defaults = UserDefaults::standard();
    // The group suite is read only when the standard defaults give no string under the key, and is
    // used only when it gives one; otherwise boolean() reads the standard defaults.
    if (!defaults.string("fedRampMode")) {
        UserDefaults suite = UserDefaults::suite(NUVUserDefaults::kGroupSuiteName);
        if (suite.string("fedRampMode")) defaults = suite;
    }
    isFedRampEnabled_ = defaults.boolean("fedRampMode");
    NV_LOG_DEBUG("[NUVAppConfig isFedRampEnabled] FedRamp Value: {}", *isFedRampEnabled_ ? 1 : 0);
    return *isFedRampEnabled_;
}

void NUVAppConfig::setIsFedRampEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    isFedRampEnabled_ = enabled;
}

void NUVAppConfig::configProxy() {
    auto item = ZKInternetKeychainItem::internetKeychainItemForServer(
        std::nullopt, std::nullopt, std::nullopt, 0, kProtocolHTTPSProxy);
    // The keychain is searched before mutex_ is taken; a missing item or an empty account name
    // leaves any credential kept earlier in place.
    if (!item || item->username().empty()) return;
    std::lock_guard lock(mutex_);
    proxyCredential_ = HttpCredential{item->username(), item->password()};
}

std::optional<HttpCredential> NUVAppConfig::proxyCredential() const {
    std::lock_guard lock(mutex_);
    return proxyCredential_;
}

bool NUVAppConfig::isTrustedTarget(const Url& target) const {
    std::vector<Url> baseUrls;
    // A base URL that is missing or fails to parse is simply left out.
    for (const auto& base : {authBaseURL(), contentBaseURL(), uploadBaseURL()}) {
        if (base) baseUrls.push_back(*base);
    }
    return isTrustedServiceTarget(target, baseUrls, deployment_.serviceDomainSuffixes());
}

bool isTrustedServiceTarget(const Url& target, const std::vector<Url>& baseUrls,
                            const std::vector<std::string>& domainSuffixes) {
    for (const Url& base : baseUrls) {
        if (target.scheme() == base.scheme() && target.host() == base.host() &&
            target.port() == base.port()) {
            return true;
        }
    }
    // Beyond that only https: a base URL's host then passes on any port.
    if (target.scheme() != "https") return false;
    const std::string& host = target.host();
    if (std::any_of(baseUrls.begin(), baseUrls.end(),
                    [&](const Url& base) { return base.host() == host; })) {
        return true;
    }
    return std::any_of(domainSuffixes.begin(), domainSuffixes.end(), [&](const std::string& suffix) {
        // Only a suffix that starts a label: ".nuv.example" covers
        // "api.nuv.example" and never "evilnuv.example".
        return suffix.size() > 1 && suffix.front() == '.' && host.size() > suffix.size() &&
               equalsIgnoringCase(host.substr(host.size() - suffix.size()), suffix);
    });
}

}  // namespace nuv
