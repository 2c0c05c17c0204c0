/*
 * Declares the smart-card core. Identity pairs one token identity with a Key obtained from it
 * through initKey. StorageProvider builds lists of Identity objects from the SecurityAPI and token
 * watcher it is given. NuvSmartCardCore answers the listing and signing commands with Response
 * objects. The core reaches its storage provider only through StorageProviderProtocol, so a
 * substitute can be set after construction. A listing answer keeps one IdentityWrapper, holding
 * just the certificate text, for each identity.
 */
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Lirvane/SmartCard/Key.h"
#include "Lirvane/SmartCard/Responses.h"
#include "Lirvane/SmartCard/SmartCardMetrics.h"
#include "platform/SecurityAPI.h"

namespace nuv {

// One signing identity of one token: "<keychain label>;<token id>".
class Identity {
public:
    // Throws SmartCardFailure(keyNotFound) when the identity gives no private key.
    Identity(const std::string& labelID, const std::string& tokenID,
             std::shared_ptr<security::SecIdentityProtocol> identityRef,
             std::shared_ptr<security::SecurityAPIProtocol> securityAPI,
             std::shared_ptr<SmartCardMetricsWrapperProtocol> metricsWrapper);

    const std::string& label() const { return label_; }
    std::shared_ptr<Key> getKey() const;
    std::string getCertificate() const;  // base64 of the DER certificate; throws SmartCardFailure

    // Static: it needs only the identity reference and the two collaborators, not a built
    // Identity.
    static std::shared_ptr<Key> initKey(const security::SecIdentityRef& identityRef,
                                        const std::shared_ptr<security::SecurityAPIProtocol>& securityAPI,
                                        const std::shared_ptr<SmartCardMetricsWrapperProtocol>& metricsWrapper);

private:
    std::string label_;
    std::shared_ptr<security::SecIdentityProtocol> identityRef_;
    // Held by shared_ptr, so any other holder of the same Key keeps it alive past this Identity.
    std::shared_ptr<Key> keyRef_;
    std::shared_ptr<security::SecurityAPIProtocol> securityAPI_;
    std::shared_ptr<SmartCardMetricsWrapperProtocol> metricsWrapper_;
};

class StorageProviderProtocol {
public:
    virtual ~StorageProviderProtocol() = default;
    // None when nothing was found; throws SmartCardFailure(unknownError) when a token's query fails.
    virtual std::optional<std::vector<std::shared_ptr<Identity>>> listIdentities(
        const std::optional<std::string>& identityID) = 0;
    // A plain count, with no "none" case unlike listIdentities.
    virtual int getAvailableTokensCount() = 0;
};

class StorageProvider final : public StorageProviderProtocol {
public:
    StorageProvider(std::shared_ptr<security::SecurityAPIProtocol> securityAPI,
                    std::shared_ptr<security::TokenWatcherProtocol> watcher,
                    std::shared_ptr<SmartCardMetricsWrapperProtocol> metricsWrapper);
    std::optional<std::vector<std::shared_ptr<Identity>>> listIdentities(
        const std::optional<std::string>& identityID) override;
    int getAvailableTokensCount() override;

private:
    // One token's identities as a plain list; here an empty list is the no-identity case, unlike
    // the optional that listIdentities returns.
    std::vector<std::shared_ptr<Identity>> listIdentitiesForTokenId(const std::string& tokenId);

    std::shared_ptr<security::SecurityAPIProtocol> securityAPI_;
    std::shared_ptr<security::TokenWatcherProtocol> watcher_;
    std::shared_ptr<SmartCardMetricsWrapperProtocol> metricsWrapper_;
};

struct IdentityWrapper {
    std::string certificate;
    explicit IdentityWrapper(const Identity& identity);
};

struct ListIdentitiesResponse final : Response {
    // Keys stay sorted, and a key that repeats holds a single entry.
    std::map<std::string, IdentityWrapper> identities;
    explicit ListIdentitiesResponse(const std::vector<std::shared_ptr<Identity>>& list);
    nlohmann::json toJSON() const override;
};

// Lists the signing identities of the tokens present and signs with one.
class NuvSmartCardCore {
public:
    NuvSmartCardCore(security::SmartCardServices services,
                     std::shared_ptr<SmartCardMetricsWrapperProtocol> metricsWrapper);

    // Dereferences the held provider, so one must be set. A reference taken here dangles once
    // setStorageProvider drops the old provider's last owner.
    StorageProviderProtocol& storageProvider() { return *storageProvider_; }
    void setStorageProvider(std::shared_ptr<StorageProviderProtocol> provider) {
        storageProvider_ = std::move(provider);
    }

    // Both commands answer through the Response base, so a success answer and an ErrorResponse
    // leave by the same path.
    std::unique_ptr<Response> listIdentities();
    std::unique_ptr<Response> signHash(const std::string& identityID, const std::string& hash,
                                       const std::string& hashAlgorithm);

private:
    std::shared_ptr<security::SecurityAPIProtocol> securityAPI_;
    std::shared_ptr<StorageProviderProtocol> storageProvider_;
    std::shared_ptr<SmartCardMetricsWrapperProtocol> metricsWrapper_;
};

}  // namespace nuv
