#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/PropertyList.h"

namespace nuv {

class Bundle;

// Values that the system leaves to the deployment. The build copies one source
// file into every bundle as "Contents/Resources/Deployment.plist"; programs read
// them from there.
class Deployment {
public:
    Deployment() = default;
    explicit Deployment(plist::Dictionary values) : values_(std::move(values)) {}

    // Reads "Deployment.plist" from the bundle's resources; empty when missing.
    static Deployment fromBundle(const Bundle& bundle);

    // The host suffixes of the service's own domains, each beginning with ".".
    std::vector<std::string> serviceDomainSuffixes() const;
    // The service's bare domain name.
    std::string serviceDomain() const { return string("ServiceDomain"); }
    // The host of the metrics endpoint.
    std::string metricsEndpointHost() const { return string("MetricsEndpointHost"); }
    // The bundle identifier of the sibling sync application.
    std::string syncApplicationBundleIdentifier() const {
        return string("SyncApplicationBundleIdentifier");
    }
    // The default OAuth client.
    std::string defaultOAuthClientId() const { return string("DefaultOAuthClientId"); }
    std::string defaultOAuthClientSecret() const { return string("DefaultOAuthClientSecret"); }
    // The signing team identifier that prefixes the application group.
    std::string signingTeamIdentifier() const { return string("SigningTeamIdentifier"); }
    // The code-signing anchor: a PEM certificate file name among the resources.
    std::string codeSigningAnchor() const { return string("CodeSigningAnchor"); }
    // The host that serves the release manifest of automatic updates.
    std::string updateManifestHost() const { return string("UpdateManifestHost"); }

    // The browser extension's identity: the Chromium manifest's "key" (a
    // base64 DER public key) and the Firefox add-on id.
    std::string chromiumExtensionKey() const { return string("BrowserExtensionChromiumKey"); }
    std::string firefoxExtensionId() const { return string("BrowserExtensionFirefoxId"); }

    const plist::Dictionary& values() const { return values_; }
    std::string string(std::string_view key) const;

private:
    plist::Dictionary values_;
};

}  // namespace nuv
