/*
 * Finds signing identities on the tokens a watcher reports and serves the core's list and sign
 * requests from them. StorageProvider queries the platform once per token ID, builds an Identity
 * for each usable item, and can filter by composite label. NuvSmartCardCore turns the results, and
 * any std::exception along the way, into Response objects, so callers receive a listing, a
 * signature or an ErrorResponse.
 */
#include "Lirvane/SmartCard/NuvSmartCardCore.h"

#include "Lirvane/SmartCard/SmartCardLogger.h"

namespace nuv {

using namespace security;

namespace {

// A platform identity reference as the listing hands it on.
class ListedIdentity final : public SecIdentityProtocol {
public:
    explicit ListedIdentity(SecIdentityRef ref) : ref_(std::move(ref)) {}
    SecIdentityRef identityRef() const override { return ref_; }

private:
    SecIdentityRef ref_;
};

}  // namespace

StorageProvider::StorageProvider(std::shared_ptr<SecurityAPIProtocol> securityAPI,
                                 std::shared_ptr<TokenWatcherProtocol> watcher,
                                 std::shared_ptr<SmartCardMetricsWrapperProtocol> metricsWrapper)
    : securityAPI_(std::move(securityAPI)), watcher_(std::move(watcher)), metricsWrapper_(std::move(metricsWrapper)) {
    SC_LOG_DEBUG("StorageProvider: Initialized with securityAPI and watcher");
}

int StorageProvider::getAvailableTokensCount() {
    // Counts the token IDs the watcher reports, not the identities on them; without a watcher the
    // count is 0.
    const auto count = static_cast<int>(watcher_ ? watcher_->tokenIDs().size() : 0);
    SC_LOG_DEBUG("StorageProvider: Found {} available identities (not physical readers)", count);
    return count;
}

std::vector<std::shared_ptr<Identity>> StorageProvider::listIdentitiesForTokenId(const std::string& tokenId) {
    SC_LOG_DEBUG("StorageProvider: Listing identities for token ID: {}", tokenId);
    // Asks for every identity on this token that can sign, returning both attributes and
    // references, so each item carries a label and an identity reference.
    const Dictionary query{
        {kSecClass, kSecClassIdentity}, {kSecAttrCanSign, true},      {kSecMatchLimit, kSecMatchLimitAll},
        {kSecReturnAttributes, true},   {kSecReturnRef, true},        {kSecAttrTokenID, tokenId},
    };
    Value result;
    const OSStatus status = securityAPI_->SecItemCopyMatchingHelper(query, &result);
    // A token with no matching identities yields an empty list rather than an error.
    if (status == errSecItemNotFound) {
        SC_LOG_DEBUG("StorageProvider: No items found for token ID: {}", tokenId);
        return {};
    }
    if (status != errSecSuccess) {
        SC_LOG_ERROR("StorageProvider: Security framework error for token {}: {}", tokenId, status);
        metricsWrapper_->recordUnexpectedExceptionMetric(
            "StorageProvider.getIdentitiesForToken",
            fmt::format("Context: SecItemCopyMatchingHelper failed for token: {}, Details: Security framework "
                        "error, status: {}",
                        tokenId, status));
        throw SmartCardFailure(SmartCardError::unknownError);
    }
    // A success status that comes with no result is treated as a framework failure.
    if (result.isNone()) {
        SC_LOG_ERROR("StorageProvider: No data extracted for token ID: {}", tokenId);
        throw SmartCardFailure(SmartCardError::unknownError);
    }
    const auto items = toTypedArray<Dictionary>(result);
    SC_LOG_DEBUG("StorageProvider: Found {} items for token ID: {}", items.size(), tokenId);

    std::vector<std::shared_ptr<Identity>> identities;
    for (const Dictionary& item : items) {
        auto labelEntry = item.find(kSecAttrLabel);
        const std::string* label = labelEntry == item.end() ? nullptr : labelEntry->second.get<std::string>();
        // Items that lack a string label or a non-null reference are skipped without being counted
        // as errors.
        if (!label) {
            SC_LOG_DEBUG("StorageProvider: Skipping item without label");
            continue;
        }
        auto refEntry = item.find(kSecValueRef);
        const ObjectRef* ref = refEntry == item.end() ? nullptr : refEntry->second.get<ObjectRef>();
        if (!ref || !*ref) {
            SC_LOG_DEBUG("StorageProvider: Skipping item without identity reference");
            continue;
        }
        try {
            identities.push_back(std::make_shared<Identity>(*label, tokenId, std::make_shared<ListedIdentity>(*ref),
                                                            securityAPI_, metricsWrapper_));
            SC_LOG_DEBUG("StorageProvider: Successfully created identity for label: {}", *label);
        } catch (const std::exception& e) {
            SC_LOG_ERROR("StorageProvider: Error creating identity for label {}: {}", *label, e.what());
        }
    }
    SC_LOG_DEBUG("StorageProvider: Successfully created {} identities for token ID: {}", identities.size(), tokenId);
    return identities;
}

std::optional<std::vector<std::shared_ptr<Identity>>> StorageProvider::listIdentities(
    const std::optional<std::string>& identityID) {
    SC_LOG_INFO("StorageProvider: Starting listIdentities with identityID: {}", identityID.value_or("nil"));
    // Token IDs are read once per call, so a token that appears during the loop is seen only by
    // the next call.
    const std::vector<std::string> tokens = watcher_ ? watcher_->tokenIDs() : std::vector<std::string>{};
    std::vector<std::shared_ptr<Identity>> all;
    for (const std::string& token : tokens) {
        SC_LOG_DEBUG("StorageProvider: Processing token ID: {}", token);
        std::vector<std::shared_ptr<Identity>> found;
        try {
            found = listIdentitiesForTokenId(token);
        } catch (const std::exception& e) {
            SC_LOG_ERROR("StorageProvider: Error listing identities for token {}: {}", token, e.what());
            // A failure on any one token aborts the whole listing, unlike a failure on a single
            // item.
            throw;
        }
        if (!identityID) {
            SC_LOG_DEBUG("StorageProvider: Found {} identities for token: {}", found.size(), token);
            all.insert(all.end(), found.begin(), found.end());
            continue;
        }
        std::size_t matching = 0;
        for (auto& identity : found) {
            // identityID must equal the composite label, item;token, so a bare item label matches
            // nothing. Matches from every token are kept.
            if (identity->label() != *identityID) continue;
            all.push_back(identity);
            ++matching;
        }
        SC_LOG_DEBUG("StorageProvider: Filtered to {} identities for ID: {}", matching, *identityID);
    }
    SC_LOG_INFO("StorageProvider: Total identities found: {}", all.size());
    // When nothing is found the result is nullopt rather than an empty vector.
    if (all.empty()) return std::nullopt;
    return all;
}

NuvSmartCardCore::NuvSmartCardCore(SmartCardServices services,
                                   std::shared_ptr<SmartCardMetricsWrapperProtocol> metricsWrapper)
    : securityAPI_(services.securityAPI),
      storageProvider_(std::make_shared<StorageProvider>(services.securityAPI, services.watcher, metricsWrapper)),
      metricsWrapper_(std::move(metricsWrapper)) {}

std::unique_ptr<Response> NuvSmartCardCore::listIdentities() {
    SC_LOG_INFO("NuvSmartCardCore: Starting listIdentities");
    try {
        // An empty result counts as a successful listing of zero identities and is recorded in the
        // metric with count 0.
        auto identities = storageProvider_->listIdentities(std::nullopt).value_or(std::vector<std::shared_ptr<Identity>>{});
        SC_LOG_INFO("NuvSmartCardCore: Found {} identities", identities.size());
        metricsWrapper_->recordAvailableReadersMetric("Success", std::to_string(identities.size()));
        return std::make_unique<ListIdentitiesResponse>(identities);
    } catch (const SmartCardFailure& e) {
        SC_LOG_INFO("NuvSmartCardCore: SmartCard error during listIdentities: {}", e.what());
        return std::make_unique<ErrorResponse>(e.error());
    } catch (const std::exception& e) {
        SC_LOG_ERROR("NuvSmartCardCore: Unknown error during listIdentities: {}", e.what());
        metricsWrapper_->recordUnexpectedExceptionMetric(
            "NuvSmartCardCore.listIdentities",
            std::string("Context: Unexpected error during identity listing, Details: ") + e.what());
        return std::make_unique<ErrorResponse>(SmartCardError::unknownError);
    }
}

std::unique_ptr<Response> NuvSmartCardCore::signHash(const std::string& identityID, const std::string& hash,
                                                     const std::string& hashAlgorithm) {
    SC_LOG_INFO("NuvSmartCardCore: Starting signHash for identityID: {}, hashAlgorithm: {}", identityID,
                hashAlgorithm);
    try {
        auto identities = storageProvider_->listIdentities(identityID);
        // The check covers nullopt as well as a result that is present but empty.
        if (!identities || identities->empty()) {
            SC_LOG_INFO("NuvSmartCardCore: Identity not found for ID: {}", identityID);
            return std::make_unique<ErrorResponse>(SmartCardError::identityNotFound);
        }
        SC_LOG_INFO("NuvSmartCardCore: Found identity, getting key");
        // The first match is used; if several identities match, the order of the watcher's token
        // IDs decides which one signs.
        auto key = identities->front()->getKey();
        if (!key) {
            SC_LOG_ERROR("NuvSmartCardCore: Key not found for identity: {}", identityID);
            return std::make_unique<ErrorResponse>(SmartCardError::keyNotFound);
        }
        SC_LOG_INFO("NuvSmartCardCore: Got key, attempt to sign hash");
        // The key's signHash throws SmartCardFailure for a bad digest, a bad name or a platform
        // error, and the catch below turns it into an ErrorResponse with the same code.
        return std::make_unique<SignHashResponse>(key->signHash(hash, hashAlgorithm));
    } catch (const SmartCardFailure& e) {
        SC_LOG_INFO("NuvSmartCardCore: SmartCard error during signHash: {}", e.what());
        return std::make_unique<ErrorResponse>(e.error());
    } catch (const std::exception& e) {
        SC_LOG_ERROR("NuvSmartCardCore: Unknown error during signing: {}", e.what());
        metricsWrapper_->recordUnexpectedExceptionMetric(
            "NuvSmartCardCore.signHash", std::string("Context: Unexpected error during hash signing, Details: ") + e.what());
        return std::make_unique<ErrorResponse>(SmartCardError::unknownError);
    }
}

}  // namespace nuv
